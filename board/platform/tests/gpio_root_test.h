// A test fixture whose GPIO root (GPIO_ROOT_ENV) is a fresh temporary folder, removed after the
// test; for the tests of the GPIO layer and of what drives it.
#ifndef CORVANE_PLATFORM_TESTS_GPIO_ROOT_TEST_H
#define CORVANE_PLATFORM_TESTS_GPIO_ROOT_TEST_H

#include "gpio_sysfs.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

class GpioRootTest : public ::testing::Test {
protected:
    void SetUp() override {
        char sTemplate[] = "/tmp/corvane-gpio-XXXXXX";
        ASSERT_NE(mkdtemp(sTemplate), nullptr);
        m_sRoot = sTemplate;
        setenv(GPIO_ROOT_ENV, m_sRoot.c_str(), 1);
    }
    void TearDown() override {
        unsetenv(GPIO_ROOT_ENV);
        std::string sCmd = "rm -rf '" + m_sRoot + "'";
        ASSERT_EQ(system(sCmd.c_str()), 0);
    }
    std::string m_sRoot;
};

#endif
