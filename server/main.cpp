// lanquet5: makes one Tavix measurement interface on a serial port available to
// up to 20 network clients at once, one 18-byte packet per measurement cycle.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "clients/accepteur.h"
#include "clients/liste.h"
#include "console/ecran.h"
#include "device/tavix.h"
#include "etat/etat.h"
#include "platform/console.h"
#include "platform/network.h"
#include "platform/operator_input.h"
#include "platform/serial_line.h"
#include "platform/settings.h"
#include "platform/text_output.h"
#include "platform/threads.h"
#include "server/arguments.h"
#include "server/conseils.h"

namespace {

const char* const chaine_tavix[4] = {
    "TAVIX (LX2 ou Nomade ou LX4) present",
    "TAVIX LX2 present",
    "TAVIX Nomade present",
    "TAVIX LX4 present",
};

// The exit status says which step of the start failed, so that a script
// or a supervisor can tell them apart; the operator reads the step's own
// message before it.
enum Sortie : int {
    sortie_normale = 0,
    sortie_sans_tavix = 6,
    sortie_reseau = 7,
    sortie_port_tcp = 8,  // socket, bind or listen
    sortie_fil_de_mesure = 9,
    // Not one of the failures the server was drawn with: a code of its own.
    sortie_accepteur = 10,
    sortie_sans_console = -1,  // 255 to the system
};

// Callers the kernel holds while the acceptor answers those before them: a
// whole class connecting at once is answered in one go, where a short queue
// would leave the rest to call again a second or more later.
constexpr int appels_en_attente = 512;

// Where this machine differs from the one the server was drawn for: the
// console's terminal and the TCP port, from the environment. The tick offset
// lets a test bring the 32-bit wrap of the packets' tick count near.
const char* console_choisie() { return setting_text("LANQUET5_CONSOLE", console_default_device()); }
unsigned short port_tcp() { return static_cast<unsigned short>(setting_number("LANQUET5_PORT", 65535, 2000)); }
uint32_t decalage_tick() { return static_cast<uint32_t>(setting_number("LANQUET5_TICK_OFFSET", 0xFFFFFFFFul, 0)); }
// A test of the crash handlers alone asks for no guard of the line.
bool sans_garde() { return setting_number("LANQUET5_TEST_SANS_GARDE", 1, 0) == 1; }

// What main holds, each released by libere in the reverse order of
// acquisition, on every path out.
struct Tenu {
    bool port = false;
    bool reseau = false;
    int serveur = INVALID_SOCK;
};

void libere(Tenu& t) {
    if (t.serveur != INVALID_SOCK) sock_close(t.serveur);
    if (t.reseau) net_stop();
    if (t.port) port_close(hCom);
    t = Tenu{};
}

// A failure at start-up: the operator reads its message before the end.
int echec(Tenu& t, int code, bool attendre_entree) {
    if (attendre_entree) wait_for_enter();
    libere(t);
    return code;
}

// "<a> sur <b>" in dst, cut to fit: a long host name shortens the title and
// the identification line to 99 characters rather than overrun them.
void joint(char* dst, size_t taille, const char* a, const char* b) {
    size_t n = 0;
    for (const char* part : {a, " sur ", b})
        for (const char* p = part; *p && n + 1 < taille; ++p) dst[n++] = *p;
    dst[n] = '\0';
}

void minuscules(char* t, int n) {
    for (int i = 0; i < n; ++i)
        if (t[i] >= 'A' && t[i] <= 'Z') t[i] = static_cast<char>(t[i] - 'A' + 'a');
}

// What lanquet5 --help prints: the defaults and where settings live are this
// system's.
std::string aide() {
    const bool fichier = settings_from_file_beside_program();
    char t[3000];
    std::snprintf(t, sizeof t,
                  "Usage : lanquet5 [[n] 1]\n"
                  "Serveur d'une interface de mesure Tavix : l'interface, sur un port série, est\n"
                  "partagée avec jusqu'à 20 clients TCP, qui reçoivent à chaque cycle de mesure\n"
                  "un paquet de 18 octets. L'opérateur l'arrête en tapant « fin ».\n"
                  "\n"
                  "  n           pause en millisecondes entre la demande de mesure et la lecture\n"
                  "              de la réponse (50 par défaut)\n"
                  "  1           mode bavard : une trace par envoi, l'écho de chaque réponse\n"
                  "  --help      cette aide\n"
                  "  --version   la version\n"
                  "\n"
                  "Réglages (%s) :\n"
                  "  LANQUET5_COM1         le port de l'interface, essayé d'abord (%s)%s\n"
                  "  LANQUET5_COM2         essayé si COM1 ne s'ouvre pas (%s)\n"
                  "  LANQUET5_PORT         le port TCP des clients (2000)\n"
                  "  LANQUET5_CONSOLE      la console de l'opérateur (%s)%s\n"
                  "  LANQUET5_TICK_OFFSET  ajouté au compteur de millisecondes des paquets (0)\n"
                  "\n"
                  "Codes de sortie : 0 fin normale, 6 aucune interface trouvée, 7 réseau,\n"
                  "8 port TCP (création, lien, écoute), 9 fil de mesure, 10 fil d'accueil des\n"
                  "appels, 255 pas de console.\n"
                  "\n"
                  "%s\n",
                  fichier ? "lanquet5.ini à côté de lanquet5.exe, ou l'environnement"
                          : "l'environnement ; pour le service, /etc/default/lanquet5",
                  port_default_device(1),
                  fichier ? "" : " ;\n                        un adaptateur USB par son lien /dev/serial/by-id/...",
                  port_default_device(2), console_default_device(),
                  fichier ? "" : " ;\n                        /dev/null sans écran",
                  fichier ? "Guide : LISEZMOI.txt, à côté de lanquet5.exe."
                          : "Guides : man lanquet5 (le serveur), man 7 lanquet5 (le protocole),\n"
                            "/usr/share/doc/lanquet5 (les exemples de clients).");
    return t;
}

// The operator's console, with the banner drawn; nothing when none opens.
std::optional<int> ouvre_console() {
    hConsole = console_open(console_choisie());
    if (hConsole == INVALID_CONSOLE) {
        out_printf("\nError: Unable to open console.\n");
        err_utf8(conseil_console(console_choisie()).c_str());
        return sortie_sans_console;
    }
    std::atexit(console_restore);
    console_set_attribute(hConsole, 0x2E);
    process_set_high_priority();
    dessine_banniere(port_tcp());
    return std::nullopt;
}

// The interface found and identified; its line stays open in hCom.
std::optional<int> trouve_tavix(Tenu& tenu, char* presente, size_t taille) {
    Recherche recherche;
    const int type_tavix = cherche_tavix(hCom, &recherche);
    // A port that opened goes back on every way out, this one included, so
    // that no exclusive hold outlives the server.
    tenu.port = hCom != INVALID_PORT;
    if (type_tavix == -1) {
        clrscr();
        out_printf("Pas d'tavix, le serveur ne peut pas continuer \nValider...");
        err_utf8(("\n" + conseil_sans_tavix(recherche)).c_str());
        return echec(tenu, sortie_sans_tavix, true);
    }
    std::snprintf(presente, taille, "%s", chaine_tavix[type_tavix]);
    return std::nullopt;
}

// The network up and the server named: the window title, and the
// identification line callers are given, "<interface> sur <machine>".
std::optional<int> nomme_le_serveur(Tenu& tenu, const char* presente) {
    if (net_start() != 0) {
        err_utf8(conseil_reseau(net_last_error()).c_str());
        return echec(tenu, sortie_reseau, true);
    }
    tenu.reseau = true;
    char machine[200];
    host_name(machine, sizeof machine);
    if (machine[0] == '\0') std::snprintf(machine, sizeof machine, "(machine sans nom)");
    char titre[100];
    joint(titre, sizeof titre, "Serveur d'tavix", machine);
    console_set_title(titre);
    joint(acceuil, sizeof acceuil, presente, machine);
    coordnc.affiche_at(acceuil, static_cast<int>(std::strlen(acceuil)), 0, 23);
    return std::nullopt;
}

// The clients' port, listening.
std::optional<int> ecoute(Tenu& tenu) {
    const int s = sock_stream();
    if (s < 0) {
        const int e = net_last_error();
        out_printf("erreur %d \n", e);
        err_perror("rlogin:  Socket", e);
        err_utf8(conseil_reseau(e).c_str());
        return echec(tenu, sortie_port_tcp, true);
    }
    tenu.serveur = s;
    if (sock_bind_any(s, port_tcp()) < 0) {
        const int e = net_last_error();
        err_printf("erreur de lien %d\n", e);
        err_utf8(conseil_port_tcp(port_tcp(), e).c_str());
        return echec(tenu, sortie_port_tcp, true);
    }
    if (sock_listen(s, appels_en_attente) < 0) {
        out_printf("erreur sur appel listen() n\xB0 %d \n", net_last_error());
        return echec(tenu, sortie_port_tcp, true);
    }
    return std::nullopt;
}

// Start-up, step by step; the exit status of the step that failed, with
// everything it held released, or nothing once the server can serve.
std::optional<int> demarre(int argc, char** argv, Tenu& tenu) {
    signals_install();
    tick_set_test_offset(decalage_tick());
    if (sans_garde()) port_test_without_guard();
    bavard = 0;
    dtsleep = 50;
    lit_arguments(argc, argv, dtsleep, bavard);
    if (auto code = ouvre_console()) return code;
    char presente[100];
    if (auto code = trouve_tavix(tenu, presente, sizeof presente)) return code;
    if (auto code = nomme_le_serveur(tenu, presente)) return code;
    return ecoute(tenu);
}

// The acceptor, then the measurement thread. Callers can reach the server
// from here on: a stop signal now asks for the orderly shutdown, which they
// see.
std::optional<int> lance_les_fils(Tenu& tenu, ThreadSocketAccept& tsa, NativeThread*& emet) {
    signals_serving();
    if (!tsa.Start()) {
        out_printf("erreur: le thread d'accueil des appels ne peut pas d\xE9marrer\n");
        return echec(tenu, sortie_accepteur, false);
    }
    emet = thread_create(ThreadEmet, nullptr);
    if (emet == nullptr) {
        const char texte[] = "CreateThread error\n";
        coordm.affiche(texte, static_cast<int>(std::strlen(texte)));
        sock_shutdown(tenu.serveur);
        tsa.WaitForExit(TThread::Forever);
        return echec(tenu, sortie_fil_de_mesure, false);
    }
    thread_set_time_critical(emet);
    return std::nullopt;
}

// Until the operator types "fin" or a stop signal comes. Once standard input
// has ended no line can ever say "fin": the server goes on serving until a
// stop signal.
void boucle_operateur() {
    char ligne[500];
    for (;;) {
        int len = 0;
        const InputResult r = read_operator_line(ligne, sizeof ligne, &len);
        if (r == InputResult::EndOfInput) {
            wait_for_stop();
            return;
        }
        if (r == InputResult::Stop) return;
        out_printf("Pour finir taper <fin>");
        minuscules(ligne, len);
        // The whole line, so that a NUL typed after "fin" does not pass for it.
        if (len == 3 && std::memcmp(ligne, "fin", 3) == 0) return;
    }
}

// The orderly shutdown: clients told, both threads ended, everything released;
// the operator has the last word.
void arrete(Tenu& tenu, ThreadSocketAccept& tsa, NativeThread* emet) {
    clrscr();
    {
        // Each client sees its connection end now; the descriptors stay open
        // until the measurement thread cannot be using them any more.
        TCriticalSection::Lock l(CS_fifo);
        for (int i = 0; i < file.nel(); ++i) sock_shutdown(file[i]);
    }
    finir.store(1);
    arret.set();
    sleep_ms(500);
    gotoxy(1, 1);
    tsa.Terminate();
    sock_shutdown(tenu.serveur);
    tsa.WaitForExit(TThread::Forever);
    // The network, the serial port and the client sockets must outlive the
    // measurement thread; its waits have ended with arret, so this is prompt.
    thread_join(emet);
    {
        TCriticalSection::Lock l(CS_fifo);
        for (int i = 0; i < file.nel(); ++i) sock_close(file[i]);
    }
    libere(tenu);
    out_printf("c'est fini, valider");
    // Also after a stop signal, the operator still has the last word, unless
    // nobody can type any more; a further signal ends the wait.
    if (!input_at_end()) {
        stop_rearm();
        wait_for_enter();
    }
}

}  // namespace

int main(int argc, char** argv) {
    switch (demande(argc, argv)) {
        case Demande::Aide: out_utf8(aide().c_str()); return sortie_normale;
        case Demande::Version: out_utf8("lanquet5 " LANQUET5_VERSION "\n"); return sortie_normale;
        case Demande::Servir: break;
    }
    Tenu tenu;
    if (auto code = demarre(argc, argv, tenu)) return *code;
    ThreadSocketAccept tsa(tenu.serveur);
    NativeThread* emet = nullptr;
    if (auto code = lance_les_fils(tenu, tsa, emet)) return *code;
    boucle_operateur();
    arrete(tenu, tsa, emet);
    return sortie_normale;
}
