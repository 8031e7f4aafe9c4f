#include "common/ordered_task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

// Counts the live copies of what tasks hold, and the most that were ever alive at once.
struct Holdings {
    std::atomic<int> live{0};
    std::atomic<int> peak{0};
};

// What a task holds (an open file, in a verify). A moved-from one holds nothing.
class Held {
  public:
    explicit Held(Holdings& holdings) : holdings_(&holdings) { enter(); }
    Held(const Held& other) : holdings_(other.holdings_) { enter(); }
    Held(Held&& other) noexcept : holdings_(other.holdings_) { other.holdings_ = nullptr; }
    Held& operator=(const Held&) = delete;
    ~Held() {
        if (holdings_ != nullptr)
            --holdings_->live;
    }

  private:
    void enter() {
        const int now = ++holdings_->live;
        int peak = holdings_->peak.load();
        while (now > peak && !holdings_->peak.compare_exchange_weak(peak, now)) {
        }
    }
    Holdings* holdings_;
};

// The threads that ran tasks.
struct Runners {
    std::mutex mutex;
    std::set<std::thread::id> ids;
    void note() {
        const std::lock_guard<std::mutex> lock(mutex);
        ids.insert(std::this_thread::get_id());
    }
};

// Some work whose length differs from task to task, so that later tasks often end first.
int busyAnswer(int index) {
    // Unsigned: the sum wraps around, which is all the busy loop needs.
    volatile unsigned sum = 0;
    for (int i = 0; i < (index % 7) * 20000; ++i)
        sum = sum + static_cast<unsigned>(i);
    return index * 3 + static_cast<int>(sum & 0);
}

TEST(OrderedTaskPool, AnswersComeBackInTheOrderGivenWithinTheWindow) {
    static const struct {
        int threads;
        size_t window;
    } cases[] = {{1, 1}, {2, 4}, {8, 16}, {3, 1}};
    for (const auto& c : cases) {
        Holdings holdings;
        Runners runners;
        std::vector<int> answers;
        {
            OrderedTaskPool pool(c.threads, c.window);
            EXPECT_EQ(pool.window(), c.window);
            for (int index = 0; index < 300; ++index) {
                if (pool.full())
                    answers.push_back(pool.take());
                // Every fifth answer is known at once, the others are worked out.
                if (index % 5 == 0) {
                    pool.addAnswer(index * 3);
                    continue;
                }
                pool.add([held = Held(holdings), &runners, index] {
                    runners.note();
                    return busyAnswer(index);
                });
                EXPECT_LE(pool.inFlight(), c.window) << c.threads;
            }
            while (!pool.empty())
                answers.push_back(pool.take());
        }
        ASSERT_EQ(answers.size(), 300u) << c.threads;
        for (int index = 0; index < 300; ++index)
            EXPECT_EQ(answers[index], index * 3) << c.threads << " threads, task " << index;
        // A task is gone before its answer is out: never more held than the window.
        EXPECT_LE(holdings.peak.load(), static_cast<int>(c.window)) << c.threads;
        EXPECT_EQ(holdings.live.load(), 0) << c.threads;
        const std::lock_guard<std::mutex> lock(runners.mutex);
        EXPECT_LE(runners.ids.size(), static_cast<size_t>(c.threads)) << c.threads;
        EXPECT_EQ(runners.ids.count(std::this_thread::get_id()), c.threads == 1 ? 1u : 0u)
            << c.threads;
    }
}

TEST(OrderedTaskPool, WithOneThreadATaskRunsOnlyWhenItsAnswerIsTaken) {
    OrderedTaskPool pool(1, 3);
    std::vector<int> ran;
    for (int index = 0; index < 3; ++index) {
        pool.add([&ran, index] {
            ran.push_back(index);
            return index;
        });
    }
    EXPECT_TRUE(pool.full());
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(pool.take(), 0);
    EXPECT_EQ(ran, std::vector<int>({0}));
    EXPECT_EQ(pool.take(), 1);
    EXPECT_EQ(pool.take(), 2);
    EXPECT_EQ(ran, std::vector<int>({0, 1, 2}));
    EXPECT_TRUE(pool.empty());
}

TEST(OrderedTaskPool, DestroyingItWithAnswersNotTakenGivesUpWhatTheTasksHeld) {
    Holdings holdings;
    for (int threads : {1, 4}) {
        OrderedTaskPool pool(threads, 8);
        for (int index = 0; index < 8; ++index)
            pool.add([held = Held(holdings), index] { return busyAnswer(index); });
        EXPECT_EQ(pool.take(), 0);
    }
    EXPECT_EQ(holdings.live.load(), 0);
}

}  // namespace
