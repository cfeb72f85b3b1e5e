// The GoogleTest side of the daemon harness, shared by the tests that run the daemon as a process:
// a fixture that starts one daemon, asks it questions and, when the test failed (or
// CORVANE_TEST_SHOW_LOG is set), prints the daemon's log; and the comparison of JSON answers.
#ifndef CORVANE_APP_TESTS_DAEMON_FIXTURE_H
#define CORVANE_APP_TESTS_DAEMON_FIXTURE_H

#include "daemon_harness.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

// The same JSON value: every key in the same order with the same value, at every depth; whitespace
// is free. Text that is not JSON never matches.
::testing::AssertionResult SameJson(const std::string& got, const std::string& expected);

class DaemonTest : public ::testing::Test {
protected:
    // Stops the daemon, checks it had no problems and shows its log as said above.
    void TearDown() override;

    // Starts the daemon and waits until `ready` is in its log (by default: its capture service runs,
    // so the pipeline is up).
    DaemonRun& Start(DaemonRun::Config config, const std::string& ready = DaemonRun::kCaptureThreadLine);

    // A request and its answer (the body as text, NUL included, unless empty); the answer must end
    // with its NUL and be the same JSON as expected.
    ::testing::AssertionResult Ask(uint8_t mod, uint8_t msg, const std::string& body, const std::string& expected);

    std::unique_ptr<DaemonRun> m_run;
};

#endif
