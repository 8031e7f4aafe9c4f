#include <signal.h>

#include <atomic>

#include "host/interruption.h"

namespace host {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The first signal noted; 0 while none arrived.
std::atomic<int> noted{0};
struct sigaction previous[sizeof(kSignals) / sizeof(kSignals[0])];

void onInterruption(int signal) {
    int none = 0;
    (void)noted.compare_exchange_strong(none, signal);
}

}  // namespace

InterruptionWatch::InterruptionWatch() {
    noted = 0;
    struct sigaction action {};
    action.sa_handler = onInterruption;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < sizeof(kSignals) / sizeof(kSignals[0]); ++i)
        ::sigaction(kSignals[i], &action, &previous[i]);
}

InterruptionWatch::~InterruptionWatch() {
    for (size_t i = 0; i < sizeof(kSignals) / sizeof(kSignals[0]); ++i)
        ::sigaction(kSignals[i], &previous[i], nullptr);
    if (const int signal = noted.exchange(0); signal != 0)
        (void)::raise(signal);
}

bool InterruptionWatch::interrupted() {
    return noted.load() != 0;
}

}  // namespace host
