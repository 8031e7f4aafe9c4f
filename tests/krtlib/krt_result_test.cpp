/*
 * Checks the records that describe how an operation went: raising one with KRT_RESULT stores its
 * fields and writes a log line, while assigning it or adding it to a list writes none. A list
 * holds its own copies in the order they were added. The last tests drive checkStep and
 * checkPhase, which ask a progress monitor whether to go on and turn a refusal into a cancelled
 * record in the list. Much is judged by reading the log file back, so every test starts on a
 * machine of its own.
 */
#include "krtlib/krt_result.h"

#include <gtest/gtest.h>

#include <string>

#include "krtlib/result_codes.h"
#include "krtlib/stop_checks.h"
#include "tests/support/test_root.h"

namespace {

// Cuts each UTF-16 unit down to one char, which is enough for the ASCII texts used here.
std::string narrow(const WideString& text) {
    std::string out;
    for (char16_t unit : text.view()) {
        out += static_cast<char>(unit);
    }
    return out;
}

// Every test gets a fresh machine so that its log holds only its own entries.
class ResultTest : public test_support::MachineTest {
  protected:
    // The base class goes first, as it prepares the environment that is changed next. With WINDIR
    // unset the log is expected in the WINDOWS directory of drive C, where log() reads it.
    void SetUp() override {
        MachineTest::SetUp();
        environment_.unset("WINDIR");
    }
    std::string log() const { return test_support::readHostFile(onDriveC("WINDOWS/vxqkrt.log")); }
};

TEST_F(ResultTest, StoresFieldsAndLogsWhereRaised) {
    // The record must be raised on the very next line, because the log entry is checked for that
    // line number. Anything put between the two, even a comment, breaks the test.
    const int line = __LINE__ + 1;
    KRTResult record = KRT_RESULT(KRT_ERR_IO, u"pkg", u"1.2", u"C:\\a b%d.pkg", u"A tool", 4096);
    EXPECT_EQ(record.code, KRT_ERR_IO);
    EXPECT_EQ(narrow(record.name), "pkg");
    EXPECT_EQ(narrow(record.version), "1.2");
    EXPECT_EQ(narrow(record.file), "C:\\a b%d.pkg");
    EXPECT_EQ(narrow(record.description), "A tool");
    EXPECT_EQ(record.size, 4096);

    // The fields follow the source name and line in the order code, name, version, file,
    // description, size, so the entry here starts with 4 for KRT_ERR_IO and ends with 4096.
    const std::string text = log();
    // The "%d" inside a field is data, not a conversion.
    EXPECT_NE(text.find("krt_result_test:" + std::to_string(line) +
                        ") KRTResult: 4,pkg,1.2,C:\\a b%d.pkg,A tool,4096\r\n"),
              std::string::npos)
        << text;
}

TEST_F(ResultTest, NullStringsAreStoredEmpty) {
    // Null is accepted for all four texts and stored as an empty string. In the log the commas
    // remain, which gives "25,,,,,0".
    KRTResult record = KRT_RESULT(KRT_ERR_CANCELLED, nullptr, nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(record.code, KRT_ERR_CANCELLED);
    EXPECT_TRUE(record.name.empty());
    EXPECT_TRUE(record.version.empty());
    EXPECT_TRUE(record.file.empty());
    EXPECT_TRUE(record.description.empty());
    EXPECT_NE(log().find(") KRTResult: 25,,,,,0\r\n"), std::string::npos) << log();
}

TEST_F(ResultTest, CopiesDoNotLog) {
    KRTResult record = KRT_RESULT(KRT_ERR_NOTFOUND, u"a", u"1", nullptr, nullptr, 3);
    const std::string before = log();
    // An empty log would make the comparison below pass without proving anything.
    ASSERT_FALSE(before.empty());

    KRTResult copy(record);
    KRTResult assigned = KRT_RESULT(KRT_ERR_OK, nullptr, nullptr, nullptr, nullptr, 0);
    // Taken only after assigned was raised, since raising it writes an entry too. The assignment
    // and the add that follow must leave the log as it is here.
    const std::string afterSecond = log();
    assigned = record;
    KRTResultList list;
    ASSERT_EQ(list.add(record), StatusCode::Ok);

    EXPECT_EQ(log(), afterSecond);
    EXPECT_EQ(copy.code, KRT_ERR_NOTFOUND);
    EXPECT_EQ(narrow(copy.name), "a");
    EXPECT_EQ(assigned.size, 3);
    EXPECT_EQ(narrow(assigned.version), "1");
}

TEST_F(ResultTest, ListKeepsOwnCopiesInOrder) {
    KRTResultList list;
    {
        // The inner block ends the life of both records before the list is read, so whatever the
        // list returns must be its own.
        KRTResult first = KRT_RESULT(KRT_ERR_OK, u"first", u"1.0", nullptr, nullptr, 10);
        KRTResult second = KRT_RESULT(KRT_ERR_UPGRADE, u"second", u"2.0", nullptr, nullptr, 20);
        ASSERT_EQ(list.add(first), StatusCode::Ok);
        ASSERT_EQ(list.add(second), StatusCode::Ok);
        ASSERT_EQ(list.add(first), StatusCode::Ok);
        // Changing the raiser's record after the fact leaves the stored copy alone.
        ASSERT_EQ(first.name.assign(u"changed"), 0);
    }
    ASSERT_EQ(list.count(), 3);
    const KRTResult* stored = list.get(0);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(narrow(stored->name), "first");
    // The same record was added twice, and each add made a separate copy.
    EXPECT_NE(list.get(0), list.get(2));

    std::string seen;
    for (const KRTResult* record : list) {
        seen += std::to_string(record->code) + ":" + narrow(record->name) + ":" +
                std::to_string(record->size) + " ";
    }
    // Each part is code:name:size. The third still reads "first", though the original was renamed
    // after it was added.
    EXPECT_EQ(seen, "0:first:10 14:second:20 0:first:10 ");
}

// A monitor that answers as told and counts what it is asked.
class ScriptedMonitor : public ProgressMonitor {
  public:
    explicit ScriptedMonitor(bool answer) : answer_(answer) {}
    bool beginPhases(const int32_t*, int) override { return true; }
    bool setAllPhaseSteps(const int32_t*, int) override { return true; }
    bool setPhaseSteps(int32_t) override { return true; }
    // Adds up the steps instead of counting calls, so a check that reported more than one step
    // would show.
    bool step(int32_t n) override {
        stepped += n;
        return answer_;
    }
    bool nextPhase() override {
        ++phases;
        return answer_;
    }
    void reset() override {}

    int stepped = 0;
    int phases = 0;

  private:
    bool answer_;
};

// Each check must ask its own question once and not the other: a step check gives stepped 1 and
// phases 0, a phase check the reverse.
TEST_F(ResultTest, StopChecks) {
    static const struct {
        const char* name;
        bool phase;   // checkPhase rather than checkStep
        bool answer;  // what the monitor says
    } cases[] = {
        {"step, go on", false, true},
        {"step, stop", false, false},
        {"phase, go on", true, true},
        {"phase, stop", true, false},
    };
    for (const auto& c : cases) {
        ScriptedMonitor monitor(c.answer);
        KRTResultList results;
        const bool goOn = c.phase ? checkPhase(&monitor, results) : checkStep(&monitor, results);
        EXPECT_EQ(goOn, c.answer) << c.name;
        EXPECT_EQ(monitor.stepped, c.phase ? 0 : 1) << c.name;
        EXPECT_EQ(monitor.phases, c.phase ? 1 : 0) << c.name;
        // Going on leaves no record, so there is nothing further to look at. Only a refusal
        // reaches the checks below, which want one record with the code set and all else empty.
        if (c.answer) {
            EXPECT_EQ(results.count(), 0) << c.name;
            continue;
        }
        ASSERT_EQ(results.count(), 1) << c.name;
        const KRTResult* record = results.get(0);
        EXPECT_EQ(record->code, KRT_ERR_CANCELLED) << c.name;
        EXPECT_TRUE(record->name.empty() && record->version.empty() && record->file.empty() &&
                    record->description.empty())
            << c.name;
        EXPECT_EQ(record->size, 0) << c.name;
    }
}

// A null monitor is allowed and means go on. No record is raised, so the log stays empty as well.
TEST_F(ResultTest, StopChecksWithoutMonitorGoOn) {
    KRTResultList results;
    EXPECT_TRUE(checkStep(nullptr, results));
    EXPECT_TRUE(checkPhase(nullptr, results));
    EXPECT_EQ(results.count(), 0);
    EXPECT_EQ(log(), "");
}

}  // namespace
