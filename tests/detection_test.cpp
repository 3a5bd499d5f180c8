// Finding the interface on COM1 or COM2, against the simulated interface on
// real pseudo-terminals, and the drain of the line's input queue.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "banc/attente.h"
#include "banc/banc.h"
#include "banc/simulateur.h"
#include "device/tavix.h"
#include "platform/serial_line.h"
#include "protocole/paquet.h"
#include "tests/support/cas.h"

namespace {

// What the code under test printed on standard output.
std::string sortie_de(const std::function<void()>& f) {
    std::fflush(stdout);
    // mkstemp replaces the six X's with a unique suffix and creates the file, so the name must be
    // a writable array rather than a string literal.
    char nom[] = "/tmp/lanquet5-sortie-XXXXXX";
    int fd = ::mkstemp(nom);
    // The real standard output is kept in garde so that descriptor 1 can be put back once f has
    // run.
    int garde = ::dup(1);
    ::dup2(fd, 1);
    f();
    ::dup2(garde, 1);
    ::close(garde);
    std::string s;
    char buf[4096];
    ::lseek(fd, 0, SEEK_SET);
    // Descriptor 1 and fd share one file offset, so the rewind above is what lets this loop read
    // from the start; it stops at end of file (0) or on an error (-1).
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
    ::close(fd);
    ::unlink(nom);
    return s;
}

// Matches on the device number rather than the path, so any name that leads to the same
// pseudo-terminal counts; false if either stat call fails.
bool meme_peripherique(int fd, const std::string& chemin) {
    struct stat a, b;
    return ::fstat(fd, &a) == 0 && ::stat(chemin.c_str(), &b) == 0 && a.st_rdev == b.st_rdev;
}

// COM1 as a case sets it up: an answering simulator, no device, a simulator whose line another
// descriptor holds under an exclusive flock, or a simulator started with --no-id.
enum class Com1 { Interface, Absent, Tenu, Silencieux };

struct CasDetection {
    const char* nom;
    Com1 com1;
    std::vector<std::string> options;  // of the interface on COM1, or on COM2 when COM1 has none
    bool com2;                         // an answering interface on COM2
    // The value cherche_tavix must return: 0 in the cases that find an interface, -1 in the
    // others.
    int resultat;
    // Null when no port at all may come back from the search.
    const char* recu;  // what the interface that was probed received
};

class Detection : public ::testing::TestWithParam<CasDetection> {};

TEST_P(Detection, TrouveOuPasLInterface) {
    const CasDetection& c = GetParam();
    Simulateur sim1, sim2;
    // These paths name no device, so a port left at its default cannot be opened.
    std::string com1 = "/nonexistent/com1", com2 = "/nonexistent/com2";
    int tenu = -1;
    if (c.com1 != Com1::Absent) {
        // A silent COM1 ignores the case's options; they then go to COM2 below.
        std::vector<std::string> o = c.com1 == Com1::Silencieux ? std::vector<std::string>{"--no-id"} : c.options;
        ASSERT_TRUE(sim1.start(chemin_simulateur(), o));
        com1 = sim1.path();
    }
    if (c.com1 == Com1::Tenu) {
        // Another program holds the line.
        tenu = ::open(com1.c_str(), O_RDWR | O_NOCTTY);
        // LOCK_NB makes the lock fail at once rather than wait; tenu stays open until the end, so
        // the lock lasts through the whole search.
        ASSERT_EQ(::flock(tenu, LOCK_EX | LOCK_NB), 0);
    }
    if (c.com2) {
        ASSERT_TRUE(
            sim2.start(chemin_simulateur(), c.com1 == Com1::Interface ? std::vector<std::string>{} : c.options));
        com2 = sim2.path();
    }
    ::setenv("LANQUET5_COM1", com1.c_str(), 1);
    ::setenv("LANQUET5_COM2", com2.c_str(), 1);

    // Starting invalid lets a search that never assigns h read as "no port".
    int h = INVALID_PORT;
    EXPECT_EQ(cherche_tavix(h), c.resultat);

    // The probed interface is COM1 whenever COM1 has a simulator that nobody else holds, otherwise
    // COM2.
    Simulateur& sonde = (c.com1 == Com1::Interface || c.com1 == Com1::Silencieux) ? sim1 : sim2;
    const std::string& chemin = (c.com1 == Com1::Interface || c.com1 == Com1::Silencieux) ? com1 : com2;
    if (c.recu) {
        ASSERT_NE(h, INVALID_PORT);
        EXPECT_TRUE(meme_peripherique(h, chemin));
        // Polled for up to 5 seconds because the simulator logs bytes as they arrive; "XERR\r"
        // alone means the probe got no valid answer and "XSTOPS 0\r" was never sent.
        EXPECT_TRUE(attend([&] { return sonde.received() == c.recu; }, 5)) << "received \"" << sonde.received() << "\"";
    } else {
        EXPECT_EQ(h, INVALID_PORT);
    }
    // A COM1 that exists but stays silent ends the search: COM2 must have received nothing.
    if (c.com1 == Com1::Silencieux && c.com2) {
        EXPECT_EQ(sim2.received(), "") << "COM2 must not be tried";
    }
    if (h != INVALID_PORT) port_close(h);
    if (tenu >= 0) ::close(tenu);
}

// Each row gives the name, COM1's state, options, whether COM2 answers, the return and the bytes
// received. A 600-byte identification is still accepted because its token lies inside the first
// 499 bytes, whereas 520 dots push "TAVIX" past them.
INSTANTIATE_TEST_SUITE_P(
    Cas, Detection,
    ::testing::Values(
        CasDetection{"sur_com1", Com1::Interface, {}, false, 0, "XERR\rXSTOPS 0\r"},
        CasDetection{"com1_absent_sur_com2", Com1::Absent, {}, true, 0, "XERR\rXSTOPS 0\r"},
        CasDetection{"com1_tenu_ailleurs_sur_com2", Com1::Tenu, {}, true, 0, "XERR\rXSTOPS 0\r"},
        CasDetection{"com1_muet_com2_pas_essaye", Com1::Silencieux, {}, true, -1, "XERR\r"},
        CasDetection{"aucun_port", Com1::Absent, {}, false, -1, nullptr},
        CasDetection{"reponse_apres_l_attente", Com1::Interface, {"--id-delay", "1500"}, false, -1, "XERR\r"},
        CasDetection{
            "texte_autour_du_jeton", Com1::Interface, {"--id-text", "lx4 <TAVIX> v2\r"}, false, 0, "XERR\rXSTOPS 0\r"},
        CasDetection{"jeton_en_minuscules", Com1::Interface, {"--id-lower"}, false, -1, "XERR\r"},
        CasDetection{"zero_avant_le_jeton", Com1::Interface, {"--id-nul"}, false, -1, "XERR\r"},
        CasDetection{"plus_de_499_octets", Com1::Interface, {"--id-size", "600"}, false, 0, "XERR\rXSTOPS 0\r"},
        CasDetection{"jeton_au_dela_de_499",
                     Com1::Interface,
                     {"--id-text", std::string(520, '.') + "TAVIX\r"},
                     false,
                     -1,
                     "XERR\r"}),
    NomDuCas());

TEST(Detection, LaLigneEstEn9600HuitBitsDeuxStopEtBrute) {
    Simulateur sim;
    ASSERT_TRUE(sim.start(chemin_simulateur()));
    ::setenv("LANQUET5_COM1", sim.path().c_str(), 1);
    int h = INVALID_PORT;
    ASSERT_EQ(cherche_tavix(h), 0);
    SerialSettings s;
    ASSERT_TRUE(port_get_settings(h, s));
    EXPECT_EQ(s.BaudRate, 9600u);
    EXPECT_EQ(s.ByteSize, 8);
    EXPECT_EQ(s.Parity, 0);
    EXPECT_EQ(s.StopBits, 2);
    termios t;
    ASSERT_EQ(::tcgetattr(h, &t), 0);
    // Raw mode: no line editing, echo or signal characters, no carriage-return or newline
    // translation in or out, and CLOCAL so the modem lines are ignored.
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_NE(t.c_cflag & CLOCAL, 0u);
    // A second holder is turned away while the server has the line.
    EXPECT_EQ(port_open(sim.path().c_str()), INVALID_PORT);
    port_close(h);
}

TEST(Detection, UneErreurDeLigneFaitEchouerLaSondeAvecSonMessage) {
    Simulateur sim;
    ASSERT_TRUE(sim.start(chemin_simulateur()));
    ::setenv("LANQUET5_COM1", sim.path().c_str(), 1);
    // Makes the line report a framing error during the probe; the expected text ends with that
    // error mask, "rep:8".
    port_test_inject_line_errors(LINE_ERROR_FRAME);
    int h = INVALID_PORT;
    int r = 0;
    // The last error, whatever it is, then the error mask; no line end after it.
    const std::string sortie = sortie_de([&] { r = cherche_tavix(h); });
    // rfind(x, 0) == 0 tests for a prefix. The literal is split because a hex escape would
    // otherwise take the following "c" as one more hex digit.
    EXPECT_EQ(sortie.rfind("\nprobl\xE8me r\xE9"
                           "ception lasterror:",
                           0),
              0u)
        << sortie;
    // The size check comes first so that size() - 7 cannot wrap around on a short output.
    EXPECT_TRUE(sortie.size() > 7 && sortie.compare(sortie.size() - 7, 7, "  rep:8") == 0) << sortie;
    EXPECT_EQ(r, -1);
    // The port stays open even though the probe failed.
    EXPECT_NE(h, INVALID_PORT);
    EXPECT_TRUE(attend([&] { return sim.received() == "XERR\r"; }));
    port_close(h);
}

TEST(Detection, UneReponseTardiveResteEnAttente) {
    Simulateur sim;
    ASSERT_TRUE(sim.start(chemin_simulateur(), {"--id-delay", "1500", "--id-text", "TAVIX tardif\r"}));
    ::setenv("LANQUET5_COM1", sim.path().c_str(), 1);
    int h = INVALID_PORT;
    // The reply comes 1500 ms after the request, after the probe has stopped waiting, so the
    // search fails.
    ASSERT_EQ(cherche_tavix(h), -1);
    // Nothing reads it: the measurement thread's drain will find it there.
    uint32_t erreurs = 0, attente = 0;
    // 13 is the length of "TAVIX tardif\r", which stays queued on the open line.
    EXPECT_TRUE(attend([&] { return port_status(h, &erreurs, &attente) && attente == 13; })) << attente;
    port_close(h);
}

// A reply to an earlier holder's request, still in a line that stayed open,
// would come before the probe's answer; its zero bytes would hide "TAVIX".
TEST(Detection, CeQuiAttendaitAvantLOuvertureEstOublie) {
    Simulateur sim;
    ASSERT_TRUE(sim.start(chemin_simulateur(), {}));
    {
        int avant = ::open(sim.path().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(avant, 0);
        termios t;
        ASSERT_EQ(::tcgetattr(avant, &t), 0);
        ::cfmakeraw(&t);
        // Raw mode keeps the tty from altering the request's bytes or the reply's bytes.
        ASSERT_EQ(::tcsetattr(avant, TCSANOW, &t), 0);
        ASSERT_EQ(::write(avant, tavix_requete, sizeof tavix_requete), static_cast<ssize_t>(sizeof tavix_requete));
        int attente = 0;
        // The simulator's 13-byte reply is left queued when avant closes, so the probe must
        // discard it.
        EXPECT_TRUE(attend([&] { return ::ioctl(avant, FIONREAD, &attente) == 0 && attente == 13; })) << attente;
        ::close(avant);
    }
    ::setenv("LANQUET5_COM1", sim.path().c_str(), 1);
    int h = INVALID_PORT;
    EXPECT_EQ(cherche_tavix(h), 0);
    port_close(h);
}

TEST(Detection, AuDelaDe499OctetsLeResteResteEnAttente) {
    Simulateur sim;
    ASSERT_TRUE(sim.start(chemin_simulateur(), {"--id-size", "600"}));
    ::setenv("LANQUET5_COM1", sim.path().c_str(), 1);
    int h = INVALID_PORT;
    ASSERT_EQ(cherche_tavix(h), 0);
    uint32_t erreurs = 0, attente = 0;
    ASSERT_TRUE(port_status(h, &erreurs, &attente));
    // 600 bytes sent, 499 read by the probe, so 101 remain queued.
    EXPECT_EQ(attente, 101u);
    port_close(h);
}

// The drain, on a bare pseudo-terminal whose other side the test writes.
class Vidange : public ::testing::Test {
protected:
    void SetUp() override {
        maitre = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(maitre, 0);
        ::grantpt(maitre);
        ::unlockpt(maitre);
        // ptsname names the slave side, which is opened here as the line; grantpt and unlockpt
        // above are needed before it can be opened.
        h = port_open(::ptsname(maitre));
        ASSERT_NE(h, INVALID_PORT);
        SerialSettings s;
        port_get_settings(h, s);
        // Writes back, through port_set_settings, the settings that port_get_settings just read.
        port_set_settings(h, s);
    }
    void TearDown() override {
        port_close(h);
        ::close(maitre);
    }
    void en_attente(size_t n) {
        std::string octets(n, 'z');
        ASSERT_EQ(::write(maitre, octets.data(), n), static_cast<ssize_t>(n));
        uint32_t e, a = 0;
        // The drain then starts from exactly n bytes known to be queued.
        ASSERT_TRUE(attend([&] { return port_status(h, &e, &a) && a == n; }));
    }
    int maitre = -1;
    int h = INVALID_PORT;
};

// On a line with a fresh tty's settings, every byte value comes through as
// sent: no flow-control byte is taken, no carriage return turned round.
TEST_F(Vidange, LaLigneLaissePasserChaqueOctet) {
    termios t;
    ASSERT_EQ(::tcgetattr(h, &t), 0);
    // With software flow control off, 0x11 and 0x13 pass through as ordinary data.
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY), 0u);
    std::string tous;
    for (int b = 0; b < 256; ++b) tous += static_cast<char>(b);
    ASSERT_EQ(::write(maitre, tous.data(), tous.size()), 256);
    char recu[256];
    uint32_t lus = 0;
    ASSERT_TRUE(port_read_bounded(h, recu, sizeof recu, &lus, 5000, nullptr));
    ASSERT_EQ(lus, 256u);
    EXPECT_EQ(std::string(recu, lus), tous);
}

