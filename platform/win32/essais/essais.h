// A few checks of the Win32 platform, each run as a process of its own (the
// platform's state is process-wide), without a test framework: the platform
// comes before everything else in the build.
#pragma once
#include <cstdio>

namespace essais {
inline int echecs = 0;
}

#define VERIFIE(cond)                                                             \
    do {                                                                          \
        if (!(cond)) {                                                            \
            std::fprintf(stderr, "%s:%d: faux: %s\n", __FILE__, __LINE__, #cond); \
            ++essais::echecs;                                                     \
        }                                                                         \
    } while (0)
