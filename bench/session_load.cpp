// session_load: loads the command port of a running service. Phases of clients at once,
// each connecting, agreeing a key, logging on and running query, first alone, then with
// hostile connections from other loopback addresses held open (silent, trickling bytes
// without a line feed, reconnecting as soon as they are closed); then a long row of
// sessions one after another, with the service's threads and memory before and after.
//
// Every wait has a limit, so that a run ends even when the service serves nobody.
//
// Usage: session_load --user NAME --password-file FILE [--port N] [--packages N]
//                     [--limit SECONDS] [--hostile-limit SECONDS] [--connections N]
//                     [--row-limit SECONDS] [--quick]
// --quick (or QUICK=1) shortens every phase for a smoke run. VXQKRT_ROOT names the
// machine, whose status file gives the service's pid.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/key_agreement.h"
#include "common/line_transport.h"
#include "common/narrow_string.h"
#include "common/network_layer.h"
#include "common/text_utils.h"
#include "host/network.h"
#include "tools/command_reply.h"

namespace {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

constexpr uint32_t kServiceAddress = 0x7F000001;  // 127.0.0.1
constexpr uint32_t kHostileAddress = 0x7F000002;  // 127.0.0.2 .. 127.0.0.4
// Legitimate clients come from addresses of their own, 127.0.1.1 .. 127.0.1.250, as the
// administrators and scripts of a fleet come from hosts of their own: the service lets
// only three connections of one address wait for their login at a time.
constexpr uint32_t kClientAddress = 0x7F000101;
constexpr uint32_t kClientAddresses = 250;
constexpr int kHostileAddresses = 3;
constexpr int kHostiles = 10;
constexpr char kFieldSeparator[] = "!#PaRaM#!";
constexpr size_t kLineSize = 4096;
constexpr size_t kReplyLimit = 64 * 1024 * 1024;
// What "at once" means for a legitimate client of a busy service.
constexpr double kPromptSeconds = 2.0;
// A hostile client reconnects at once, but no faster than this, so that a service that
// closes it at once does not turn the bench into a loop over the ephemeral ports.
constexpr Milliseconds kReconnectPause{50};
constexpr int kMostConnectsPerHostile = 20000;
constexpr Milliseconds kHostileConnectLimit{1000};
constexpr Milliseconds kTrickleInterval{3000};
constexpr Milliseconds kWatchSlice{200};

struct Options {
    std::string user;
    std::string password;
    uint16_t port = 54253;
    size_t packages = 1000;
    int limitSeconds = 200;
    int hostileLimitSeconds = 0;  // 0: as limitSeconds
    int connections = 1000;
    int rowLimitSeconds = 400;
    int settleSeconds = 10;  // how long the hostiles get to connect
    std::vector<int> phases{1, 10, 50};
};

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A point in time every wait of one task ends by.
class Deadline {
  public:
    explicit Deadline(Milliseconds span) : end_(Clock::now() + span) {}
    [[nodiscard]] bool passed() const { return Clock::now() >= end_; }
    // At least 1, since a negative limit would mean no limit at all.
    [[nodiscard]] int64_t left() const {
        const auto rest = std::chrono::duration_cast<Milliseconds>(end_ - Clock::now()).count();
        return std::max<int64_t>(1, rest);
    }

  private:
    Clock::time_point end_;
};

bool startsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// What a legitimate session does.
enum class Errand {
    Query,          // key, login, version, query, quit
    WrongPassword,  // key and a login that must be refused
    QuitAtOnce,     // connect and quit
};

// One client session over the line transport, every wait bounded by one deadline.
class Session {
  public:
    Session(const Options& options, Deadline deadline) : options_(options), deadline_(deadline) {}

    // True when the errand got the answers it should.
    bool run(Errand errand) {
        if (!connect())
            return false;
        bool done = false;
        if (errand == Errand::QuitAtOnce)
            done = send("quit") && receive("OK");
        else if (errand == Errand::WrongPassword)
            done = logIn(options_.password + "-wrong", "ERROR");
        else
            done = logIn(options_.password, "OK") && checkVersion() && query();
        if (errand != Errand::QuitAtOnce)
            (void)send("quit");
        return done;
    }

    // Where and how the session failed ("key: timed out", "login: closed"); empty when
    // it did not.
    [[nodiscard]] const std::string& failure() const { return failure_; }

