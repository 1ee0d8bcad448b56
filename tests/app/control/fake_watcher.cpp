// A stand-in for the watcher process in the controller's real-process tests.
//
//   fake_watcher --run-profile
//       Behaves like a watcher as far as the controller can see: writes its
//       pid file beside the stop flag, removes an old stop flag, then watches
//       the flag and exits 0 (flag and pid file removed) once it appears.
//       The environment tells it where and how:
//         QV_FAKE_STOP_FLAG  the stop-flag path (required)
//         QV_FAKE_MODE       "normal" (default); "exit": ends at once with 1;
//                            "deaf": never looks at the flag; "stubborn":
//                            never looks at the flag and ignores SIGTERM
//       It also writes "<flag>.seen": its working folder, its arguments and
//       the descriptors it found open at start, one per line.
//
//   fake_watcher --console <pid-out>
//       A console stand-in: spawns this program with --run-profile through
//       the system's child-process form from a short-lived thread, writes the
//       child's id to <pid-out> and sleeps until killed.

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"

namespace {

std::vector<std::string> open_descriptors() {
    std::vector<std::string> out;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return out;
    int own = dirfd(dir);
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == ".." || name == std::to_string(own)) continue;
        out.push_back(name);
    }
    closedir(dir);
    return out;
}

int run_watcher(int argc, char** argv) {
    const char* flag_env = std::getenv("QV_FAKE_STOP_FLAG");
    if (!flag_env) return 3;
    const std::filesystem::path flag = flag_env;
    const std::string mode = std::getenv("QV_FAKE_MODE") ? std::getenv("QV_FAKE_MODE") : "normal";
    if (mode == "exit") return 1;
    std::filesystem::path pid_file = flag;
    pid_file.replace_extension(".pid");

    {
        auto fds = open_descriptors();
        std::ofstream seen(flag.string() + ".seen", std::ios::trunc);
        seen << std::filesystem::current_path().string() << "\n";
        for (int i = 1; i < argc; ++i) seen << "arg " << argv[i] << "\n";
        for (const auto& fd : fds) seen << "fd " << fd << "\n";
    }
    if (mode == "stubborn") signal(SIGTERM, SIG_IGN);

    std::ofstream(pid_file, std::ios::trunc) << getpid();
    std::error_code ec;
    std::filesystem::remove(flag, ec);

    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (mode == "deaf" || mode == "stubborn") continue;
        if (std::filesystem::is_regular_file(flag, ec)) {
            std::filesystem::remove(flag, ec);
            std::filesystem::remove(pid_file, ec);
            return 0;
        }
    }
}

int run_console(const std::string& pid_out) {
    auto children = qv::platform::make_system_child_process_api();
    std::uint32_t pid = 0;
    // The request thread that spawns ends at once; the child must not die with it.
    std::thread([&] {
        qv::platform::ChildSpec spec;
        spec.executable = children->own_executable();
        spec.arguments = {"--run-profile"};
        pid = children->spawn(spec);
    }).join();
    {
        std::ofstream out(pid_out + ".tmp", std::ios::trunc);
        out << pid;
    }
    std::filesystem::rename(pid_out + ".tmp", pid_out);
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace

int main(int argc, char** argv) {
    std::string first = argc > 1 ? argv[1] : "";
    if (first == "--run-profile") return run_watcher(argc, argv);
    if (first == "--console" && argc > 2) return run_console(argv[2]);
    std::cerr << "usage: fake_watcher --run-profile | --console <pid-out>\n";
    return 2;
}
