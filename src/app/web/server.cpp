// The life of one console run: bind, start-up, serve, shutdown, and the
// events that end it (signals, console control events, the session's end).

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "app/web/app.h"
#include "app/web/stop_gate.h"
#include "base/errors.h"
#include "platform/session_end.h"

#ifdef _WIN32
#include <windows.h>
#include <winsock2.h>
#else
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace qv::web {

namespace {

// Outlives every run: a handler still waiting when a run ends keeps using it.
StopGate& console_gate() {
    static StopGate gate;
    return gate;
}

#ifdef _WIN32
// Runs on a thread of its own for each event. Ctrl+C and Ctrl+Break only ask
// for the stop; after the other events the process ends as soon as this
// returns, so it waits (bounded) for the shutdown work first. (A program that
// has loaded user32, as this one has, gets no log-off or shut-down event
// here: the session-end watch hears of those.)
BOOL WINAPI on_console_event(DWORD type) {
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT: console_gate().request(); return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT: console_gate().request(CLOSE_EVENT_HOLD); return TRUE;
        default: return FALSE;
    }
}
#else
// The write end of the self-pipe; the handler only writes one byte to it.
std::atomic<int> g_signal_pipe{-1};

extern "C" void on_stop_signal(int sig) {
    int fd = g_signal_pipe.load();
    if (fd >= 0) {
        unsigned char b = static_cast<unsigned char>(sig);
        ssize_t ignored = ::write(fd, &b, 1);
        (void)ignored;
    }
}
#endif

// Turns the events that end the console from outside into a call of on_stop
// on an ordinary thread: SIGINT and SIGTERM (console control events on
// Windows) when `signals` is set, and the end of the session when a watch for
// it is given. A signal handler itself only wakes that thread, whichever
// thread of the process the signal interrupted.
//
// The events after which the system ends the process (the console window
// closed, the session's end) hold on until the run's shutdown work is done,
// bounded by CLOSE_EVENT_HOLD: both go through the one gate, which lets them
// go when this object goes, after that work. stop_watching() ends the watch
// for a stop once the server has stopped; the handlers stay in place until
// the object goes, so that such an event meanwhile still waits for the work.
class StopEvents {
public:
    StopEvents(std::function<void()> on_stop, bool signals, const platform::WatchSessionEnd& watch_session_end,
               std::ostream& err)
        : on_stop_(std::move(on_stop)), signals_(signals) {
        console_gate().reset();
#ifdef _WIN32
        if (signals_) SetConsoleCtrlHandler(on_console_event, TRUE);
#else
        if (::pipe(fds_) != 0) throw OSError("cannot create the signal pipe");
        for (int fd : fds_) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fds_[1], F_SETFL, O_NONBLOCK);
        if (signals_) {
            g_signal_pipe = fds_[1];
            struct sigaction action {};
            action.sa_handler = on_stop_signal;
            sigemptyset(&action.sa_mask);
            action.sa_flags = SA_RESTART;
            ::sigaction(SIGINT, &action, &previous_int_);
            ::sigaction(SIGTERM, &action, &previous_term_);
        }
#endif
        thread_ = std::thread([this] { watch(); });
        if (watch_session_end) {
            try {
                session_end_ = watch_session_end([this] { session_ends(); });
            } catch (const std::exception& e) {
                err << "Quorvale console: log-off and shut-down are not watched: " << e.what() << std::endl;
            } catch (...) {
                err << "Quorvale console: log-off and shut-down are not watched" << std::endl;
            }
        }
    }

    ~StopEvents() {
        stop_watching();
        // Released first: the system may hold its handler lock while a
        // handler runs, which the removal below would wait for; the
        // session-end watch's thread ends only once its handler has returned.
        console_gate().finish();
        session_end_.reset();
#ifdef _WIN32
        if (signals_) SetConsoleCtrlHandler(on_console_event, FALSE);
#endif
    }

    StopEvents(const StopEvents&) = delete;
    StopEvents& operator=(const StopEvents&) = delete;

    void stop_watching() {
        done_ = true;
        // Wakes the watching thread, which sleeps until a request (Windows)
        // or a byte arrives.
#ifdef _WIN32
        console_gate().stop_taking();
#else
        wake();
#endif
        if (thread_.joinable()) thread_.join();
#ifndef _WIN32
        std::lock_guard<std::mutex> lock(pipe_mutex_);
        if (fds_[0] < 0) return;
        if (signals_) {
            ::sigaction(SIGINT, &previous_int_, nullptr);
            ::sigaction(SIGTERM, &previous_term_, nullptr);
            g_signal_pipe = -1;
        }
        ::close(fds_[0]);
        ::close(fds_[1]);
        fds_[0] = fds_[1] = -1;
#endif
    }

private:
    // The session ends: the process ends once this returns.
    void session_ends() {
#ifndef _WIN32
        wake();
#endif
        console_gate().request(CLOSE_EVENT_HOLD);
    }

#ifndef _WIN32
    void wake() {
        std::lock_guard<std::mutex> lock(pipe_mutex_);
        if (fds_[1] < 0) return;
        unsigned char b = 0;
        ssize_t ignored = ::write(fds_[1], &b, 1);
        (void)ignored;
    }
#endif

    void watch() {
        try {
            while (!done_) {
#ifdef _WIN32
                // No time-out to speak of: an idle console does not wake this
                // thread; stop_watching() ends the wait.
                if (console_gate().take_request(std::chrono::hours(1))) {
                    on_stop_();
                    return;
                }
#else
                // No time-out: an idle console does not wake this thread.
                pollfd pfd{fds_[0], POLLIN, 0};
                if (::poll(&pfd, 1, -1) > 0 && (pfd.revents & POLLIN)) {
                    unsigned char b = 0;
                    if (::read(fds_[0], &b, 1) == 1) {
                        if (!done_) on_stop_();
                        return;
                    }
                }
#endif
            }
        } catch (...) {
            // Stopping the server never throws; nothing may escape a thread.
        }
    }

    std::function<void()> on_stop_;
    const bool signals_;
    std::atomic<bool> done_{false};
    std::thread thread_;
    std::unique_ptr<platform::SessionEndWatch> session_end_;
#ifndef _WIN32
    std::mutex pipe_mutex_;
    int fds_[2] = {-1, -1};
    struct sigaction previous_int_ {};
    struct sigaction previous_term_ {};
#endif
};

