#include "console/wind.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "etat/verrous.h"

constinit int hConsole = -1;
// Built before any code runs and never torn down (see etat/etat.h).
constinit TCriticalSection CS_ecran{rang_ecran};
static_assert(std::is_trivially_destructible_v<wind>);

namespace {
constexpr int largeur = 80;

// A band text that a thread which never waits on output could not write,
// because another writer held the console: a stalled terminal costs that
// thread its texts, a busy writer must not (the start-up line or "tavix perdu"
// would be missing for good). Only the thread that keeps them reads them.
struct Garde {
    wind* w;
    int n;
    char texte[128];  // the longest band text is under 100 characters
};
constexpr int max_gardes = 8;
thread_local Garde gardes[max_gardes];
thread_local int nb_gardes = 0;

void garde(wind* w, const char* t, int n) {
    if (nb_gardes == max_gardes) {
        // The console has been held for that many texts: the latest say most.
        std::memmove(&gardes[0], &gardes[1], sizeof(Garde) * (max_gardes - 1));
        --nb_gardes;
    }
    Garde& g = gardes[nb_gardes++];
    g.w = w;
    g.n = std::clamp(n, 0, static_cast<int>(sizeof g.texte));
    std::memcpy(g.texte, t, static_cast<size_t>(g.n));
}
}  // namespace

void wind::affiche(const char* t, int n) {
    // A thread that never waits on output does not queue behind a write held
    // up by a stalled terminal: its text, and the cursor's move, wait for its
    // next try.
    TCriticalSection::OutputLock l(CS_ecran);
    if (!l.owns()) {
        garde(this, t, n);
        return;
    }
    ecrit_les_gardes();
    ecrit(t, n);
}

void wind::rattrape() {
    if (nb_gardes == 0) return;
    TCriticalSection::OutputLock l(CS_ecran);
    if (l.owns()) ecrit_les_gardes();
}

void wind::ecrit_les_gardes() {
    const int n = nb_gardes;
    nb_gardes = 0;
    for (int i = 0; i < n; ++i) gardes[i].w->ecrit(gardes[i].texte, gardes[i].n);
}

void wind::ecrit(const char* t, int n) {
    if (n < 0) n = 0;
    if (c.X + static_cast<long long>(n) < largeur) {
        console_write_at(hConsole, attribut(), c, t, n, page_);
        c.X = static_cast<int16_t>(c.X + n);
    } else {
        // The wrap is ours, not the console's, so that it stays inside the band.
        const int i = largeur - c.X;
        console_write_at(hConsole, attribut(), c, t, i, page_);
        c.X = 0;
        // Compared before narrowing, so a band that ends on the last row a
        // coordinate can hold wraps to its first row rather than to a negative one.
        c.Y = (c.Y + 1 > lf) ? ld : static_cast<int16_t>(c.Y + 1);
        console_write_at(hConsole, attribut(), c, t + i, n - i, page_);
        // The console carries a rest longer than a row over the following rows
        // by itself; the cursor follows it there a row at a time, however many
        // rows it takes, so that it always ends inside the row.
        int x = n - i;
        if (x > largeur - 1) {
            const int rangs = (x - largeur) / (largeur - 1) + 1;
            x -= rangs * (largeur - 1);
            avance(rangs);
        }
        c.X = static_cast<int16_t>(x);
    }
    if (c.Y > lf) c.Y = ld;
}

bool wind::affiche_at(const char* t, int n, int16_t cx, int16_t cy) {
    TCriticalSection::OutputLock l(CS_ecran);
    if (!l.owns()) return false;
    console_write_at(hConsole, attribut(), COORD{cx, cy}, t, n, page_);
    return true;
}

void wind::avance(int rangs) {
    const int hauteur = lf - ld + 1;
    if (hauteur <= 0 || c.Y < ld || c.Y > lf) {
        c.Y = ld;
        return;
    }
    c.Y = static_cast<int16_t>(ld + (c.Y - ld + rangs) % hauteur);
}

COORD wind::curseur() const {
    TCriticalSection::Lock l(CS_ecran);
    return c;
}
