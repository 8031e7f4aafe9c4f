/*
 * Runs ServiceProcess against a fake service connection and scripted daemon workers, then checks
 * the status reports and the logged events. Except where registration is refused, serviceMain runs
 * on a second thread: its reports land in RecordingConnection, the test thread waits for them
 * there, and a stop control goes back through the registered handler. The fixture starts the
 * foundation, sets up event reporting and clears the global ShutdownFlag before a test body runs a
 * service. Events are read back as text from the log file on the test's drive C.
 */
#include "krtservice/service_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/foundation.h"
#include "krtservice/daemon.h"
#include "krtservice/event_reporter.h"
#include "tests/support/test_root.h"

namespace {

using test_support::readHostFile;

// Takes the reports of the service as the manager would, and lets the test wait for them.
class RecordingConnection : public ServiceConnection {
  public:
    int registerHandler(ControlHandler handler) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // A refusal keeps no handler, so a later control() would fail its assertion.
        if (refuse) {
            return 1;
        }
        handler_ = std::move(handler);
        return 0;
    }
    int report(const ServiceStatus& status) override {
        std::lock_guard<std::mutex> lock(mutex_);
        reports_.push_back(status);
        changed_.notify_all();
        return 0;
    }

    // Waits up to ten seconds until `done` holds for the reports so far.
    bool waitFor(const std::function<bool(const std::vector<ServiceStatus>&)>& done) {
        std::unique_lock<std::mutex> lock(mutex_);
        // `done` runs with mutex_ held, so it must look only at the vector it is given; calling
        // reports() from it would deadlock. Reports that arrived before the wait count too, since
        // the predicate is checked first.
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return done(reports_); });
    }
    // Sends a control as the manager does.
    void control(uint32_t control) {
        // The handler is copied out and called without the lock, because a stop control makes the
        // service report and report() takes the same non-recursive mutex.
        ControlHandler handler;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            handler = handler_;
        }
        ASSERT_TRUE(handler);
        handler(control);
    }
    std::vector<ServiceStatus> reports() {
        std::lock_guard<std::mutex> lock(mutex_);
        return reports_;
    }

    bool refuse = false;

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    ControlHandler handler_;
    std::vector<ServiceStatus> reports_;
};

// Scans the whole history, so a state that the service has already left is still found.
bool hasState(const std::vector<ServiceStatus>& reports, uint32_t state) {
    for (const ServiceStatus& report : reports) {
        if (report.state == state) {
            return true;
        }
    }
    return false;
}

// Counts from the first running report on, that report included: for start pending, running, stop
// pending, stop pending it gives 2 for stop pending and 0 for start pending.
size_t countAfterRunning(const std::vector<ServiceStatus>& reports, uint32_t state) {
    size_t count = 0;
    bool running = false;
    for (const ServiceStatus& report : reports) {
        running = running || report.state == kServiceRunning;
        count += running && report.state == state ? 1 : 0;
    }
    return count;
}

// The states in order, with repeats of one state folded into one.
std::vector<uint32_t> foldedStates(const std::vector<ServiceStatus>& reports) {
    std::vector<uint32_t> states;
    for (const ServiceStatus& report : reports) {
        if (states.empty() || states.back() != report.state) {
            states.push_back(report.state);
        }
    }
    return states;
}

class ServiceProcessTest : public test_support::MachineTest {
  protected:
    void SetUp() override {
        MachineTest::SetUp();
        environment_.set("LANG", "C");
        environment_.unset("LC_ALL");
        environment_.unset("LC_MESSAGES");
        (void)FoundationStart();
        EventReporter::setUp("TarvoPkgMngr", "/opt/vxqkrtd");
        // The flag is global and a stop leaves it at 1, so without the reset it would carry over
        // into the next test in this process.
        ShutdownFlag = 0;
    }
    void TearDown() override {
        FoundationStop();
        MachineTest::TearDown();
    }

