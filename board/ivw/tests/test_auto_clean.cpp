// The undo registry: order of the undo actions, release, and when a function variable is read.
#include <gtest/gtest.h>

#include <boost/bind/bind.hpp>
#include <string>
#include <vector>

#include "auto_clean.h"

namespace {

// The undo functions append a tag to this shared log, and the tests compare it once the registry
// has gone out of scope. SetUp clears it, because it outlives each test.
std::vector<std::string> g_calls;

int undo_a() { return g_calls.push_back("a"), 0; }
int undo_b() { return g_calls.push_back("b"), 0; }
int undo_obj_f(int* o) { return g_calls.push_back("f" + std::to_string(*o)), 0; }
int undo_obj_g(int* o) { return g_calls.push_back("g" + std::to_string(*o)), 0; }

struct Inst {
    int Stop() { return g_calls.push_back("stop"), 0; }
    int Destroy(int* which) { return g_calls.push_back("destroy" + std::to_string(*which)), 0; }
};

// A callable that counts its live copies, so that freed actions can be seen.
struct Counted {
    static int live;
    Counted() { ++live; }
    // Copies count too, so live equals the number of stored actions once the temporaries passed to
    // reg are gone.
    Counted(const Counted&) { ++live; }
    ~Counted() { --live; }
    int operator()() const { return g_calls.push_back("counted"), 0; }
};
int Counted::live = 0;

class UndoRegistry : public ::testing::Test {
protected:
    void SetUp() override { g_calls.clear(); }
};

TEST_F(UndoRegistry, ArmedRegistryUndoesNewestFirst) {
    { spIvw::AutoClean empty; }
    EXPECT_TRUE(g_calls.empty());
    int one = 1, two = 2;
    int (*var)() = undo_a;
    int (*objvar)(int*) = undo_obj_f;
    Inst inst;
    {
        spIvw::AutoClean clean;
        clean.reg(var);
        clean.reg(&one, objvar);
        clean.reg(&two, undo_obj_g);
        clean.reg(boost::bind(&Inst::Stop, &inst));
        clean.reg(boost::bind(&Inst::Destroy, &inst, &one));
    }
    // The exact reverse of registration, whichever form of reg was used.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"destroy1", "stop", "g2", "f1", "a"}));
}

TEST_F(UndoRegistry, DestroyReadsItsVariableAtUndoTimeDestroy0AtRegistration) {
    int obj = 7;
    int (*objvar)(int*) = undo_obj_f;
    int (*var)() = undo_a;
    {
        spIvw::AutoClean clean;
        clean.reg(&obj, objvar);
        clean.reg(var);
        // Changed after registration but before the undo. The object form follows its variable and
        // runs undo_obj_g, while the plain form keeps undo_a, which gives "a" and then "g7".
        objvar = undo_obj_g;
        var = undo_b;
    }
    EXPECT_EQ(g_calls, (std::vector<std::string>{"a", "g7"}));
}

TEST_F(UndoRegistry, ReleaseDisarmsFreesAndAcceptsNewRegistrations) {
    {
        spIvw::AutoClean clean;
        clean.reg(Counted());
        clean.reg(Counted());
        EXPECT_EQ(Counted::live, 2);
        clean.release();
        // The stored copies are destroyed by release itself, without being run.
        EXPECT_EQ(Counted::live, 0);
        EXPECT_TRUE(g_calls.empty());
        clean.reg(Counted());
    }
    EXPECT_EQ(g_calls, std::vector<std::string>{"counted"});
    EXPECT_EQ(Counted::live, 0);
}

}  // namespace
