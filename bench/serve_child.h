#pragma once
// The console as a benchmark's child process: `quorvale --serve` (or the
// build named by QV_BENCH_PROGRAM, to compare an older one) with its data
// folder under a root of the benchmark's own and its output dropped.

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace qv::bench {

// Starts the console with LOCALAPPDATA and HOME under root; -1 when it could
// not be started.
inline pid_t spawn_console(const std::filesystem::path& root) {
    std::vector<std::string> env_text = {"LOCALAPPDATA=" + (root / "local").string(),
                                         "HOME=" + (root / "home").string(), "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const char* chosen = std::getenv("QV_BENCH_PROGRAM");
    std::string program = chosen ? chosen : QV_PROGRAM, arg = "--serve";
    char* argv[] = {program.data(), arg.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Asks GET /api/status through clients made by make_client until it answers
// 200 or `seconds` have passed; whether it did.
template <class MakeClient>
bool wait_until_serving(pid_t pid, MakeClient make_client, int seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (pid > 0 && std::chrono::steady_clock::now() < until) {
        if (auto res = make_client().Get("/api/status"); res && res->status == 200) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace qv::bench
