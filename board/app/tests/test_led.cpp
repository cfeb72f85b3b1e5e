// LEDs over a temporary GPIO root served like sysfs.
#include "led.h"

#include "gpio_root_test.h"
#include "gpio_sysfs.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

// Runs the LED functions against a temporary GPIO tree and judges them by the attribute files they
// leave behind, read back directly. LEDs are addressed by index and files by GPIO number, with
// cLedSerialNum linking the two. A test that switches LEDs successfully calls led_init first,
// because a line has to be exported before it can be switched.
class LedTest : public GpioRootTest {
protected:
    // Returns the raw file content, newline included, so an untouched direction reads "in\n" while
    // a written one reads "out". A file that cannot be opened gives "<missing>", which differs
    // from an empty file.
    std::string Attr(int gpio, const char* sAttr) const {
        std::ifstream in(m_sRoot + "/gpio" + std::to_string(gpio) + "/" + sAttr);
        if (!in) return "<missing>";
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string AllValues() const {
        std::string s;
        for (int gpio : cLedSerialNum) s += Attr(gpio, "value") + ",";
        return s;
    }
};

TEST_F(LedTest, InitExportsEveryLineAsAnOutputThatIsOff) {
    const int expected[LED_COUNT] = {95, 94, 71, 63, 64, 65, 66, 67, 68, 69, 59, 60};
    for (int i = 0; i < LED_COUNT; ++i) EXPECT_EQ(cLedSerialNum[i], expected[i]) << "LED " << i;

    ASSERT_EQ(led_init(), 0);
    for (int gpio : expected) {
        EXPECT_EQ(Attr(gpio, "direction"), "out") << "gpio " << gpio;
        EXPECT_EQ(Attr(gpio, "value"), "0") << "gpio " << gpio;
    }
    EXPECT_EQ(led_init(), 0) << "lines that are already exported are fine";
}

TEST_F(LedTest, SwitchWritesOneLineAndRefusesBadArguments) {
    ASSERT_EQ(led_init(), 0);
    EXPECT_EQ(led_switch(11, LED_ON), 0);
    EXPECT_EQ(Attr(60, "value"), "1");
    EXPECT_EQ(led_switch(11, LED_OFF), 0);
    EXPECT_EQ(Attr(60, "value"), "0");

    // LED 2 is lit before the snapshot, so a refused call that cleared the lines would show up as
    // well as one that set them.
    EXPECT_EQ(led_switch(2, LED_ON), 0);
    const std::string sBefore = AllValues();
    testing::internal::CaptureStdout();
    EXPECT_EQ(led_switch(12, LED_ON), -1);
    EXPECT_EQ(led_switch(-1, LED_ON), -1);
    EXPECT_EQ(led_switch(0, static_cast<EN_LED_STATUS>(2)), -1);
    EXPECT_EQ(mic_led_switch(6, LED_ON), -1);
    const std::string sLog = testing::internal::GetCapturedStdout();
    EXPECT_EQ(AllValues(), sBefore) << "refused switches change nothing";
    EXPECT_NE(sLog.find("[ERROR] led index error 12;  Line:"), std::string::npos) << sLog;
    EXPECT_NE(sLog.find("[ERROR] led index error -1;  Line:"), std::string::npos) << sLog;
    EXPECT_NE(sLog.find("[ERROR] status error;  Line:"), std::string::npos) << sLog;
    EXPECT_NE(sLog.find("[ERROR] mic num error = 6;  Line:"), std::string::npos) << sLog;

    // Microphone 1 sits at LED 10, GPIO 59.
    EXPECT_EQ(mic_led_switch(1, LED_ON), 0);
    EXPECT_EQ(Attr(59, "value"), "1");
}

TEST_F(LedTest, FailuresAreReported) {
    EXPECT_EQ(led_switch(0, LED_ON), -1) << "line not exported";

    // A direction that cannot be opened stops the set-up there.
    ASSERT_EQ(mkdir((m_sRoot + "/gpio71").c_str(), 0755), 0);
    // A directory in place of the attribute file makes opening it for writing fail even for root.
    // GPIO 71 is third in the table, so 95 and 94 come before the failure and 63 is the first
    // after it.
    ASSERT_EQ(mkdir((m_sRoot + "/gpio71/direction").c_str(), 0755), 0);
    EXPECT_EQ(led_init(), -1);
    EXPECT_EQ(Attr(94, "direction"), "out");
    EXPECT_EQ(Attr(63, "direction"), "in\n") << "lines after the failure stay unconfigured";

    // A value file that opens but takes no write.
    const std::string sValue = m_sRoot + "/gpio95/value";
    // The name must be free before symlink can take it. /dev/full opens normally and fails each
    // write with ENOSPC.
    ASSERT_EQ(unlink(sValue.c_str()), 0);
    ASSERT_EQ(symlink("/dev/full", sValue.c_str()), 0);
    EXPECT_EQ(led_switch(0, LED_ON), -1);

    setenv(GPIO_ROOT_ENV, (m_sRoot + "/missing").c_str(), 1);
    EXPECT_EQ(led_init(), -1);
}

}  // namespace
