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
    quitting: false
  };
  var pending = {};   // ids of the buttons whose request runs

  function text(v) { return v === null || v === undefined ? "" : String(v); }

  function show(id, message, isError) {
    var el = $(id);
    el.textContent = message || "";
    el.classList.toggle("error", !!isError);
    el.classList.toggle("shown", !!message);
  }

  // A refusal shown in the banner holds until a later request succeeds or
  // the watcher's state moves on from the state it had after the refusal.
  var refusal = null;   // {after: statuses asked before it, state: the state then}
  function showRefusal(message) {
    show("action-result", message, true);
    refusal = { after: statusAsked, state: undefined };
  }
  function clearRefusal() {
    refusal = null;
    if ($("action-result").classList.contains("error")) show("action-result", "");
  }
  function watchRefusal(n, state) {
    if (!refusal || n <= refusal.after) return;
    if (refusal.state === undefined) refusal.state = text(state);
    else if (refusal.state !== text(state)) clearRefusal();
  }

  function isIdle(state) { return IDLE_STATES.indexOf(text(state)) >= 0; }

  // Every state-changing request carries the console token.
  function api(method, path, body) {
    var opts = { method: method, headers: { "X-DEzav-Token": TOKEN }, credentials: "same-origin" };
    if (body !== undefined) {
      opts.headers["Content-Type"] = "application/json";
      opts.body = JSON.stringify(body);
    }
    return fetch(path, opts).then(function (res) {
      return res.text().then(function (raw) {
        var data = null;
        try { data = JSON.parse(raw); } catch (e) { data = null; }
        if (!res.ok) {
          var msg = data && (data.detail || data.error) ? (data.detail || data.error) : (raw || res.statusText);
          throw new Error(msg);
        }
        if (method !== "GET") clearRefusal();
        return data;
      });
    });
  }

  // ---- buttons: enabled when their action can work now
  function setButton(id, allowed, why) {
    var el = $(id);
    el.disabled = !!pending[id] || known.quitting || !allowed;
    el.title = allowed || known.quitting ? "" : why;
  }

  function renderControls() {
    var idle = isIdle(known.status.state);
    var applied = known.authorized;
    var noProfile = "No profile is applied yet";
    setButton("btn-start", idle && applied, idle ? noProfile : "The watcher is running");
    setButton("btn-stop", !idle, "No watcher is running");
    $("btn-apply").hidden = !boot.admin_url;
    NEED_PROFILE.forEach(function (id) { setButton(id, applied, noProfile); });
    ["btn-apply", "btn-submit", "btn-edit-policy", "btn-workbooks", "btn-quit"].forEach(function (id) {
      setButton(id, true, "");
    });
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
      if (d.profile && $("policy-fields").disabled &&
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
    watchRefusal(n, s.state);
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

  function pollStatus() {
    refreshStatus().catch(function () {
      $("status-state").textContent = known.quitting ? "console closed" : "console unreachable";
      $("status-state").className = "state state-error";
    }).finally(function () { setTimeout(pollStatus, 1000); });
  }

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
    refreshHistory().finally(function () { setTimeout(pollHistory, 30000); });
  }

  // ---- actions
  function bind(id, handler) {
    var el = $(id);
    el.addEventListener("click", function () { busy(el, handler); });
  }

  // Start and stop change the status: show it at once.
  function control(path) {
    return api("POST", path).then(function (d) { show("action-result", d.message); })
      .catch(function (e) { showRefusal(e.message); })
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
        show("action-result", d.message);
      }).catch(function (e) { showRefusal(e.message); });
    });
  });

  function saveSettings(section) {
    var body = clickPoint(runtimeBody(section));
    body.runtime_only = true;
    if (section) body.runtime_section = section;
    return api("POST", "/api/profile", body).then(function (d) {
      fillForm(d.profile);
      known.applied = d.profile;
      clickPointSaved();
      show("action-result", "Saved");
    }).catch(function (e) { showRefusal(e.message); });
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
      .catch(function (e) { show(out, e.message, true); });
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

  // Policy fields stay read-only unless the trader prepares a submission.
  bind("btn-edit-policy", function () {
    $("policy-fields").disabled = !$("policy-fields").disabled;
    return Promise.resolve();
  });
  bind("btn-submit", function () {
    var body = clickPoint(runtimeBody(""));
    POLICY_FIELDS.forEach(function (k) { body[k] = fieldValue(k); });
    body.mode = Number(body.mode);
    return api("POST", "/api/profile/submit", body).then(function (d) {
      fillForm(d.profile);
      $("policy-fields").disabled = true;
      clickPointSaved();
      profileApplied(d.profile);
      show("action-result", d.mode === "dev_local_apply" ? "Saved and applied (dev)" : "Submitted and applied");
    }).catch(function (e) { showRefusal(e.message); })
      .then(function () { return refreshStatus().catch(function () {}); });
  });
  bind("btn-apply", function () {
    return api("POST", "/api/profile/apply").then(function (d) {
      fillForm(d.profile);
      profileApplied(d.profile);
      show("action-result", "Approved profile applied");
    }).catch(function (e) { showRefusal(e.message); })
      .then(function () { return refreshStatus().catch(function () {}); });
  });

  show("page-message", $("page-message").textContent);
  show("profile-error", $("profile-error").textContent, true);
  fillForm(boot.profile, boot.machine);
  renderStatus(Object.assign({}, boot.status, { authorized: boot.authorized }), 0);
  pollStatus();
  pollHistory();
})();
