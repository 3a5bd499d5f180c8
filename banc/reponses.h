// What the simulator answered, as the tests and the bench look at it: which
// reply a reading is, and all the replies as the one stream the interface
// sent.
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
    // The reply of exactly these bytes, or nullptr. Replies repeat after
    // 4096 requests; of two alike, the later is kept.
    const Simulateur::Reply* cherche(const uint8_t* octets, size_t n) const;
    // Its k, or -1.
    long k(const uint8_t* octets, size_t n) const;

private:
    std::map<std::string, Simulateur::Reply> par_octets_;
};

// Every reply's bytes, in the order they were sent.
std::string flux_des_reponses(const std::vector<Simulateur::Reply>& reponses);
