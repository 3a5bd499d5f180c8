/*
 * Builds and recognises the busy text a server sends instead of packets, and converts Windows-1252
 * text to UTF-8 one byte at a time through cp1252 and ajoute_utf8.
 */
#include "protocole/occupe.h"

std::string texte_occupe(std::string_view acceuil) {
    std::string s(occupe_tete);
    s += " <";
    s += acceuil;
    // \xE9 stays a single byte in the server's own encoding; cp1252_vers_utf8 turns it into two
    // bytes for display.
    s += ">; Tavix occup\xE9, rappeler ! \rl";
    return s;
}

// Only the prefix is compared, so the opening bytes of a connection are enough; a start shorter
// than the prefix never matches.
bool est_texte_occupe(std::string_view debut) { return debut.substr(0, occupe_tete.size()) == occupe_tete; }

char32_t cp1252(unsigned char octet) {
    // 0x80..0x9F; the rest is Latin-1.
    static constexpr char16_t haut[32] = {0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                          0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD,
                                          0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                          0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
    // The index is the byte minus 0x80, so 0x80 reads entry 0 and 0x9F entry 31; any other byte is
    // already its own code point.
    if (octet >= 0x80 && octet < 0xA0) return haut[octet - 0x80];
    return octet;
}

void ajoute_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        // Example: U+00E9 is below 0x800 and takes two bytes: 0xC0 | (0xE9 >> 6) = 0xC3, then 0x80
        // | (0xE9 & 0x3F) = 0xA9.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string cp1252_vers_utf8(std::string_view texte) {
    std::string out;
    for (unsigned char b : texte) ajoute_utf8(out, cp1252(b));
    return out;
}
