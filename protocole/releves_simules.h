// What tavix-sim puts in its measurement replies, so that the simulator and
// whoever reads its replies compute the same bytes. This is the simulator's
// meaning, not the instrument's: a real interface's bytes are its own, and
// the server passes them on unread.
//
// The reply to the k-th request (k from 0, unsigned 32 bits):
//   byte 0      k modulo 256
//   bytes 1..12 channels 0 to 5, 12-bit readings, each as a 16-bit
//               little-endian value (high nibble always 0):
//               channel j = (k * (j + 1) * 37 + j * 683) & 0x0FFF
// Each channel is a sawtooth with its own slope and phase, so a reply that
// is shifted, cut, repeated or mixed with another channel's stands out. A
// product that wraps at 32 bits keeps its low 12 bits, all that is kept.
// Replies repeat after k = 4096.
#pragma once
#include <array>
#include <cstdint>

#include "protocole/paquet.h"

using Releve = std::array<uint8_t, releve_len>;

Releve releve_simule(uint32_t k);
// What tavix-sim --garbage sends instead: bytes that look random but depend
// on k alone, so that a reader can still tell which reply it got.
Releve bruit_simule(uint32_t k);
// k modulo 4096 for a reply, read back from channel 0; -1 for bytes that are
// no reply of the simulator's.
int indice_simule(const uint8_t* releve);
