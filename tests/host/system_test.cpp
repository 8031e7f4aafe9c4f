/*
 * Compares the host layer's version, process id, environment, sleep and local time calls with
 * values that can be worked out independently: a table, getpid, the tick count and gmtime_r.
 * Version, environment and time tests first put variables into a ScopedEnvironment local to the
 * test and then call the function, since the results depend on the process environment.
 */
#include "host/system.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include "tests/support/test_root.h"

namespace host {
namespace {

using test_support::ScopedEnvironment;

TEST(SystemTest, VersionInfoFollowsEnvironment) {
    // Unset and empty both select 2, 5.0. Malformed text gives zeros in all three fields: "nt-5"
    // has no minor number, "nt-5.1x" has a tail, "NT-5.1" has the wrong case, and 99999999999 does
    // not fit an unsigned.
    static const struct {
        const char* setting;  // nullptr: unset
        int platformId;
        unsigned major;
        unsigned minor;
    } cases[] = {
        {nullptr, 2, 5, 0},      {"", 2, 5, 0},
        {"nt-4.0", 2, 4, 0},     {"nt-5.1", 2, 5, 1},
        {"nt-10.22", 2, 10, 22}, {"9x-95", 1, 4, 0},
        {"9x-98", 1, 4, 10},     {"9x-me", 1, 4, 90},
        {"nt-5", 0, 0, 0},       {"nt-5.", 0, 0, 0},
        {"nt-.1", 0, 0, 0},      {"nt-5.1x", 0, 0, 0},
        {"NT-5.1", 0, 0, 0},     {"9x-2000", 0, 0, 0},
        {"xp", 0, 0, 0},         {"nt-99999999999.0", 0, 0, 0},
    };
    for (const auto& c : cases) {
        ScopedEnvironment environment;
        if (c.setting) {
            environment.set("VXQKRT_WINVER", c.setting);
        } else {
            environment.unset("VXQKRT_WINVER");
        }
        VersionInfo info;
        // 77 is no expected value in the table, so a call that leaves the field untouched fails,
        // even in the rows that expect 0.
        info.platformId = 77;
        // The call succeeds for malformed settings too; only the zeros tell them apart.
        ASSERT_TRUE(versionInfo(info)) << (c.setting ? c.setting : "(unset)");
        EXPECT_EQ(info.platformId, c.platformId) << (c.setting ? c.setting : "(unset)");
        EXPECT_EQ(info.major, c.major) << (c.setting ? c.setting : "(unset)");
        EXPECT_EQ(info.minor, c.minor) << (c.setting ? c.setting : "(unset)");
    }
}

TEST(SystemTest, ProcessIdAndEnvironment) {
    EXPECT_EQ(processId(), static_cast<int>(::getpid()));
    ScopedEnvironment environment;
    // The name ends at the first "=", so one inside the value must survive.
    environment.set("VXQKRT_TEST_VALUE", "a=b");
    EXPECT_EQ(environmentVariable("VXQKRT_TEST_VALUE"), "a=b");
    // An empty value and an unset variable have to stay distinct: "" here, nullopt below.
    environment.set("VXQKRT_TEST_VALUE", "");
    EXPECT_EQ(environmentVariable("VXQKRT_TEST_VALUE"), "");
    environment.unset("VXQKRT_TEST_VALUE");
    EXPECT_EQ(environmentVariable("VXQKRT_TEST_VALUE"), std::nullopt);
}

TEST(SystemTest, SleepAdvancesTheTickCount) {
    const uint32_t before = tickCount();
    sleepMilliseconds(30);
    // With before = 0xFFFFFFF0 and a later count of 0x10, the unsigned difference is 0x20, or 32.
    const uint32_t elapsed = tickCount() - before;  // wraps like the tick count does
    EXPECT_GE(elapsed, 30u);
    sleepMilliseconds(0);
}

TEST(SystemTest, LocalTimeMatchesCalendar) {
    ScopedEnvironment environment;
    // In UTC, localTime() must agree with gmtime_r().
    environment.set("TZ", "UTC");
    ::tzset();
    // Retried until no second boundary falls between the two readings, taken from the
    // precise clock (time() reads a coarse one that may still show the last second).
    const auto seconds = [] {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        return now.tv_sec;
    };
    for (int attempt = 0; attempt < 10; ++attempt) {
        const time_t start = seconds();
        const LocalTime now = localTime();
        // If the second changed, the reading may belong to either one, so it is dropped.
        if (seconds() != start) {
            continue;
        }
        tm expected{};
        ASSERT_NE(::gmtime_r(&start, &expected), nullptr);
        // tm counts years from 1900 and months from 0, so tm_year 100 with tm_mon 0 is January
        // 2000.
        EXPECT_EQ(now.year, expected.tm_year + 1900);
        EXPECT_EQ(now.month, expected.tm_mon + 1);
        EXPECT_EQ(now.day, expected.tm_mday);
        EXPECT_EQ(now.hour, expected.tm_hour);
        EXPECT_EQ(now.minute, expected.tm_min);
        EXPECT_EQ(now.second, expected.tm_sec);
        EXPECT_EQ(now.weekday, expected.tm_wday);
        EXPECT_GE(now.milliseconds, 0);
        EXPECT_LT(now.milliseconds, 1000);
        break;
    }
}

}  // namespace
}  // namespace host
