// Other programs run from a test or the bench: starting one, waiting for
// its end, and what it holds while it runs, read from /proc.
#pragma once
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

// A program to start and what it starts with.
struct Lancement {
    std::vector<std::string> argv;  // argv[0] is the program's path
    // Set on top of this process's environment, in order, after `sans_env`
    // is taken out of it.
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> sans_env;
    // What its standard input, output and error are: a descriptor of this
    // process, `garde` for this process's own, or `nul` for /dev/null.
    static constexpr int garde = -1;
    static constexpr int nul = -2;
    int entree = garde;
    int sortie = garde;
    int erreurs = garde;
    // A terminal device: the program runs in a session of its own, with the
    // terminal as its standard descriptors that are left at `garde`, and as
    // its controlling terminal if `controle`.
    std::string terminal;
    bool controle = true;
    // Every other descriptor closed, also those not marked close-on-exec.
    bool ferme_le_reste = false;
    int cpu = -1;  // the only CPU it may run on; -1 for any
    // At most this many descriptors open at once (RLIMIT_NOFILE); 0 as now.
    int max_descripteurs = 0;
    // Descriptors below this number taken before the exec (on /dev/null), so
    // that those the program opens are numbered from it on.
    int premier_descripteur = 0;
};

// Starts it with the default signal dispositions and no signal blocked. Its
// pid, or -1 if it could not be started (no process, or no exec).
pid_t lance(const Lancement& l);
// A wait status as a shell shows it: the exit code, or 128 + the signal.
int statut_de_sortie(int wstatus);
// Whether it has ended, without waiting; its status in `statut` if so.
bool a_fini(pid_t pid, int& statut);
// Waits up to timeout_s (not scaled) for its end: its status, or -1.
int attend_sortie_de(pid_t pid, double timeout_s);
// Sends `sig` and waits up to timeout_s for its end, then kills it and waits
// as long again: its status, or -1.
int arrete_processus(pid_t pid, int sig, double timeout_s);

// Open descriptors of the process; -1 if it cannot be read.
int descripteurs_ouverts(pid_t pid);
// CPU time used so far (user and system), in seconds; NaN if it cannot be read.
double temps_cpu(pid_t pid);
// Whether the process's main thread is asleep: once it has said its last
// words, a program waiting for its input. Other threads are not looked at,
// since a sanitizer's runtime may keep one of its own.
bool fil_principal_endormi(pid_t pid);
// Where each of its threads is: its state and kernel wait, and its call
// stack if gdb is installed. For the message of a test that finds a process
// stuck, so that a rare hang can be told from its first failure.
std::string etat_des_fils(pid_t pid);
