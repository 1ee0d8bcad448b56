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

  // A refusal is shown beside the button that asked (out: that output) and
  // holds until a later request succeeds or the watcher's state moves on
  // from the state it had after the refusal. A refusal that names a field
  // marks the field too.
  var refusals = {};   // out -> {after: statuses asked before it, state: the state then}
  function showRefusal(out, e) {
    var message = e && e.message !== undefined ? e.message : text(e);
    show(out, message, true);
    if (e && e.unreachable) return;   // the console note says what to do
    refusals[out] = { after: statusAsked, state: undefined };
    markFields(message);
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
    fieldsNamedBy(message).forEach(function (k) {
      var el = $("f-" + k);
      el.classList.add("invalid");
      el.setAttribute("aria-invalid", "true");
      el.title = message;
    });
  }
  function clearMarks(el) {
    var marked = el ? [el] : Array.prototype.slice.call(document.querySelectorAll(".invalid"));
    marked.forEach(function (f) {
      f.classList.remove("invalid");
      f.removeAttribute("aria-invalid");
      f.title = "";
    });
  }
  // Editing a marked field takes its mark away.
  document.addEventListener("input", function (ev) {
    if (ev.target.classList && ev.target.classList.contains("invalid")) clearMarks(ev.target);
  });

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
        var data = null;
        try { data = JSON.parse(raw); } catch (e) { data = null; }
        if (!res.ok) {
          var msg = data && (data.detail || data.error) ? (data.detail || data.error) : (raw || res.statusText);
          if (res.status === 401) {
            tokenChanged();
            msg += ": reload the page";
          }
          throw new Error(msg);
        }
        if (method !== "GET") clearRefusals();
        return data;
      });
    });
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
    NEED_PROFILE.forEach(function (id) { setButton(id, applied, noProfile); });
    ["btn-apply", "btn-submit", "btn-workbooks", "btn-quit"].forEach(function (id) {
      setButton(id, true, "");
    });
    // Unlocking the policy fields asks nothing of the console.
    $("btn-edit-policy").disabled = !!pending["btn-edit-policy"];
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
    var mode = Number(profile && profile.mode);
    $("f-dezav_chat_title").readOnly = mode === 3;
    $("f-send_chat_title").readOnly = mode !== 1;
  }

  function fillPolicy(profile) {
    var policy = {};
    POLICY_FIELDS.concat(["profile_version"]).forEach(function (k) { policy[k] = profile[k]; });
    fillForm(policy);
    known.shown = profile;
  }

  // The policy fields are locked (the approved values) unless the trader
  // prepares a submission; the button says what its next press does.
  function policyEditing() { return !$("policy-fields").disabled; }
  function setPolicyEditing(on) {
    var fields = $("policy-fields");
    fields.disabled = !on;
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
  }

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
    show("result-control", "");
    renderControls();
  }

  // The console answers again: the same token (web_token.txt kept) takes
  // up the page's normal state; another token needs a reload, for every
  // request of this page would be refused.
  function consoleBack() {
    if (link.checking) return;
    link.checking = true;
    // The console's token as its page carries it; null when it did not
    // answer, undefined when its page could not be read.
    var asked = fetch("/", { credentials: "same-origin" }).then(function (res) {
      if (!res.ok) return undefined;
      return res.text().then(function (html) {
        var doc = new DOMParser().parseFromString(html, "text/html");
        try { return JSON.parse(doc.getElementById("console-data").textContent).token; } catch (e) { return undefined; }
      });
    }, function () { return null; });
    return asked.then(function (token) {
      if (token === null) return;   // gone again: the next poll tells
      link.down = false;
      known.quitting = false;
      if (token === TOKEN) {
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

  function tokenChanged() {
    link.staleToken = true;
    note("The console was started again with a new token: reload the page to go on.", true);
    renderControls();
  }
  $("btn-reload").addEventListener("click", function () { window.location.reload(); });

  // ---- history
  function renderHistory(rows) {
    var body = $("history-rows");
    body.textContent = "";
    rows.forEach(function (r) {
      var tr = document.createElement("tr");
      var level = r.level_range ? text(r.level_lo) + "–" + text(r.level_hi) : text(r.level_lo);
      [r.timestamp, r.mode, r.action, r.quote, r.output, r.threshold, r.decision, level, r.level_op, r.quote_level, r.total_s]
        .forEach(function (v) {
          var td = document.createElement("td");
          td.textContent = text(v);
          tr.appendChild(td);
        });
      body.appendChild(tr);
    });
  }

  var historyAsked = 0, historyShown = 0;
  function refreshHistory() {
    var n = ++historyAsked;
    return api("GET", "/api/history").then(function (d) {
      if (n < historyShown) return;
      historyShown = n;
      renderHistory(d.rows || []);
    }).catch(function () {});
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
    return api("POST", path).then(function (d) { show("result-control", d.message); })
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
    show(out, "…");
    return api("POST", "/api/profile", body).then(function (d) {
      fillForm(d.profile);
      known.applied = d.profile;
      clickPointSaved();
      show(out, "Saved");
    }).catch(function (e) { showRefusal(out, e); });
  }
  bind("btn-save", function () { return saveSettings(""); });
  ["read", "calc", "write"].forEach(function (section) {
    bind("btn-save-" + section, function () { return saveSettings(section); });
  });

  function setupTest(path, section, out, withPoint) {
    var body = runtimeBody(section);
    if (withPoint) clickPoint(body);
    show(out, "…");
    return api("POST", path, body).then(function (d) { show(out, d.message); })
      .catch(function (e) { show(out, e.message, true); markFields(e.message); });
  }
  bind("btn-test-read", function () { return setupTest("/api/test-read", "read", "result-read", false); });
  bind("btn-test-calc", function () { return setupTest("/api/test-calc", "calc", "result-calc", false); });
  bind("btn-test-click", function () { return setupTest("/api/test-click", "write", "result-click", true); });

  bind("btn-calibrate", function () {
    show("result-click", "Click the input box of the send window…");
    return api("POST", "/api/calibrate").then(function (d) {
      $("f-send_input_x").value = d.send_input_x.toFixed(4);
      $("f-send_input_y").value = d.send_input_y.toFixed(4);
      show("result-click", CAPTURED_HINT);
    }).catch(function (e) { show("result-click", e.message, true); });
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
      show("result-calc", workbooks.length ? workbooks.length + " workbook(s) open" : "No workbook open in Excel");
    }).catch(function (e) { show("result-calc", e.message, true); });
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
      show("result-profile", "Editing cancelled: the fields show the profile's values again.");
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
    show("result-profile", "…");
    return api("POST", "/api/profile/submit", body).then(function (d) {
      fillForm(d.profile);
      known.shown = d.profile;
      setPolicyEditing(false);
      clickPointSaved();
      profileApplied(d.profile);
      show("result-profile", d.mode === "dev_local_apply" ? "Saved and applied (dev)" : "Submitted and applied");
    }).catch(function (e) { showRefusal("result-profile", e); })
      .then(function () { return refreshStatus().catch(function () {}); });
  });
  bind("btn-apply", function () {
    show("result-profile", "…");
    return api("POST", "/api/profile/apply").then(function (d) {
      fillForm(d.profile);
      known.shown = d.profile;
      setPolicyEditing(false);
      profileApplied(d.profile);
      show("result-profile", "Approved profile applied");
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
