#pragma once
// What tests and benchmarks read about a process and the network from /proc
// (Linux): CPU time and wake-ups from schedstat, the listen-queue overflow
// count, and a private network namespace with its own loopback.

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace qv::testing {

// Sums over every thread of a process: nanoseconds on a CPU and the number
// of times a thread was put on a CPU (each a wake-up or a preemption).
struct SchedStat {
    double cpu_seconds = 0.0;
    long long runs = 0;
};

inline SchedStat sched_stat(int pid) {
    SchedStat out;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir) return out;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(tasks + "/" + e->d_name + "/schedstat");
        long long run_ns = 0, wait_ns = 0, slices = 0;
        if (in >> run_ns >> wait_ns >> slices) {
            out.cpu_seconds += static_cast<double>(run_ns) / 1e9;
            out.runs += slices;
        }
    }
    ::closedir(dir);
    return out;
}

// "TcpExt: ... ListenOverflows ..." of /proc/net/netstat (this network
// namespace); -1 when it cannot be read.
inline long long listen_overflows() {
    std::ifstream in("/proc/net/netstat");
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind("TcpExt:", 0) != 0) continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value) {
            if (name == "ListenOverflows") return std::atoll(value.c_str());
        }
    }
    return -1;
}

// Moves this process (it must have one thread) into a network namespace of
// its own with the loopback interface up, so that the console's fixed port
// is free and the overflow count is this process's alone. False when the
// system does not allow it (the shared namespace stays).
inline bool enter_private_network() {
    if (::unshare(CLONE_NEWNET) != 0) {
        // Without the right to make one: in a user namespace of our own that
        // maps our own ids, so that files keep their owners.
        const unsigned uid = ::getuid(), gid = ::getgid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << uid << " " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << gid << " " << gid << " 1";
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace qv::testing