    // Runs the service main on its own thread, as the dispatcher does, and stops it as
    // soon as it runs.
    void runAndStop(ServiceProcess& process, RecordingConnection& connection) {
        std::thread main([&process] { process.serviceMain(); });
        const bool running = connection.waitFor([](const std::vector<ServiceStatus>& reports) {
            return hasState(reports, kServiceRunning);
        });
        if (running) {
            connection.control(kControlStop);
        }
        // Joins before asserting: a failed ASSERT_TRUE returns from the function, and destroying a
        // thread that is still joinable terminates the program.
        main.join();
        ASSERT_TRUE(running);
    }

    // The identifiers and types of the events logged so far, as "type id" texts.
    std::vector<std::string> loggedEvents() {
        const std::string log = readHostFile(onDriveC("WINDOWS/system32/config/SysEvent.log"));
        // Group 1 is the event type and group 2 the identifier, as eight upper-case hex digits.
        // Lines from another source or of another shape are skipped rather than reported.
        const std::regex line("[^\t\n]*\tSystem\tTarvoPkgMngr\t(\\d+)\t(0x[0-9A-F]{8})\t[^\n]*\n");
        std::vector<std::string> events;
        for (auto it = std::sregex_iterator(log.begin(), log.end(), line);
             it != std::sregex_iterator(); ++it) {
            events.push_back((*it)[1].str() + " " + (*it)[2].str());
        }
        return events;
    }
};

TEST_F(ServiceProcessTest,
       ReportsEveryStateWithGrowingCheckpointsAndPendingReportsDuringALongStop) {
    RecordingConnection connection;
    // The daemon's stop lasts until the pending reporter has spoken three times.
    DaemonWorkers workers{[] { return 0; },
                          [&connection] {
                              connection.waitFor([](const std::vector<ServiceStatus>& reports) {
                                  return countAfterRunning(reports, kServiceStopPending) >= 5;
                              });
                              return 0;
                          }};
    ServiceProcess process(connection, workers);
    runAndStop(process, connection);

    const std::vector<ServiceStatus> reports = connection.reports();
    EXPECT_EQ(foldedStates(reports), (std::vector<uint32_t>{kServiceStartPending, kServiceRunning,
                                                            kServiceStopPending, kServiceStopped}));
    // The control's report, the run's own, three from the reporter, three at the end.
    EXPECT_GE(countAfterRunning(reports, kServiceStopPending), 8u);
    EXPECT_EQ(countAfterRunning(reports, kServiceStopped), 2u);
    // Not reset when the service reaches running, so checkpoints must keep growing from start to
    // stop. Three start reports above zero end at 3 or more, so the first stop-pending one must be
    // at least 4.
    uint32_t lastCheckpoint = 0;
    size_t startPending = 0;
    for (const ServiceStatus& report : reports) {
        const bool pending =
            report.state == kServiceStartPending || report.state == kServiceStopPending;
        if (pending) {
            EXPECT_GT(report.checkpoint, lastCheckpoint);
            lastCheckpoint = report.checkpoint;
        } else {
            EXPECT_EQ(report.checkpoint, 0u);
        }
        startPending += report.state == kServiceStartPending ? 1 : 0;
        // Stop is accepted in each state but start pending, the final stopped reports included.
        EXPECT_EQ(report.controlsAccepted, report.state == kServiceStartPending ? 0u : kAcceptStop);
    }
    EXPECT_EQ(startPending, 3u);
    EXPECT_EQ(ShutdownFlag, 1);
    EXPECT_EQ(loggedEvents(), (std::vector<std::string>{"4 0x4000025E", "4 0x4000025F"}));
}

