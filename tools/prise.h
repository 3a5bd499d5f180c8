// The client's side of a TCP connection, over whichever sockets the system
// has: tools/posix/prise.cpp or tools/win32/prise.cpp, picked by the build.
// Messages and error texts are the same on every system, so that a script or
// a test reads one client whatever it runs on.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Once, before anything is written: standard output and error carry the
// bytes as written, a line ending in a line feed alone everywhere (no
// carriage return slipped in before it), and a console shows the UTF-8 they
// carry.
void prepare_sorties();

enum class Reception {
    donnees,        // some bytes came
    fin,            // the peer closed the connection
    remise_a_zero,  // the peer reset it
    delai_passe,    // nothing within the wait given
    erreur,         // any other failure; its text given
};

class Prise {
public:
    Prise() = default;
    Prise(const Prise&) = delete;
    Prise& operator=(const Prise&) = delete;
    ~Prise() { ferme(); }

    // Connects to host:port (a name or an address), trying each address the
    // name has in turn, each for at most timeout_ms. On failure, false with
    // `raison` the reason and `hote_inconnu` set when the name itself could
    // not be found.
    bool connecte(const std::string& hote, const std::string& port, int timeout_ms, std::string& raison,
                  bool& hote_inconnu);
    // Receives at most n bytes into buf, waiting for them at most attente_ms
    // (-1: as long as it takes). `recu` is the count received when
    // Reception::donnees, 0 otherwise; `erreur` the text of a failure.
    Reception recoit(void* buf, size_t n, int attente_ms, size_t& recu, std::string& erreur);
    void ferme();

private:
    // A descriptor or a SOCKET, whichever the system gives; -1 for none.
    std::intptr_t poignee_ = -1;
};
