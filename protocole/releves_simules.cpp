/*
 * Computes the simulator's replies from the request index k, and in indice_simule recovers k from
 * channel 0, then checks every byte of the reply against a recomputation.
 */
#include "protocole/releves_simules.h"

#include <algorithm>

Releve releve_simule(uint32_t k) {
    Releve r;
    r[0] = static_cast<uint8_t>(k & 0xFF);
    for (uint32_t j = 0; j < 6; ++j) {
        // Example: k = 1, j = 1 gives 2 * 37 + 683 = 757 = 0x2F5, stored as bytes F5 02.
        const uint32_t v = (k * (j + 1) * 37u + j * 683u) & 0x0FFFu;
        r[1 + 2 * j] = static_cast<uint8_t>(v & 0xFF);
        r[2 + 2 * j] = static_cast<uint8_t>(v >> 8);
    }
    return r;
}

Releve bruit_simule(uint32_t k) {
    Releve r;
    for (uint32_t i = 0; i < releve_len; ++i) {
        // A 64-bit mixer (splitmix64's finaliser) over a fixed seed.
        uint64_t z = 0x5DEECE66DULL + (uint64_t{k} * 13 + i) * 0x9E3779B97F4A7C15ULL;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z ^= z >> 31;
        // Each byte mixes its own input k * 13 + i, so bytes differ within a reply and between
        // replies; bits 24 to 31 of the result are kept.
        r[i] = static_cast<uint8_t>(z >> 24);
    }
    return r;
}

int indice_simule(const uint8_t* releve) {
    // Channel 0 is k * 37 on 12 bits; 37 being odd, it has an inverse modulo 4096.
    static const uint32_t inverse = [] {
        uint32_t i = 1;
        while ((i * 37u) % 4096u != 1u) ++i;
        return i;
    }();
    const uint32_t canal0 = uint32_t{releve[1]} | uint32_t{releve[2]} << 8;
    const uint32_t k = (canal0 * inverse) % 4096u;
    const Releve attendu = releve_simule(k);
    // Channel 0 alone would give some k for any bytes, so the whole 13-byte reply is recomputed
    // and compared; byte 0 must then equal k modulo 256 as well.
    return std::equal(attendu.begin(), attendu.end(), releve) ? static_cast<int>(k) : -1;
}
