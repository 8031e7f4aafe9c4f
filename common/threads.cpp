/*
 * Runs a callable on a new thread and hands its integer result to a waiter, and builds a counting
 * semaphore from a mutex and a condition variable. The thread stores its exit code and sets the
 * done flag under the shared state's lock, then notifies; the waiter sleeps on that flag, copies
 * the code and joins. A successful waitThread then empties the caller's handle, so a later wait on
 * it answers -1.
 */
#include "common/threads.h"

#include <system_error>

// What the thread and its waiter share; it outlives whichever of them ends last.
struct ThreadState {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    int exitCode = 0;
};

ThreadHandle::ThreadHandle(std::thread thread, std::shared_ptr<ThreadState> state)
    : thread_(std::move(thread)), state_(std::move(state)) {}

ThreadHandle::~ThreadHandle() {
    // Destroying a joinable std::thread would terminate the program; after a successful wait it is
    // already joined.
    if (thread_.joinable())
        thread_.detach();
}

bool ThreadHandle::waitEnded(const std::chrono::steady_clock::time_point* deadline, int& exitCode) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    auto ended = [this] { return state_->done; };
    if (deadline == nullptr) {
        state_->ended.wait(lock, ended);
    } else if (!state_->ended.wait_until(lock, *deadline, ended)) {
        return false;
    }
    exitCode = state_->exitCode;
    lock.unlock();
    // The done flag is already set, so this join waits only for the thread's last steps, even past
    // a deadline. Joining twice would throw, so success must be the last wait on a handle.
    thread_.join();
    return true;
}

int startThread(std::function<int()> body, std::unique_ptr<ThreadHandle>& handle) {
    handle.reset();
    try {
        auto state = std::make_shared<ThreadState>();
        // The lambda's own reference keeps the state alive after a dropped handle. An exception
        // leaving body would terminate the program.
        std::thread thread([state, body = std::move(body)] {
            int exitCode = body();
            std::lock_guard<std::mutex> lock(state->mutex);
            state->exitCode = exitCode;
            state->done = true;
            state->ended.notify_all();
        });
        handle = std::make_unique<ThreadHandle>(std::move(thread), std::move(state));
        return 0;
    } catch (const std::system_error&) {
        return -1;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

static int waitUntil(std::unique_ptr<ThreadHandle>& handle,
                     const std::chrono::steady_clock::time_point* deadline, int& exitCode) {
    if (!handle)
        return -1;
    if (!handle->waitEnded(deadline, exitCode))
        return 1;
    handle.reset();
    return 0;
}

int waitThread(std::unique_ptr<ThreadHandle>& handle, uint32_t limitMilliseconds, int& exitCode) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMilliseconds);
    return waitUntil(handle, &deadline, exitCode);
}

int waitThread(std::unique_ptr<ThreadHandle>& handle, int& exitCode) {
    return waitUntil(handle, nullptr, exitCode);
}

Semaphore::Semaphore(int64_t initialCount) : count_(initialCount) {}

int Semaphore::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    available_.wait(lock, [this] { return count_ > 0; });
    --count_;
    return 0;
}

int Semaphore::wait(int64_t limitMilliseconds) {
    if (limitMilliseconds < 0)
        return -1;
    std::unique_lock<std::mutex> lock(mutex_);
    // A limit of 0 takes a count that is there and otherwise answers 1 at once.
    if (!available_.wait_for(lock, std::chrono::milliseconds(limitMilliseconds),
                             [this] { return count_ > 0; })) {
        return 1;
    }
    --count_;
    return 0;
}

int Semaphore::release() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ >= kMaximumCount)
        return -1;
    ++count_;
    // One new count can satisfy only one waiter.
    available_.notify_one();
    return 0;
}

int sleepFor(int64_t milliseconds) {
    if (milliseconds < 0)
        return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    return 0;
}
