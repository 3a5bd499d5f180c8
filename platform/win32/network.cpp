#include "platform/network.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>
// clang-format on

#include <atomic>
#include <mutex>

// Options of newer Windows versions, not in every SDK's headers.
#ifndef TCP_MAXRT
#define TCP_MAXRT 5
#endif
#ifndef SOMAXCONN_HINT
#define SOMAXCONN_HINT(b) (-(b))
#endif
#ifndef TCP_KEEPCNT
#define TCP_KEEPCNT 16
#endif

namespace {

thread_local int last_error = 0;

int fail() {
    last_error = WSAGetLastError();
    return -1;
}

// Sockets are kept in an int: they are handles, of which Windows guarantees
// that only the lower 32 bits are significant.
SOCKET sock_of(int s) { return static_cast<SOCKET>(static_cast<intptr_t>(s)); }
int int_of(SOCKET s) { return static_cast<int>(static_cast<intptr_t>(s)); }

// A blocked accept() does not end when its socket is shut down, as it does on
// Linux: a listening socket is waited on through an event, with a second
// event that sock_shutdown sets.
struct Listener {
    int s = INVALID_SOCK;
    HANDLE ready = nullptr;  // FD_ACCEPT
    HANDLE stop = nullptr;   // set by sock_shutdown
    std::atomic<bool> stopped{false};
};
constexpr int max_listeners = 4;
Listener listeners[max_listeners];
std::mutex listeners_lock;

Listener* listener(int s) {
    std::lock_guard<std::mutex> g(listeners_lock);
    for (Listener& l : listeners)
        if (l.s == s && s != INVALID_SOCK) return &l;
    return nullptr;
}

// The options only tune how soon a peer that vanished or stopped reading is
// found; a connection where Windows refuses one (TCP_KEEPCNT before Windows
// 10, say) still serves, its peer found later by the others, so their results
// are deliberately let go. Not so the non-blocking mode: without it a send
// to a stalled client would hold the measurement cycle, so a caller it cannot
// be set for is turned away. False then.
template <typename T>
void option(SOCKET c, int level, int name, T value) {
    (void)setsockopt(c, level, name, reinterpret_cast<const char*>(&value), sizeof value);
}

bool set_send_policy(SOCKET c, const SendPolicy& policy) {
    // An accepted socket inherits the listening socket's event selection,
    // which would keep it from being made non-blocking.
    WSAEventSelect(c, nullptr, 0);
    u_long on = 1;
    if (ioctlsocket(c, FIONBIO, &on) != 0) return false;
    // Each write is due at once; waiting to coalesce small ones would only add
    // latency.
    option(c, IPPROTO_TCP, TCP_NODELAY, BOOL{TRUE});
    option(c, SOL_SOCKET, SO_SNDBUF, policy.send_buffer);
    // Data unacknowledged for that long ends the connection; Windows counts
    // it in whole seconds.
    option(c, IPPROTO_TCP, TCP_MAXRT, static_cast<DWORD>((policy.unacked_timeout_ms + 999) / 1000));
    // The system's keep-alive waits two hours before its first probe: far too
    // long to notice a peer gone while nothing is being sent.
    option(c, SOL_SOCKET, SO_KEEPALIVE, BOOL{TRUE});
    tcp_keepalive ka{};
    ka.onoff = 1;
    ka.keepalivetime = static_cast<ULONG>(policy.keepalive_idle_s) * 1000u;
    ka.keepaliveinterval = static_cast<ULONG>(policy.keepalive_interval_s) * 1000u;
    DWORD out = 0;
    (void)WSAIoctl(c, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &out, nullptr, nullptr);
    option(c, IPPROTO_TCP, TCP_KEEPCNT, static_cast<DWORD>(policy.keepalive_count));
    return true;
}

// accept(): these belong to the connection being accepted, not to the socket.
bool caller_gave_up(int e) {
    switch (e) {
        case WSAECONNRESET:
        case WSAECONNABORTED:
        case WSAENOTCONN:
        case WSAEINTR:
        case WSAENETDOWN:
        case WSAENETUNREACH:
        case WSAEHOSTUNREACH:
        case WSAEHOSTDOWN:
        case WSAECONNREFUSED: return true;
        default: return false;
    }
}

// Running out of sockets or memory passes once connections go.
bool short_of_resources(int e) { return e == WSAEMFILE || e == WSAENOBUFS || e == WSA_NOT_ENOUGH_MEMORY; }

}  // namespace

int net_start() {
    WSADATA data;
    const int r = WSAStartup(MAKEWORD(2, 2), &data);
    if (r != 0) {
        last_error = r;
        return -1;
    }
    return 0;
}

void net_stop() { WSACleanup(); }

int net_last_error() { return last_error; }

int sock_stream() {
    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    return s == INVALID_SOCKET ? fail() : int_of(s);
}

