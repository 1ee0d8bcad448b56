#pragma once
// Several forked processes (POSIX) that run one action at the same moment:
// each child waits at a common start line, runs the action and reports its
// text, or "error: <message>" when it throws.

#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace qv::testing {

inline std::vector<std::string> race_in_processes(int processes, const std::function<std::string()>& action) {
    int start[2];
    if (::pipe(start) != 0) return {"error: pipe"};
    std::vector<pid_t> children;
    std::vector<int> outputs;
    for (int p = 0; p < processes; ++p) {
        int out[2];
        if (::pipe(out) != 0) break;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(start[1]);
            ::close(out[0]);
            char go;
            while (::read(start[0], &go, 1) < 0) {
            }
            std::string result;
            try {
                result = action();
            } catch (const std::exception& e) {
                result = std::string("error: ") + e.what();
            } catch (...) {
                result = "error: unknown";
            }
            std::size_t done = 0;
            while (done < result.size()) {
                const ssize_t n = ::write(out[1], result.data() + done, result.size() - done);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            ::_exit(0);
        }
        ::close(out[1]);
        children.push_back(pid);
        outputs.push_back(out[0]);
    }
    ::close(start[0]);
    ::close(start[1]);  // every child's read returns at once: the start line
    std::vector<std::string> results;
    for (std::size_t i = 0; i < children.size(); ++i) {
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(outputs[i], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
        ::close(outputs[i]);
        int status = 0;
        ::waitpid(children[i], &status, 0);
        results.push_back(text);
    }
    return results;
}

}  // namespace qv::testing
