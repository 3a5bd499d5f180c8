// A recording: a session as a reader received it, one packet per line with
// its receive time, so that it can be read by eye, by a spreadsheet, or
// played back through the real server by tavix-sim --rejoue.
//
//   # lanquet5 enregistrement 1
//   2026-12-13T08:05:01.123Z 00e803000000...   (the 18 bytes in hex)
//
// The first line names the format and its version; other lines opening
// with '#' are comments, blank lines are ignored. Each line is written and
// flushed as its packet comes, so a recording cut short keeps every whole
// line: a last line without its line feed is dropped, not refused.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocole/paquet.h"

constexpr std::string_view enregistrement_entete = "# lanquet5 enregistrement 1";

// Milliseconds since 1970-01-01T00:00:00Z, as the readers stamp what they get.
int64_t maintenant_ms();
// "YYYY-MM-DDTHH:MM:SS.mmmZ" (UTC), and back; nothing for any other text.
std::string heure_iso(int64_t ms);
std::optional<int64_t> lis_heure_iso(std::string_view texte);

struct PaquetRecu {
    int64_t heure_ms;
    std::array<unsigned char, paquet_len> octets;
};

// The file's first lines, then one line per packet (each with its '\n').
std::string debut_enregistrement();
std::string ligne_enregistrement(const PaquetRecu& p);

// The packets a recording holds, in order; on a fault, nothing and
// "FICHIER, ligne N : RAISON".
std::optional<std::vector<PaquetRecu>> charge_enregistrement(const std::string& chemin, std::string& erreur);
