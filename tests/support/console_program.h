#pragma once
// The real program in its `--serve` role (POSIX): a child with its data
// folder in a private folder, its start lines read from a pipe, and a check
// whether the console's port is free.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"

namespace qv::testing {

// The console's own port.
inline constexpr int CONSOLE_PORT = 8765;

// Whether a port of the loopback address can be bound now (another program
// may hold it on a shared machine).
inline bool loopback_port_free(int port = CONSOLE_PORT) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// One `quorvale --serve` child (the program named by QV_PROGRAM) with
// LOCALAPPDATA root/local, HOME root/home and the system's PATH only. Its
// standard output is read through a pipe; its standard error through another
// pipe, or discarded. A child still running when the object ends is killed.
class ConsoleChild {
public:
    struct Options {
        bool capture_stderr = true;
        std::optional<std::filesystem::path> cwd;  // its working folder (created)
    };

    explicit ConsoleChild(const std::filesystem::path& root) : ConsoleChild(root, Options{}) {}
    ConsoleChild(const std::filesystem::path& root, const Options& options) {
        const char* program_env = std::getenv("QV_PROGRAM");
        const std::string program = program_env ? program_env : "";
        std::vector<std::string> env_text = {"LOCALAPPDATA=" + (root / "local").string(),
                                             "HOME=" + (root / "home").string(), "PATH=/usr/bin:/bin"};
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string arg0 = program, arg1 = "--serve";
        char* argv[] = {arg0.data(), arg1.data(), nullptr};
        int out[2] = {-1, -1};
        int err[2] = {-1, -1};
        if (::pipe(out) != 0 || (options.capture_stderr && ::pipe(err) != 0)) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        if (options.capture_stderr) {
            posix_spawn_file_actions_adddup2(&actions, err[1], 2);
            posix_spawn_file_actions_addclose(&actions, err[0]);
        } else {
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        }
        std::string cwd;
        if (options.cwd) {
            std::filesystem::create_directories(*options.cwd);
            cwd = options.cwd->string();
            posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        }
        if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        out_ = out[0];
        if (options.capture_stderr) {
            ::close(err[1]);
            err_ = err[0];
        }
    }
    ~ConsoleChild() {
        kill(SIGKILL);
        if (out_ >= 0) ::close(out_);
        if (err_ >= 0) ::close(err_);
    }
    ConsoleChild(const ConsoleChild&) = delete;
    ConsoleChild& operator=(const ConsoleChild&) = delete;

    // The standard output until it holds `lines` lines (or 30 s passed).
    std::string read_lines(int lines) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (out_ >= 0 && std::count(out_text_.begin(), out_text_.end(), '\n') < lines &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[512];
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) break;
            out_text_.append(buf, static_cast<std::size_t>(n));
        }
        return out_text_;
    }
    // The token from the console's start lines ("" when they did not come).
    std::string token() {
        const std::string text = read_lines(2);
        const auto at = text.find("X-DEzav-Token): ");
        if (at == std::string::npos) return "";
        return strip(text.substr(at + 16, text.find('\n', at) - at - 16));
    }
    // What the child wrote to its standard error so far ("" when discarded).
    std::string stderr_text() {
        std::string text;
        if (err_ < 0) return text;
        char buf[512];
        ::fcntl(err_, F_SETFL, O_NONBLOCK);
        ssize_t n;
        while ((n = ::read(err_, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
        return text;
    }

    // The exit code (128 + signal when a signal ended it), or -1 when the
    // process has not ended within the time.
    int wait_exit(double seconds) {
        if (pid_ <= 0) return -1;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    // Sends a signal and returns at once.
    void signal(int sig) {
        if (pid_ > 0) ::kill(pid_, sig);
    }
    // Sends a signal and waits for the child's end.
    void kill(int sig) {
        if (pid_ <= 0) return;
        ::kill(pid_, sig);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string out_text_;
};

}  // namespace qv::testing