TEST_F(ServiceProcessTest, TheDaemonsResultsSelectTheEvents) {
    // The first event follows from the start result, the second from the stop result. The same
    // code can differ by side: kDaemonNetworkError logs 0xC0000263 for a start but nothing for a
    // stop.
    static const struct {
        int start;
        int stop;
        std::vector<std::string> events;
    } cases[] = {
        {0, 0, {"4 0x4000025E", "4 0x4000025F"}},
        {kDaemonNetworkError, kDaemonNoMemory, {"4 0xC0000263", "4 0xC0000262"}},
        {kDaemonNoMemory, kDaemonStopFailed, {"4 0xC0000262", "4 0xC0000261"}},
        {kDaemonStartFailed, 0, {"4 0xC0000260", "4 0x4000025F"}},
        {7, kDaemonNetworkError, {}},  // results without an event
    };
    for (const auto& c : cases) {
        // Drops the previous case's log, so that loggedEvents() returns this case's events alone.
        std::filesystem::remove(onDriveC("WINDOWS/system32/config/SysEvent.log"));
        RecordingConnection connection;
        ServiceProcess process(connection, {[&c] { return c.start; }, [&c] { return c.stop; }});
        runAndStop(process, connection);
        // A failed start still reports running.
        EXPECT_TRUE(hasState(connection.reports(), kServiceRunning));
        EXPECT_EQ(loggedEvents(), c.events) << c.start << " " << c.stop;
    }
}

TEST_F(ServiceProcessTest, StopControlDuringTheStartStopsOnceStarted) {
    RecordingConnection connection;
    std::mutex mutex;
    std::condition_variable released;
    bool controlSent = false;
    // Holds the start open until the test has sent its control, or for ten seconds at most, so the
    // stop arrives while the service is still starting.
    DaemonWorkers workers{[&] {
                              std::unique_lock<std::mutex> lock(mutex);
                              released.wait_for(lock, std::chrono::seconds(10),
                                                [&] { return controlSent; });
                              return 0;
                          },
                          [] { return 0; }};
    ServiceProcess process(connection, workers);
    std::thread main([&process] { process.serviceMain(); });
    ASSERT_TRUE(connection.waitFor(
        [](const std::vector<ServiceStatus>& reports) { return reports.size() >= 3; }));
    connection.control(kControlStop);
    {
        // Set under the mutex, so the change cannot slip in between the worker's check of the flag
        // and its sleep, which would lose the wake-up.
        std::lock_guard<std::mutex> lock(mutex);
        controlSent = true;
        released.notify_all();
    }
    main.join();
    const std::vector<ServiceStatus> reports = connection.reports();
    // Guards the next line, as back() on an empty vector is undefined.
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().state, kServiceStopped);
}

TEST_F(ServiceProcessTest, NoRegistrationNoReport) {
    RecordingConnection connection;
    connection.refuse = true;
    bool started = false;
    ServiceProcess process(connection, {[&started] {
                                            started = true;
                                            return 0;
                                        },
                                        [] { return 0; }});
    // Called on the test's own thread: with registration refused, serviceMain must return by
    // itself, without a control and without starting the daemon.
    process.serviceMain();
    EXPECT_TRUE(connection.reports().empty());
    EXPECT_FALSE(started);
}

using ServiceProcessDeathTest = ServiceProcessTest;

TEST_F(ServiceProcessDeathTest, StopBeyondTheLimitEndsTheProcessWithMinusOne) {
    // This style runs the test binary anew for the death check instead of only forking, which
    // suits code that starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto runWithHangingStop = [this] {
        RecordingConnection connection;
        std::mutex never;
        std::condition_variable wake;
        ServiceProcess process(connection,
                               {[] { return 0; },
                                [&] {
                                    std::unique_lock<std::mutex> lock(never);
                                    // The predicate is never true, so even a spurious wake-up goes
                                    // back to waiting and the stop cannot finish. Only the limit
                                    // passed to the constructor can end the run.
                                    wake.wait(lock, [] { return false; });
                                    return 0;
                                }},
                               200);
        runAndStop(process, connection);
    };
    // An exit status keeps only its low eight bits on POSIX, so -1 is seen as 255.
    EXPECT_EXIT(runWithHangingStop(), ::testing::ExitedWithCode(255), "");
}

}  // namespace
