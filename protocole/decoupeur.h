// A stream of records of a fixed length, cut anywhere by the network, put
// back into whole records: the server's packets, or the bare replies ser2net
// passes on. A record may come in pieces, or several to a read.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "protocole/paquet.h"

class Decoupeur {
public:
    explicit Decoupeur(size_t longueur = paquet_len) : trame_(longueur) {}

    // Takes n bytes of the stream; sur_trame(record) for each record they
    // complete, in order. The record is valid during the call only.
    template <class SurTrame>
    void ajoute(const unsigned char* octets, size_t n, SurTrame&& sur_trame) {
        while (n > 0) {
            const size_t prise = std::min(n, manque());
            std::memcpy(reste(), octets, prise);
            octets += prise;
            n -= prise;
            if (prend(prise)) sur_trame(trame());
        }
    }

    // For a read that must end with the record in progress (so that the
    // kernel's receipt stamp is the one of its last segment): read at most
    // manque() bytes into reste(), then prend() says whether that completed
    // it, trame() then holding it until the next bytes are put in.
    unsigned char* reste() { return trame_.data() + recu_; }
    size_t manque() const { return trame_.size() - recu_; }
    bool prend(size_t n) {
        recu_ += n;
        if (recu_ < trame_.size()) return false;
        recu_ = 0;
        return true;
    }
    const unsigned char* trame() const { return trame_.data(); }

    size_t longueur() const { return trame_.size(); }
    // Bytes of a record begun and not yet whole.
    size_t en_cours() const { return recu_; }
    // A new stream: what was begun of a record is dropped.
    void recommence() { recu_ = 0; }

private:
    std::vector<unsigned char> trame_;
    size_t recu_ = 0;
};