// The listen queue. The library listens with a queue of 5 (Debian's shared
// library has it compiled in): when a page's burst of connections overflows
// it, the client's kernel retries a second later. The Windows build compiles
// the header with CPPHTTPLIB_LISTEN_BACKLOG set to the same figure; on Linux
// the bound socket is told again here (listen() on a listening socket only
// changes its queue).
constexpr int LISTEN_BACKLOG = 128;

// How long an answer may wait for the client to take more of it.
constexpr time_t WRITE_TIMEOUT_SECONDS = 60;

// One console per port: unlike the library's default, the port is never
// shared with another process that is already listening on it. Answers leave
// at once: without TCP_NODELAY an answer's body, written after its head, waits
// for the client's delayed acknowledgement (about 40 ms). Accepted
// connections inherit both options from the listening socket.
void console_socket_options(socket_t sock) {
    int yes = 1;
#ifdef _WIN32
    setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof(yes));
#else
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
#endif
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof(yes));
}

}  // namespace

int ConsoleApp::run() {
    state_.stopped_audited = false;
    shutdown_hook_ran_ = false;
    {
        std::lock_guard<std::mutex> lock(forced_exit_mutex_);
        forced_exit_at_.reset();
    }
    stop_requested_ = false;

    httplib::Server& svr = *server_;
    // The socket the library binds is the last one the options were set on.
    auto listening = std::make_shared<socket_t>(INVALID_SOCKET);
    svr.set_socket_options([listening](socket_t sock) {
        console_socket_options(sock);
        *listening = sock;
    });
    // One request per connection: a kept-open connection would hold one of
    // the library's eight workers while it idles (waking it every few
    // milliseconds until its keep-alive time-out), so a few open pages could
    // take every worker. Each answer says "Connection: close".
    svr.set_keep_alive_max_count(1);
    // A large answer (a long history runs to many megabytes) goes out for
    // as long as the client goes on reading, however slowly: the library's
    // default of 5 s without progress would cut it short for a client that
    // pauses, say, while its page is busy. A client that has stopped
    // reading altogether frees its worker after this long.
    svr.set_write_timeout(WRITE_TIMEOUT_SECONDS, 0);
#ifdef _WIN32
    // On Windows the library's accept loop wakes at every idle interval
    // (10 ms unless told) only to see whether the server was stopped; five
    // times a second is enough for that, and an idle console then costs
    // next to nothing.
    svr.set_idle_interval(0, 200000);
#endif
    // "localhost" is served on the IPv4 loopback address only, so that a
    // second console cannot quietly take the other address family.
    if (options_.host == "localhost") svr.set_address_family(AF_INET);

    int port = options_.port;
    bool bound = false;
    if (port == 0) {
        port = svr.bind_to_any_port(options_.host);
        bound = port > 0;
    } else {
        bound = svr.bind_to_port(options_.host, port);
    }
    if (!bound) {
        err() << "Quorvale console cannot start: port " << options_.port << " is in use on " << options_.host
              << " (is another console running?)" << std::endl;
        return 1;
    }
    state_.port = port;
    if (*listening != INVALID_SOCKET) ::listen(*listening, LISTEN_BACKLOG);

    out() << "Quorvale local UI http://" << options_.host << ":" << port << "/\n";
    out() << "local token (header X-DEzav-Token): " << token_ << "\n";
    out().flush();

    // From here on the console owns the port: whichever way the run ends,
    // its shutdown work is done once.
    struct FinalWork {
        ConsoleApp& app;
        ~FinalWork() {
            if (app.shutdown_hook_ran_) return;
            try {
                app.shutdown_serve();
            } catch (...) {
            }
        }
    } final_work{*this};

    std::unique_ptr<StopEvents> signals;
    if (options_.handle_signals || options_.watch_session_end)
        signals = std::make_unique<StopEvents>([this] { stop(); }, options_.handle_signals,
                                               options_.watch_session_end, err());

    try {
        startup();
    } catch (const std::exception& e) {
        err() << "Quorvale console start-up failed: " << e.what() << std::endl;
        if (services_.stop_background) services_.stop_background();
        return 1;
    }

    std::atomic<bool> listen_ended{false};
    std::thread ready;
    if (options_.on_ready) {
        ready = std::thread([this, port, &listen_ended] {
            try {
                while (!server_->is_running() && !listen_ended)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                if (!listen_ended) options_.on_ready(port);
            } catch (...) {
            }
        });
    }
    if (!stop_requested_) svr.listen_after_bind();
    listen_ended = true;
    if (ready.joinable()) ready.join();
    if (signals) signals->stop_watching();

    shutdown_hook();
    // A close or session-end handler waits for this point: the process may
    // end now.
    signals.reset();
    if (services_.stop_background) services_.stop_background();

    // The forced exit armed by the shutdown hook ends the process; with a
    // replaced exit (tests) the run returns once it has fired.
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(threads_mutex_);
        threads.swap(threads_);
    }
    for (auto& t : threads)
        if (t.joinable()) t.join();
    return 0;
}

}  // namespace qv::web
