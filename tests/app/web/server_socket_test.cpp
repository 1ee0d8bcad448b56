// How the console's server takes connections (Linux): a listen queue that a
// page's burst of connections does not overflow, answers that leave without
// waiting for the client's acknowledgement, and connections that end with
// their answer instead of holding a worker while they idle.

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "app/web/console_fixture.h"
#include "support/program_scene.h"

namespace qv::testing {
namespace {

int local_port(int fd, bool peer = false) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                        : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    if (rc != 0 || addr.sin_family != AF_INET) return -1;
    return ntohs(addr.sin_port);
}

// This process's TCP socket bound to `port` whose peer is `peer_port`
// (0: a listening socket).
std::optional<int> own_socket(int port, int peer_port) {
    std::optional<int> found;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return found;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const int fd = std::atoi(e->d_name);
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) || local_port(fd) != port) continue;
        int listening = 0;
        socklen_t len = sizeof listening;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0) continue;
        if (peer_port == 0 ? listening == 1 : (listening == 0 && local_port(fd, true) == peer_port)) {
            found = fd;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// A plain TCP connection to the console.
class Connection {
public:
    explicit Connection(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Connection() { ::close(fd_); }
    bool connected() const { return connected_; }
    int port() const { return local_port(fd_); }
    bool send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Everything received until the server closes the connection (or 30 s).
    std::string until_closed(bool& closed) {
        std::string got;
        closed = false;
        for (int waited = 0; waited < 300;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                ++waited;
                continue;
            }
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                closed = n == 0;
                break;
            }
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

class ServerSocketTest : public ConsoleTest {};

TEST_F(ServerSocketTest, ListenQueueHoldsABurstOfConnections) {
    start_console();
    const auto fd = own_socket(port_, 0);
    ASSERT_TRUE(fd);
    tcp_info info{};
    socklen_t len = sizeof info;
    ASSERT_EQ(::getsockopt(*fd, IPPROTO_TCP, TCP_INFO, &info, &len), 0);
    EXPECT_GE(info.tcpi_sacked, 128u);  // a listening socket's queue limit
}

TEST_F(ServerSocketTest, AcceptedConnectionsSendWithoutDelay) {
    start_console();
    Connection c(port_);
    ASSERT_TRUE(c.connected());
    std::optional<int> accepted;
    ASSERT_TRUE(eventually([&] { return (accepted = own_socket(port_, c.port())).has_value(); }, 30.0));
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    ASSERT_EQ(::getsockopt(*accepted, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_NE(nodelay, 0);
}

// An HTTP/1.1 client keeps its connection open unless told otherwise: the
// console answers and closes it, so no worker waits on an idle connection.
TEST_F(ServerSocketTest, ConnectionEndsWithItsAnswer) {
    start_console();
    Connection c(port_);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send("GET /api/status HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) + "\r\n\r\n"));
    bool closed = false;
    const std::string answer = c.until_closed(closed);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace qv::testing
