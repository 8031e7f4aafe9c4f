/*
 * Exercises threads, semaphores, critical sections and sleeping through their integer results: 0
 * for success, 1 for a wait that timed out, -1 for a refused call. A thread's return value comes
 * back as the exit code of waitThread, which empties the handle once the thread has ended but
 * keeps it after a timeout, so the wait can be repeated. Tests block a thread first, to make the
 * timeout certain, and then let it go.
 */
#include "common/threads.h"

#include <gtest/gtest.h>

#include <atomic>

TEST(Threads, WaitReturnsExitCodeAndClosesHandle) {
    std::unique_ptr<ThreadHandle> handle;
    ASSERT_EQ(startThread([] { return 7; }, handle), 0);
    int exitCode = -1;
    EXPECT_EQ(waitThread(handle, 5000, exitCode), 0);
    EXPECT_EQ(exitCode, 7);
    EXPECT_EQ(handle, nullptr);
    // The handle is closed: a second wait is refused rather than undefined.
    EXPECT_EQ(waitThread(handle, 0, exitCode), -1);
}

TEST(Threads, ZeroLimitOnRunningThreadTimesOutAtOnce) {
    Semaphore go(0);
    std::unique_ptr<ThreadHandle> handle;
    ASSERT_EQ(startThread([&go] { return go.wait(); }, handle), 0);
    int exitCode = -1;
    EXPECT_EQ(waitThread(handle, 0, exitCode), 1);
    ASSERT_NE(handle, nullptr);
    // Must precede the unlimited wait below, which could not end while the thread still waits for
    // the semaphore.
    ASSERT_EQ(go.release(), 0);
    EXPECT_EQ(waitThread(handle, exitCode), 0);
    EXPECT_EQ(exitCode, 0);
}

TEST(Threads, SemaphoreReleasedOnceLetsExactlyOneWaitThrough) {
    Semaphore semaphore(0);
    ASSERT_EQ(semaphore.release(), 0);
    EXPECT_EQ(semaphore.wait(0), 0);
    // The wait above took the count from 1 back to 0.
    EXPECT_EQ(semaphore.wait(20), 1);
    EXPECT_EQ(semaphore.wait(-1), -1);
}

TEST(Threads, SemaphoreRefusesCountsBeyondMaximum) {
    Semaphore semaphore(Semaphore::kMaximumCount);
    EXPECT_EQ(semaphore.release(), -1);
    EXPECT_EQ(semaphore.wait(), 0);
    EXPECT_EQ(semaphore.release(), 0);
}

TEST(Threads, CriticalSectionIsReentrantAndExcludesOtherThreads) {
    CriticalSection section;
    std::atomic<int> counter{0};
    section.enter();
    section.enter();  // the owner may enter again
    std::unique_ptr<ThreadHandle> handle;
    ASSERT_EQ(startThread(
                  [&] {
                      std::lock_guard<CriticalSection> guard(section);
                      return counter.load();
                  },
                  handle),
              0);
    int exitCode = -1;
    EXPECT_EQ(waitThread(handle, 50, exitCode), 1);  // blocked while we hold it
    // Set while the section is still held, so exit code 5 instead of 0 proves that the thread got
    // in only afterwards.
    counter = 5;
    section.leave();
    EXPECT_EQ(waitThread(handle, 50, exitCode), 1);  // still held once
    section.leave();
    EXPECT_EQ(waitThread(handle, exitCode), 0);
    EXPECT_EQ(exitCode, 5);
}

TEST(Threads, SleepRefusesNegativeTime) {
    EXPECT_EQ(sleepFor(-1), -1);
    EXPECT_EQ(sleepFor(0), 0);
}
