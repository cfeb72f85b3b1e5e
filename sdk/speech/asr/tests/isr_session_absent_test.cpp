// The recogniser session without a usable library: none on the search path, or (PARTIAL_LIBRARY) one
// that lacks a call and aborts if any of its calls is made. Every operation gives -1.
#include <string>

#include <gtest/gtest.h>

#include "capture_sink.h"
#include "isr_session.h"
#include "logger.h"

namespace {

void onResult(const char*, const char*, int, int, void*) {}
void onStatus(const char*, int, int, int, const void*, void*) {}
void onError(const char*, int, const char*, void*) {}
int onDone(int, const char*, void*) { return 0; }

int countText(CaptureSink& sink, const std::string& text) {
    int n = 0;
    for (const LoggedLine& line : sink.lines()) n += line.text.find(text) != std::string::npos ? 1 : 0;
    return n;
}

#ifdef PARTIAL_LIBRARY
#define LIBRARY_CASE IsrSessionWithACallMissing
#else
#define LIBRARY_CASE IsrSessionWithoutLibrary
#endif

TEST(LIBRARY_CASE, EveryCallGivesMinusOneAndOnlyAMissingLibraryIsLogged) {
    xelu::Logger::setLogLevel(0);
    CaptureSink sink;
    android::StrongRef<xelu::IsrSession> session(new xelu::IsrSession());
#ifndef PARTIAL_LIBRARY
    EXPECT_EQ(countText(sink, "load rzt lib error, "), 1);
#endif
    std::string error;
    EXPECT_EQ(session->sessionBegin("g", "a=1,"), -1);
    EXPECT_EQ(session->registerNotify(onResult, onStatus, onError), -1);
    char audio[2] = {};
    EXPECT_EQ(session->writeAudio(audio, 2), -1);
    EXPECT_EQ(session->writeLastAudio(), -1);
    EXPECT_EQ(session->sessionEnd("0"), -1);
    EXPECT_EQ(session->buildGrammar("bnf", "!grammar g;", "a=1,", onDone, error), -1);
    EXPECT_EQ(error, "librzt.so load fail.");
    EXPECT_EQ(session->updateLexicon("n", "c", "a=1,", onDone, error), -1);
    EXPECT_EQ(error, "load librzt.so fail.");
    EXPECT_EQ(countText(sink, "load librzt success."), 0);
    // Nothing else is logged: no call reached for a library.
    EXPECT_EQ(countText(sink, "registerNotify error"), 0);
    EXPECT_EQ(countText(sink, "sessionEnd has done."), 0);
#ifdef PARTIAL_LIBRARY
    EXPECT_EQ(countText(sink, "load rzt lib error"), 0);  // the library opened; a missing call is silent
#else
    EXPECT_EQ(countText(sink, "load rzt lib error, "), 1);  // the calls never try again
    for (const LoggedLine& line : sink.lines()) {
        if (line.text.find("load rzt lib error, ") == 0) {
            EXPECT_EQ(line.level, "E");
            EXPECT_EQ(line.tag, "IsrSession");
            EXPECT_NE(line.text.find("librzt.so"), std::string::npos) << line.text;  // the loader's reason
        }
    }
#endif
}

}  // namespace
