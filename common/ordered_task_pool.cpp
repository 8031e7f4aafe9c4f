#include "common/ordered_task_pool.h"

#include <utility>

OrderedTaskPool::OrderedTaskPool(int threads, size_t window)
    : workerLimit_(threads > 1 ? static_cast<size_t>(threads) : 0),
      window_(window > 0 ? window : 1) {
    workers_.reserve(workerLimit_);
}

OrderedTaskPool::~OrderedTaskPool() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    taskAdded_.notify_all();
    for (std::unique_ptr<ThreadHandle>& worker : workers_) {
        int exitCode = 0;
        (void)waitThread(worker, exitCode);
    }
}

void OrderedTaskPool::add(Task task) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        slots_.push_back(Slot{std::move(task), 0, false});
        startWorkerWhenNeeded();
    }
    taskAdded_.notify_one();
}

void OrderedTaskPool::addAnswer(int answer) {
    const std::lock_guard<std::mutex> lock(mutex_);
    slots_.push_back(Slot{Task(), answer, true});
}

int OrderedTaskPool::take() {
    std::unique_lock<std::mutex> lock(mutex_);
    Slot& oldest = slots_.front();
    if (workers_.empty() && passed_ == 0) {
        passed_ = 1;
        if (!oldest.done)
            run(oldest, lock);
    }
    answered_.wait(lock, [&oldest] { return oldest.done; });
    const int answer = oldest.answer;
    slots_.pop_front();
    if (passed_ > 0)
        --passed_;
    return answer;
}

void OrderedTaskPool::startWorkerWhenNeeded() {
    const size_t waiting = slots_.size() - passed_;
    if (workers_.size() >= workerLimit_ || waiting <= idle_)
        return;
    std::unique_ptr<ThreadHandle> worker;
    // Without the thread the tasks still run: in take(), or on the workers there are.
    if (startThread([this] { return work(); }, worker) == 0)
        workers_.push_back(std::move(worker));
}

int OrderedTaskPool::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (Slot* slot = nextToStart()) {
            run(*slot, lock);
            continue;
        }
        if (stopping_)
            return 0;
        ++idle_;
        taskAdded_.wait(lock);
        --idle_;
    }
}

OrderedTaskPool::Slot* OrderedTaskPool::nextToStart() {
    while (!stopping_ && passed_ < slots_.size()) {
        Slot& slot = slots_[passed_++];
        if (!slot.done)
            return &slot;
    }
    return nullptr;
}

void OrderedTaskPool::run(Slot& slot, std::unique_lock<std::mutex>& lock) {
    Task task = std::move(slot.task);
    slot.task = nullptr;
    lock.unlock();
    const int answer = task();
    task = nullptr;  // what the task held goes before its answer is out
    lock.lock();
    slot.answer = answer;
    slot.done = true;
    answered_.notify_one();
}
