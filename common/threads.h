// Threads, counting semaphores and critical sections with integer results:
// 0 success, -1 failure, 1 time-out.
//
// Every thread is started for one purpose and waited for by whoever started it. A
// handle whose thread is still running when the handle is dropped lets the thread
// run on to its end (as closing a handle does not stop a thread).
//
// Thread safety: all operations may be called from any thread; one ThreadHandle is
// waited for by one thread only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

struct ThreadState;

// A started thread, owned by its starter until a successful wait closes it.
class ThreadHandle {
  public:
    ThreadHandle(std::thread thread, std::shared_ptr<ThreadState> state);
    ThreadHandle(const ThreadHandle&) = delete;
    ThreadHandle& operator=(const ThreadHandle&) = delete;
    ~ThreadHandle();

    // Waits until the thread has ended (answers true, with its exit code) or until
    // `deadline` has passed (answers false); without a deadline, as long as it takes.
    bool waitEnded(const std::chrono::steady_clock::time_point* deadline, int& exitCode);

  private:
    std::thread thread_;
    std::shared_ptr<ThreadState> state_;
};

// Starts `body` on a new thread at once. Answers 0 and fills `handle`, or -1 (and an
// empty handle) when no thread can be made.
[[nodiscard]] int startThread(std::function<int()> body, std::unique_ptr<ThreadHandle>& handle);

// Waits up to `limitMilliseconds` for the thread to end. Answers 0 when it ended
// (its exit code in `exitCode`; the handle is closed and reset), 1 on time-out
// (the handle stays valid), -1 for an empty handle.
[[nodiscard]] int waitThread(std::unique_ptr<ThreadHandle>& handle, uint32_t limitMilliseconds,
                             int& exitCode);
// The same without a limit.
[[nodiscard]] int waitThread(std::unique_ptr<ThreadHandle>& handle, int& exitCode);

// A counting semaphore with a maximum count of 2147483647.
class Semaphore {
  public:
    static constexpr int64_t kMaximumCount = 2147483647;

    explicit Semaphore(int64_t initialCount = 0);
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Takes one count, waiting as long as it takes. Answers 0.
    [[nodiscard]] int wait();
    // Takes one count, waiting up to `limitMilliseconds`: 0 acquired, 1 time-out,
    // -1 for a negative limit.
    [[nodiscard]] int wait(int64_t limitMilliseconds);
    // Gives back one count: 0, or -1 when the count is already at its maximum.
    [[nodiscard]] int release();

  private:
    std::mutex mutex_;
    std::condition_variable available_;
    int64_t count_;
};

// A critical section: a mutual-exclusion lock that the owning thread may enter again
// (each enter is matched by one leave). Satisfies BasicLockable, so
// std::lock_guard<CriticalSection> works.
class CriticalSection {
  public:
    CriticalSection() = default;
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void enter() { mutex_.lock(); }
    void leave() { mutex_.unlock(); }
    void lock() { enter(); }
    void unlock() { leave(); }

  private:
    std::recursive_mutex mutex_;
};

// Sleeps for `milliseconds`: 0, or -1 for a negative value.
[[nodiscard]] int sleepFor(int64_t milliseconds);
