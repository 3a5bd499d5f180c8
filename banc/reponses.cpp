#include "banc/reponses.h"

namespace {

std::string cle(const uint8_t* octets, size_t n) { return std::string(reinterpret_cast<const char*>(octets), n); }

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

std::string flux_des_reponses(const std::vector<Simulateur::Reply>& reponses) {
    std::string s;
    for (const Simulateur::Reply& r : reponses) s.append(r.bytes.begin(), r.bytes.end());
    return s;
}
