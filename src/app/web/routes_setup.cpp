// Setup tests and click calibration: read, calculate, click, capture.

#include "app/web/app.h"

#include <vector>

#include "app/admin/device.h"
#include "app/records/adapter.h"
#include "app/web/route_support.h"
#include "app/web/setup_text.h"
#include "base/number.h"
#include "base/repr.h"
#include "core/quote_parser.h"
#include "excel/bridge.h"
#include "excel/workbooks.h"
#include "send/calibration.h"
#include "send/ui.h"
#include "source/reader.h"

// Last: on Windows it brings in the system headers, whose macros would
// clash with names declared above.
#include <httplib.h>

namespace qv::web {

using namespace detail;

// ---------------------------------------------------------------- setup tests

Json ConsoleApp::api_calibrate() {
    require_stopped();
    app::TraderProfile profile = require_authorized();
    auto [machine, device] = app::load_identity();
    config::Config cfg = app::config_from_profile(profile, machine);
    platform::Platform& p = services_.desktop.platform;
    send::ChatSender sender(send::SendServices{p.window, p.process, services_.desktop.input, services_.clock});
    std::pair<double, double> point;
    try {
        point = app::capture_click_ratio(sender, cfg);
    } catch (const app::CalibrationError& e) {
        refuse_setup_test(profile, device, machine, 3, e.what());
    }
    append_settings_audit(profile, device, "3 Captured", machine, point.first, point.second,
                          Json{{"step", 3}, {"ok", true}, {"message", "Captured"}});
    Json answer = Json::object();
    answer["ok"] = true;
    answer["send_input_x"] = point.first;
    answer["send_input_y"] = point.second;
    return answer;
}

app::MachineCalibration ConsoleApp::machine_with_optional_coords(const Json& data) {
    app::MachineCalibration machine = app::load_or_create_machine();
    if (!has_coords(data)) return machine;
    apply_coords(machine, data);
    return machine;
}

Json ConsoleApp::api_test_read(const httplib::Request& req) {
    Json body = read_body_object(req);
    app::TraderProfile profile = runtime_profile_from_body(body, "read");
    auto [machine, device] = app::load_identity();
    config::Config cfg = app::config_from_profile(profile, machine);
    std::string line;
    try {
        auto reader = source::create_source_reader(cfg, services_.desktop.platform);
        if (cfg.mode == 3) {
            auto lines = reader->get_visible_message_lines();
            if (!lines.empty()) line = lines.front().watermark_key;
        } else {
            reader->find_source_window();
            auto lines = reader->get_visible_message_lines();
            std::vector<std::string> texts;
            texts.reserve(lines.size());
            for (const auto& l : lines) texts.push_back(l.text);
            auto quotes = source::filter_quote_like_texts(texts);
            if (!quotes.empty()) line = quotes.back();
        }
    } catch (const std::exception& e) {
        refuse_setup_test(profile, device, machine, 1, std::string("Source preflight failed: ") + e.what());
    }
    return pass_setup_test(profile, device, machine, 1, "[테스트 결과] (조건 적용 X) 최근 호가: " + line,
                           Json{{"line", line}}, Json{{"line", line}});
}

Json ConsoleApp::api_test_calc(const httplib::Request& req) {
    Json body = read_body_object(req);
    app::TraderProfile profile = runtime_profile_from_body(body, "calc");
    auto [machine, device] = app::load_identity();
    excel::ExcelBridge bridge(services_.desktop.automation, services_.clock, text_of(profile.excel_workbook),
                              text_of(profile.excel_sheet));
    const std::string input_cell = text_of(profile.yield_input_cell);
    const std::string pnl_cell = text_of(profile.pnl_cell);
    std::string input_text;
    std::string output_text;
    std::optional<std::string> failure;
    try {
        bridge.connect();
        if (!bridge.wb()) throw excel::ExcelBridgeError("Workbook is not bound");
        auto [name, full_name] = excel::workbook_identity(*bridge.wb());
        const std::string configured = text_of(profile.excel_workbook);
        if (!excel::workbook_matches_open(configured, name, full_name)) {
            throw excel::ExcelBridgeError("Workbook FullName mismatch profile=" + qv::quoted(configured) +
                                          " open=" + qv::quoted(full_name));
        }
        bridge.require_automatic_calculation();
        double yield = source::digits_to_yield(std::string("80"), to_float(profile.yield_prefix));
        bridge.write_yield_read_pnl(input_cell, pnl_cell, yield);
        input_text = bridge.read_cell_text(input_cell);
        output_text = bridge.read_cell_text(pnl_cell);
    } catch (const excel::ExcelBridgeError& e) {
        failure = e.what();
    } catch (const OSError& e) {
        failure = e.what();
    } catch (const ValueError& e) {
        failure = e.what();
    } catch (...) {
        bridge.close();
        throw;
    }
    // The serving thread lives on: the bridge leaves the apartment it entered.
    bridge.close();
    if (failure) refuse_setup_test(profile, device, machine, 2, "Excel preflight failed: " + *failure);
    std::string message = "[테스트 결과] 80 입력 시도: " + input_cell + "=" + fmt_test_cell(input_text) + ", " +
                          pnl_cell + "=" + fmt_test_cell(output_text) + ", " +
                          threshold_clause(output_text, profile.threshold, profile.threshold_op);
    return pass_setup_test(profile, device, machine, 2, message,
                           Json{{"yield_input_cell", input_text}, {"output_cell", output_text}});
}

Json ConsoleApp::api_test_click(const httplib::Request& req) {
    Json body = read_body_object(req);
    app::TraderProfile profile = runtime_profile_from_body(body, "write");
    app::MachineCalibration machine = machine_with_optional_coords(body);
    config::Config cfg = app::config_from_profile(profile, machine);
    app::DeviceRecord device = app::load_identity().second;
    platform::Platform& p = services_.desktop.platform;
    send::ChatSender sender(send::SendServices{p.window, p.process, services_.desktop.input, services_.clock});
    try {
        sender.click_only(cfg, /*require_focus=*/false);
    } catch (const send::SendError& e) {
        refuse_setup_test(profile, device, machine, 3, std::string("Send target preflight failed: ") + e.what());
    }
    std::string message = "[테스트 결과] 클릭 성공: 창=" + write_window_label(profile.mode) +
                          ", X=" + fixed_text(to_float(machine.send_input_x), 2) +
                          ", Y=" + fixed_text(to_float(machine.send_input_y), 2);
    return pass_setup_test(profile, device, machine, 3, message);
}

void ConsoleApp::refuse_setup_test(const app::TraderProfile& profile, const app::DeviceRecord& device,
                                   const app::MachineCalibration& machine, int step, const std::string& message) {
    append_settings_audit(profile, device, std::to_string(step) + " " + message, machine, nullptr, nullptr,
                          Json{{"step", step}, {"ok", false}, {"message", message}});
    refuse(message);
}

Json ConsoleApp::pass_setup_test(const app::TraderProfile& profile, const app::DeviceRecord& device,
                                 const app::MachineCalibration& machine, int step, const std::string& message,
                                 const Json& recorded, const Json& answered) {
    Json result = Json{{"step", step}, {"ok", true}, {"message", message}};
    for (auto it = recorded.begin(); it != recorded.end(); ++it) result[it.key()] = it.value();
    append_settings_audit(profile, device, std::to_string(step) + " Test ok", machine, nullptr, nullptr, result);
    Json answer = Json{{"ok", true}, {"message", message}};
    for (auto it = answered.begin(); it != answered.end(); ++it) answer[it.key()] = it.value();
    answer["profile"] = profile.to_dict();
    return answer;
}

}  // namespace qv::web
