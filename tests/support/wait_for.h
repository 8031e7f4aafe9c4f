// Waiting in tests for what another process or thread does in its own time.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace test_support {

// Polls `done` every 10 ms until it answers true (then true) or `limit` has passed
// (then false).
template <class Done>
bool waitFor(Done done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Waits (as waitFor) until no clean-up process that a console remove left behind runs on
// the machine at `root` ($VXQKRT_ROOT): a test that rewrites the machine's files itself,
// outside the operation lock, must not do so beside one. True when none is left.
inline bool waitForCleanupProcesses(const std::string& root,
                                    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto running = [&root] {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
            const std::string pid = entry.path().filename().string();
            if (pid.find_first_not_of("0123456789") != std::string::npos)
                continue;
            std::ifstream commandLine(entry.path() / "cmdline", std::ios::binary);
            const std::string words{std::istreambuf_iterator<char>(commandLine), {}};
            if (words.find(std::string("--finish-cleanup")) == std::string::npos)
                continue;
            std::ifstream environment(entry.path() / "environ", std::ios::binary);
            const std::string variables{std::istreambuf_iterator<char>(environment), {}};
            if (variables.find(std::string("VXQKRT_ROOT=") + root + '\0') != std::string::npos)
                return true;
        }
        return false;
    };
    return waitFor([&] { return !running(); }, limit);
}

}  // namespace test_support
