// log_driver: writes diagnostic log entries like the records of an install, either each
// opening and closing the log or all into a log held open by a DiagnosticLogScope, and
// prints the time per entry, so that bench/many_files_bench.sh can show what one costs.
//
// Usage: log_driver COUNT [held]   (VXQKRT_ROOT names the machine)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "krtlib/diagnostic_log.h"

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 0;
    const bool held = argc > 2 && std::string(argv[2]) == "held";
    if (count <= 0 || (argc > 2 && !held)) {
        std::fprintf(stderr, "usage: log_driver COUNT [held]\n");
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    {
        std::optional<DiagnosticLogScope> scope;
        if (held)
            scope.emplace();
        for (int i = 0; i < count; ++i) {
            LOG_DIAGNOSTIC(u"KRTResult: %d,%s,%s,%s,%s,%d\n", 5, u"many", u"1.0",
                           u"C:\\Bench\\Many\\d042\\f17", u"", 0);
        }
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::printf("%.1f\n", elapsed.count() * 1e6 / count);
    return 0;
}
