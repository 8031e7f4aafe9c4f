// What the service runs: the daemon's start and stop, called by the service's start and
// stop workers (service_process.h), whose results select the event they report.
//
// Thread safety: DaemonStart and DaemonStop are called once each, by one thread at a
// time; ShutdownFlag may be read from any thread.
#pragma once

#include <atomic>

// The daemon's answers besides 0.
inline constexpr int kDaemonNetworkError = 15;
inline constexpr int kDaemonNoMemory = 16;
inline constexpr int kDaemonStartFailed = 18;
inline constexpr int kDaemonStopFailed = 19;

// 1 from the moment the service begins to stop; set once, never cleared.
inline std::atomic<int> ShutdownFlag{0};

// Starts the daemon: writes the port to vxqkrtd.ini, starts the version responder (a
// datagram port 54253 answering every datagram with the display name and version) and
// the command server on TCP port 54253 with the package commands. 0, kDaemonNetworkError
// (the responder thread did not start, or the server does not listen on 54253) or
// kDaemonNoMemory; a failed start leaves what it started for DaemonStop.
[[nodiscard]] int DaemonStart();

// Stops what DaemonStart started: wakes the responder (4000 ms to end) and stops the
// command server (20000 ms), whose client is told it is shutting down. 0.
[[nodiscard]] int DaemonStop();