TEST_F(Vidange, QuaranteCinqOctetsEnTroisLectures) {
    en_attente(45);
    // The drain prints what is left before each read and once more at the end: 45, then 25 and 5
    // after reads of 20 bytes each, then 0.
    EXPECT_EQ(sortie_de([&] { vide_tampon(h); }), "reste : 45 reste : 25 reste : 5 reste : 0 ");
}

TEST_F(Vidange, RienEnAttente) {
    // An empty queue prints a single count and makes no read.
    EXPECT_EQ(sortie_de([&] { vide_tampon(h); }), "reste : 0 ");
}

TEST_F(Vidange, UneRequeteQuiEchoueNeMontreRien) {
    // On descriptor -1 the status request fails, and nothing is printed.
    EXPECT_EQ(sortie_de([] { vide_tampon(-1); }), "");
}

// Without an answering interface the server cannot go on.
TEST(SansInterface, EcranEffaceMessagePuisSortieSix) {
    Banc banc;
    ASSERT_TRUE(banc.demarre({}, {"--no-id"}));
    // The advice's last line, below the message on the cleared screen.
    const std::string dernier = "pour le service dans /etc/default/lanquet5.";
    int fin_conseil = -1;
    ASSERT_TRUE(banc.serveur.attend_ecran([&](const TerminalModel& e) {
        // Keeps the last row, from 2 to 24, that starts with the advice's final line.
        for (int r = 2; r < 25; ++r)
            if (e.row(r).rfind(dernier, 0) == 0) fin_conseil = r;
        return e.row(1).rfind("Valider...", 0) == 0 && fin_conseil > 0;
    })) << banc.serveur.ecran().dump();
    TerminalModel e = banc.serveur.ecran();
    // The 46-character message is padded to 80 columns with 34 spaces.
    EXPECT_EQ(e.row(0), "Pas d'tavix, le serveur ne peut pas continuer " + std::string(34, ' '));
    EXPECT_EQ(e.row(1), "Valider..." + std::string(70, ' '));
    EXPECT_EQ(e.attr(0, 0), 0x0F);
    EXPECT_EQ(e.row(2).rfind("Aucune interface Tavix trouv\u00e9e :", 0), 0u) << e.dump();
    EXPECT_EQ(e.row(3).rfind("  COM1 = " + banc.sim.lien() + " : aucune r\u00e9ponse", 0), 0u) << e.dump();
    // Every row below the advice must be blank across all 80 columns.
    for (int r = fin_conseil + 1; r < 25; ++r) EXPECT_EQ(e.row(r), std::string(80, ' ')) << r;
    ASSERT_TRUE(banc.serveur.en_vie());
    banc.serveur.tape("\n");
    // Pressing Enter on the prompt ends the server with exit status 6.
    EXPECT_EQ(banc.serveur.attend_fin(), 6);
}

}  // namespace
