// What the locks do alike on every system: the wait of a writer that must
// never wait on output, and the check of the lock order.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/threads.h"

namespace {
thread_local bool never_waits_on_output = false;
}  // namespace

TCriticalSection::OutputLock::OutputLock(TCriticalSection& cs) : cs_(cs), owns_(true) {
    ordre_verrou_entre(cs_.rang_);
    if (!never_waits_on_output) {
        cs_.m_.lock();
        return;
    }
    // Tried again for a millisecond: another writer holds it for a few
    // microseconds at a time, a stalled one for far longer. (A timed lock
    // would do the same, but the thread sanitizer cannot see it taken.)
    const auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
    while (!(owns_ = cs_.m_.try_lock()) && std::chrono::steady_clock::now() < fin) std::this_thread::yield();
    if (!owns_) ordre_verrou_sort(cs_.rang_);
}

void output_never_waits() { never_waits_on_output = true; }
bool output_may_wait() { return !never_waits_on_output; }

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
