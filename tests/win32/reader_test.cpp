// The chat readers on the real window, memory and COM services: the
// messenger reader reading the test host's chat pane in another process, and
// the UI Automation reader's apartment.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/clock.h"
#include "base/env.h"
#include "config/config.h"
#include "platform/platform.h"
#include "platform/win32/win32_desktop.h"
#include "source/reader.h"
#include "source/reader_uia.h"
#include "win32/host_process.h"

// Last: the system headers' macros would clash with names declared above.
#include <windows.h>
#include <objbase.h>

namespace qv::source {
namespace {

config::Config reader_config() {
    return config::Config{
        .mode = 1,
        .source_window_title = "26-5 호가방",
        .source_process_name = "qv_win32_host.exe",
        .poll_interval_ms = 100,
        .process_existing_on_start = false,
        .excel_workbook = "",
        .excel_sheet = "",
        .sanity_abs_floor = 0.0,
        .send_process_name = "qv_win32_host.exe",
        .send_window_title = "26-5 호가방",
        .message_template = "",
        .send_input_x = 0.5,
        .send_input_y = 0.5,
        .send_foreground_retry_pause_seconds = 0.0,
        .send_activate_show_pause_seconds = 0.0,
        .send_after_activate_pause_seconds = 0.0,
        .send_input_click_pause_seconds = 0.0,
        .send_paste_pause_seconds = 0.0,
        .send_send_pause_seconds = 0.0,
        .stop_flag_path = {},
        .log_level = "INFO",
        .log_path = {},
        .config_path = {},
        .sent_after = "one-shot",
    };
}

TEST(Win32Reader, DeliversOnlyTheLinesThatArriveAfterTheStart) {
    test::HostProcess host;  // its chat room is titled "26-5 호가방"
    platform::win32::Win32Desktop desktop;
    const platform::Platform platform{desktop, desktop, desktop, desktop, system_clock(), system_env()};
    auto reader = create_source_reader(reader_config(), platform);

    const SourceWindow window = reader->find_source_window();
    EXPECT_EQ(window.hwnd, static_cast<platform::Handle>(reinterpret_cast<std::uintptr_t>(host.chat_room())));
    reader->initialize_watermark(false);
    EXPECT_TRUE(reader->get_new_message_lines().empty());

    host.append_chat("\r[오후 3:02] 최유진 : 26-5 480 사자 5억");
    const auto fresh = reader->get_new_message_lines();
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(fresh[0].text, "[오후 3:02] 최유진 : 26-5 480 사자 5억");
    EXPECT_TRUE(reader->get_new_message_lines().empty());

    host.stop();
    EXPECT_THROW(reader->get_new_message_lines(), SourceReaderError);
}

// UI Automation runs on the reader's own thread: the thread that asked is
// left outside any apartment, so the Excel bridge can still enter the
// single-threaded one there. (Wine has no UI Automation client: the search
// fails after joining COM, which is enough here.)
TEST(Win32Reader, UiAutomationLeavesTheCallersApartmentAlone) {
    HRESULT after = E_FAIL;
    std::string outcome = "found";
    std::thread caller([&] {
        platform::win32::Win32Desktop desktop;
        const platform::Platform platform{desktop, desktop, desktop, desktop, system_clock(), system_env()};
        {
            UiaSourceReader reader("Quorvale: no window has this title", platform);
            try {
                reader.find_source_window();
            } catch (const SourceReaderError& e) {
                outcome = e.what();
            }
        }
        after = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        if (SUCCEEDED(after)) CoUninitialize();
    });
    caller.join();
    EXPECT_EQ(after, S_OK) << outcome;
    EXPECT_EQ(outcome.rfind("COM initialize failed", 0), std::string::npos) << outcome;
}

// Whether some thread of this process is in the multithreaded apartment: a
// thread outside COM is then offered that apartment as an implicit one.
bool some_thread_in_the_multithreaded_apartment() {
    bool inside = false;
    std::thread([&] {
        APTTYPE type{};
        APTTYPEQUALIFIER qualifier{};
        inside = SUCCEEDED(CoGetApartmentType(&type, &qualifier)) && type == APTTYPE_MTA;
    }).join();
    return inside;
}

// The reader's thread leaves the apartment when the reader goes, and the
// shared client's own thread when the client is dropped: nothing keeps the
// multithreaded apartment up afterwards. (Wine ends a thread's apartment
// when the thread ends, and has no client to make: there this shows only
// that no thread of ours stays behind in it; Windows keeps an apartment that
// a thread never left.)
TEST(Win32Reader, NoThreadStaysInTheApartmentOnceTheReaderAndClientAreGone) {
    ASSERT_FALSE(some_thread_in_the_multithreaded_apartment());
    platform::win32::Win32Desktop desktop;
    const platform::Platform platform{desktop, desktop, desktop, desktop, system_clock(), system_env()};
    std::string outcome = "found";
    {
        UiaSourceReader reader("Quorvale: no window has this title", platform);
        try {
            reader.find_source_window();
        } catch (const SourceReaderError& e) {
            outcome = e.what();
        }
        EXPECT_TRUE(some_thread_in_the_multithreaded_apartment()) << outcome;
    }
    desktop.reset_client();
    EXPECT_FALSE(some_thread_in_the_multithreaded_apartment()) << outcome;
}

}  // namespace
}  // namespace qv::source
