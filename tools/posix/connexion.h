// A TCP connection to a named host, as the Linux tools make one: the relay
// directly, the client through its Prise.
#pragma once
#include <string>

// Connects to host:port (a name or an address), trying each address the name
// has in turn, each for at most timeout_ms: "localhost" may give ::1 first
// while a server listens on IPv4 only. Gives up at once when `arret` (a
// descriptor, or -1 for none) becomes readable. The connected socket, still
// non-blocking and close-on-exec; or -1, with `raison` the reason (empty when
// stopped) and `hote_inconnu` set when the name itself could not be found.
int connecte_tcp(const std::string& hote, const std::string& port, int timeout_ms, int arret, std::string& raison,
                 bool& hote_inconnu);
