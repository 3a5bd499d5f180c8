// Clients of the server on loopback, as a student's program would be.
#pragma once
#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "protocole/paquet.h"

// 127.0.0.1:port.
sockaddr_in boucle_locale(unsigned short port);
// Connects to 127.0.0.1:port once; -1 if that fails. A small receive buffer
// (`tampon` bytes; 0 for the system's) fills in a second, rather than after
// minutes of packets.
int connecte_une_fois(unsigned short port, int tampon = 0);
// Connects, retrying until the server listens; -1 after the deadline.
int connecte(unsigned short port, double timeout_s = 10.0);
// Connects and reads the first packet: -1 unless admitted and served (a busy
// server's text, a close or a time-out).
int client_servi(unsigned short port);
// Reads exactly n bytes; false on time-out, end of stream or error.
bool lit_exact(int fd, void* buf, size_t n, double timeout_s = 10.0);
// Reads whatever comes until the peer closes; false if it does not close in time.
bool lit_jusqua_fermeture(int fd, std::string& out, double timeout_s = 10.0);
// True once the peer has closed (end of stream or reset); data before it is skipped.
bool attend_fermeture(int fd, double timeout_s = 10.0);
// Closes with a reset instead of an orderly close.
void ferme_brutalement(int fd);

// Reads one packet's bytes, whatever its first byte.
bool lit_paquet(int fd, Paquet& p, double timeout_s = 10.0);
