// OrderedTaskPool: a few worker threads that run tasks given in order and hand their
// answers back in that same order, with a bounded window of tasks in flight.
//
// The owner gives tasks with add() and takes their answers with take(), oldest first. At
// most window() tasks are given and not yet taken; a task holds whatever it works on (an
// open file), so the window bounds that too, whatever the number of tasks. Workers are
// started as tasks arrive, up to the thread count. With a thread count of 1 (or when no
// thread can be started) there are no workers: take() runs the oldest task itself, on
// the owner's thread, so nothing runs before its answer is asked for.
//
// A task ends before its answer is handed out, and is destroyed before that, so what it
// held is given up by then. Destroying the pool lets running tasks end, drops those not
// started, and waits for the workers.
//
// Thread safety: one owner thread calls add(), take() and the queries; the tasks run on
// the workers (or on the owner's thread), one task on one thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/threads.h"

class OrderedTaskPool {
  public:
    using Task = std::function<int()>;

    // Up to `threads` workers (1 or less: none, every task runs in take()) and at most
    // `window` tasks in flight (at least 1).
    OrderedTaskPool(int threads, size_t window);
    ~OrderedTaskPool();
    OrderedTaskPool(const OrderedTaskPool&) = delete;
    OrderedTaskPool& operator=(const OrderedTaskPool&) = delete;

    [[nodiscard]] size_t window() const { return window_; }
    // Tasks given and not yet taken.
    [[nodiscard]] size_t inFlight() const { return slots_.size(); }
    [[nodiscard]] bool full() const { return inFlight() >= window_; }
    [[nodiscard]] bool empty() const { return slots_.empty(); }

    // Gives the next task. Only while not full(): take the oldest answer first.
    void add(Task task);
    // Gives the next answer, already known: it comes back in its turn without running.
    void addAnswer(int answer);
    // The answer of the oldest task not taken yet, waiting for it (or running it, when
    // there are no workers). Only while not empty().
    [[nodiscard]] int take();

  private:
    struct Slot {
        Task task;  // empty once started
        int answer = 0;
        bool done = false;
    };

    // Starts a worker when more tasks wait than idle workers, up to the limit.
    void startWorkerWhenNeeded();
    // A worker's life: runs the oldest task not started until the pool stops.
    int work();
    // The oldest slot that still has to run, now counted as started, or null; under
    // `mutex_`.
    Slot* nextToStart();
    // Runs `slot`'s task outside the lock `lock` holds and records its answer.
    void run(Slot& slot, std::unique_lock<std::mutex>& lock);

    const size_t workerLimit_;
    const size_t window_;
    std::mutex mutex_;
    std::condition_variable taskAdded_;
    std::condition_variable answered_;
    // Oldest first. The first `passed_` have been started or were answers already.
    std::deque<Slot> slots_;
    size_t passed_ = 0;
    size_t idle_ = 0;  // workers waiting for a task
    bool stopping_ = false;
    std::vector<std::unique_ptr<ThreadHandle>> workers_;
};
