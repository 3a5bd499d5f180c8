#include <cstdio>
#include <cstdlib>

#include "platform/threads.h"

#ifdef LANQUET5_VERIFIE_VERROUS

namespace {
// The ranks the thread holds, lowest first; locks nest a few deep at most.
constexpr int profondeur_max = 8;
thread_local unsigned tenus[profondeur_max];
thread_local int nb_tenus = 0;
}  // namespace

void ordre_verrou_entre(unsigned rang) {
    if (rang == 0) return;
    if (nb_tenus > 0 && tenus[nb_tenus - 1] >= rang) {
        std::fprintf(stderr, "lock of rank %u taken while one of rank %u is held: out of the lock order\n", rang,
                     tenus[nb_tenus - 1]);
        std::abort();
    }
    if (nb_tenus == profondeur_max) {
        std::fprintf(stderr, "locks nested %d deep\n", nb_tenus + 1);
        std::abort();
    }
    tenus[nb_tenus++] = rang;
}

void ordre_verrou_sort(unsigned rang) {
    if (rang != 0) --nb_tenus;
}

bool ordre_verrou_verifie() { return true; }

#else

void ordre_verrou_entre(unsigned) {}
void ordre_verrou_sort(unsigned) {}
bool ordre_verrou_verifie() { return false; }

#endif
