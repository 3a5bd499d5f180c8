// The command line into the pause and the verbose flag.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/arguments.h"
#include "tests/support/cas.h"

namespace {

struct CasLigne {
    const char* nom;
    std::vector<std::string> args;
    uint16_t dtsleep;
    int32_t bavard;
};

class LigneDeCommande : public ::testing::TestWithParam<CasLigne> {};

TEST_P(LigneDeCommande, DonneLaPauseEtLeMode) {
    const CasLigne& c = GetParam();
    std::vector<const char*> argv{"lanquet5"};
    for (const auto& a : c.args) argv.push_back(a.c_str());
    // Starts from the same values main sets before reading the arguments (pause 50, verbose 0), so
    // a case that lit_arguments leaves untouched expects them back unchanged.
    uint16_t dtsleep = 50;
    int32_t bavard = 0;
    lit_arguments(static_cast<int>(argv.size()), argv.data(), dtsleep, bavard);
    EXPECT_EQ(dtsleep, c.dtsleep);
    EXPECT_EQ(bavard, c.bavard);
}

// The pause keeps only the low 16 bits of the number read: "70000" is 70000 − 65536 = 4464, "-1"
// wraps to 65535, and "4295032833" is 2^32 + 65537, which leaves 1. The verbose flag instead stops
// at the int32 limits. Three arguments, or a pause with no leading digit, leave both defaults.
INSTANTIATE_TEST_SUITE_P(
    Cas, LigneDeCommande,
    ::testing::Values(CasLigne{"aucun", {}, 50, 0}, CasLigne{"pause_seule", {"200"}, 200, 0},
                      CasLigne{"pause_et_bavard", {"200", "1"}, 200, 1},
                      CasLigne{"trois_arguments", {"200", "1", "x"}, 50, 0}, CasLigne{"pas_un_nombre", {"abc"}, 50, 0},
                      CasLigne{"chiffres_puis_texte", {"12x"}, 12, 0}, CasLigne{"moins_un", {"-1"}, 65535, 0},
                      CasLigne{"sous_la_plage", {"10"}, 10, 0}, CasLigne{"au_dessus_de_la_plage", {"2000"}, 2000, 0},
                      CasLigne{"seize_bits_bas", {"70000"}, 4464, 0}, CasLigne{"bavard_zero", {"50", "0"}, 50, 0},
                      CasLigne{"bavard_sept", {"50", "7"}, 50, 7}, CasLigne{"blancs_et_signe", {"  +30"}, 30, 0},
                      CasLigne{"vide", {""}, 50, 0}, CasLigne{"signe_seul", {"-"}, 50, 0},
                      CasLigne{"bavard_pas_un_nombre", {"80", "oui"}, 80, 0},
                      CasLigne{"enorme_garde_ses_bits_bas", {"4295032833"}, 1, 0},
                      CasLigne{"enorme_reste_bavard", {"0", "99999999999999999999"}, 0, 2147483647},
                      CasLigne{"enorme_negatif", {"0", "-99999999999999999999"}, 0, -2147483647 - 1}),
    NomDuCas());

// --help and --version ask for a text, wherever they stand; nothing else
// does, however close, and no number stops being one.
TEST(DemandeDInformation, SeulsLesMotsExactsLaFont) {
    // Each case pairs a command line with the request demande should return for it.
    struct Cas {
        std::vector<std::string> args;
        Demande attendue;
    };
    for (const Cas& c :
         {Cas{{}, Demande::Servir}, Cas{{"--help"}, Demande::Aide}, Cas{{"--version"}, Demande::Version},
          Cas{{"50", "--help"}, Demande::Aide}, Cas{{"50", "1", "--version"}, Demande::Version},
          Cas{{"-h"}, Demande::Servir}, Cas{{"--helpx"}, Demande::Servir}, Cas{{"--HELP"}, Demande::Servir},
          Cas{{"-v"}, Demande::Servir}, Cas{{"50", "1"}, Demande::Servir}, Cas{{"help"}, Demande::Servir}}) {
        // argv[0] is the program name, so each case's own arguments start at argv[1], as they
        // would on a real command line.
        std::vector<const char*> argv{"lanquet5"};
        for (const auto& a : c.args) argv.push_back(a.c_str());
        EXPECT_EQ(demande(static_cast<int>(argv.size()), argv.data()), c.attendue) << ::testing::PrintToString(c.args);
    }
}

}  // namespace
