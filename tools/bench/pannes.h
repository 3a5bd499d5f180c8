// The bench's runs under faults, each against the server binary it is given
// and each with a server of its own, at dtsleep 20 with the simulator paced
// at the line rate: what the other clients lose while one client is stopped
// or ten vanish from the network, and how soon a class calling at once is
// answered. Figures are printed, never judged.
#pragma once
#include <sys/types.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

// Puts a started process on one CPU, at a real-time priority if fifo > 0.
using Placement = std::function<void(pid_t pid, int cpu, int fifo)>;

// Some clients stop taking packets; what the others saw meanwhile.
struct Panne {
    std::string note;             // why it was not run, or what went wrong
    int fautifs = 0;              // clients that stopped taking packets
    int coupes = 0;               // of them, dropped by the server by the end
    double coupe_s = NAN;         // from the fault to the last of them dropped
    double ecart_avant_ms = NAN;  // the others' largest gap before it, by ticks
    double ecart_tick_ms = NAN;   // their largest gap from it on, by the server's ticks
    double ecart_recu_ms = NAN;   // the same by the kernel's receipt stamps
    long manques = 0;             // packets the others missed
    long paquets = 0;             // packets the others got from the fault on
};

// A class calling at once: when each caller got its first byte.
struct Rafale {
    int appelants = 0;
    std::string note;
    double p50_ms = NAN, max_ms = NAN;  // from a caller's connect to its first byte
    double total_ms = NAN;              // from the first connect to the last first byte
    int admis = 0, occupes = 0, sans_reponse = 0;
};

struct Pannes {
    std::string nom;  // the column's title
    std::string programme;
    Panne arrete;     // one client of 20 SIGSTOPped
    Panne trou_noir;  // ten of 20 cut off the network at once
    std::vector<Rafale> rafales;
};

// Every fault run against `programme`. Ten clients are cut off in network
// namespaces of the bench's own; where those cannot be made (not root, no
// `ip`), that run is skipped with the reason in its note.
Pannes mesure_pannes(const std::string& nom, const std::string& programme, const Placement& place);
