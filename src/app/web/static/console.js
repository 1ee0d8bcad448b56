// The console page: live status, settings, setup tests, start and stop.
(function () {
  "use strict";

  var boot = JSON.parse(document.getElementById("console-data").textContent);
  var TOKEN = boot.token;
  var $ = function (id) { return document.getElementById(id); };

  var RUNTIME_SECTIONS = {
    read: ["dezav_chat_title", "instrument", "looking_for", "required_qty", "level_lo", "level_hi", "level_range", "level_op"],
    calc: ["excel_workbook", "excel_sheet", "yield_input_cell", "pnl_cell", "yield_prefix", "threshold", "threshold_op"],
    write: ["send_chat_title"]
  };
  var POLICY_FIELDS = ["profile_name", "mode", "sent_after", "decision", "message_template"];

  function text(v) { return v === null || v === undefined ? "" : String(v); }

  function show(id, message, isError) {
    var el = $(id);
    el.textContent = message || "";
    el.classList.toggle("error", !!isError);
    el.classList.toggle("shown", !!message);
  }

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
        return data;
      });
    });
  }

  function busy(button, work) {
    if (button) button.disabled = true;
    return work().finally(function () { if (button) button.disabled = false; });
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

  // ---- status
  function renderStatus(s) {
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
    $("status-profile-version").textContent = text(s.profile_version);
    var up = s.audit_upload || {};
    $("status-audit-upload").textContent = up.ok ? "ok" + (up.pending ? " · pending " + up.pending : "") : "failed · " + text(up.error) + " · pending " + text(up.pending);
    var sync = s.profile_sync || {};
    $("status-profile-sync").textContent = text(sync.message);
    var device = s.device_disabled ? "disabled by the administrator" : "enabled";
    if (s.recommended_engine_version && s.recommended_engine_version !== s.engine_version) {
      device += " · engine " + s.recommended_engine_version + " recommended";
    }
    $("status-device").textContent = device;
    $("authorized-badge").classList.toggle("ok", !!s.authorized);
    $("profile-applied-note").textContent = s.authorized ? "Applied: signed by the administrator." : "Not applied: settings and tests need an approved profile.";
  }

  function pollStatus() {
    api("GET", "/api/status").then(renderStatus).catch(function () {
      $("status-state").textContent = "console unreachable";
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

  function pollHistory() {
    api("GET", "/api/history").then(function (d) { renderHistory(d.rows || []); })
      .catch(function () {}).finally(function () { setTimeout(pollHistory, 5000); });
  }

  // ---- actions
  function bind(id, handler) {
    var el = $(id);
    el.addEventListener("click", function () { busy(el, handler); });
  }

  bind("btn-start", function () {
    return api("POST", "/api/start").then(function (d) { show("action-result", d.message); })
      .catch(function (e) { show("action-result", e.message, true); });
  });
  bind("btn-stop", function () {
    return api("POST", "/api/stop").then(function (d) { show("action-result", d.message); })
      .catch(function (e) { show("action-result", e.message, true); });
  });
  bind("btn-quit", function () {
    return api("POST", "/api/quit").then(function (d) { show("action-result", d.message); })
      .catch(function (e) { show("action-result", e.message, true); });
  });

  function saveSettings(section) {
    var body = clickPoint(runtimeBody(section));
    body.runtime_only = true;
    if (section) body.runtime_section = section;
    return api("POST", "/api/profile", body).then(function (d) {
      fillForm(d.profile);
      show("action-result", "Saved");
    }).catch(function (e) { show("action-result", e.message, true); });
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
      show("result-click", "Captured: save the sending settings to keep it.");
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
      show("action-result", d.mode === "dev_local_apply" ? "Saved and applied (dev)" : "Submitted and applied");
    }).catch(function (e) { show("action-result", e.message, true); });
  });
  bind("btn-apply", function () {
    return api("POST", "/api/profile/apply").then(function (d) {
      fillForm(d.profile);
      show("action-result", "Approved profile applied");
    }).catch(function (e) { show("action-result", e.message, true); });
  });

  show("page-message", $("page-message").textContent);
  show("profile-error", $("profile-error").textContent, true);
  fillForm(boot.profile, boot.machine);
  renderStatus(Object.assign({}, boot.status, { authorized: boot.authorized }));
  pollStatus();
  pollHistory();
})();
