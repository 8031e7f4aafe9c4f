#include "krtservice/deferred_cleanup.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/threads.h"
#include "host/file_system.h"
#include "host/paths.h"
#include "host/process.h"
#include "host/system.h"
#include "host/text_encoding.h"
#include "krtlib/diagnostic_log.h"
#include "krtlib/krt_api.h"
#include "krtlib/result_codes.h"
#include "krtlib/transaction_journal.h"

namespace {

// Whether a journal is on the disk: a hint, read without the lock, that spares a clean-up
// where nothing was left.
bool somethingLeft() {
    std::u16string path;
    host::FileStatus status;
    return TransactionJournal::Path(path) == 0 &&
           host::statLink(std::u16string_view(path), status) == 0;
}

int cleanUpNow() {
    RecoveryOutcome outcome;
    const int code = KRT::Recover(outcome);
    if (code != KRT_ERR_OK)
        LOG_DIAGNOSTIC(u"Clean-up after a remove failed: %d\n", code);
    return code;
}

// The service's clean-up thread: woken by schedule(), it runs one clean-up for any number
// of requests made since the last.
class CleanupThread {
  public:
    int start() {
        const std::lock_guard<std::mutex> hold(mutex_);
        stopping_ = false;
        pending_ = false;
        running_ = startThread([this] { return run(); }, thread_) == 0;
        return running_ ? 0 : -1;
    }

    void stop(uint32_t limitMs) {
        {
            const std::lock_guard<std::mutex> hold(mutex_);
            if (!running_)
                return;
            running_ = false;
            stopping_ = true;
        }
        wake_.notify_one();
        int exitCode = 0;
        (void)waitThread(thread_, limitMs, exitCode);
        thread_.reset();
    }

    // False when no thread runs.
    bool schedule() {
        {
            const std::lock_guard<std::mutex> hold(mutex_);
            if (!running_)
                return false;
            pending_ = true;
        }
        wake_.notify_one();
        return true;
    }

  private:
    int run() {
        std::unique_lock<std::mutex> hold(mutex_);
        for (;;) {
            wake_.wait(hold, [this] { return pending_ || stopping_; });
            if (stopping_)
                return 0;
            pending_ = false;
            hold.unlock();
            (void)cleanUpNow();
            hold.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool running_ = false;
    bool pending_ = false;
    bool stopping_ = false;
    std::unique_ptr<ThreadHandle> thread_;
};

CleanupThread cleanupThread;

// Starts this program detached as a clean-up process; false when it cannot be started.
bool startCleanupProcess() {
    const std::u16string program = host::moduleFileName();
    if (program.empty())
        return false;
    const std::string line = "\"" + host::wideToAnsi(program) + "\" " + kCleanupOption;
    return host::startDetachedProcess(line, host::environmentBlock(),
                                      [](const host::ProcessIdentity&) {}) == 0;
}

}  // namespace

int startCleanupThread() {
    return cleanupThread.start();
}

void stopCleanupThread(uint32_t limitMs) {
    cleanupThread.stop(limitMs);
}

void cleanUpAfterReply(ReplyTarget target) {
    if (!somethingLeft())
        return;
    const bool handedOn =
        target == ConsoleTarget ? startCleanupProcess() : cleanupThread.schedule();
    if (!handedOn)
        (void)cleanUpNow();
}

int runCleanupProcess() {
    return cleanUpNow() == KRT_ERR_OK ? 0 : 1;
}
