/*
 * Converts between a packet's paquet_len wire bytes and a Paquet, building and splitting the tick
 * one byte at a time so the little-endian order holds on any host.
 */
#include "protocole/paquet.h"

#include <cstring>

Paquet decode_paquet(const unsigned char* octets) {
    Paquet p;
    p.zero = octets[0];
    const unsigned char* t = octets + tick_pos;
    // Example: bytes e8 03 00 00 at tick_pos give 0x3E8 = 1000.
    p.tick = uint32_t{t[0]} | uint32_t{t[1]} << 8 | uint32_t{t[2]} << 16 | uint32_t{t[3]} << 24;
    std::memcpy(p.releve.data(), octets + releve_pos, releve_len);
    return p;
}

void encode_paquet(const Paquet& p, unsigned char* octets) {
    octets[0] = p.zero;
    for (size_t i = 0; i < 4; ++i) octets[tick_pos + i] = static_cast<unsigned char>(p.tick >> (8 * i));
    std::memcpy(octets + releve_pos, p.releve.data(), releve_len);
}
