#pragma once
// A plain TCP connection to a local server (Linux), for requests and
// socket behaviour that no HTTP client library shows: malformed requests,
// a byte at a time, half-closed connections, who closes first.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace qv::testing {

// The local port of a socket, or of its peer; -1 when it has none.
inline int socket_port(int fd, bool peer = false) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                        : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    if (rc != 0 || addr.sin_family != AF_INET) return -1;
    return ntohs(addr.sin_port);
}

class RawClient {
public:
    explicit RawClient(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }
    // This end's local port.
    int port() const { return socket_port(fd_); }
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

    // What the server sends until the answer is complete (headers and a
    // Content-Length body), the server closes the connection or the wait
    // runs out. With `until_closed`, reading goes on past a complete answer
    // and `closed` tells whether the server closed the connection.
    std::string receive(std::chrono::seconds wait = std::chrono::seconds(30), bool until_closed = false,
                        bool* closed = nullptr) {
        using Clock = std::chrono::steady_clock;
        std::string got;
        if (closed) *closed = false;
        const auto until = Clock::now() + wait;
        while (Clock::now() < until) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[8192];
            const auto n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                if (closed) *closed = n == 0;
                break;
            }
            got.append(buf, static_cast<std::size_t>(n));
            if (!until_closed && complete(got)) break;
        }
        return got;
    }

    static std::string body_of(const std::string& answer) {
        const auto end = answer.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : answer.substr(end + 4);
    }
    static int status_of(const std::string& answer) {
        if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
        return std::atoi(answer.substr(9, 3).c_str());
    }

private:
    static bool complete(const std::string& got) {
        const auto end = got.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        std::string head = got.substr(0, end);
        std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
        const auto cl = head.find("content-length:");
        if (cl == std::string::npos) return true;
        return got.size() >= end + 4 + std::stoul(head.substr(cl + 15));
    }
    int fd_ = -1;
    bool connected_ = false;
};

}  // namespace qv::testing
