#pragma once
// A server on the loopback address that takes every connection and never
// answers (Linux): an administration server that stalls every request,
// whatever its scheme. The connections are held until the object ends.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::testing {

class StallingServer {
public:
    StallingServer() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = 0;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listen_fd_, 64);
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { accept_loop(); });
    }
    ~StallingServer() {
        done_ = true;
        thread_.join();
        for (int fd : held_) ::close(fd);
        ::close(listen_fd_);
    }
    StallingServer(const StallingServer&) = delete;
    StallingServer& operator=(const StallingServer&) = delete;

    std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

    // Waits until at least n connections were taken (false after the time).
    bool wait_connections(int n, std::chrono::seconds within = std::chrono::seconds(60)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, within, [&] { return static_cast<int>(held_.size()) >= n; });
    }

private:
    void accept_loop() {
        while (!done_) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            held_.push_back(fd);
            cv_.notify_all();
        }
    }

    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> done_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<int> held_;
};

}  // namespace qv::testing
