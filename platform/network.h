// TCP sockets: a listening socket and the connections it accepts.
#pragma once
#include <cstddef>

constexpr int INVALID_SOCK = -1;

// How an accepted connection's sends behave: the kernel's send buffer, how
// long one send may block, and how long sent data may stay unacknowledged
// before the connection counts as failed.
struct SendPolicy {
    int send_buffer;
    int send_timeout_ms;
    int unacked_timeout_ms;
};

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
// Waits for the next connection and gives it with the send policy applied.
// Errors that belong to a caller who gave up (a reset before the accept, a
// network error on its path) and interrupted waits are not failures of the
// listening socket: the wait goes on. Gives INVALID_SOCK once the listening
// socket was stopped, and -2 for any other failure, with net_last_error() set.
int sock_accept(int s, const SendPolicy& policy);
// Sends n bytes with the send bound; gives the count sent or -1. A count short
// of n comes only from the bound running out, reported as EAGAIN.
int sock_send(int s, const void* buf, size_t n);
// Ends the connection as seen by the peer, keeping the descriptor; on a
// listening socket, makes a thread waiting in sock_accept give up.
void sock_shutdown(int s);
void sock_close(int s);

// The host name, always terminated; empty when it cannot be had.
void host_name(char* buf, size_t size);
