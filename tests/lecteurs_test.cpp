// What the readers make of the two files a class hands them: a channels
// file (held to the case table the Python module is held to too) and a
// recording.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "protocole/enregistrement.h"
#include "protocole/voies.h"

namespace {

// One case of the table: its name, the channels file text, the error expected (empty when the file
// must load), a reading, and the header and value pairs expected in channel order.
struct Cas {
    std::string nom, fichier, erreur;
    std::vector<uint8_t> releve;
    std::vector<std::pair<std::string, double>> valeurs;
};

// Spaces go first, then each pair of digits makes one byte; a lone last digit is dropped. For
// example "0A 1f" gives {0x0A, 0x1F}.
std::vector<uint8_t> octets_hex(std::string hex) {
    std::erase(hex, ' ');
    std::vector<uint8_t> o;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        o.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return o;
}

// Lines starting "@@ " are directives. "@@ cas <name>" opens a case, and the plain lines after it,
// each given back its line feed, make that case's file. The erreur, releve and valeur directives
// fill in the last case opened.
std::vector<Cas> cas_des_voies() {
    std::vector<Cas> tous;
    std::ifstream f(LANQUET5_VOIES_CAS);
    EXPECT_TRUE(f) << LANQUET5_VOIES_CAS;
    bool dans_fichier = false;
    for (std::string l; std::getline(f, l);) {
        if (l.rfind("@@ ", 0) != 0) {
            if (dans_fichier) tous.back().fichier += l + "\n";
            continue;
        }
        const std::string d = l.substr(3);
        // Every directive stops the collecting and only "cas" starts it again, so a case's file
        // lines must come straight after its "@@ cas" line.
        dans_fichier = d.rfind("cas ", 0) == 0;
        if (dans_fichier) {
            tous.push_back({d.substr(4), "", "", {}, {}});
        } else if (d.rfind("erreur ", 0) == 0) {
            tous.back().erreur = d.substr(7);
        } else if (d.rfind("releve ", 0) == 0) {
            tous.back().releve = octets_hex(d.substr(7));
        } else if (d.rfind("valeur ", 0) == 0) {
            // The split is at the last " = ", so a header may itself hold " = ". For example
            // "valeur Voie 0 (V) = 1.5" gives "Voie 0 (V)" and 1.5.
            const size_t egal = d.rfind(" = ");
            tous.back().valeurs.emplace_back(d.substr(7, egal - 7), std::stod(d.substr(egal + 3)));
        }
    }
    // A case's file ends at the line before the directive that closes it.
    return tous;
}

TEST(Voies, LaTableDesCas) {
    const auto tous = cas_des_voies();
    // A table file that failed to open only draws the EXPECT in cas_des_voies, so this count is
    // what stops a run with no cases.
    ASSERT_GE(tous.size(), 20u);
    for (const Cas& c : tous) {
        SCOPED_TRACE(c.nom);
        std::string erreur;
        const auto voies = lis_voies(c.fichier, erreur);
        // A case with an error must load nothing and give exactly that message. Every other case
        // must load and carry a reading of releve_len bytes.
        if (!c.erreur.empty()) {
            EXPECT_FALSE(voies);
            EXPECT_EQ(erreur, c.erreur);
            continue;
        }
        ASSERT_TRUE(voies) << erreur;
        ASSERT_EQ(c.releve.size(), releve_len);
        ASSERT_EQ(voies->size(), c.valeurs.size());
        for (size_t i = 0; i < voies->size(); ++i) {
            EXPECT_EQ((*voies)[i].entete(), c.valeurs[i].first);
            const double attendu = c.valeurs[i].second;
            // The tolerance is relative above 1. An expected 2000 allows 2e-6, while 0.5 allows
            // 1e-9.
            EXPECT_NEAR((*voies)[i].valeur(c.releve.data()), attendu, 1e-9 * std::max(1.0, std::fabs(attendu)));
        }
    }
}

// Windows' Notepad writes a byte-order mark and CRLF line ends; a file cut
// in the middle of a character is no UTF-8.
TEST(Voies, CeQuUnEditeurEcrit) {
    std::string erreur;
    // The mark and the CRLF are taken, and the header shows the unit in parentheses after the
    // name.
    const auto voies = lis_voies("\xEF\xBB\xBF# nom ; octets\r\nVoie 0 ; 1-2 ; petit ; 1 ; 0 ; V\r\n", erreur);
    ASSERT_TRUE(voies) << erreur;
    EXPECT_EQ((*voies)[0].entete(), "Voie 0 (V)");
    // 0xC3 opens a two-byte character, but the carriage return comes before any continuation byte.
    EXPECT_FALSE(lis_voies("Voie 0 ; 1-2 ; petit ; 1 ; 0 ; \xC3\r\n", erreur));
    EXPECT_EQ(erreur, "ligne 1 : texte qui n'est pas de l'UTF-8");
    // Latin-1 bytes in a comment line are refused too, so comments are checked as UTF-8 like the
    // rest.
    EXPECT_FALSE(lis_voies("# \xE9t\xE9 en Latin-1\nVoie 0 ; 1 ; petit ; 1 ; 0 ; V\n", erreur));
    EXPECT_EQ(erreur, "ligne 1 : texte qui n'est pas de l'UTF-8");
}

TEST(Voies, LeFichierNommeDansLErreur) {
    std::string erreur;
    // Both a missing path and a directory give an error that starts with the path and " : ".
    EXPECT_FALSE(charge_voies("/nonexistent/x.voies", erreur));
    EXPECT_EQ(erreur.rfind("/nonexistent/x.voies : ", 0), 0u) << erreur;
    EXPECT_FALSE(charge_voies("/tmp", erreur));
    EXPECT_EQ(erreur.rfind("/tmp : ", 0), 0u) << erreur;
    EXPECT_TRUE(charge_voies(LANQUET5_VOIES_SIMULATEUR, erreur)) << erreur;
}

TEST(Enregistrement, HeureIso) {
    const struct {
        int64_t ms;
        const char* texte;
    } cas[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {1797149101123, "2026-12-13T08:05:01.123Z"},
        {951782400999, "2000-02-29T00:00:00.999Z"},
        {4102444799999, "2099-12-31T23:59:59.999Z"},
    };
    // Each case is checked both ways: formatting the milliseconds, then parsing the text back to
    // the same count.
    for (const auto& c : cas) {
        EXPECT_EQ(heure_iso(c.ms), c.texte);
        EXPECT_EQ(lis_heure_iso(c.texte), c.ms);
    }
    // Refused here are February 30, hour 24, a missing Z, a space for T, missing milliseconds and
    // year 0000.
    for (const char* faux : {"2026-02-30T00:00:00.000Z", "2026-12-13T24:00:00.000Z", "2026-12-13T08:05:01.123",
                             "2026-12-13 08:05:01.123Z", "2026-12-13T08:05:01Z", "0000-01-01T00:00:00.000Z"})
        EXPECT_FALSE(lis_heure_iso(faux)) << faux;
}

class EnregistrementFichier : public ::testing::Test {
protected:
    std::string chemin = ::testing::TempDir() + "lecteurs_test.lq5";
    // Written in binary, so the bytes land exactly as given.
    void ecrit(const std::string& texte) { std::ofstream(chemin, std::ios::binary) << texte; }
    void TearDown() override { std::remove(chemin.c_str()); }
};

TEST_F(EnregistrementFichier, AllerRetour) {
    std::vector<PaquetRecu> ecrits;
    std::string texte = debut_enregistrement();
    for (int k = 0; k < 3; ++k) {
        // Byte 0 stays zero, since a loaded packet must start with 00. Each other byte is
        // k*31+i*17 cut to 8 bits.
        PaquetRecu p{1797149101123 + 100 * k, {}};
        for (size_t i = 1; i < paquet_len; ++i) p.octets[i] = static_cast<unsigned char>(k * 31 + i * 17);
        ecrits.push_back(p);
        texte += ligne_enregistrement(p);
    }
    // The ISO time (24 characters), a space, 36 hex digits and a line feed.
    EXPECT_EQ(ligne_enregistrement(ecrits[0]).size(), 24u + 1 + 36 + 1);
    // The unfinished last line has no line feed and must be skipped, so exactly three packets come
    // back.
    ecrit(texte + "2026-12-13T08:05:01.4");  // a line cut while it was being written
    std::string erreur;
    const auto lus = charge_enregistrement(chemin, erreur);
    ASSERT_TRUE(lus) << erreur;
    ASSERT_EQ(lus->size(), ecrits.size());
    for (size_t i = 0; i < ecrits.size(); ++i) {
        EXPECT_EQ((*lus)[i].heure_ms, ecrits[i].heure_ms);
        EXPECT_EQ((*lus)[i].octets, ecrits[i].octets);
    }
}

TEST_F(EnregistrementFichier, FautesNommeesAvecLeurLigne) {
    // "00" followed by 34 digits makes the 36 hex digits of a valid line.
    const std::string bon = "2026-12-13T08:05:01.123Z 00" + std::string(34, '1') + "\n";
    const struct {
        std::string texte, raison;
    } cas[] = {
        {"tick,heure_utc\n" + bon, "ligne 1 : pas un enregistrement de lanquet5"},
        {debut_enregistrement() + bon + "2026-12-13T08:05:01.123Z 00" + std::string(33, '1') + "\n",
         "ligne 4 : 36 chiffres hexadécimaux attendus après l'heure"},
        {debut_enregistrement() + "2026-12-13T08:05:01.123Z 00" + std::string(33, '1') + "g\n",
         "ligne 3 : 36 chiffres hexadécimaux attendus après l'heure"},
        {debut_enregistrement() + "13/12/2026 00" + std::string(34, '1') + "\n", "ligne 3 : heure AAAA-MM-JJ"},
        {debut_enregistrement() + "2026-12-13T08:05:01.123Z 01" + std::string(34, '1') + "\n",
         "ligne 3 : un paquet commence par 00"},
        {"", "fichier vide"},
    };
    for (const auto& c : cas) {
        ecrit(c.texte);
        std::string erreur;
        EXPECT_FALSE(charge_enregistrement(chemin, erreur)) << c.texte;
        EXPECT_NE(erreur.find(c.raison), std::string::npos) << erreur;
        EXPECT_EQ(erreur.rfind(chemin, 0), 0u) << erreur;
    }
}

}  // namespace
