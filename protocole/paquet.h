// What crosses the wire each cycle: the request the server writes to the
// interface, and the packet it sends every client.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

// The measurement request: eight channel selections and two conversion
// commands, each followed by a carriage return but the last.
constexpr size_t requete_len = 21;
constexpr unsigned char tavix_requete[requete_len] = {0x40, 0x0D, 0x41, 0x0D, 0x42, 0x0D, 0x43, 0x0D, 0x44, 0x0D, 0x45,
                                                      0x0D, 0x46, 0x0D, 0x47, 0x0D, 0xC0, 0x0D, 0xD0, 0x0D, 0xD1};

// A packet: a zero byte, the server's millisecond tick count when it wrote
// the request (unsigned 32 bits, little-endian, wrapping), and the 13 bytes
// the interface replied, passed on unread. Packets follow each other on the
// stream with no other framing.
constexpr size_t releve_len = 13;
constexpr size_t tick_pos = 1;
constexpr size_t releve_pos = 5;
constexpr size_t paquet_len = releve_pos + releve_len;

struct Paquet {
    uint8_t zero;  // 0 in every packet
    uint32_t tick;
    std::array<uint8_t, releve_len> releve;
};

// paquet_len bytes to a packet, the first byte kept as it came.
Paquet decode_paquet(const unsigned char* octets);
// A packet to paquet_len bytes.
void encode_paquet(const Paquet& p, unsigned char* octets);

// Every packet opens with a zero byte and the busy text with a letter: the
// first byte of a connection tells which of the two it carries.
constexpr bool ouvre_un_paquet(unsigned char premier) { return premier == 0; }
