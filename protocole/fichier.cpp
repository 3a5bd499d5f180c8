/*
 * Reads a whole file in binary mode, one 64 KiB block at a time, into a string, or sets the error
 * to the path and the system's message.
 */
#include "protocole/fichier.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

std::optional<std::string> lis_fichier(const std::string& chemin, std::string& erreur, size_t max) {
    FILE* f = std::fopen(chemin.c_str(), "rb");
    if (!f) return erreur = chemin + " : " + std::strerror(errno), std::nullopt;
    std::string texte;
    char bloc[65536];
    size_t n;
    while (texte.size() <= max && (n = std::fread(bloc, 1, sizeof bloc, f)) > 0) texte.append(bloc, n);
    const bool faute = std::ferror(f);
    // errno is copied before fclose, which may change it.
    const int e = errno;
    std::fclose(f);
    if (faute) return erreur = chemin + " : " + std::strerror(e), std::nullopt;
    return texte;
}
