#include "console/wind.h"

#include <type_traits>

constinit int hConsole = -1;
// Built before any code runs and never torn down (see server/etat.h).
constinit TCriticalSection CS_ecran;
static_assert(std::is_trivially_destructible_v<wind>);

namespace {
constexpr int largeur = 80;
}

void wind::affiche(const char* t, int n) {
    // A thread that never waits on output drops its text rather than queue
    // behind a write held up by a stalled terminal; the cursor stays put.
    TCriticalSection::OutputLock l(CS_ecran);
    if (!l.owns()) return;
    if (n < 0) n = 0;
    if (c.X + static_cast<long long>(n) < largeur) {
        console_write_at(hConsole, attribut(), c, t, n);
        c.X = static_cast<int16_t>(c.X + n);
    } else {
        // The wrap is ours, not the console's, so that it stays inside the band.
        const int i = largeur - c.X;
        console_write_at(hConsole, attribut(), c, t, i);
        c.X = 0;
        // Compared before narrowing, so a band that ends on the last row a
        // coordinate can hold wraps to its first row rather than to a negative one.
        c.Y = (c.Y + 1 > lf) ? ld : static_cast<int16_t>(c.Y + 1);
        console_write_at(hConsole, attribut(), c, t + i, n - i);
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

void wind::affiche_at(const char* t, int n, int16_t cx, int16_t cy) {
    TCriticalSection::OutputLock l(CS_ecran);
    if (!l.owns()) return;
    console_write_at(hConsole, attribut(), COORD{cx, cy}, t, n);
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
