// A network of the test's own: a fresh network namespace for this process and
// whatever it starts, with its loopback up, so that the kernel's counters and
// settings of the network are the test's alone.
#pragma once
#include <cstdint>
#include <string>

// False, with the reason, where the process may not make one (not root).
bool reseau_prive(std::string& pourquoi);
// Sets a value under /proc/sys/net of this namespace, e.g. "ipv4/tcp_fin_timeout".
bool regle_reseau(const char* nom, const char* valeur);
// A counter of /proc/net/netstat (e.g. "TcpExt", "ListenOverflows"); -1 if absent.
int64_t compteur_reseau(const char* groupe, const char* nom);
