// TCP sockets: a listening socket and the connections it accepts.
#pragma once
#include <cstddef>

constexpr int INVALID_SOCK = -1;

// What an accepted connection is given: the kernel's send buffer, how long
// sent data may stay unacknowledged before the connection counts as failed,
// and the keep-alive probes that find a peer gone while nothing is sent (the
// first after idle_s of silence, then one every interval_s, count of them).
struct SendPolicy {
    int send_buffer;
    int unacked_timeout_ms;
    int keepalive_idle_s;
    int keepalive_interval_s;
    int keepalive_count;
};

// sock_accept found no descriptor or memory for the caller: it is still
// queued, and a later call takes it.
constexpr int SOCK_RETRY = -3;

// Makes sure a send to a peer that went away can never end the process. 0 on success.
int net_start();
void net_stop();
// Error number of the calling thread's last failed network call.
int net_last_error();

int sock_stream();
// Any local address, the given port. Restarting right after a stop binds at
// once; a port held by another listener still fails (EADDRINUSE, 98).
int sock_bind_any(int s, unsigned short port);
int sock_listen(int s, int backlog);

// Why a bind failed, from net_last_error(), as an operator can act on it.
enum class BindFailure { InUse, Denied, Other };
BindFailure sock_bind_failure(int error);
// Waits for the next connection and gives it with the send policy applied.
// Errors that belong to a caller who gave up (a reset before the accept, a
// network error on its path) and interrupted waits are not failures of the
// listening socket: the wait goes on. Gives INVALID_SOCK once the listening
// socket was stopped, SOCK_RETRY when the process is short of descriptors or
// memory (the caller pauses before it tries again), and -2 for any other
// failure, with net_last_error() set.
int sock_accept(int s, const SendPolicy& policy);
// Sends n bytes without ever waiting; gives the count sent or -1. A full send
// buffer fails with EAGAIN; a count short of n is what it had room for.
int sock_send(int s, const void* buf, size_t n);
// Whether the connection has failed (reset, timed out, or closed both ways),
// without reading from it: what a peer that only stopped sending still
// reads is no failure. The socket's error in net_last_error() if so.
bool sock_failed(int s);
// Ends the connection as seen by the peer, keeping the descriptor; on a
// listening socket, makes a thread waiting in sock_accept give up.
void sock_shutdown(int s);
void sock_close(int s);

// The host name, always terminated; empty when it cannot be had.
void host_name(char* buf, size_t size);
