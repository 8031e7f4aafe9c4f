/*
 * Checks that a process runs a service body only if its environment names that service, and that a
 * control handler can be registered only during that run. The dispatcher returns 0 when the body
 * was not run and 1 when it was. In the second test the body registers a handler, reports itself
 * running, sends its own process the stop control and waits for the handler to store it.
 */
#include "common/service_dispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/foundation.h"
#include "host/stop_control.h"
#include "tests/support/test_root.h"

namespace {

using test_support::readHostFile;

class ServiceDispatcherTest : public test_support::MachineTest {
  protected:
    // The foundation starts after the machine fixture is set up and stops before it is torn down.
    void SetUp() override {
        MachineTest::SetUp();
        (void)FoundationStart();
    }
    void TearDown() override {
        FoundationStop();
        MachineTest::TearDown();
    }
};

TEST_F(ServiceDispatcherTest, ProcessNotStartedAsTheServiceDoesNotRunIt) {
    bool ran = false;
    environment_.unset(kServiceVariable);
    EXPECT_EQ(runServiceDispatcher("MySvc", [&ran] { ran = true; }), 0);
    environment_.set(kServiceVariable, "Other");
    EXPECT_EQ(runServiceDispatcher("MySvc", [&ran] { ran = true; }), 0);
    EXPECT_FALSE(ran);
    ServiceStatusHandle handle;
    EXPECT_EQ(registerControlHandler(
                  "MySvc", [](uint32_t) {}, handle),
              kErrorNotConnected);
}

TEST_F(ServiceDispatcherTest, ServiceMainGetsTheStopControlAndReportsAsTheProcess) {
    environment_.set(kServiceVariable, "MySvc");
    std::mutex mutex;
    std::condition_variable stopped;
    uint32_t control = 0;
    int registerOther = 0;
    int report = -1;
    // The three spellings of the name differ only in case, and all must match.
    const int result = runServiceDispatcher("mysvc", [&] {
        ServiceStatusHandle handle;
        registerOther = registerControlHandler(
            "Other", [](uint32_t) {}, handle);
        // A failed assertion here leaves only the lambda; the checks after the dispatcher still
        // run and see report at -1.
        ASSERT_EQ(registerControlHandler(
                      "MYSVC",
                      [&](uint32_t received) {
                          std::lock_guard<std::mutex> lock(mutex);
                          control = received;
                          stopped.notify_all();
                      },
                      handle),
                  0);
        ServiceStatus status;
        status.state = kServiceRunning;
        report = reportServiceStatus(handle, status);
        ASSERT_EQ(host::sendStopControl(host::currentProcess()), 0);
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate catches a control that arrived before the wait began, and the timeout
        // turns a lost one into a failed check instead of a hang.
        stopped.wait_for(lock, std::chrono::seconds(10), [&] { return control != 0; });
    });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(registerOther, kErrorNotConnected);
    EXPECT_EQ(control, kControlStop);
    EXPECT_EQ(report, 0);
    // Filed under the name the manager gave, with this process as the service's.
    ServiceStatus expected;
    expected.state = kServiceRunning;
    expected.process = host::currentProcess();
    EXPECT_EQ(readHostFile(onDriveC("WINDOWS/system32/config/services/MySvc.status")),
              formatServiceStatus(expected) + "\n");
    // The variable is still set, but the dispatcher has returned, so registration is refused
    // again.
    ServiceStatusHandle handle;
    EXPECT_EQ(registerControlHandler(
                  "MySvc", [](uint32_t) {}, handle),
              kErrorNotConnected);
}

}  // namespace
