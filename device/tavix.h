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

// What became of one device tried at start-up, for the message that tells
// the operator what to change.
struct EssaiPort {
    enum class Issue : uint8_t {
        Trouve,
        Absent,            // no such file
        SansPeripherique,  // the name is there, no line behind it
        Occupe,            // another program holds it
        Refuse,            // this user may not open it
        PasUneLigne,       // not a serial line, or the operator's terminal
        NonOuvert,         // opening failed otherwise: see erreur
        Muet,              // no answer to the probe
        AutreReponse,      // an answer without TAVIX in it
        ErreurSonde,       // the probe's write failed or the line reported errors
    };
    const char* com;     // "COM1" or "COM2"
    const char* chemin;  // the device behind it
    Issue issue;
    int erreur;  // the system's error number of a failed open
};

// The devices tried, in order: COM1, and COM2 when COM1 could not be opened.
struct Recherche {
    EssaiPort essais[2];
    int nb = 0;
};

// Looks for the interface on COM1, else on COM2 (only when COM1 cannot be
// opened), and identifies it. 0 when it answered, -1 otherwise. Leaves the
// port it opened in `port`, also on -1; never closes it. What each device
// tried gave goes to `recherche` when given.
int cherche_tavix(int& port, Recherche* recherche = nullptr);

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
