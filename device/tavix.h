// The measurement interface on its serial line: finding it, and the
// measurement cycle that polls it and sends each result to every client.
#pragma once
#include <cstdint>

#include "platform/threads.h"

// The serial port of the interface: left by cherche_tavix; then the
// measurement thread's alone, which closes it when the line is lost and
// reopens it when the interface is back; closed by main at the end.
extern int hCom;
// Taken around the measurement request's write, and around each packet's send
// (their place in the lock order: etat/verrous.h).
extern TCriticalSection CS_tavix;
extern TCriticalSection CS_socket;

// Looks for the interface on COM1, else on COM2 (only when COM1 cannot be
// opened), and identifies it. 0 when it answered, -1 otherwise. Leaves the
// port it opened in `port`, also on -1; never closes it.
int cherche_tavix(int& port);

// Opens again the device the interface was found on and probes it as
// cherche_tavix does, "XSTOPS 0\r" included. The open port once the interface
// answers; otherwise INVALID_PORT, with nothing left open.
int rouvre_tavix();

// Empties the port's input queue, printing the count waiting before each piece.
void vide_tampon(int port);

// Longest wait for the 13-byte reply once the pause after the request is over.
// A reply takes about 15 ms on the line; half a second leaves a slow interface
// ample time and keeps a silent one from holding the cycle long.
constexpr unsigned borne_reponse_ms = 500;

// The measurement thread. Its argument is not used. Returns 2.
uint32_t ThreadEmet(void* arg);
