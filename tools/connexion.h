// A TCP connection to a named host, as the tools make one.
#pragma once
#include <string>
#include <string_view>

// A TCP port as typed: a whole number from 1 to 65535 and nothing else.
bool lit_port(std::string_view v, int& port);

// Connects to host:port (a name or an address), trying each address the name
// has in turn, each for at most timeout_ms: "localhost" may give ::1 first
// while a server listens on IPv4 only. Gives up at once when `arret` (a
// descriptor, or -1 for none) becomes readable. The connected socket, still
// non-blocking and close-on-exec; or -1, with `raison` the reason (empty when
// stopped) and `hote_inconnu` set when the name itself could not be found.
int connecte_tcp(const std::string& hote, const std::string& port, int timeout_ms, int arret, std::string& raison,
                 bool& hote_inconnu);
