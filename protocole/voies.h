// What the 13 reply bytes mean: the channels file a teacher writes from the
// instrument maker's documentation. The server never reads it; the readers
// (client, relay, Python module) decode with it, and the Python module has
// its own parser held to the same cases (protocole/voies-cas.txt).
//
// One channel per line, six fields separated by ';', blanks around them
// ignored; blank lines and lines opening with '#' are comments:
//   nom ; octets ; ordre ; a ; b ; unité
//   Voie 0 ; 1-2 ; petit ; 0,0012210012 ; 0 ; V
// octets: N or N-M (0 <= N <= M <= 12, at most 4 bytes), read unsigned;
// ordre: petit (byte N least significant) or gros (byte N most significant);
// the value is a * raw + b, with '.' or ',' as the decimal separator.
// A file with any fault is refused whole, with its line and the reason in
// French: the teacher reads it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct Voie {
    std::string nom;
    unsigned premier = 0;  // bytes of the reply, first and last, counted from 0
    unsigned dernier = 0;
    bool gros = false;  // most significant byte first
    double a = 1;
    double b = 0;
    std::string unite;

    // The raw value in a 13-byte reply.
    uint32_t brut(const uint8_t* releve) const;
    double valeur(const uint8_t* releve) const { return a * brut(releve) + b; }
    // A CSV column's heading: "nom (unité)", or the name alone.
    std::string entete() const;
};

constexpr size_t voies_max = 13;
constexpr size_t voies_taille_max = 64 * 1024;

// The channels a file's text describes; on a fault, nothing and the reason
// as "ligne N : RAISON" (or the reason alone where no line is at fault).
std::optional<std::vector<Voie>> lis_voies(std::string_view texte, std::string& erreur);
// The same from a file; the reason then names it: "FICHIER, ligne N : RAISON".
std::optional<std::vector<Voie>> charge_voies(const std::string& chemin, std::string& erreur);
