/*
 * Indexes the simulator's replies by their first releve_len bytes, the part a packet carries, so
 * that bytes read from a packet find their reply and its k.
 */
#include "banc/reponses.h"

#include <algorithm>

#include "protocole/paquet.h"

namespace {

// A packet carries the first 13 bytes of a reply, whatever its length.
std::string cle(const uint8_t* octets, size_t n) {
    // Fewer bytes are kept whole, so such a key matches only a reply of the same short length.
    return std::string(reinterpret_cast<const char*>(octets), std::min(n, releve_len));
}

}  // namespace

IndexReponses::IndexReponses(const std::vector<Simulateur::Reply>& reponses) {
    for (const Simulateur::Reply& r : reponses) par_octets_[cle(r.bytes.data(), r.bytes.size())] = r;
}

const Simulateur::Reply* IndexReponses::cherche(const uint8_t* octets, size_t n) const {
    auto it = par_octets_.find(cle(octets, n));
    return it == par_octets_.end() ? nullptr : &it->second;
}

long IndexReponses::k(const uint8_t* octets, size_t n) const {
    const Simulateur::Reply* r = cherche(octets, n);
    return r ? static_cast<long>(r->k) : -1;
}