  private:
    bool fail(const std::string& how) {
        if (failure_.empty())
            failure_ = std::string(step_) + ": " + how;
        return false;
    }
    bool failWaiting(const char* otherwise) {
        return fail(deadline_.passed() ? "timed out" : otherwise);
    }
    // What an unexpected answer said, its first line cut short.
    bool failAnswered(const std::string& reply) {
        return fail("answered \"" + reply.substr(0, std::min<size_t>(40, reply.find('\n'))) + "\"");
    }

    bool connect() {
        static std::atomic<uint32_t> next{0};
        step_ = "connect";
        socket_.reset(host::openSocket(host::SocketKind::Stream));
        const host::Endpoint local{kClientAddress + next++ % kClientAddresses, 0};
        if (socket_.valid() && host::bindSocket(socket_.get(), local) == 0 &&
            host::connectWithin(socket_.get(), {kServiceAddress, options_.port},
                                deadline_.left()) == 0)
            return true;
        return failWaiting("refused");
    }

    bool send(const std::string& line) {
        if (!deadline_.passed() &&
            sendLine(socket_.get(), line.c_str()) == static_cast<int>(line.size()))
            return true;
        return failWaiting("not sent");
    }

    // One reply line, which must begin with `prefix`.
    bool receive(const char* prefix, std::string* text = nullptr) {
        char reply[kLineSize];
        if (deadline_.passed() ||
            receiveLine(socket_.get(), reply, sizeof reply, deadline_.left()) <= 0)
            return failWaiting("closed");
        if (text != nullptr)
            *text = reply;
        return startsWith(reply, prefix) || failAnswered(reply);
    }

    bool agreeKey(NarrowString& secret) {
        step_ = "key";
        KeyAgreement agreement;
        if (agreement.fromText(kKeyAgreementGroup) != 1)
            return fail("no group");
        const NarrowString own = agreement.makePublic();
        // The line feed travels encoded; the server's number ends there.
        std::string reply;
        if (!send("key " + std::string(own.view()) + "\n") || !receive("OK", &reply))
            return false;
        return agreement.makeShared(reply.size() > 3 ? reply.c_str() + 3 : "", secret) == 1 ||
               failAnswered(reply);
    }

    // True when the login is answered with `expected` ("OK" or "ERROR").
    bool logIn(const std::string& password, const char* expected) {
        NarrowString secret;
        if (!agreeKey(secret))
            return false;
        step_ = "login";
        std::string enciphered = password;
        PasswordCipher cipher(secret.text(), static_cast<size_t>(secret.length()));
        cipher.apply(enciphered.data(), enciphered.size());
        const std::string line = "login " + options_.user + kFieldSeparator +
                                 percentEncode(enciphered) + kFieldSeparator + kFieldSeparator +
                                 kFieldSeparator + std::to_string(password.size());
        return send(line) && receive(expected);
    }

    bool checkVersion() {
        step_ = "version";
        return send("VERSION") && receive("OK");
    }

    bool query() {
        step_ = "query";
        std::string reply;
        CommandReply parsed;
        if (!send("query"))
            return false;
        if (receiveWholeLine(socket_.get(), reply, deadline_.left(), kReplyLimit) != 1)
            return failWaiting("closed");
        if (!parseCommandReply(reply, false, parsed) || parsed.code != 0)
            return failAnswered(reply);
        return parsed.records.size() == options_.packages ||
               fail(std::to_string(parsed.records.size()) + " packages listed");
    }

