#include "console/ecran.h"

#include <cstdio>
#include <cstring>

#include "etat/verrous.h"
#include "platform/console.h"

// Built before any code runs and never torn down (see etat/etat.h).
constinit wind coorde(14, 16, 1, 0, 12);
constinit wind coordr(10, 12, 1, 0, 9);
constinit wind coordm(18, 21, 1, 0, 14);
constinit wind coordnc(22, 22, 0, 0xF0, 12);
constinit wind coordi(0, 8, 1, 0, 15, CodePage::Oem850);

namespace {
const char tirets[] = "---------------------------------------------------------------------";
static_assert(sizeof tirets - 1 == 69);

// Row 3 tells callers where to connect: "... sur socket port 2000 ...", with
// the port actually served.
const char appel_par[] = " APPEL PAR :     applet java ou tout autre application sur socket port ";
static_assert(sizeof appel_par - 1 == 71);
const char ligne6[] = "  syntaxe : lanquet5 [[n] 1]   n: attente entre 2 mesures[50..1000ms], 1: Bavard ";
static_assert(sizeof ligne6 - 1 == 81);

// Each written whole at column 0 of its row, in this order. Unlike every other
// text, the banner is stored in code page 850, the console's own.
struct LigneBanniere {
    const char* texte;
    short rang;
};
const LigneBanniere banniere[7] = {
    {tirets, 0},
    {"   Fournisseur d'Tavix sur TCP/IP socket sous Windows95 version 4.0", 1},
    {nullptr, 3},  // ligne_d_appel
    {"                 version limit\x82"
     "e \x85 20 connexions simultan\x82"
     "es ...\n",
     5},
    {ligne6, 6},
    {"    Pour Arr\x88ter taper   'fin'", 8},
    {tirets, 9},
};

}  // namespace

int ligne_d_appel(unsigned short port, char (&ligne)[82]) {
    // Port 2000 gives the 79 characters and line end of the original row; a
    // five-digit port takes the place of its last dot, so the row still ends
    // before column 80 rather than wrapping onto the next.
    const int n = std::snprintf(ligne, sizeof ligne, "%s%u", appel_par, static_cast<unsigned>(port));
    const char* fin = n - static_cast<int>(sizeof appel_par - 1) <= 4 ? " ...\n" : " ..\n";
    return n + std::snprintf(ligne + n, sizeof ligne - static_cast<size_t>(n), "%s", fin);
}

void dessine_banniere(unsigned short port) {
    char appel[82];
    ligne_d_appel(port, appel);
    coordi.affiche_at(banniere[0].texte, static_cast<int>(std::strlen(banniere[0].texte)), 0, banniere[0].rang);
    clrscr();
    for (const LigneBanniere& l : banniere) {
        const char* texte = l.texte != nullptr ? l.texte : appel;
        coordi.affiche_at(texte, static_cast<int>(std::strlen(texte)), 0, l.rang);
    }
}

namespace {
// The count a thread that never waits on output could not show: shown again,
// as it stands then, at that thread's next ecran_rattrape().
thread_local const std::atomic<int32_t>* appels_a_montrer = nullptr;
}  // namespace

void affiche_appels(const std::atomic<int32_t>& appels) {
    // Two threads change the count and show it in turn: read as it is
    // written, the last write always shows the latest count.
    static constinit TCriticalSection CS_appels{rang_appels};
    TCriticalSection::OutputLock l(CS_appels);
    bool montre = l.owns();
    if (montre) {
        // "appels en cours 21": the count never goes above 21.
        constexpr int largeur_max = 18;
        char ch[50];
        int len = std::snprintf(ch, sizeof ch, "appels en cours %d", static_cast<int>(appels.load()));
        while (len < largeur_max) ch[len++] = ' ';
        montre = coordnc.affiche_at(ch, len, 50, 22);
    }
    appels_a_montrer = montre ? nullptr : &appels;
}

void ecran_rattrape() {
    wind::rattrape();
    if (appels_a_montrer != nullptr) affiche_appels(*appels_a_montrer);
}
