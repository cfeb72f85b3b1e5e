/*
 * Defines the storage and starting values of the fake clock's statics.
 */
#include "ivw_test_util.h"

namespace ivw_test {
int64_t FakeClock::now_us = kStartUs;
int FakeClock::pid = 812;
std::string FakeClock::host = "boardhost";
}  // namespace ivw_test