    const Options& options_;
    Deadline deadline_;
    host::SocketHandle socket_;
    const char* step_ = "connect";
    std::string failure_;
};

// How the failures went: how many failed each way.
using FailureCounts = std::map<std::string, int>;

// The seconds from connecting to the query's reply, or nothing with the failure counted.
std::optional<double> timedQuery(const Options& options, Milliseconds limit, std::string& failure) {
    const Clock::time_point start = Clock::now();
    Session session(options, Deadline(limit));
    if (!session.run(Errand::Query)) {
        failure = session.failure();
        return std::nullopt;
    }
    return secondsSince(start);
}

struct PhaseFigures {
    std::vector<double> seconds;  // of the sessions that succeeded, sorted
    int failures = 0;
    FailureCounts how;
};

// `clients` sessions started at the same moment, one thread each.
PhaseFigures runPhase(const Options& options, int clients, Milliseconds limit) {
    std::vector<std::optional<double>> outcomes(static_cast<size_t>(clients));
    std::vector<std::string> failures(static_cast<size_t>(clients));
    const Clock::time_point start = Clock::now() + Milliseconds(100);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < outcomes.size(); ++i) {
        threads.emplace_back([&, i] {
            std::this_thread::sleep_until(start);
            outcomes[i] = timedQuery(options, limit, failures[i]);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    PhaseFigures figures;
    for (size_t i = 0; i < outcomes.size(); ++i) {
        if (outcomes[i]) {
            figures.seconds.push_back(*outcomes[i]);
        } else {
            ++figures.failures;
            ++figures.how[failures[i]];
        }
    }
    std::sort(figures.seconds.begin(), figures.seconds.end());
    return figures;
}

void printFailures(const FailureCounts& how) {
    if (how.empty())
        return;
    std::string text;
    for (const auto& [failure, count] : how)
        text += (text.empty() ? "" : ", ") + failure + " " + std::to_string(count);
    std::printf("%11sfailed at %s\n", "", text.c_str());
}

double median(const std::vector<double>& sorted) {
    const size_t n = sorted.size();
    return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

void printPhaseHeader() {
    std::printf("%-10s %8s %10s %10s %9s %14s\n", "", "clients", "median", "worst", "failures",
                "within 2 s");
}

void printPhase(const char* label, int clients, const PhaseFigures& figures) {
    const long prompt = std::count_if(figures.seconds.begin(), figures.seconds.end(),
                                      [](double s) { return s <= kPromptSeconds; });
    char median_text[32] = "-";
    char worst_text[32] = "-";
    if (!figures.seconds.empty()) {
        std::snprintf(median_text, sizeof median_text, "%.3f s", median(figures.seconds));
        std::snprintf(worst_text, sizeof worst_text, "%.3f s", figures.seconds.back());
    }
    std::printf("%-10s %8d %10s %10s %9d %7ld (%s)\n", label, clients, median_text, worst_text,
                figures.failures, prompt, prompt > 0 ? "yes" : "no");
    printFailures(figures.how);
}

// ---- Hostile connections ----

enum class Hostility { Silent, Trickle, Reconnect };

const char* hostilityName(Hostility kind) {
    switch (kind) {
        case Hostility::Silent:
            return "silent";
        case Hostility::Trickle:
            return "trickling";
        default:
            return "reconnecting";
    }
}

struct HostileTally {
    std::atomic<int> connects{0};
    std::atomic<int> failedConnects{0};
    std::atomic<int> closedByService{0};
    std::atomic<int64_t> longestHeldMs{0};
    std::atomic<int64_t> shortestHeldMs{INT64_MAX};
};

// kHostiles connections from 127.0.0.2..4, each of one kind, until stop.
class HostileCrowd {
  public:
    explicit HostileCrowd(const Options& options) : options_(options) {}
    ~HostileCrowd() { stop(); }
    HostileCrowd(const HostileCrowd&) = delete;
    HostileCrowd& operator=(const HostileCrowd&) = delete;

    void start() {
        for (int i = 0; i < kHostiles; ++i)
            threads_.emplace_back([this, i] { run(i); });
    }

    // Waits until every hostile holds a connection, at most `limit`. The number open.
    int waitUntilOpen(Milliseconds limit) {
        const Deadline deadline(limit);
        while (open_ < kHostiles && !deadline.passed())
            std::this_thread::sleep_for(Milliseconds(20));
        return open_;
    }

    [[nodiscard]] int open() const { return open_; }

    void stop() {
        stopping_ = true;
        for (std::thread& thread : threads_)
            thread.join();
        threads_.clear();
    }

    void report() const {
        for (Hostility kind : {Hostility::Silent, Hostility::Trickle, Hostility::Reconnect})
            reportKind(kind);
    }

  private:
    static Hostility kindOf(int i) { return static_cast<Hostility>(i % 3); }
    // Spread so that each address carries every kind.
    static uint32_t addressOf(int i) { return kHostileAddress + (i + i / 3) % kHostileAddresses; }

    HostileTally& tally(Hostility kind) { return tallies_[static_cast<int>(kind)]; }

    void run(int i) {
        const Hostility kind = kindOf(i);
        for (int attempt = 0; attempt < kMostConnectsPerHostile && !stopping_; ++attempt) {
            if (attempt > 0)
                std::this_thread::sleep_for(kReconnectPause);
            host::SocketHandle socket(connectFrom(addressOf(i)));
            if (!socket.valid()) {
                ++tally(kind).failedConnects;
                continue;
            }
            ++tally(kind).connects;
            const Clock::time_point since = Clock::now();
            ++open_;
            const bool closed = hold(socket.get(), kind);
            --open_;
            if (!closed)
                return;
            noteClosed(kind, since);
            if (kind != Hostility::Reconnect)
                return;
        }
    }

    // A socket bound to `address` and connected to the service, or kNoSocket.
    host::Socket connectFrom(uint32_t address) const {
        host::SocketHandle socket(host::openSocket(host::SocketKind::Stream));
        if (!socket.valid() || host::bindSocket(socket.get(), {address, 0}) != 0 ||
            host::connectWithin(socket.get(), {kServiceAddress, options_.port},
                                kHostileConnectLimit.count()) != 0)
            return host::kNoSocket;
        return socket.release();
    }

    // Holds the connection as `kind` does until stop (false) or until the service closes
    // it (true). What the service sends is read and dropped.
    bool hold(host::Socket socket, Hostility kind) {
        Clock::time_point nextByte = Clock::now() + kTrickleInterval;
        while (!stopping_) {
            const int ready = host::waitSocket(socket, host::kReadable, kWatchSlice.count());
            if (ready < 0)
                return true;
            if ((ready & host::kReadable) != 0) {
                char dropped[512];
                if (host::receiveBytes(socket, dropped, sizeof dropped) <= 0)
                    return true;
            }
            if (kind == Hostility::Trickle && Clock::now() >= nextByte) {
                if (host::sendBytes(socket, "x", 1) != 1)
                    return true;
                nextByte += kTrickleInterval;
            }
        }
        return false;
    }

    void noteClosed(Hostility kind, Clock::time_point since) {
        HostileTally& t = tally(kind);
        ++t.closedByService;
        const int64_t held = std::chrono::duration_cast<Milliseconds>(Clock::now() - since).count();
        int64_t longest = t.longestHeldMs;
        while (held > longest && !t.longestHeldMs.compare_exchange_weak(longest, held)) {
        }
        int64_t shortest = t.shortestHeldMs;
        while (held < shortest && !t.shortestHeldMs.compare_exchange_weak(shortest, held)) {
        }
    }

    void reportKind(Hostility kind) const {
        const HostileTally& t = tallies_[static_cast<int>(kind)];
        std::printf(
            "  %-12s connections %5d, connects that failed (1 s each) %5d, closed by the "
            "service %5d",
            hostilityName(kind), t.connects.load(), t.failedConnects.load(),
            t.closedByService.load());
        if (t.closedByService > 0)
            std::printf(", held %.1f to %.1f s", t.shortestHeldMs / 1000.0,
                        t.longestHeldMs / 1000.0);
        std::printf("\n");
    }

    const Options& options_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> open_{0};
    HostileTally tallies_[3];
};

// ---- The service's process ----

struct ProcessFigures {
    long pid = -1;
    long threads = -1;
    long rssKiB = -1;
    long descriptors = -1;
};

// pid= of the service's status file, or -1.
long servicePid() {
    const char* root = std::getenv("VXQKRT_ROOT");
    if (root == nullptr)
        return -1;
    std::ifstream in(std::string(root) +
                     "/drive_c/WINDOWS/system32/config/services/TarvoPkgMngr.status");
    std::string word;
    while (in >> word) {
        if (word.rfind("pid=", 0) == 0)
            return std::strtol(word.c_str() + 4, nullptr, 10);
    }
    return -1;
}

// The number after `key` in /proc/PID/status ("Threads:", "VmRSS:"), or -1.
long statusField(const std::string& status, const char* key) {
    const size_t at = status.find(std::string("\n") + key);
    return at == std::string::npos
               ? -1
               : std::strtol(status.c_str() + at + std::strlen(key) + 1, nullptr, 10);
}

ProcessFigures serviceFigures() {
    ProcessFigures figures;
    figures.pid = servicePid();
    if (figures.pid <= 0)
        return figures;
    const std::string proc = "/proc/" + std::to_string(figures.pid);
    std::ifstream in(proc + "/status");
    std::stringstream text;
    text << "\n" << in.rdbuf();
    figures.threads = statusField(text.str(), "Threads:");
    figures.rssKiB = statusField(text.str(), "VmRSS:");
    std::error_code error;
    long count = 0;
    for (auto it = std::filesystem::directory_iterator(proc + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++count;
    figures.descriptors = error ? -1 : count;
    return figures;
}

void printFigures(const char* label, const ProcessFigures& f) {
    std::printf("  %-8s service pid %ld: %ld threads, VmRSS %.1f MiB, %ld open descriptors\n",
                label, f.pid, f.threads, f.rssKiB / 1024.0, f.descriptors);
}

// ---- The runs ----

Milliseconds seconds(int count) {
    return Milliseconds(static_cast<int64_t>(count) * 1000);
}

void runPhases(const Options& options, const char* label, int limitSeconds) {
    for (int clients : options.phases)
        printPhase(label, clients, runPhase(options, clients, seconds(limitSeconds)));
}

// Queries one at a time until one succeeds, at most `limit` in all. The seconds it took,
// or nothing.
std::optional<double> waitForService(const Options& options, Milliseconds limit) {
    const Clock::time_point start = Clock::now();
    const Deadline deadline(limit);
    std::string failure;
    while (!deadline.passed()) {
        if (timedQuery(options, Milliseconds(deadline.left()), failure))
            return secondsSince(start);
        std::this_thread::sleep_for(Milliseconds(100));
    }
    return std::nullopt;
}

void runHostile(const Options& options) {
    const int limit =
        options.hostileLimitSeconds > 0 ? options.hostileLimitSeconds : options.limitSeconds;
    std::printf(
        "\nWith %d hostile connections from 127.0.0.2-4 (4 silent, 3 sending a byte "
        "every %lld s without a line feed, 3 reconnecting at once when closed); a "
        "client gives up after %d s:\n",
        kHostiles, static_cast<long long>(kTrickleInterval.count() / 1000), limit);
    HostileCrowd crowd(options);
    crowd.start();
    const int open = crowd.waitUntilOpen(seconds(options.settleSeconds));
    std::printf("(%d of %d hostile connections open when the clients started)\n", open, kHostiles);
    printPhaseHeader();
    runPhases(options, "hostile", limit);
    std::printf("Hostile connections at the end (%d open):\n", crowd.open());
    crowd.stop();
    crowd.report();
    const std::optional<double> back = waitForService(options, seconds(limit));
    if (back)
        std::printf("Once they were closed, a query succeeded after %.3f s.\n", *back);
    else
        std::printf("Once they were closed, no query succeeded within %d s.\n", limit);
}

Errand errandOf(int i) {
    if (i % 100 == 99)
        return Errand::WrongPassword;
    return i % 10 == 4 ? Errand::QuitAtOnce : Errand::Query;
}

struct RowTally {
    int made[3] = {};
    int failed[3] = {};
    FailureCounts how;
    std::vector<double> querySeconds;
    ProcessFigures peak;
};

void notePeak(ProcessFigures& peak, const ProcessFigures& now) {
    peak.pid = now.pid;
    peak.threads = std::max(peak.threads, now.threads);
    peak.rssKiB = std::max(peak.rssKiB, now.rssKiB);
    peak.descriptors = std::max(peak.descriptors, now.descriptors);
}

void oneOfRow(const Options& options, int i, RowTally& tally) {
    const Errand errand = errandOf(i);
    const int kind = static_cast<int>(errand);
    const Clock::time_point start = Clock::now();
    Session session(options, Deadline(seconds(options.limitSeconds)));
    const bool done = session.run(errand);
    ++tally.made[kind];
    if (!done) {
        ++tally.failed[kind];
        ++tally.how[session.failure()];
    } else if (errand == Errand::Query)
        tally.querySeconds.push_back(secondsSince(start));
}

void runRow(const Options& options) {
    std::printf(
        "\n%d connections in a row (1 in 100 a refused login, 1 in 10 quitting at "
        "once, the rest key, login, version, query, quit; at most %d s in all):\n",
        options.connections, options.rowLimitSeconds);
    const ProcessFigures before = serviceFigures();
    RowTally tally;
    tally.peak = before;
    const Clock::time_point start = Clock::now();
    const Deadline deadline(seconds(options.rowLimitSeconds));
    int i = 0;
    for (; i < options.connections && !deadline.passed(); ++i) {
        oneOfRow(options, i, tally);
        if (i % 50 == 49)
            notePeak(tally.peak, serviceFigures());
    }
    const double total = secondsSince(start);
    const ProcessFigures after = serviceFigures();
    notePeak(tally.peak, after);
    std::sort(tally.querySeconds.begin(), tally.querySeconds.end());
    std::printf(
        "  %d made in %.1f s%s; failures: query %d of %d, refused login %d of %d, "
        "quit %d of %d\n",
        i, total, i < options.connections ? " (time limit)" : "", tally.failed[0], tally.made[0],
        tally.failed[1], tally.made[1], tally.failed[2], tally.made[2]);
    printFailures(tally.how);
    if (!tally.querySeconds.empty())
        std::printf("  query sessions: median %.3f s, worst %.3f s\n", median(tally.querySeconds),
                    tally.querySeconds.back());
    printFigures("before:", before);
    printFigures("after:", after);
    printFigures("peak:", tally.peak);
}

// ---- Options ----

bool readPasswordFile(const std::string& path, std::string& password) {
    std::ifstream in(path);
    return static_cast<bool>(std::getline(in, password)) && !password.empty();
}

bool readCount(const char* text, int low, int high, int& value) {
    char* end = nullptr;
    const long number = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || number < low || number > high)
        return false;
    value = static_cast<int>(number);
    return true;
}

void makeQuick(Options& options) {
    options.phases = {1, 5};
    options.limitSeconds = 60;
    options.hostileLimitSeconds = 20;
    options.connections = 100;
    options.rowLimitSeconds = 60;
    options.settleSeconds = 5;
}

bool readValue(const std::string& word, const char* value, Options& options) {
    int number = 0;
    if (word == "--user")
        options.user = value;
    else if (word == "--password-file")
        return readPasswordFile(value, options.password);
    else if (word == "--port" && readCount(value, 1, 65535, number))
        options.port = static_cast<uint16_t>(number);
    else if (word == "--packages" && readCount(value, 0, 10000000, number))
        options.packages = static_cast<size_t>(number);
    else if (word == "--limit" && readCount(value, 1, 3600, number))
        options.limitSeconds = number;
    else if (word == "--hostile-limit" && readCount(value, 1, 3600, number))
        options.hostileLimitSeconds = number;
    else if (word == "--connections" && readCount(value, 0, 1000000, number))
        options.connections = number;
    else if (word == "--row-limit" && readCount(value, 1, 36000, number))
        options.rowLimitSeconds = number;
    else
        return false;
    return true;
}

bool parseOptions(int argc, char** argv, Options& options) {
    const char* quick = std::getenv("QUICK");
    bool isQuick = quick != nullptr && std::strcmp(quick, "1") == 0;
    for (int i = 1; i < argc; ++i)
        isQuick = isQuick || std::strcmp(argv[i], "--quick") == 0;
    if (isQuick)
        makeQuick(options);
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--quick")
            continue;
        if (i + 1 == argc || !readValue(word, argv[i + 1], options)) {
            std::fprintf(stderr, "session_load: bad or incomplete option '%s'\n", argv[i]);
            return false;
        }
        ++i;
    }
    return !options.user.empty() && !options.password.empty();
}

void printSetup(const Options& options) {
    std::printf("Service on 127.0.0.1:%u, account %s, %zu installed packages.\n", options.port,
                options.user.c_str(), options.packages);
    std::printf("Latency: from the connect to the query's reply (key, login, version, query).\n");
    std::printf("\nAlone; a client gives up after %d s:\n", options.limitSeconds);
    printPhaseHeader();
}

}  // namespace

int main(int argc, char** argv) {
    // Line by line, so that a run cut short still shows what it measured.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Options options;
    if (!parseOptions(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: session_load --user NAME --password-file FILE [--port N] "
                     "[--packages N] [--limit S] [--hostile-limit S] [--connections N] "
                     "[--row-limit S] [--quick]\n");
        return 2;
    }
    if (NetworkLayer::start() != 0) {
        std::fprintf(stderr, "session_load: the network layer does not start\n");
        return 1;
    }
    printSetup(options);
    runPhases(options, "alone", options.limitSeconds);
    runHostile(options);
    runRow(options);
    (void)NetworkLayer::stop();
    return 0;
}
