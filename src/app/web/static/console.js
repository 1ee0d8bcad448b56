// The console page: live status, settings, setup tests, start and stop.
(function () {
  "use strict";

  var boot = JSON.parse(document.getElementById("console-data").textContent);
  var TOKEN = boot.token;
  var $ = function (id) { return document.getElementById(id); };

  // In dev mode without an administration server the console signs a
  // submitted profile itself, with this workstation's own key.
  var SIGNED_HERE = boot.deploy_mode === "dev" && !boot.admin_url;
  // Runtime-status states in which no watcher counts as running.
  var IDLE_STATES = ["", "SENT", "DONE", "STOPPED", "ERROR"];
  var CAPTURED_HINT = "Captured: save the sending settings to keep it.";
  // The status poll: every second while the console answers; while it does
  // not, the pause doubles from one second up to fifteen.
  var POLL_MS = 1000, POLL_MAX_MS = 15000;
  // After "Quit console" the page waits to see the console gone; one that
  // still answers this long after has been started again in between.
  var QUIT_SETTLE_MS = 10000;
  // How the console is started again: the demo's command in dev mode, the
  // program itself at a trader's workstation.
  var RESTART = boot.deploy_mode === "dev" ? "Start it again with \"bash scripts/run\""
    : "Start it again (quorvale.exe --serve)";

  var RUNTIME_SECTIONS = {
    read: ["dezav_chat_title", "instrument", "looking_for", "required_qty", "level_lo", "level_hi", "level_range", "level_op"],
    calc: ["excel_workbook", "excel_sheet", "yield_input_cell", "pnl_cell", "yield_prefix", "threshold", "threshold_op"],
    write: ["send_chat_title"]
  };
  var POLICY_FIELDS = ["profile_name", "mode", "sent_after", "decision", "message_template"];
  // Buttons that need an applied profile.
  var NEED_PROFILE = ["btn-save", "btn-save-read", "btn-save-calc", "btn-save-write",
    "btn-test-read", "btn-test-calc", "btn-test-click", "btn-calibrate"];
  // The console refuses these, and submit and apply, while a watcher runs.
  var WATCHER_RUNS = "The watcher is running: stop it first";
  // The window titles a mode sends to and reads from, as the console sets
  // them when a profile changes its mode.
  var DEFAULT_CHAT_TITLE = "[\uCC44\uAD8C] Harnvik", NOTEPAD_TITLE = "\uBA54\uBAA8\uC7A5", VELDRAMOSS_TITLE = "VELDRAMOSS";

  // What the page knows now: the last status answer, whether the saved
  // profile is applied and, when it is, its record.
  var known = {
    status: boot.status || {},
    authorized: !!boot.authorized,
    applied: boot.authorized ? boot.profile : null,
    shown: boot.profile,   // the profile whose policy values the form shows
    quitting: false,
    quitAt: 0
  };
  // The console itself: whether it answers and whether this page's token is
  // still the one it takes.
  var link = { down: false, staleToken: false, checking: false };
  var pending = {};   // ids of the buttons whose request runs

  function text(v) { return v === null || v === undefined ? "" : String(v); }

  function show(id, message, isError) {
    var el = $(id);
    el.textContent = message || "";
    el.classList.toggle("error", !!isError);
    el.classList.toggle("shown", !!message);
  }

  // An answer to a press is brought into the window when it falls outside.
  function reveal(el) {
    var r = el.getBoundingClientRect();
    if (r.height > 0 && (r.top < 0 || r.bottom > window.innerHeight)) el.scrollIntoView({ block: "nearest" });
  }
  function answer(id, message, isError) {
    show(id, message, isError);
    if (message) reveal($(id));
  }

  // A refusal is shown beside the button that asked (out: that output) and
  // holds until a later request succeeds or the watcher's state moves on
  // from the state it had after the refusal. A refusal that names a field
  // marks the field too.
  var refusals = {};   // out -> {after: statuses asked before it, state: the state then}
  function showRefusal(out, e) {
    var message = e && e.message !== undefined ? e.message : text(e);
    if (e && e.unreachable) return answer(out, message, true);   // the console note says what to do
    answer(out, withLabels(message), true);
    refusals[out] = { after: statusAsked, state: undefined };
    pointAt(markFields(message));
  }
  function clearRefusals() {
    Object.keys(refusals).forEach(function (out) {
      if ($(out).classList.contains("error")) show(out, "");
    });
    refusals = {};
    clearMarks();
  }
  function watchRefusals(n, state) {
    Object.keys(refusals).forEach(function (out) {
      var r = refusals[out];
      if (n <= r.after) return;
      if (r.state === undefined) r.state = text(state);
      else if (r.state !== text(state)) clearRefusals();
    });
  }

  // The field a refusal is about: its message starts with the field's name
  // ("Profile_name is required", "send_input_x must be between 0 and 1");
  // "Level ..." is about the level band.
  var FIELD_ALIASES = { level: ["level_lo", "level_hi"] };
  function fieldsNamedBy(message) {
    var m = /^([A-Za-z_]+)\b/.exec(text(message));
    if (!m) return [];
    var key = m[1].toLowerCase();
    var keys = FIELD_ALIASES[key] || [key];
    return keys.filter(function (k) { return !!$("f-" + k); });
  }
  function markFields(message) {
    var keys = fieldsNamedBy(message);
    keys.forEach(function (k) {
      var el = $("f-" + k);
      el.classList.add("invalid");
      el.setAttribute("aria-invalid", "true");
      el.title = message;
    });
    return keys;
  }
  // The first field a refusal names, brought into the window and focused.
  function pointAt(keys) {
    if (!keys.length) return;
    var el = $("f-" + keys[0]);
    el.scrollIntoView({ block: "center" });
    el.focus({ preventScroll: true });
  }
  // A field's label as the page shows it (its own text, not its choices').
  function labelOf(key) {
    var label = $("f-" + key).closest("label");
    if (!label) return key;
    var t = "";
    Array.prototype.forEach.call(label.childNodes, function (n) { if (n.nodeType === 3) t += n.textContent; });
    return t.trim() || key;
  }
  // A message that names a field by its key ("level_op", "yield_input_cell")
  // gets the field's label beside it.
  function withLabels(message) {
    var m = /^([A-Za-z_]+)\b/.exec(text(message));
    if (!m || m[1].indexOf("_") < 0) return message;
    var keys = fieldsNamedBy(message);
    return keys.length ? message + " (" + keys.map(labelOf).join(", ") + ")" : message;
  }
  function clearMarks(el) {
    var marked = el ? [el] : Array.prototype.slice.call(document.querySelectorAll(".invalid"));
    marked.forEach(function (f) {
      f.classList.remove("invalid");
      f.removeAttribute("aria-invalid");
      f.title = "";
    });
  }
  // Whether a field counts for what the form says now: the level fields
  // only under the level decision (the high level only for a band, the
  // rule only without), a window title only where the mode lets it be set.
  function applies(el) {
    if (el.closest("[hidden]") || el.readOnly) return false;
    var key = el.id.replace(/^f-/, "");
    var band = $("f-level_range").checked;
    if (["level_lo", "level_hi", "level_range", "level_op"].indexOf(key) >= 0) {
      if (fieldValue("decision") !== "level") return false;
      if (key === "level_hi") return band;
      if (key === "level_op") return !band;
    }
    return true;
  }
  // Changing a marked field takes its mark away, and so does any change
  // after which a marked field no longer counts.
  function dropStaleMarks(ev) {
    if (ev.target.classList && ev.target.classList.contains("invalid")) clearMarks(ev.target);
    Array.prototype.forEach.call(document.querySelectorAll(".invalid"), function (f) {
      if (!applies(f)) clearMarks(f);
    });
  }
  document.addEventListener("input", dropStaleMarks);
  document.addEventListener("change", dropStaleMarks);

  function isIdle(state) { return IDLE_STATES.indexOf(text(state)) >= 0; }

  // Every state-changing request carries the console token. A request
  // the console never answered fails with `unreachable` set; a refusal
  // carries the console's own text.
  var NO_ANSWER = "The console did not answer.";
  function api(method, path, body) {
    var opts = { method: method, headers: { "X-DEzav-Token": TOKEN }, credentials: "same-origin" };
    if (body !== undefined) {
      opts.headers["Content-Type"] = "application/json";
      opts.body = JSON.stringify(body);
    }
    return fetch(path, opts).catch(function () {
      var gone = new Error(NO_ANSWER);
      gone.unreachable = true;
      consoleGone();
      throw gone;
    }).then(function (res) {
      return res.text().then(function (raw) {
        if (!res.ok) throw refusal(res, raw);
        var data = null;
        try { data = JSON.parse(raw); } catch (e) { data = null; }
        if (method !== "GET") clearRefusals();
        return data;
      });
    });
  }
  // The error for an answer other than 200: the console's own text.
  function refusal(res, raw) {
    var data = null;
    try { data = JSON.parse(raw); } catch (e) { data = null; }
    var msg = data && (data.detail || data.error) ? (data.detail || data.error) : (raw || res.statusText);
    if (res.status === 401) {
      tokenChanged();
      msg += ": reload the page";
    }
    return new Error(msg);
  }

  // ---- buttons: enabled when their action can work now
  // Why nothing that needs the console can be done now, or "".
  function consoleBlock() {
    if (link.down) return "The console is not running";
    if (known.quitting) return "The console is closing";
    if (link.staleToken) return "Reload the page first: the console's token has changed";
    return "";
  }

  function setButton(id, allowed, why) {
    var el = $(id);
    var blocked = consoleBlock();
    el.disabled = !!pending[id] || !!blocked || !allowed;
    el.title = blocked || (allowed ? "" : why);
  }

  function renderControls() {
    var idle = isIdle(known.status.state);
    var applied = known.authorized;
    var noProfile = "No profile is applied yet";
    setButton("btn-start", idle && applied, idle ? noProfile : "The watcher is running");
    setButton("btn-stop", !idle, "No watcher is running");
    $("btn-apply").hidden = !boot.admin_url;
    NEED_PROFILE.forEach(function (id) { setButton(id, applied && idle, idle ? noProfile : WATCHER_RUNS); });
    ["btn-apply", "btn-submit"].forEach(function (id) { setButton(id, idle, WATCHER_RUNS); });
    ["btn-workbooks", "btn-quit"].forEach(function (id) { setButton(id, true, ""); });
    // Unlocking the policy fields asks nothing of the console, but nothing
    // typed while it is away could be kept.
    var blocked = consoleBlock();
    $("btn-edit-policy").disabled = !!pending["btn-edit-policy"] || !!blocked;
    $("btn-edit-policy").title = blocked;
    renderFields();
  }

  // The fields take typing only while the console answers with this
  // page's token; the policy fields only while a submission is prepared.
  var editingPolicy = false;
  function renderFields() {
    var away = !!consoleBlock();
    ["section-read", "section-calc", "section-write"].forEach(function (id) {
      $(id).disabled = away;
      $(id).classList.toggle("away", away);
    });
    $("policy-fields").disabled = away || !editingPolicy;
    $("policy-fields").classList.toggle("away", away && editingPolicy);
  }

  function busy(button, work) {
    pending[button.id] = true;
    button.disabled = true;
    return work().finally(function () {
      delete pending[button.id];
      renderControls();
    });
  }

  // ---- form <-> profile
  function fillForm(profile, machine) {
    Object.keys(profile || {}).forEach(function (key) {
      var el = $("f-" + key);
      if (!el) return;
      if (el.type === "checkbox") el.checked = !!profile[key];
      else el.value = text(profile[key]);
    });
    if (machine) {
      $("f-send_input_x").value = text(machine.send_input_x);
      $("f-send_input_y").value = text(machine.send_input_y);
    }
    if (profile && "send_chat_title" in profile) {
      formTitles = { mode: Number(profile.mode), dezav: $("f-dezav_chat_title").value, send: $("f-send_chat_title").value };
    }
    lockTitles(Number(profile && profile.mode));
  }
  function lockTitles(mode) {
    $("f-dezav_chat_title").readOnly = mode === 3;
    $("f-send_chat_title").readOnly = mode !== 1;
  }

  // The titles the form showed with the mode of the profile it was filled
  // from; another mode chosen shows the titles that mode will use.
  var formTitles = null;
  function showModeTitles() {
    var mode = Number($("f-mode").value);
    var same = !!formTitles && mode === formTitles.mode;
    var dezav = same ? formTitles.dezav : DEFAULT_CHAT_TITLE, send = same ? formTitles.send : DEFAULT_CHAT_TITLE;
    if (mode === 3) dezav = VELDRAMOSS_TITLE;
    if (mode === 2 || mode === 3) send = NOTEPAD_TITLE;
    $("f-dezav_chat_title").value = dezav;
    $("f-send_chat_title").value = send;
    lockTitles(mode);
  }
  $("f-mode").addEventListener("change", showModeTitles);

  function fillPolicy(profile) {
    var policy = {};
    POLICY_FIELDS.concat(["profile_version"]).forEach(function (k) { policy[k] = profile[k]; });
    fillForm(policy);
    showModeTitles();
    known.shown = profile;
  }

  // The policy fields are locked (the approved values) unless the trader
  // prepares a submission; the button says what its next press does.
  function policyEditing() { return editingPolicy; }
  function setPolicyEditing(on) {
    var fields = $("policy-fields");
    editingPolicy = on;
    renderFields();
    fields.classList.toggle("locked", !on);
    fields.classList.toggle("editing", on);
    $("policy-lock").textContent = on ? "editing for submission" : "locked";
    $("policy-hint").textContent = on
      ? "Editing: change the values and press \"Submit for approval\"; \"Cancel editing\" puts back the profile's values."
      : "Locked: the profile's own values, which change only through a submission. To propose others, press \"Edit for submission\", change them and press \"Submit for approval\".";
    $("btn-edit-policy").textContent = on ? "Cancel editing" : "Edit for submission";
  }

  function fieldValue(key) {
    var el = $("f-" + key);
    if (!el) return undefined;
    if (el.type === "checkbox") return el.checked;
    return el.value;
  }

  function runtimeBody(section) {
    var keys = section ? RUNTIME_SECTIONS[section] : [].concat(RUNTIME_SECTIONS.read, RUNTIME_SECTIONS.calc, RUNTIME_SECTIONS.write);
    var body = {};
    keys.forEach(function (k) { body[k] = fieldValue(k); });
    // Numbers go out as numbers; an empty quantity means "any quantity".
    ["threshold", "yield_prefix", "required_qty"].forEach(function (k) {
      if (!(k in body)) return;
      var v = String(body[k]).trim();
      if (v === "") body[k] = k === "required_qty" ? null : v;
      else if (isFinite(Number(v))) body[k] = Number(v);
    });
    return body;
  }

  function clickPoint(body) {
    var x = $("f-send_input_x").value.trim(), y = $("f-send_input_y").value.trim();
    if (x !== "") body.send_input_x = x;
    if (y !== "") body.send_input_y = y;
    return body;
  }

  // A click point that has been saved needs no reminder any more.
  function clickPointSaved() {
    if ($("result-click").textContent === CAPTURED_HINT) show("result-click", "");
  }

  // ---- the applied profile
  function firstStep() {
    if (SIGNED_HERE) {
      return "No profile is applied yet. Fill in the profile (\"Edit for submission\") and the settings below, " +
        "then press \"Submit for approval\": in dev mode it is saved and applied at once. " +
        "Start, the setup tests and saving settings need an applied profile.";
    }
    if (boot.admin_url) {
      return "No profile is applied yet. Press \"Apply approved profile\" to fetch the profile the administrator " +
        "approved for this workstation, or fill in the profile and the settings and press \"Submit for approval\". " +
        "Start, the setup tests and saving settings need an applied profile.";
    }
    return "No profile is applied yet, and no administration server is set (QUORVALE_ADMIN_URL): " +
      "an approved profile can only come from there.";
  }

  function renderProfile() {
    var applied = known.authorized ? known.applied : null;
    var badge = $("authorized-badge");
    badge.textContent = applied ? text(applied.profile_name) : "no profile applied";
    badge.classList.toggle("ok", !!applied);
    var note;
    if (!known.authorized) note = "Not applied: settings and tests need an applied profile.";
    else if (SIGNED_HERE) note = "Applied: signed with this workstation's own key (dev mode, no administration server).";
    else note = "Applied: signed by the administrator.";
    $("profile-applied-note").textContent = note;
    show("first-step", known.authorized ? "" : firstStep());
    if (known.authorized) show("profile-error", "");
    renderVersion();
    renderDecision();
  }

  // The watcher panel shows what the decision in force uses: the level rule
  // and the quote's level, or the P&L and the threshold.
  function renderDecision() {
    var p = (known.authorized && known.applied) || known.shown || {};
    var level = text(p.decision) === "level";
    var rule = truthyBand(p.level_range) ? "band " + text(p.level_lo) + "\u2013" + text(p.level_hi)
      : (text(p.level_op) + " " + text(p.level_lo)).trim();
    $("status-level-rule").textContent = level ? rule : "";
    [["status-level-rule", level], ["status-last-level", level], ["status-last-pnl", !level], ["status-threshold", !level]]
      .forEach(function (row) {
        $(row[0]).hidden = !row[1];
        $(row[0]).previousElementSibling.hidden = !row[1];
      });
  }
  function truthyBand(v) { return v === true || v === 1 || v === "true" || v === "1"; }

  // The version a running watcher runs, else the one a start would run.
  function renderVersion() {
    var s = known.status;
    var version = isIdle(s.state) ? (known.authorized && known.applied ? known.applied.profile_version : "") : s.profile_version;
    $("status-profile-version").textContent = text(version);
  }

  var appliedAt = 0;   // statuses asked before the page's last apply
  function profileApplied(profile) {
    appliedAt = statusAsked;
    known.authorized = true;
    known.applied = profile;
    renderProfile();
    renderControls();
  }

  // The policy poller may apply a profile or the signature may go away:
  // read the applied profile afresh.
  function refreshApplied() {
    return api("GET", "/api/profile/active").then(function (d) {
      var before = known.applied;
      known.applied = d.profile;
      if (d.profile && !policyEditing() &&
          JSON.stringify(d.profile) !== JSON.stringify(before)) {
        fillPolicy(d.profile);
      }
      renderProfile();
    }).catch(function () {});
  }

  // ---- status
  function renderStatus(s, n) {
    var prev = known.status;
    known.status = s;
    $("status-panel").classList.remove("offline");
    $("status-state").textContent = text(s.state);
    $("status-state").className = "state state-" + text(s.state).toLowerCase();
    $("status-instrument").textContent = text(s.instrument);
    $("status-looking-for").textContent = text(s.looking_for);
    $("status-required-qty").textContent = text(s.required_qty);
    $("status-last-quote").textContent = text(s.last_quote);
    $("status-last-level").textContent = text(s.last_level);
    $("status-last-pnl").textContent = text(s.last_pnl);
    $("status-threshold").textContent = s.threshold === null || s.threshold === undefined ? "" : text(s.threshold_op) + " " + text(s.threshold);
    $("status-last-action").textContent = text(s.last_action);
    $("status-last-error").textContent = text(s.last_error);
    $("status-watcher-pid").textContent = text(s.watcher_pid);
    $("status-heartbeat").textContent = text(s.heartbeat_at);
    var up = s.audit_upload || {};
    $("status-audit-upload").textContent = up.ok ? "ok" + (up.pending ? " · pending " + up.pending : "") : "failed · " + text(up.error) + " · pending " + text(up.pending);
    var sync = s.profile_sync || {};
    $("status-profile-sync").textContent = text(sync.message);
    var device = s.device_disabled ? "disabled by the administrator" : "enabled";
    if (s.recommended_engine_version && s.recommended_engine_version !== s.engine_version) {
      device += " · engine " + s.recommended_engine_version + " recommended";
    }
    $("status-device").textContent = device;

    // An answer asked for before the page applied a profile may still say
    // that none is applied.
    var authorized = n > appliedAt ? !!s.authorized : known.authorized;
    if (authorized !== known.authorized || JSON.stringify(prev.profile_sync || {}) !== JSON.stringify(sync)) {
      known.authorized = authorized;
      if (authorized) refreshApplied();
    }
    // Every quote the watcher decides adds a row and a new last action.
    if (text(prev.last_action) !== text(s.last_action) || text(prev.last_quote) !== text(s.last_quote)) {
      refreshHistory();
    }
    watchRefusals(n, s.state);
    renderProfile();
    renderControls();
  }

  // Status answers are shown in the order they were asked for.
  var statusAsked = 0, statusShown = 0;
  function refreshStatus() {
    var n = ++statusAsked;
    return api("GET", "/api/status").then(function (s) {
      if (n < statusShown) return;
      statusShown = n;
      renderStatus(s, n);
    });
  }

  var pollDelay = POLL_MS;
  function pollStatus() {
    refreshStatus().then(function () {
      pollDelay = POLL_MS;
      if (link.down || (known.quitting && Date.now() - known.quitAt > QUIT_SETTLE_MS)) return consoleBack();
    }, function (e) {
      if (e.unreachable) {
        var wait = pollDelay;
        pollDelay = Math.min(pollDelay * 2, POLL_MAX_MS);
        return wait;
      }
      // The console answered, but not with a status.
      $("status-state").textContent = "status unreadable";
      $("status-state").className = "state state-error";
      pollDelay = POLL_MS;
    }).then(function (wait) {
      setTimeout(pollStatus, typeof wait === "number" ? wait : POLL_MS);
    });
  }

  // ---- the console going away and coming back
  function note(message, isError) {
    $("console-note-text").textContent = message || "";
    var el = $("console-note");
    el.classList.toggle("error", !!isError);
    el.classList.toggle("shown", !!message);
    $("btn-reload").hidden = !link.staleToken || link.down;
  }

  // Nothing the page shows of the watcher is current while the console is
  // away (its watcher ends with it), and nothing can be asked of it.
  function consoleGone() {
    if (link.down) return;
    link.down = true;
    var closed = known.quitting;
    known.quitting = false;
    note((closed ? "The console has closed." : "The console is not running, so this page cannot show or change anything.") +
      " " + RESTART + "; this page takes it up by itself.", true);
    $("status-panel").classList.add("offline");
    $("status-state").textContent = "—";
    $("status-state").className = "state";
    $("status-watcher-pid").textContent = "";
    $("status-heartbeat").textContent = "";
    // Answers and refusals came from the console that is gone.
    Array.prototype.forEach.call(document.querySelectorAll("output.result"), function (out) {
      if (out.id !== "history-note") show(out.id, "");
    });
    refusals = {};
    clearMarks();
    renderControls();
  }

  // The console answers again: the same token (web_token.txt kept) takes
  // up the page's normal state; another token needs a reload, for every
  // request of this page would be refused.
  function consoleBack() {
    if (link.checking) return;
    link.checking = true;
    // The data the console's page carries (its token, profile and machine
    // record); null when it did not answer, {} when its page could not be read.
    var asked = fetch("/", { credentials: "same-origin" }).then(function (res) {
      if (!res.ok) return {};
      return res.text().then(function (html) {
        var doc = new DOMParser().parseFromString(html, "text/html");
        try { return JSON.parse(doc.getElementById("console-data").textContent) || {}; } catch (e) { return {}; }
      });
    }, function () { return null; });
    return asked.then(function (data) {
      if (data === null) return;   // gone again: the next poll tells
      var token = data.token;
      link.down = false;
      known.quitting = false;
      if (token === TOKEN) {
        takeUpProfile(data);
        link.staleToken = false;
        note("");
        // Answers that never came belong to the time the console was away.
        Array.prototype.forEach.call(document.querySelectorAll("output.result"), function (out) {
          if (out.textContent === NO_ANSWER) show(out.id, "");
        });
        refreshApplied();
        refreshHistory();
      } else {
        tokenChanged();
      }
      renderControls();
    }).finally(function () { link.checking = false; });
  }

  // The form shows the profile the console has: edits made before it went
  // away were never saved, and the watcher it starts runs its profile.
  function takeUpProfile(data) {
    if (!data.profile) return;
    var lost = formDiffers(data.profile, data.machine);
    setPolicyEditing(false);
    fillForm(data.profile, data.machine);
    known.shown = data.profile;
    known.authorized = !!data.authorized;
    known.applied = data.authorized ? data.profile : null;
    clearMarks();
    renderProfile();
    if (lost) show("result-profile", "The console is back: the fields show its profile again; changes that were not saved are gone.");
  }
  function formDiffers(profile, machine) {
    var values = Object.assign({}, profile, machine ? { send_input_x: machine.send_input_x, send_input_y: machine.send_input_y } : {});
    return Object.keys(values).some(function (key) {
      var el = $("f-" + key);
      if (!el) return false;
      if (el.type === "checkbox") return el.checked !== !!values[key];
      var shown = el.value.trim(), held = text(values[key]).trim();
      if (shown !== "" && held !== "" && isFinite(Number(shown)) && Number(shown) === Number(held)) return false;
      return shown !== held;
    });
  }

  function tokenChanged() {
    link.staleToken = true;
    note("The console was started again with a new token: reload the page to go on.", true);
    renderControls();
  }
  $("btn-reload").addEventListener("click", function () { window.location.reload(); });

  // ---- history
  // The console answers the whole history, newest first. The page asks for
  // it again only when it may have changed, with the answer's ETag where the
  // console gives one (an unchanged history then comes back as 304 without
  // a body); it keeps one request in flight (a refresh asked for meanwhile
  // runs once it is done) and draws one page of rows at a time.
  var HISTORY_PAGE = 50;
  var kpi = {
    rows: [], etag: null,
    raw: null,        // without an ETag: the last answer's text, to see it unchanged
    offset: 0,        // the first row drawn, counted from the newest
    drawn: null,      // what the table shows now
    loading: null, again: false, at: ""
  };

  function renderHistory() {
    var rows = kpi.rows, total = rows.length;
    if (kpi.offset >= total) kpi.offset = Math.max(0, Math.floor((total - 1) / HISTORY_PAGE) * HISTORY_PAGE);
    var slice = rows.slice(kpi.offset, kpi.offset + HISTORY_PAGE);
    var drawn = total + " " + kpi.offset + " " + JSON.stringify(slice);
    if (drawn === kpi.drawn) return;
    kpi.drawn = drawn;
    var body = $("history-rows");
    body.textContent = "";
    slice.forEach(function (r) {
      var tr = document.createElement("tr");
      var level = r.level_range ? text(r.level_lo) + "\u2013" + text(r.level_hi) : text(r.level_lo);
      [r.timestamp, r.mode, r.action, r.quote, r.output, r.threshold, r.decision, level, r.level_op, r.quote_level, r.total_s]
        .forEach(function (v) {
          var td = document.createElement("td");
          td.textContent = text(v);
          tr.appendChild(td);
        });
      body.appendChild(tr);
    });
    $("history-range").textContent = total
      ? "Rows " + (kpi.offset + 1) + "\u2013" + (kpi.offset + slice.length) + " of " + total + ", newest first"
      : "No rows yet";
    $("btn-history-newest").disabled = $("btn-history-newer").disabled = kpi.offset === 0;
    $("btn-history-older").disabled = kpi.offset + HISTORY_PAGE >= total;
  }
  function pageHistory(offset) {
    kpi.offset = Math.max(0, offset);
    renderHistory();
  }
  $("btn-history-newest").addEventListener("click", function () { pageHistory(0); });
  $("btn-history-newer").addEventListener("click", function () { pageHistory(kpi.offset - HISTORY_PAGE); });
  $("btn-history-older").addEventListener("click", function () { pageHistory(kpi.offset + HISTORY_PAGE); });

  // New rows: a trader looking at older ones keeps seeing the same rows.
  function takeHistory(rows) {
    if (kpi.offset > 0 && rows.length > kpi.rows.length) kpi.offset += rows.length - kpi.rows.length;
    kpi.rows = rows;
    renderHistory();
  }

  function clock() {
    var d = new Date();
    return d.getHours() + ":" + String(d.getMinutes()).padStart(2, "0") + ":" + String(d.getSeconds()).padStart(2, "0");
  }

  function refreshHistory() {
    if (kpi.loading) {
      kpi.again = true;
      return kpi.loading;
    }
    kpi.again = false;
    var headers = {};
    if (kpi.etag) headers["If-None-Match"] = kpi.etag;
    kpi.loading = fetch("/api/history", { headers: headers, cache: "no-store", credentials: "same-origin" })
      .catch(function () {
        var gone = new Error(NO_ANSWER);
        gone.unreachable = true;
        consoleGone();
        throw gone;
      }).then(function (res) {
        if (res.status === 304) return;
        return res.text().then(function (raw) {
          if (!res.ok) throw refusal(res, raw);
          var etag = res.headers.get("ETag");
          if (etag || raw !== kpi.raw) {
            var d = JSON.parse(raw);
            if (!d || !Array.isArray(d.rows)) throw new Error("the answer holds no rows");
            takeHistory(d.rows);
          }
          kpi.etag = etag;
          kpi.raw = etag ? null : raw;
        });
      }).then(function () {
        kpi.at = clock();
        show("history-note", "");
      }, function (e) {
        // While the console is away its note says so.
        if (e.unreachable) return;
        show("history-note", "The history could not be read again: " + e.message +
          (kpi.at ? "; the table shows it as of " + kpi.at + "." : "."), true);
      }).finally(function () {
        kpi.loading = null;
        if (kpi.again && !link.down) refreshHistory();
      });
    return kpi.loading;
  }

  // New rows come with a status change; this slow round only catches a
  // change that left the status as it was.
  function pollHistory() {
    (link.down ? Promise.resolve() : refreshHistory()).finally(function () { setTimeout(pollHistory, 30000); });
  }

  // ---- actions
  function bind(id, handler) {
    var el = $(id);
    el.addEventListener("click", function () { busy(el, handler); });
  }

  // Start and stop change the status: show it at once.
  function control(path) {
    return api("POST", path).then(function (d) { answer("result-control", d.message); })
      .catch(function (e) { showRefusal("result-control", e); })
      .then(function () { return refreshStatus().catch(function () {}); });
  }
  bind("btn-start", function () { return control("/api/start"); });
  bind("btn-stop", function () { return control("/api/stop"); });

  // Quitting also stops a running watcher: ask first.
  bind("btn-quit", function () {
    return refreshStatus().catch(function () {}).then(function () {
      if (!isIdle(known.status.state) &&
          !window.confirm("A watcher is running. Quit the console and stop the watcher?")) return;
      return api("POST", "/api/quit").then(function (d) {
        known.quitting = true;
        known.quitAt = Date.now();
        show("result-control", "");
        note(d.message + ": the console is closing and stops its watcher.");
      }).catch(function (e) { if (!e.unreachable) note(e.message, true); });
    });
  });

  // A save answers beside its own button.
  var SAVE_OUT = { "": "result-save", read: "result-read", calc: "result-calc", write: "result-click" };
  function saveSettings(section) {
    var out = SAVE_OUT[section];
    var body = clickPoint(runtimeBody(section));
    body.runtime_only = true;
    if (section) body.runtime_section = section;
    answer(out, "…");
    return api("POST", "/api/profile", body).then(function (d) {
      fillForm(d.profile);
      known.applied = d.profile;
      clickPointSaved();
      answer(out, "Saved");
    }).catch(function (e) { showRefusal(out, e); });
  }
  bind("btn-save", function () { return saveSettings(""); });
  ["read", "calc", "write"].forEach(function (section) {
    bind("btn-save-" + section, function () { return saveSettings(section); });
  });

  function setupTest(path, section, out, withPoint) {
    var body = runtimeBody(section);
    if (withPoint) clickPoint(body);
    answer(out, "…");
    return api("POST", path, body).then(function (d) { answer(out, d.message); })
      .catch(function (e) {
        if (e.unreachable) return answer(out, e.message, true);
        answer(out, withLabels(e.message), true);
        pointAt(markFields(e.message));
      });
  }
  bind("btn-test-read", function () { return setupTest("/api/test-read", "read", "result-read", false); });
  bind("btn-test-calc", function () { return setupTest("/api/test-calc", "calc", "result-calc", false); });
  bind("btn-test-click", function () { return setupTest("/api/test-click", "write", "result-click", true); });

  bind("btn-calibrate", function () {
    answer("result-click", "Click the input box of the send window…");
    return api("POST", "/api/calibrate").then(function (d) {
      $("f-send_input_x").value = d.send_input_x.toFixed(4);
      $("f-send_input_y").value = d.send_input_y.toFixed(4);
      answer("result-click", CAPTURED_HINT);
    }).catch(function (e) { answer("result-click", e.message, true); });
  });

  var workbooks = [];
  bind("btn-workbooks", function () {
    return api("GET", "/api/workbooks").then(function (d) {
      workbooks = d.workbooks || [];
      var list = $("workbook-list");
      list.textContent = "";
      workbooks.forEach(function (wb) {
        var opt = document.createElement("option");
        opt.value = wb.full_name;
        opt.label = wb.name;
        list.appendChild(opt);
      });
      fillSheets();
      answer("result-calc", workbooks.length ? workbooks.length + " workbook(s) open" : "No workbook open in Excel");
    }).catch(function (e) { answer("result-calc", e.message, true); });
  });
  function fillSheets() {
    var list = $("sheet-list");
    list.textContent = "";
    var chosen = $("f-excel_workbook").value.toLowerCase();
    workbooks.forEach(function (wb) {
      if (wb.full_name.toLowerCase() !== chosen) return;
      (wb.sheets || []).forEach(function (s) {
        var opt = document.createElement("option");
        opt.value = s;
        list.appendChild(opt);
      });
    });
  }
  $("f-excel_workbook").addEventListener("change", fillSheets);

  // Policy fields stay read-only unless the trader prepares a submission;
  // cancelling puts the profile's own values back.
  bind("btn-edit-policy", function () {
    if (policyEditing()) {
      fillPolicy(known.shown || {});
      clearMarks();
      setPolicyEditing(false);
      answer("result-profile", "Editing cancelled: the fields show the profile's values again.");
    } else {
      setPolicyEditing(true);
      show("result-profile", "");
      $("f-profile_name").focus();
    }
    return Promise.resolve();
  });
  bind("btn-submit", function () {
    var body = clickPoint(runtimeBody(""));
    POLICY_FIELDS.forEach(function (k) { body[k] = fieldValue(k); });
    body.mode = Number(body.mode);
    answer("result-profile", "…");
    return api("POST", "/api/profile/submit", body).then(function (d) {
      fillForm(d.profile);
      known.shown = d.profile;
      setPolicyEditing(false);
      clickPointSaved();
      profileApplied(d.profile);
      answer("result-profile", d.mode === "dev_local_apply" ? "Saved and applied (dev)" : "Submitted and applied");
    }).catch(function (e) { showRefusal("result-profile", e); })
      .then(function () { return refreshStatus().catch(function () {}); });
  });
  bind("btn-apply", function () {
    answer("result-profile", "…");
    return api("POST", "/api/profile/apply").then(function (d) {
      fillForm(d.profile);
      known.shown = d.profile;
      setPolicyEditing(false);
      profileApplied(d.profile);
      answer("result-profile", "Approved profile applied");
    }).catch(function (e) { showRefusal("result-profile", e); })
      .then(function () { return refreshStatus().catch(function () {}); });
  });

  show("page-message", $("page-message").textContent);
  show("profile-error", $("profile-error").textContent, true);
  fillForm(boot.profile, boot.machine);
  renderStatus(Object.assign({}, boot.status, { authorized: boot.authorized }), 0);
  pollStatus();
  pollHistory();
})();
