// A plain folder served like the GPIO sysfs: export makes a line's files, attributes take each
// write as their whole value, unexported lines have no files.
#include "gpio_sysfs.h"
#include "gpio_root_test.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr int kPathCap = 256;

// A file that cannot be opened reads as an empty string, so a missing attribute fails the content
// checks below.
std::string Slurp(const std::string& sPath) {
    std::ifstream in(sPath);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class GpioSysfsTest : public GpioRootTest {};

TEST_F(GpioSysfsTest, RootComesFromTheEnvironment) {
    EXPECT_EQ(std::string(gpio_root()), m_sRoot);
    unsetenv(GPIO_ROOT_ENV);
    EXPECT_STREQ(gpio_root(), "/sys/class/gpio");
    // The root is looked up in the environment on each call, so the paths formed below follow this
    // change at once.
    setenv(GPIO_ROOT_ENV, m_sRoot.c_str(), 1);

    char sPath[kPathCap];
    ASSERT_GT(gpio_attr_path(sPath, kPathCap, 60, "value"), 0);
    EXPECT_EQ(std::string(sPath), m_sRoot + "/gpio60/value");
    EXPECT_EQ(gpio_attr_path(sPath, 8, 60, "value"), -1) << "too long for the buffer";
}

TEST_F(GpioSysfsTest, ExportMakesTheLineAndAttributesAreReplacedWhole) {
    char sPath[kPathCap];
    ASSERT_GT(gpio_attr_path(sPath, kPathCap, 95, "value"), 0);
    // Only "export" is opened with O_CREAT; an attribute's open fails until its line's folder
    // exists.
    EXPECT_EQ(gpio_open(sPath), -1) << "not exported yet";

    ASSERT_GT(gpio_export_path(sPath, kPathCap), 0);
    int fdExport = gpio_open(sPath);
    ASSERT_GE(fdExport, 0);
    EXPECT_EQ(gpio_write(fdExport, "95", 2), 2);
    // The second mkdir of gpio95 fails with EEXIST, which the layer reports as EBUSY.
    EXPECT_EQ(gpio_write(fdExport, "95", 2), -1) << "already exported";
    EXPECT_EQ(errno, EBUSY);
    // The digits are checked before mkdir, so "9x" leaves no gpio9 folder behind.
    EXPECT_EQ(gpio_write(fdExport, "9x", 2), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(gpio_close(fdExport), 0);

    EXPECT_EQ(Slurp(m_sRoot + "/gpio95/direction"), "in\n");
    EXPECT_EQ(Slurp(m_sRoot + "/gpio95/value"), "0\n");

    ASSERT_GT(gpio_attr_path(sPath, kPathCap, 95, "direction"), 0);
    int fd = gpio_open(sPath);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(gpio_write(fd, "out", 3), 3);
    EXPECT_EQ(gpio_close(fd), 0);
    EXPECT_EQ(Slurp(m_sRoot + "/gpio95/direction"), "out");

    ASSERT_GT(gpio_attr_path(sPath, kPathCap, 95, "value"), 0);
    fd = gpio_open(sPath);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(gpio_write(fd, "1", 1), 1);
    EXPECT_EQ(gpio_close(fd), 0);
    // This shows the truncation: writing "1" over "0\n" without it would leave "1\n", whereas
    // "out" and "in\n" above are both three bytes long.
    EXPECT_EQ(Slurp(m_sRoot + "/gpio95/value"), "1");
}

}  // namespace
