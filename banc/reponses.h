// What the simulator answered, as the tests and the bench look at it: which
// reply a reading is.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "banc/simulateur.h"

class IndexReponses {
public:
    explicit IndexReponses(const std::vector<Simulateur::Reply>& reponses);
    // The reply that begins with these bytes (a packet carries the first 13
    // of a longer one), or nullptr. Replies repeat after 4096 requests; of
    // two alike, the later is kept.
    const Simulateur::Reply* cherche(const uint8_t* octets, size_t n) const;
    // Its k, or -1.
    long k(const uint8_t* octets, size_t n) const;

private:
    std::map<std::string, Simulateur::Reply> par_octets_;
};
