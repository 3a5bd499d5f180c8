// What a caller beyond the limit gets instead of packets, just before the
// server hangs up: one line of text quoting the server's identification
// line. The server's texts are in Windows-1252 (its 0xE9 is é); a client
// shows them decoded.
#pragma once
#include <string>
#include <string_view>

// The busy text's first words, which tell it from anything else a peer may say.
constexpr std::string_view occupe_tete = "Serveur d'Tavix";

// The whole busy text for a server identified by `acceuil`:
// "Serveur d'Tavix <" acceuil ">; Tavix occupé, rappeler ! \rl", no line feed.
std::string texte_occupe(std::string_view acceuil);
// Whether what a connection opened with is the busy text.
bool est_texte_occupe(std::string_view debut);

// The character a Windows-1252 byte stands for; U+FFFD, the replacement
// character, for the five bytes the code page leaves undefined (0x81, 0x8D,
// 0x8F, 0x90, 0x9D).
constexpr char32_t cp1252_indefini = U'\uFFFD';
char32_t cp1252(unsigned char octet);
// Appends a character in UTF-8.
void ajoute_utf8(std::string& out, char32_t c);
// A Windows-1252 text in UTF-8, control characters kept as they are.
std::string cp1252_vers_utf8(std::string_view texte);
