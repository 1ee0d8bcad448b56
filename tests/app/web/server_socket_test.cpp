// How the console's server takes connections (Linux): a listen queue that a
// page's burst of connections does not overflow, answers that leave without
// waiting for the client's acknowledgement, and connections that end with
// their answer instead of holding a worker while they idle.

#include <dirent.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "app/web/console_fixture.h"
#include "support/program_scene.h"
#include "support/raw_client.h"

namespace qv::testing {
namespace {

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
        if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) || socket_port(fd) != port) continue;
        int listening = 0;
        socklen_t len = sizeof listening;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0) continue;
        if (peer_port == 0 ? listening == 1 : (listening == 0 && socket_port(fd, true) == peer_port)) {
            found = fd;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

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
    RawClient c(port_);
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
    RawClient c(port_);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send("GET /api/status HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) + "\r\n\r\n"));
    bool closed = false;
    const std::string answer = c.receive(std::chrono::seconds(30), true, &closed);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace qv::testing
