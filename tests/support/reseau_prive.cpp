/*
 * Gives the process a network namespace of its own with loopback up, then sets and reads the
 * kernel's network values of whatever namespace the process is in. Call reseau_prive first so that
 * the settings and counters are the test's alone.
 */
#include "tests/support/reseau_prive.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

// Needs the right to unshare (root); on failure only the reason is filled in.
bool reseau_prive(std::string& pourquoi) {
    if (::unshare(CLONE_NEWNET) != 0) {
        pourquoi = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        return false;
    }
    // A new namespace has its loopback down.
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // Reading the flags first keeps loopback's other flags when IFF_UP is added.
    bool fait = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    if (fait) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        fait = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    }
    if (!fait) pourquoi = std::string("loopback up: ") + std::strerror(errno);
    if (s >= 0) ::close(s);
    return fait;
}

bool regle_reseau(const char* nom, const char* valeur) {
    std::ofstream f(std::string("/proc/sys/net/") + nom);
    f << valeur;
    f.flush();
    // Flushing before the check makes a value the kernel refuses show as a failed stream.
    return static_cast<bool>(f);
}

int64_t compteur_reseau(const char* groupe, const char* nom) {
    // Pairs of lines: the names of a group's counters, then their values.
    std::ifstream f("/proc/self/net/netstat");
    std::string noms, valeurs;
    const std::string tete = std::string(groupe) + ":";
    // E.g. "TcpExt: SyncookiesSent ListenOverflows" then "TcpExt: 0 7" gives 7 for
    // ListenOverflows.
    while (std::getline(f, noms) && std::getline(f, valeurs)) {
        std::istringstream n(noms), v(valeurs);
        std::string a, b;
        n >> a;
        v >> b;
        if (a != tete) continue;
        while (n >> a && v >> b)
            if (a == nom) return std::stoll(b);
    }
    return -1;
}
