/*
 * Checks the diagnostic log: the form of an entry, rotation to a .old file, what happens when the
 * log cannot or must not be written, and how long it stays open. Entries go through logDiagnostic
 * to vxqkrt.log in the Windows directory, and the tests read the bytes back from the host file.
 * Outside a DiagnosticLogScope an entry opens and closes the log itself; inside, the log is held
 * until the last scope ends, across threads too. Length checks rest on a 19-character time stamp
 * followed by " (t:1) ", so a message starts at offset 26.
 */
#include "krtlib/diagnostic_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/fault_injection.h"
#include "krtlib/krt_api.h"
#include "krtlib/result_codes.h"
#include "tests/support/test_root.h"

namespace {

class DiagnosticLogTest : public test_support::MachineTest {
  protected:
    void SetUp() override {
        MachineTest::SetUp();
        // Without WINDIR the log goes to C:\WINDOWS, the place logPath() reads; a value left in
        // the environment would send entries elsewhere.
        environment_.unset("WINDIR");
    }
    std::string logPath() const { return onDriveC("WINDOWS/vxqkrt.log"); }
    std::string log() const { return test_support::readHostFile(logPath()); }
};

// Counts the opens of the log file and passes everything on.
class LogOpenCounter : public host::FaultInjectingFileSystem {
  public:
    LogOpenCounter() : FaultInjectingFileSystem(host::defaultFileSystem()) {}
    int open(const std::string& path, const host::OpenMode& mode, host::Share share,
             std::unique_ptr<host::File>& file) override {
        // Only the exact name counts, so opening the .old file does not. The count goes up before
        // the call is passed on, so a failed open counts as well.
        if (std::filesystem::path(path).filename() == "vxqkrt.log")
            ++logOpens;
        return FaultInjectingFileSystem::open(path, mode, share, file);
    }
    int logOpens = 0;
};

// The log text with the time stamps ("Mon Mar 06 14:02:11 ") taken out of its lines.
std::string untimed(const std::string& text) {
    static const std::regex stamp(
        "[A-Z][a-z]{2} [A-Z][a-z]{2} [0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
    std::string result;
    for (size_t start = 0; start < text.size();) {
        const size_t lf = text.find('\n', start);
        // The end lies one past the line feed, so the line keeps its CR LF; a last line without a
        // line feed runs to the end of the text.
        const size_t end = lf == std::string::npos ? text.size() : lf + 1;
        std::string line = text.substr(start, end - start);
        // The stamp with its trailing space is 20 characters long. Lines without one, such as the
        // second line of a message, pass through unchanged.
        if (line.size() > 20 && std::regex_match(line.substr(0, 20), stamp))
            line.erase(0, 20);
        result += line;
        start = end;
    }
    return result;
}

// Whether the host file can be opened for exclusive use: nobody holds it open.
bool closedEverywhere(const std::string& path) {
    const host::OpenMode mode = host::OpenMode::readOnly();
    std::unique_ptr<host::File> file;
    // DenyAll makes the open fail while another handle exists, and the handle gained here is
    // released on return. Going to the default file system keeps these probes out of a
    // LogOpenCounter's count. Any other failure to open also gives false.
    return host::defaultFileSystem().open(path, mode, host::Share::DenyAll, file) == 0;
}

// "Mon Mar 06" for now, from the C library rather than the code under test.
std::string today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%a %b %d", &local);
    return text;
}

TEST_F(DiagnosticLogTest, EntryShape) {
    const std::string before = today();
    LOG_DIAGNOSTIC(u"KRT::Install(%s) (%d)...\n", u"C:\\pkgs\\a.pkg", 1);
    // Must stay directly below the LOG_DIAGNOSTIC call, since the entry is expected to carry that
    // call's line number.
    const int line = __LINE__ - 1;
    const std::string after = today();

    const std::string text = log();
    const std::regex shape(
        "(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
        "[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-5][0-9] \\(diagnostic_log_test:" +
        std::to_string(line) + "\\) KRT::Install\\(C:\\\\pkgs\\\\a\\.pkg\\) \\(1\\)\\.\\.\\.\r\n");
    EXPECT_TRUE(std::regex_match(text, shape)) << text;
    const std::string date = text.substr(0, 10);
    // The date is taken before and after the entry, so a run across midnight still matches one of
    // the two.
    EXPECT_TRUE(date == before || date == after) << text << " today: " << before;
}

TEST_F(DiagnosticLogTest, EntriesAppendWithCrLfAndAnsiText) {
    // Only the base name without its last extension is logged, for either kind of slash: krt_api
    // here and x.y below. A null file name leaves the place before the colon empty.
    logDiagnostic("C:\\src\\krtlib\\krt_api.cpp", 109, u"first\n");
    logDiagnostic("krtlib/x.y.cpp", 7, u"Gr\u00f6\u00dfe %hs\nzwei\n", "narrow");
    logDiagnostic(nullptr, 0, u"no line end");

    const std::string text = log();
    // Skips the 19 characters of the stamp and stops after the first line feed, which leaves the
    // first entry alone.
    const std::string first = text.substr(19, text.find('\n') + 1 - 19);
    EXPECT_EQ(first, " (krt_api:109) first\r\n");
    // The second line of a message gets no stamp or prefix of its own. The expected text is split
    // after \x9f because the following e would otherwise be read as another hex digit.
    EXPECT_NE(text.find(" (x.y:7) Gr\xc3\xb6\xc3\x9f"
                        "e narrow\r\nzwei\r\n"),
              std::string::npos)
        << text;
    const std::string last = " (:0) no line end";
    // Keeps the subtraction below from wrapping around when the log is shorter than the expected
    // ending.
    ASSERT_GT(text.size(), last.size());
    EXPECT_EQ(text.substr(text.size() - last.size()), last) << text;
}

// The percent signs inside an argument must come out unchanged, while %% in the format itself
// becomes a single one.
TEST_F(DiagnosticLogTest, MessageIsNeverReadAsAFormat) {
    static const struct {
        const char16_t* format;
        const char16_t* argument;
        const char* expected;
    } cases[] = {
        {u"get %s\n", u"http://host/a%20b%d%s%n.pkg", "get http://host/a%20b%d%s%n.pkg\r\n"},
        {u"100%% of %s\n", u"C:\\50%\\x", "100% of C:\\50%\\x\r\n"},
    };
    for (const auto& c : cases) {
        // Each row starts without a log, so offset 26 is where its own message begins.
        std::filesystem::remove(logPath());
        logDiagnostic("t.cpp", 1, c.format, c.argument);
        const std::string text = log();
        ASSERT_GT(text.size(), 26u) << c.expected;
        EXPECT_EQ(text.substr(26), c.expected);
    }
}

TEST_F(DiagnosticLogTest, NullFormatWritesNothing) {
    logDiagnostic(__FILE__, __LINE__, nullptr);
    EXPECT_FALSE(std::filesystem::exists(logPath()));
}

TEST_F(DiagnosticLogTest, LongMessageIsCut) {
    const std::u16string big(70000, u'a');
    logDiagnostic("t.cpp", 1, u"%s", big.c_str());
    // Of 70000 letters 65536 are kept. The format has no line feed, so no CR LF adds to the
    // length.
    EXPECT_EQ(log().size(), 19u + 7u + 65536u);  // time, " (t:1) ", message
}

// The size is checked before an entry is written, and only a larger one rotates: a log of exactly
// 1000000 bytes grows to 1000032, while one of 1000001 bytes replaces the .old file and a new log
// starts with the 32-byte entry.
TEST_F(DiagnosticLogTest, RotatesOnlyPastTheLimit) {
    static const struct {
        size_t size;
        bool rotated;
    } cases[] = {
        {1000000, false},
        {1000001, true},
    };
    for (const auto& c : cases) {
        std::filesystem::create_directories(onDriveC("WINDOWS"));
        test_support::writeHostFile(logPath(), std::string(c.size, 'x'));
        test_support::writeHostFile(logPath() + ".old", "older log");

        logDiagnostic("t.cpp", 1, u"next\n");

        const std::string current = log();
        const std::string old = test_support::readHostFile(logPath() + ".old");
        if (c.rotated) {
            EXPECT_EQ(old, std::string(c.size, 'x')) << c.size;
            EXPECT_EQ(current.size(), 19u + 7u + 6u) << c.size;
        } else {
            EXPECT_EQ(old, "older log") << c.size;
            EXPECT_EQ(current.size(), c.size + 19u + 7u + 6u) << c.size;
        }
        EXPECT_EQ(current.substr(current.size() - 13), " (t:1) next\r\n") << c.size;
    }
}

// An entry here takes 35 bytes: 19 for the stamp, 7 for the prefix and 9 for the message with CR
// LF. The first leaves the file 5 bytes below the limit and the second takes it 30 past, so the
// third rotates.
TEST_F(DiagnosticLogTest, BatchWritesWhatSingleEntriesWouldAndRotatesAtTheSameEntry) {
    // Just below the limit: the third entry finds the file past it.
    const std::string filler(kDiagnosticLogLimit - 40, 'x');
    std::string files[2];
    for (bool batched : {false, true}) {
        // Also removes the .old file of the unbatched run, which the batched run must not find.
        std::filesystem::remove_all(onDriveC("WINDOWS"));
        std::filesystem::create_directories(onDriveC("WINDOWS"));
        test_support::writeHostFile(logPath(), filler);
        {
            const DiagnosticLogScope scope;
            // Declared after the scope, so the batch is destroyed first, while the log is still
            // held. Both are gone before the files are read.
            std::optional<DiagnosticLogBatch> batch;
            if (batched)
                batch.emplace();
            for (int i = 0; i < 5; ++i)
                logDiagnostic("t.cpp", 1, u"entry %d\n", i);
        }
        const std::string old = test_support::readHostFile(logPath() + ".old");
        ASSERT_EQ(old.substr(0, filler.size()), filler);
        // The filler has no line feed, so it has to be cut off first; otherwise the first entry's
        // stamp would not stand at the start of a line and would stay in.
        files[batched] = untimed(old.substr(filler.size())) + "|" + untimed(log());
    }
    EXPECT_EQ(files[false],
              "(t:1) entry 0\r\n(t:1) entry 1\r\n|(t:1) entry 2\r\n(t:1) entry 3\r\n"
              "(t:1) entry 4\r\n");
    EXPECT_EQ(files[true], files[false]);
}

TEST_F(DiagnosticLogTest, UnwritableLogLosesTheEntryQuietly) {
    // The Windows directory is a plain file: nothing can be opened inside it.
    test_support::writeHostFile(onDriveC("WINDOWS"), "not a directory");
    logDiagnostic("t.cpp", 1, u"lost\n");
    EXPECT_EQ(test_support::readHostFile(onDriveC("WINDOWS")), "not a directory");
}

TEST_F(DiagnosticLogTest, ALogSomebodyElseCouldWriteIsNotWrittenTo) {
#ifdef _WIN32
    GTEST_SKIP() << "the rights of a file here are its descriptor's, not mode bits";
#endif
    namespace fs = std::filesystem;
    fs::create_directories(onDriveC("WINDOWS"));
    const std::string elsewhere = hostPath("elsewhere");
    test_support::writeHostFile(elsewhere, "kept\n");
    // A link in the log's place, then a log that others may write.
    fs::create_symlink(elsewhere, logPath());
    logDiagnostic("t.cpp", 1, u"through the link\n");
    EXPECT_EQ(test_support::readHostFile(elsewhere), "kept\n");
    // Removes the link and not its target, so the next step can put a real file in its place.
    fs::remove(logPath());
    test_support::writeHostFile(logPath(), "");
    fs::permissions(logPath(), fs::perms::all);
    logDiagnostic("t.cpp", 2, u"into a shared file\n");
    EXPECT_EQ(log(), "");
    // A log the process makes is its owner's alone.
    fs::remove(logPath());
    logDiagnostic("t.cpp", 3, u"kept\n");
    EXPECT_NE(log().find("kept"), std::string::npos);
    // Read and write for the owner and nothing for anyone else, which is mode 0600.
    EXPECT_EQ(fs::status(logPath()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(DiagnosticLogTest, AnOperationOpensTheLogOnceAndClosesItAtItsEnd) {
    WideStringList files;
    ASSERT_EQ(files.append(u"C:\\pkgs\\a.pkg"), StatusCode::Ok);
    ASSERT_EQ(files.append(u"C:\\pkgs\\b.pkg"), StatusCode::Ok);
    std::filesystem::create_directories(onDriveC("WINDOWS"));
    LogOpenCounter counter;
    {
        test_support::ScopedFileSystem scoped(counter);
        KRTResultList results;
        // The operation is meant to fail, and its entries must still be written and the log
        // closed.
        EXPECT_NE(KRT::Install(files, results, nullptr), KRT_ERR_OK);  // no such files
    }
    const std::string text = untimed(log());
    EXPECT_EQ(text.find("(krt_api:"), 0u) << text;
    EXPECT_NE(text.find(") KRT::Install(list) Done "), std::string::npos) << text;
    // More than four lines with a single open show that the entries share one handle.
    EXPECT_GT(std::count(text.begin(), text.end(), '\n'), 4) << text;
    EXPECT_EQ(counter.logOpens, 1) << text;
    EXPECT_TRUE(closedEverywhere(logPath()));
}

TEST_F(DiagnosticLogTest, ScopesNestAndTheLastOneClosesTheLog) {
    std::filesystem::create_directories(onDriveC("WINDOWS"));
    LogOpenCounter counter;
    test_support::ScopedFileSystem scoped(counter);
    {
        const DiagnosticLogScope outer;
        {
            const DiagnosticLogScope inner;
            logDiagnostic("t.cpp", 1, u"one\n");
        }
        logDiagnostic("t.cpp", 2, u"two\n");
        // The inner scope has ended, but the outer one must still hold the log, so an exclusive
        // open fails.
        EXPECT_FALSE(closedEverywhere(logPath()));
    }
    EXPECT_TRUE(closedEverywhere(logPath()));
    logDiagnostic("t.cpp", 3, u"three\n");  // outside any scope: opened and closed again
    EXPECT_TRUE(closedEverywhere(logPath()));
    // One open for both nested scopes and one for the entry written outside them.
    EXPECT_EQ(counter.logOpens, 2);
    EXPECT_EQ(untimed(log()), "(t:1) one\r\n(t:2) two\r\n(t:3) three\r\n");
}

// While the log is held open, each entry still goes where a freshly opened log would.
TEST_F(DiagnosticLogTest, HeldLogFollowsWhatHappensToTheFileBetweenEntries) {
    // Exactly the limit; together with the 33 bytes of the first entry it takes the log past it.
    const std::string grown(kDiagnosticLogLimit, 'x');
    const struct {
        const char* what;
        // Runs between the two entries while the scope holds the log. A handle used blindly would
        // go on writing to the moved or removed file, so the second entry must notice the change.
        std::function<void()> between;  // done to the log after the first entry
        std::string current;            // the log afterwards, without time stamps
        std::string other;              // another file afterwards
        std::string otherText;
    } cases[] = {
        {"another process appends",
         [&] { std::ofstream(logPath(), std::ios::binary | std::ios::app) << "other\r\n"; },
         "(t:1) first\r\nother\r\n(t:1) second\r\n", "", ""},
        {"grown past the limit",
         [&] { std::ofstream(logPath(), std::ios::binary | std::ios::app) << grown; },
         "(t:1) second\r\n", logPath() + ".old", "(t:1) first\r\n" + grown},
        {"moved away", [&] { std::filesystem::rename(logPath(), logPath() + ".moved"); },
         "(t:1) second\r\n", logPath() + ".moved", "(t:1) first\r\n"},
        {"removed", [&] { std::filesystem::remove(logPath()); }, "(t:1) second\r\n", "", ""},
        {"no longer openable",
         [&] {
             std::filesystem::remove_all(onDriveC("WINDOWS"));
             test_support::writeHostFile(onDriveC("WINDOWS"), "not a directory");
         },
         "", onDriveC("WINDOWS"), "not a directory"},
        {"another Windows directory", [&] { environment_.set("WINDIR", "C:\\OTHER"); },
         "(t:1) first\r\n", onDriveC("OTHER/vxqkrt.log"), "(t:1) second\r\n"},
    };
    for (const auto& c : cases) {
        // Neither directory is made again here, so the logger has to create the one it writes to.
        std::filesystem::remove_all(onDriveC("WINDOWS"));
        std::filesystem::remove_all(onDriveC("OTHER"));
        environment_.unset("WINDIR");
        {
            const DiagnosticLogScope scope;
            logDiagnostic("t.cpp", 1, u"first\n");
            c.between();
            logDiagnostic("t.cpp", 1, u"second\n");
        }
        EXPECT_EQ(untimed(log()), c.current) << c.what;
        // (Compared as a whole: the grown file is too long to show.)
        if (!c.other.empty()) {
            EXPECT_TRUE(untimed(test_support::readHostFile(c.other)) == c.otherText) << c.what;
        }
    }
}

// Each thread opens its own scope inside the outer one, so a thread that finishes early must not
// close the log for the others.
TEST_F(DiagnosticLogTest, ThreadsShareTheHeldLogEntryByEntry) {
    constexpr int kThreads = 4;
    constexpr int kEntries = 500;
    {
        const DiagnosticLogScope scope;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t] {
                const DiagnosticLogScope own;
                for (int i = 0; i < kEntries; ++i)
                    logDiagnostic("t.cpp", t, u"entry %d of thread %d\n", i, t);
            });
        }
        // Joined inside the outer scope, so the log is held until the last thread is done.
        for (std::thread& thread : threads)
            thread.join();
    }
    std::istringstream lines(untimed(log()));
    std::vector<int> next(kThreads, 0);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        int i = -1;
        int t = -1;
        // %*d is skipped and not counted, hence 2 and not 3. getline removes the line feed but
        // leaves the CR.
        ASSERT_EQ(std::sscanf(line.c_str(), "(t:%*d) entry %d of thread %d\r", &i, &t), 2) << line;
        // Guards the index into next; a mangled number must stop the test first.
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_EQ(i, next[t]++) << line;  // each thread's entries whole and in order
        ++count;
    }
    // Entries lost at the end of a thread leave no gap in the order, so only the total of 2000
    // reveals them.
    EXPECT_EQ(count, kThreads * kEntries);
}

}  // namespace
