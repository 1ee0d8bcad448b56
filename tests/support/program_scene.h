#pragma once
// The real `quorvale` program on a scene folder (POSIX): the scene's desktop
// and chat file in a private folder, the environment that points the
// program's data, home, configuration and scene there, the program started
// as a child process with it, and bounded waits on what the child leaves.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/files.h"

extern char** environ;

namespace qv::testing {

// A generous bound for a real process on a busy machine.
inline constexpr double PROGRAM_WAIT_SECONDS = 30.0;

// Polls until `done` holds or `seconds` have passed; the last answer of `done`.
inline bool eventually(const std::function<bool()>& done, double seconds = PROGRAM_WAIT_SECONDS,
                       std::chrono::milliseconds interval = std::chrono::milliseconds(20)) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(interval);
    }
    return done();
}

// The scene's desktop: the messenger's chat room and Notepad as the send
// target; `excel`, when given, is the text of the scene's "excel" member.
inline std::string scene_json(const std::string& excel = "") {
    std::string text = R"({
  "messenger": {"title": "[채권] Harnvik", "process": "DEzavMessenger.exe", "is_32bit": true,
                "class": "TChatRoomForm", "rect": [100, 80, 900, 780],
                "chat_pane": {"class": "TJvRichEdit", "rect": [110, 120, 890, 620]},
                "input": {"class": "TRichEdit", "rect": [110, 630, 890, 770]}},
  "target": {"title": "제목 없음 - 메모장", "process": "notepad.exe", "class": "Notepad",
             "rect": [950, 80, 1550, 680], "edit": {"class": "Edit", "rect": [958, 130, 1542, 672]}})";
    if (!excel.empty()) text += ",\n  \"excel\": " + excel;
    return text + "\n}";
}

// The chat room's title on the scene's desktop.
inline constexpr const char* SCENE_ROOM_TITLE = "[채권] Harnvik";
// The chat a scene starts with: one greeting, no quote.
inline constexpr const char* SCENE_GREETING = "A증권 김대리 (9:01:12) : 안녕하세요\n";

using EnvVars = std::vector<std::pair<std::string, std::string>>;

// A scene folder under `root` (root/scene) and the program's folders beside
// it: LOCALAPPDATA is root/local, HOME root/home, XDG_CONFIG_HOME root/config.
class ProgramScene {
public:
    explicit ProgramScene(std::filesystem::path root, const std::string& chat = SCENE_GREETING,
                          const std::string& excel = "")
        : root_(std::move(root)) {
        std::filesystem::create_directories(folder());
        atomic_write_text(folder() / "scene.json", scene_json(excel));
        atomic_write_text(folder() / "chat.txt", chat);
        vars_ = {{"LOCALAPPDATA", path_text(root_ / "local")},
                 {"HOME", path_text(root_ / "home")},
                 {"XDG_CONFIG_HOME", path_text(root_ / "config")},
                 {"QUORVALE_SCENE", path_text(folder())}};
    }

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path folder() const { return root_ / "scene"; }
    std::filesystem::path chat_file() const { return folder() / "chat.txt"; }
    std::filesystem::path sent_file() const { return folder() / "sent.txt"; }
    // The program's data folder and the runtime status in it.
    std::filesystem::path data() const { return root_ / "local" / "Quorvale"; }
    std::filesystem::path status_file() const { return data() / "runtime_status.json"; }

    // The variables the program reads its folders and its scene from.
    const EnvVars& vars() const { return vars_; }
    void apply(MapEnv& env) const {
        for (const auto& [k, v] : vars_) env.set(k, v);
    }

    // Appends a line to the scene's chat.
    void post(const std::string& line) const { append_line(chat_file(), line); }

private:
    std::filesystem::path root_;
    EnvVars vars_;
};

// Sets variables in this process's environment (which the children it
// starts inherit) and puts the earlier values back when it ends.
class ScopedProcessEnv {
public:
    explicit ScopedProcessEnv(const EnvVars& vars) {
        for (const auto& [k, v] : vars) {
            const char* before = std::getenv(k.c_str());
            saved_.emplace_back(k, before ? std::optional<std::string>(before) : std::nullopt);
            ::setenv(k.c_str(), v.c_str(), 1);
        }
    }
    ~ScopedProcessEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }
    ScopedProcessEnv(const ScopedProcessEnv&) = delete;
    ScopedProcessEnv& operator=(const ScopedProcessEnv&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// One child process: this process's environment with `vars` in place of
// the same names, standard output and error appended to files. A child still
// running when the object ends is killed and reaped.
class ProgramChild {
public:
    ProgramChild() = default;
    ~ProgramChild() { kill(); }
    ProgramChild(const ProgramChild&) = delete;
    ProgramChild& operator=(const ProgramChild&) = delete;

    // False when the child could not be started.
    bool start(const std::string& program, const std::vector<std::string>& args, const EnvVars& vars,
               const std::string& out_path = "/dev/null", const std::string& err_path = "/dev/null") {
        kill();
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            bool replaced = false;
            for (const auto& [k, v] : vars) replaced = replaced || entry.rfind(k + "=", 0) == 0;
            if (!replaced) env_text.push_back(entry);
        }
        for (const auto& [k, v] : vars) env_text.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& s : env_text) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> arg_text{program};
        arg_text.insert(arg_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : arg_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) pid_ = -1;
        return rc == 0;
    }

    // The running child's process id, or -1.
    pid_t pid() const { return pid_; }

    // The child's exit code (128 + signal when a signal ended it), or -1
    // when it is still running after the wait.
    int wait_exit(double seconds = PROGRAM_WAIT_SECONDS) {
        if (pid_ <= 0) return -1;
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

    // Ends a running child with SIGKILL and reaps it.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// Whether a watcher polls the chat. It publishes WATCHING before its first
// look at the chat, and a line posted in between counts as already on
// screen; the first heartbeat after it (a new status file, so a new inode)
// shows that it polls.
class PollingProbe {
public:
    explicit PollingProbe(std::filesystem::path status_file) : status_file_(std::move(status_file)) {}

    // `watching`: the status now reads WATCHING.
    bool operator()(bool watching) {
        struct stat st;
        if (!watching || ::stat(status_file_.c_str(), &st) != 0) return false;
        if (first_inode_ == 0) first_inode_ = st.st_ino;
        return st.st_ino != first_inode_;
    }

private:
    std::filesystem::path status_file_;
    ino_t first_inode_ = 0;
};

}  // namespace qv::testing
