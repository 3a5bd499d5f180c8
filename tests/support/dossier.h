// A folder of a test's own for the files it hands a program, removed with
// everything in it when the test ends.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

struct Dossier {
    explicit Dossier(const std::string& prefixe) {
        std::string m = (std::filesystem::temp_directory_path() / (prefixe + ".XXXXXX")).string();
        if (::mkdtemp(m.data())) chemin = m;
    }
    ~Dossier() {
        std::error_code ec;
        if (!chemin.empty()) std::filesystem::remove_all(chemin, ec);
    }
    Dossier(const Dossier&) = delete;
    Dossier& operator=(const Dossier&) = delete;
    // Writes a file of the folder; gives its path.
    std::string fichier(const std::string& nom, const std::string& texte) const {
        std::ofstream(chemin + "/" + nom, std::ios::binary) << texte;
        return chemin + "/" + nom;
    }
    std::string chemin;
};
