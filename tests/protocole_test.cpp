// The wire-protocol module against the vectors that every implementation of
// the protocol is tried against (protocole/vecteurs.txt).
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "protocole/decoupeur.h"
#include "protocole/occupe.h"
#include "protocole/paquet.h"
#include "protocole/releves_simules.h"

namespace {

using Champs = std::vector<std::string>;

// The file's items by kind, each split into its fields after the kind.
const std::map<std::string, std::vector<Champs>>& vecteurs() {
    static const auto tout = [] {
        std::map<std::string, std::vector<Champs>> m;
        std::ifstream f(LANQUET5_VECTEURS);
        EXPECT_TRUE(f) << LANQUET5_VECTEURS;
        for (std::string ligne; std::getline(f, ligne);) {
            if (ligne.empty() || ligne[0] == '#') continue;
            std::istringstream in(ligne);
            std::string sorte;
            in >> sorte;
            Champs c;
            for (std::string mot; in >> mot;) c.push_back(mot);
            m[sorte].push_back(c);
        }
        return m;
    }();
    return tout;
}

const std::vector<Champs>& de_sorte(const std::string& sorte, size_t champs) {
    static const std::vector<Champs> aucun;
    auto it = vecteurs().find(sorte);
    EXPECT_NE(it, vecteurs().end()) << "no '" << sorte << "' item";
    if (it == vecteurs().end()) return aucun;
    for (const Champs& c : it->second) EXPECT_EQ(c.size(), champs) << sorte;
    return it->second;
}

// Lower-case hex to bytes; an odd length or another character fails the test.
std::string octets(const std::string& hex) {
    std::string b;
    EXPECT_EQ(hex.size() % 2, 0u) << hex;
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) b += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return b;
}

const unsigned char* brut(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string en_hex(const uint8_t* b, size_t n) {
    static const char chiffres[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += chiffres[b[i] >> 4];
        s += chiffres[b[i] & 15];
    }
    return s;
}

TEST(Vecteurs, NeTiennentQueDesSortesConnues) {
    for (const auto& [sorte, items] : vecteurs())
        EXPECT_TRUE(sorte == "requete" || sorte == "paquet" || sorte == "occupe" || sorte == "simule") << sorte;
}

TEST(Vecteurs, LaRequete) {
    for (const Champs& c : de_sorte("requete", 1)) EXPECT_EQ(c[0], en_hex(tavix_requete, requete_len));
}

TEST(Vecteurs, LesPaquetsDansLesDeuxSens) {
    for (const Champs& c : de_sorte("paquet", 3)) {
        const std::string b = octets(c[0]);
        ASSERT_EQ(b.size(), paquet_len) << c[0];
        EXPECT_TRUE(ouvre_un_paquet(brut(b)[0])) << c[0];
        const Paquet p = decode_paquet(brut(b));
        EXPECT_EQ(p.zero, 0) << c[0];
        EXPECT_EQ(std::to_string(p.tick), c[1]) << c[0];
        EXPECT_EQ(en_hex(p.releve.data(), releve_len), c[2]) << c[0];
        unsigned char encore[paquet_len];
        encode_paquet(p, encore);
        EXPECT_EQ(en_hex(encore, paquet_len), c[0]);
    }
}

TEST(Vecteurs, LeTexteOccupe) {
    for (const Champs& c : de_sorte("occupe", 3)) {
        const std::string texte = octets(c[0]);
        ASSERT_FALSE(texte.empty());
        EXPECT_FALSE(ouvre_un_paquet(brut(texte)[0])) << c[0];
        EXPECT_TRUE(est_texte_occupe(texte)) << c[0];
        EXPECT_EQ(cp1252_vers_utf8(texte), octets(c[1])) << c[0];
        EXPECT_EQ(texte_occupe(octets(c[2])), texte) << c[2];
    }
    // Neither a cut beginning nor another server's talk passes for it.
    EXPECT_FALSE(est_texte_occupe("Serveur d'Tav"));
    EXPECT_FALSE(est_texte_occupe("HTTP/1.0 400 Bad Request\r\n"));
    // The bytes the code page leaves undefined decode to the replacement character.
    EXPECT_EQ(cp1252_vers_utf8("\x81\x8D\x8F\x90\x9D"), "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD");
}

TEST(Vecteurs, LesReponsesDuSimulateur) {
    for (const Champs& c : de_sorte("simule", 2)) {
        const uint32_t k = static_cast<uint32_t>(std::stoul(c[0]));
        const Releve r = releve_simule(k);
        EXPECT_EQ(en_hex(r.data(), releve_len), c[1]) << "k = " << k;
        EXPECT_EQ(indice_simule(r.data()), static_cast<int>(k % 4096)) << "k = " << k;
    }
    // Bytes of another kind are no reply of the simulator's.
    EXPECT_EQ(indice_simule(bruit_simule(7).data()), -1);
}

// Three packets back to back, cut at every pair of places: the same three
// records come out, in order, whatever the reads looked like.
TEST(Decoupeur, RendLesPaquetsQuelleQueSoitLaCoupe) {
    std::string flux;
    for (uint32_t k = 0; k < 3; ++k) {
        unsigned char p[paquet_len];
        encode_paquet(Paquet{0, 1000 + k, releve_simule(k)}, p);
        flux.append(reinterpret_cast<const char*>(p), paquet_len);
    }
    for (size_t a = 0; a <= flux.size(); ++a) {
        for (size_t b = a; b <= flux.size(); ++b) {
            Decoupeur d;
            std::vector<std::string> trames;
            const auto garde = [&](const unsigned char* t) {
                trames.emplace_back(reinterpret_cast<const char*>(t), paquet_len);
            };
            d.ajoute(brut(flux), a, garde);
            d.ajoute(brut(flux) + a, b - a, garde);
            d.ajoute(brut(flux) + b, flux.size() - b, garde);
            ASSERT_EQ(trames.size(), 3u) << a << " " << b;
            for (size_t i = 0; i < 3; ++i)
                EXPECT_EQ(trames[i], flux.substr(i * paquet_len, paquet_len)) << a << " " << b;
            EXPECT_EQ(d.en_cours(), 0u);
        }
    }
}

// Reads straight into the record, never past it; a new stream drops a part record.
TEST(Decoupeur, LectureDirecteEtNouveauFlux) {
    Decoupeur d(4);
    std::memcpy(d.reste(), "ab", 2);
    EXPECT_FALSE(d.prend(2));
    EXPECT_EQ(d.manque(), 2u);
    d.recommence();
    EXPECT_EQ(d.manque(), 4u);
    std::memcpy(d.reste(), "wxyz", 4);
    ASSERT_TRUE(d.prend(4));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.trame()), 4), "wxyz");
    EXPECT_EQ(d.en_cours(), 0u);
}

}  // namespace
