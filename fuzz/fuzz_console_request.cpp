// The console's request handling in process: arbitrary bytes are sent as one
// HTTP request to a console served on a free local port (session layer,
// request guard, routes). Whatever arrives, the console answers or closes
// the connection, never crashes, and keeps serving its status.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include "app/admin/credential.h"
#include "app/records/deploy.h"
#include "app/web/app.h"
#include "base/env.h"
#include "core/logger.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_excel.h"
#include "platform/sim/sim_input.h"

using namespace qv;

namespace {

// A console with a private data folder on the simulated desktop and a
// watcher control that only answers.
struct Console {
    Console() {
        char tmpl[] = "/tmp/qv-fuzz-console-XXXXXX";
        root = ::mkdtemp(tmpl);
        env.set("LOCALAPPDATA", root + "/local");
        env.set("HOME", root + "/home");
        env_guard = std::make_unique<app::ScopedRecordsEnv>(env);
        app::set_user_data_protection(std::make_shared<app::FileKeyProtection>(root + "/key/credential.key"));
        core::set_console_stream(&quiet);
        const char* src = std::getenv("QV_SOURCE_DIR");
        const std::string source = src ? src : ".";
        std::filesystem::create_directories(root + "/program/app/web");
        std::filesystem::create_directories(root + "/program/shared");
        std::filesystem::create_directory_symlink(source + "/src/app/web/templates", root + "/program/app/web/templates");
        std::filesystem::create_directory_symlink(source + "/src/app/web/static", root + "/program/app/web/static");

        web::ConsoleServices services{desktop, clock};
        services.start_watcher = [] { return web::ControlResult{true, "started pid=4242"}; };
        services.stop_watcher = [](std::optional<double>, bool) { return web::ControlResult{true, "stopped"}; };
        services.list_open_workbooks = [] { return Json::array(); };
        web::ConsoleOptions options;
        options.port = 0;
        options.program_root = root + "/program";
        options.token = "fuzz-token";
        options.handle_signals = false;
        options.exit_process = [](int) {};
        options.out = &quiet;
        options.err = &quiet;
        auto ready = std::make_shared<std::promise<int>>();
        options.on_ready = [ready](int p) { ready->set_value(p); };
        console = std::make_unique<web::ConsoleApp>(services, options);
        thread = std::thread([this] { console->run(); });
        port = ready->get_future().get();
    }

    std::string root;
    MapEnv env;
    std::unique_ptr<app::ScopedRecordsEnv> env_guard;
    std::ostringstream quiet;
    VirtualClock clock;
    platform::sim::SimDesktop desk;
    platform::sim::SimInput input{desk, clock};
    platform::sim::SimExcel excel{clock};
    platform::Desktop desktop{platform::Platform{desk, desk, desk, desk, clock, env}, input, &excel};
    std::unique_ptr<web::ConsoleApp> console;
    std::thread thread;
    int port = 0;
};

int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends the bytes and hangs up: the console reads and handles what came.
void send_and_close(int port, std::string_view bytes) {
    const int fd = connect_to(port);
    if (fd < 0) return;
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::close(fd);
}

// The status answer on a connection of its own ("" when none came; `why`
// says what happened on this side).
std::string status_answer(int port, std::string& why) {
    const int fd = connect_to(port);
    if (fd < 0) {
        why = std::string("connect failed: ") + std::strerror(errno);
        return "";
    }
    why = "no answer within 3 s";
    const std::string request = "GET /api/status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[16384];
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 8192) return 0;
    static Console* console = new Console;  // serves for the whole run
    const std::string_view request(reinterpret_cast<const char*>(data), size);
    // The routes that wait for the trader's click, drive the send window or
    // end the process are left to the console's own tests.
    for (const char* skipped : {"calibrate", "test-click", "quit"}) {
        if (request.find(skipped) != std::string_view::npos) return 0;
    }
    send_and_close(console->port, request);
    // Still serving. A connection this side could not make or a moment of
    // busy workers is tried again before it counts, all within the fuzzer's
    // time-out for one input (10 s).
    std::string answer, why;
    for (int attempt = 0; attempt < 3; ++attempt) {
        answer = status_answer(console->port, why);
        if (answer.rfind("HTTP/1.1 200", 0) == 0) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::fprintf(stderr, "the console no longer serves its status (%s): %s\n", why.c_str(),
                 answer.substr(0, 300).c_str());
    std::abort();
}
