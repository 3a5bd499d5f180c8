// The lock order: nested as the console nests them, the locks go through;
// taken the other way round, the process stops and says which two.
#include <gtest/gtest.h>

#include "etat/verrous.h"
#include "platform/threads.h"

namespace {

class OrdreDesVerrous : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ordre_verrou_verifie())
            GTEST_SKIP() << "built without the lock order's check (debug and sanitizer builds)";
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_F(OrdreDesVerrous, DansLOrdreTout) {
    TCriticalSection a{rang_appels}, e{rang_ecran}, f{rang_fifo}, t{TCriticalSection::rang_plateforme};
    {
        TCriticalSection::Lock la(a);
        TCriticalSection::OutputLock le(e);
        TCriticalSection::Lock lt(t);
    }
    // Released, a lock leaves the order as it was: a lower one may follow.
    { TCriticalSection::Lock lf(f); }
    { TCriticalSection::Lock le(e); }
    SUCCEED();
}

TEST_F(OrdreDesVerrous, HorsDOrdreLeProcessusSArrete) {
    const struct {
        unsigned tenu, pris;
    } cas[] = {
        {rang_ecran, rang_appels},
        {rang_fifo, rang_fifo},
        {TCriticalSection::rang_plateforme, rang_ecran},
    };
    for (const auto& c : cas) {
        TCriticalSection tenu{c.tenu}, pris{c.pris};
        EXPECT_DEATH(
            {
                TCriticalSection::Lock l1(tenu);
                TCriticalSection::OutputLock l2(pris);
            },
            "rank " + std::to_string(c.pris) + " taken while one of rank " + std::to_string(c.tenu) +
                " is held: out of the lock order");
    }
}

}  // namespace