int sock_bind_any(int s, unsigned short port) {
    // Windows binds at once after a stop, connections in TIME_WAIT or not; what
    // it needs is the reverse: SO_EXCLUSIVEADDRUSE keeps another program from
    // binding the same port over ours.
    // Without it the server serves all the same, as before Windows had it.
    option(sock_of(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, BOOL{TRUE});
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(sock_of(s), reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0) return 0;
    fail();
    // A port another program holds for its use alone (as we hold ours) is
    // refused with WSAEACCES: to the operator it is a port in use all the same.
    if (last_error == WSAEACCES) last_error = WSAEADDRINUSE;
    return -1;
}

BindFailure sock_bind_failure(int error) {
    if (error == WSAEADDRINUSE) return BindFailure::InUse;
    // Another program's socket with exclusive use, or a port the system
    // keeps for itself (Hyper-V's reserved ranges).
    if (error == WSAEACCES) return BindFailure::Denied;
    return BindFailure::Other;
}

int sock_listen(int s, int backlog) {
    // Windows cuts a plain backlog to 200; the hint asks for the count itself.
    if (::listen(sock_of(s), SOMAXCONN_HINT(backlog)) == SOCKET_ERROR && ::listen(sock_of(s), backlog) == SOCKET_ERROR)
        return fail();
    std::lock_guard<std::mutex> g(listeners_lock);
    for (Listener& l : listeners) {
        if (l.s != INVALID_SOCK) continue;
        l.ready = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        l.stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (l.ready == nullptr || l.stop == nullptr || WSAEventSelect(sock_of(s), l.ready, FD_ACCEPT) != 0) {
            last_error = l.ready && l.stop ? WSAGetLastError() : static_cast<int>(GetLastError());
            if (l.ready) CloseHandle(l.ready);
            if (l.stop) CloseHandle(l.stop);
            l.ready = l.stop = nullptr;
            return -1;
        }
        l.stopped = false;
        l.s = s;
        return 0;
    }
    last_error = WSAEMFILE;
    return -1;
}

int sock_accept(int s, const SendPolicy& policy) {
    Listener* l = listener(s);
    for (;;) {
        if (l && l->stopped) return INVALID_SOCK;
        // No address asked for: Wine fails the accept of a caller that reset
        // while queued when it cannot tell its address.
        SOCKET c = ::accept(sock_of(s), nullptr, nullptr);
        if (c != INVALID_SOCKET) {
            // A caller that reset before we got to it is handed over all the
            // same; it is as gone as one the accept reports aborted, and
            // admitting it would only cost a table slot and a failed send.
            if (!set_send_policy(c, policy) || sock_failed(int_of(c))) {
                ::closesocket(c);
                continue;
            }
            return int_of(c);
        }
        const int e = WSAGetLastError();
        if (e == WSAEWOULDBLOCK && l) {
            HANDLE both[2] = {l->ready, l->stop};
            if (WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_FAILED) {
                last_error = static_cast<int>(GetLastError());
                return -2;
            }
            continue;
        }
        if (caller_gave_up(e)) continue;
        last_error = e;
        if (short_of_resources(e)) return SOCK_RETRY;
        // A stopped or closed listening socket: the normal end at shutdown.
        if (e == WSAEINVAL || e == WSAENOTSOCK || e == WSAEINTR) return INVALID_SOCK;
        return -2;
    }
}

int sock_send(int s, const void* buf, size_t n) {
    const int k = n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(n);
    const int w = ::send(sock_of(s), static_cast<const char*>(buf), k, 0);
    if (w == SOCKET_ERROR) return fail();
    if (static_cast<size_t>(w) < n) last_error = WSAEWOULDBLOCK;
    return w;
}

namespace {
bool failure(int e) {
    if (e == WSAEWOULDBLOCK || e == WSAEINTR || e == WSAEINPROGRESS) return false;
    last_error = e;
    return true;
}
}  // namespace

bool sock_failed(int s) {
    // A look at the next byte without taking it: an error there is the
    // connection's; data is no failure.
    char b;
    const int r = ::recv(sock_of(s), &b, 1, MSG_PEEK);
    if (r == SOCKET_ERROR) return failure(WSAGetLastError());
    if (r > 0) return false;
    // The peer has ended its sending. That is no failure while it still
    // reads, but a reset that came after it is not reported to a receive,
    // which only ever sees the end: a send of nothing is, and sends nothing.
    if (::send(sock_of(s), &b, 0, 0) == SOCKET_ERROR) return failure(WSAGetLastError());
    return false;
}

void sock_shutdown(int s) {
    if (Listener* l = listener(s)) {
        l->stopped = true;
        SetEvent(l->stop);
        return;
    }
    ::shutdown(sock_of(s), SD_BOTH);
}

void sock_close(int s) {
    if (s == INVALID_SOCK || s < 0) return;
    // A listening socket's events go with it: the caller has stopped the
    // thread that waits on them (sock_shutdown, then waited for its end), as
    // the server does before it closes its listening socket.
    {
        std::lock_guard<std::mutex> g(listeners_lock);
        for (Listener& l : listeners) {
            if (l.s != s) continue;
            l.stopped = true;
            SetEvent(l.stop);
            CloseHandle(l.ready);
            CloseHandle(l.stop);
            l.ready = l.stop = nullptr;
            l.s = INVALID_SOCK;
        }
    }
    ::closesocket(sock_of(s));
}

void host_name(char* buf, size_t size) {
    if (size == 0) return;
    if (::gethostname(buf, static_cast<int>(size)) != 0) buf[0] = '\0';
    buf[size - 1] = '\0';
}
