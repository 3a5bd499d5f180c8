#include "platform/network.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

thread_local int last_error = 0;

int fail() {
    last_error = errno;
    return -1;
}

// The options below only tune how soon a peer that vanished or stopped
// reading is found; sends never wait whatever they say (MSG_DONTWAIT). A
// connection where the system refuses one (a kernel without TCP_USER_TIMEOUT,
// say) still serves, its peer found later by the others, so a refusal is not
// worth turning the caller away: each result is deliberately let go.
void option(int c, int level, int name, int value) { (void)setsockopt(c, level, name, &value, sizeof value); }

void set_send_policy(int c, const SendPolicy& policy) {
    // Each write is due at once; waiting to coalesce small ones would only add
    // latency.
    option(c, IPPROTO_TCP, TCP_NODELAY, 1);
    option(c, SOL_SOCKET, SO_SNDBUF, policy.send_buffer);
    option(c, IPPROTO_TCP, TCP_USER_TIMEOUT, policy.unacked_timeout_ms);
    // The system's keep-alive waits two hours before its first probe: far too
    // long to notice a peer gone while nothing is being sent.
    option(c, SOL_SOCKET, SO_KEEPALIVE, 1);
    option(c, IPPROTO_TCP, TCP_KEEPIDLE, policy.keepalive_idle_s);
    option(c, IPPROTO_TCP, TCP_KEEPINTVL, policy.keepalive_interval_s);
    option(c, IPPROTO_TCP, TCP_KEEPCNT, policy.keepalive_count);
}

// accept(2): these belong to the connection being accepted, not to the socket.
bool caller_gave_up(int e) {
    switch (e) {
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
        case EPERM:  // a firewall rule refused this caller
            return true;
        default: return false;
    }
}

// Running out of descriptors or memory passes once connections go.
bool short_of_resources(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

}  // namespace

int net_start() {
    signal(SIGPIPE, SIG_IGN);
    return 0;
}

void net_stop() {}

int net_last_error() { return last_error; }

int sock_stream() {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return s < 0 ? fail() : s;
}

int sock_bind_any(int s, unsigned short port) {
    // Lets a restart bind while the last run's connections linger in
    // TIME_WAIT. Without it the bind itself fails, and says so.
    option(s, SOL_SOCKET, SO_REUSEADDR, 1);
    sockaddr_in sin;
    std::memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    return ::bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) < 0 ? fail() : 0;
}

BindFailure sock_bind_failure(int error) {
    if (error == EADDRINUSE) return BindFailure::InUse;
    // A port below 1024 without the privilege, or a security policy's refusal.
    if (error == EACCES || error == EPERM) return BindFailure::Denied;
    return BindFailure::Other;
}

int sock_listen(int s, int backlog) { return ::listen(s, backlog) < 0 ? fail() : 0; }

int sock_accept(int s, const SendPolicy& policy) {
    for (;;) {
        sockaddr_in from;
        socklen_t len = sizeof from;
        int c = ::accept4(s, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
        if (c >= 0) {
            // A caller that reset before we got to it is handed over all the
            // same; it is as gone as one accept reports aborted, and admitting
            // it would only cost a table slot and a failed send.
            pollfd p{c, 0, 0};
            if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP))) {
                ::close(c);
                continue;
            }
            set_send_policy(c, policy);
            return c;
        }
        const int e = errno;
        if (caller_gave_up(e)) continue;
        last_error = e;
        if (short_of_resources(e)) return SOCK_RETRY;
        // A stopped or closed listening socket: the normal end at shutdown.
        if (e == EINVAL || e == EBADF) return INVALID_SOCK;
        return -2;
    }
}

int sock_send(int s, const void* buf, size_t n) {
    for (;;) {
        ssize_t w = ::send(s, buf, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return fail();
        if (static_cast<size_t>(w) < n) last_error = EAGAIN;
        return static_cast<int>(w);
    }
}

bool sock_failed(int s) {
    pollfd p{s, 0, 0};
    if (::poll(&p, 1, 0) != 1 || !(p.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
    int e = 0;
    socklen_t len = sizeof e;
    ::getsockopt(s, SOL_SOCKET, SO_ERROR, &e, &len);
    last_error = e ? e : ECONNRESET;
    return true;
}

void sock_shutdown(int s) { ::shutdown(s, SHUT_RDWR); }

void sock_close(int s) {
    if (s >= 0) ::close(s);
}

void host_name(char* buf, size_t size) {
    if (size == 0) return;
    if (::gethostname(buf, size) != 0) buf[0] = '\0';
    buf[size - 1] = '\0';
}
