// The history of package changes: its line format, the entry each kind of change
// records through the operation entry points, and a failing commit that leaves history
// and database both as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "host/fault_injection.h"
#include "host/text_encoding.h"
#include "krtlib/krt_api.h"
#include "krtlib/package_history.h"
#include "krtlib/result_codes.h"
#include "krtlib/transaction_journal.h"
#include "tests/support/test_root.h"

namespace {

namespace fs = std::filesystem;
using test_support::readHostFile;
using test_support::writeHostFile;

// Takes a view, so unlike a pointer it has no null case: an empty account, name or version prints
// as nothing.
std::string narrow(std::u16string_view text) {
    return host::wideToAnsi(text);
}

TEST(HistoryLineTest, EveryTextComesBackAndStaysOnItsLine) {
    // These are the texts that could be confused with the line format itself: blanks separate
    // fields, a newline ends the entry, "-" stands for an empty field and "%2D" looks like an
    // escape. The empty text and "-" must come back as two different values.
    const std::u16string awkward[] = {u"",       u"-",         u"a b", u"100%", u"line\nbreak",
                                      u"tab\tx", u"caf\u00e9", u"%2D", u"--",   u"x;y,z"};
    for (const std::u16string& text : awkward) {
        HistoryEntry entry;
        entry.number = 42;
        entry.time = "2024-02-29T23:59:59Z";
        entry.account = text;
        entry.command = u"install " + text;
        entry.changes = {{HistoryChange::Upgraded, text, u"1.0", text, "ab12"},
                         {HistoryChange::Obsoleted, u"old", text, u"", ""}};
        const std::string line = FormatHistoryLine(entry);
        // The first newline found must be the last character. If a newline inside a text were
        // written raw, find would stop earlier and one entry would be read as two lines.
        EXPECT_EQ(line.find('\n'), line.size() - 1) << narrow(text);
        HistoryEntry back;
        // The parser takes the line without its newline, so the terminator is cut off first.
        ASSERT_TRUE(ParseHistoryLine(line.substr(0, line.size() - 1), back)) << line;
        EXPECT_EQ(back.number, 42u);
        EXPECT_EQ(back.time, entry.time);
        EXPECT_EQ(back.account, text);
        EXPECT_EQ(back.command, entry.command);
        EXPECT_EQ(back.changes, entry.changes) << line;
    }
}

TEST(HistoryLineTest, RefusesLinesThatDoNotRead) {
    // A line has four leading fields (number, time, account, command) and then five per change:
    // action, name, from, to and sum. Any other number of fields is refused, including the empty
    // ones that trailing blanks produce.
    const char* lines[] = {
        "",
        "1 2024-01-01T00:00:00Z console",                                // a field short
        "0 2024-01-01T00:00:00Z console install",                        // entries start at 1
        "x1 2024-01-01T00:00:00Z console install",                       // not a number
        "1 2024-01-01T00:00:00Z console install installed a - 1.0",      // a change cut short
        "1 2024-01-01T00:00:00Z console install replaced a - 1.0 -",     // unknown action
        "1 2024-01-01T00:00:00Z console install installed a - 1.0 -  ",  // an extra field
    };
    for (const char* line : lines) {
        HistoryEntry entry;
        EXPECT_FALSE(ParseHistoryLine(line, entry)) << line;
    }
    HistoryEntry entry;
    // The counterpart of the refused lines, with four plus five fields. It shows that they fail
    // for the reason noted beside them, and that the time is taken as it stands, since "t" is
    // accepted.
    EXPECT_TRUE(ParseHistoryLine("7 t console install installed a - 1.0 -", entry));
}

TEST(HistoryLineTest, TimesAreUtcCalendarTimes) {
    // The rows cover the epoch, the leap day of a century year divisible by 400, the last second
    // of a leap day, and a time beyond 2147483647, which a signed 32-bit count of seconds could
    // not hold.
    const struct {
        int64_t seconds;
        const char* text;
    } cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {951782400, "2000-02-29T00:00:00Z"},
        {1709251199, "2024-02-29T23:59:59Z"},
        {4102444800, "2100-01-01T00:00:00Z"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HistoryTime(c.seconds), c.text) << c.seconds;
}

// The journal keeps the whole length before the append, also beyond 32 bits.
TEST(HistoryLineTest, TheJournalKeepsTheLengthBeforeTheAppend) {
    // The last value is 21474836487; cut to 32 bits it would come back as 7, and an append undone
    // with that length would lose nearly the whole file.
    for (uint64_t length : {uint64_t{0}, uint64_t{4096}, (uint64_t{5} << 32) + 7}) {
        JournalRecord record;
        record.type = JournalRecord::Appended;
        record.path = u"C:\\WINDOWS\\vxqkrt.hst";
        record.length = length;
        // Starts out false, so Decode has to set it itself for the check below to hold.
        bool intact = false;
        const std::vector<JournalRecord> back =
            TransactionJournal::Decode(TransactionJournal::Encode(record), intact);
        EXPECT_TRUE(intact);
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(back[0], record) << length;
    }
}

// What an operation changed, from what it installed and took out.
TEST(HistoryChangesTest, DecidesEachActionByNameAndVersion) {
    using P = std::vector<HistoryPackage>;
    using A = HistoryChange;
    // A name found in both lists is one change with both versions; a name found in one list is an
    // installation or a loss. The install flag tells how a loss is named: Obsoleted during an
    // install, Removed otherwise. Versions compare by number, so going from 1.10 to 1.2 is a
    // downgrade, although it would be an upgrade if compared as text.
    const struct {
        const char* label;
        P installed;
        P takenOut;
        bool install;
        std::vector<HistoryChange> changes;
    } cases[] = {
        {"new", {{u"a", u"1.0", u"a.pkg"}}, {}, true, {{A::Installed, u"a", u"", u"1.0", "s"}}},
        {"up",
         {{u"a", u"2.0", u"a.pkg"}},
         {{u"a", u"1.9", u""}},
         true,
         {{A::Upgraded, u"a", u"1.9", u"2.0", "s"}}},
        {"down",
         {{u"a", u"1.2", u"a.pkg"}},
         {{u"a", u"1.10", u""}},
         true,
         {{A::Downgraded, u"a", u"1.10", u"1.2", "s"}}},
        {"again",
         {{u"a", u"1.0", u"other.pkg"}},
         {{u"a", u"1.0", u""}},
         true,
         {{A::Reinstalled, u"a", u"1.0", u"1.0", ""}}},
        {"obsolete",
         {{u"b", u"1.0", u"b.pkg"}},
         {{u"a", u"3.0", u""}},
         true,
         {{A::Installed, u"b", u"", u"1.0", ""}, {A::Obsoleted, u"a", u"3.0", u"", ""}}},
        {"remove",
         {},
         {{u"a", u"3.0", u""}, {u"b", u"1", u""}},
         false,
         {{A::Removed, u"a", u"3.0", u"", ""}, {A::Removed, u"b", u"1", u"", ""}}},
        {"nothing", {}, {}, false, {}},
    };
    HistoryRequest request;
    // Sums are looked up by package file, not by package name. Package a therefore has the sum "s"
    // when it comes from a.pkg and an empty one when it comes from other.pkg, and what was taken
    // out has none.
    request.sha256[u"a.pkg"] = "s";
    for (const auto& c : cases)
        EXPECT_EQ(HistoryChanges(c.installed, c.takenOut, c.install, request), c.changes)
            << c.label;
}

// The packages: lib 1.0, app 1.0 and 2.0 (which need lib), and "suite", which takes
// app's place as its successor.
class PackageHistoryTest : public test_support::MachineTest {
  protected:
    // Puts the Windows directory on drive D while the packages install to drive C. The directories
    // have to exist before the packages are written into them.
    void SetUp() override {
        MachineTest::SetUp();
        ::umask(022);
        fs::create_directories(root_ + "/drive_d/WINDOWS");
        fs::create_directories(root_ + "/drive_d/pkg");
        environment_.set("WINDIR", "D:\\WINDOWS");
        const std::string needsLib =
            "<Dependencies><Dependency><Name>lib</Name><Version>1.0</Version></Dependency>"
            "</Dependencies>\n";
        lib_ = makePackage("lib", "1.0", "");
        app1_ = makePackage("app", "1.0", needsLib);
        app2_ = makePackage("app", "2.0", needsLib);
        suite_ = makePackage("suite", "1.0",
                             "<Predecessors><Package><Name>app</Name></Package></Predecessors>\n");
    }

    // Builds a package the way the loader reads it: a plain-text KRTHeader directly followed by a
    // gzipped tar archive. Its single file holds the name and version, for example "app 1.0", so a
    // test can read from disk which version is installed. Returns the path as the installer sees
    // it, on drive D.
    std::string makePackage(const std::string& name, const std::string& version,
                            const std::string& extra) {
        const std::string file = name + "-" + version + ".pkg";
        const std::string src = hostPath("src/" + file);
        fs::create_directories(src);
        writeHostFile(src + "/" + name + ".txt", name + " " + version + "\n");
        const std::string payload = src + ".tgz";
        // Changes into the source directory first, so that the archive holds the bare file name
        // that the header's Files list gives, without a host path in front.
        const std::string command =
            "cd " + src + " && tar --format=gnu -czf " + payload + " " + name + ".txt";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        const std::string header = "<KRTHeader>\n<Name>" + name + "</Name>\n<Version>" + version +
                                   "</Version>\n<InstallRoot>C:\\" + name +
                                   "</InstallRoot>\n<Files>\n<File><Name>" + name +
                                   ".txt</Name></File>\n</Files>\n" + extra + "</KRTHeader>\n";
        writeHostFile(root_ + "/drive_d/pkg/" + file, header + readHostFile(payload));
        return "D:\\pkg\\" + file;
    }

    // Carries the command text alone; sha256 stays empty, so entries made from it have no sums
    // unless the test adds them.
    static HistoryRequest request(const std::string& command) {
        HistoryRequest request;
        request.command = host::ansiToWide(command);
        return request;
    }
    // A null history is passed on as it is and means that the operation leaves no entry. The two
    // null arguments before it are optional ones that these tests do not use.
    static int install(const std::vector<std::string>& packages, const HistoryRequest* history) {
        WideStringList files;
        for (const std::string& package : packages)
            EXPECT_EQ(files.append(host::ansiToWide(package).c_str()), StatusCode::Ok);
        KRTResultList results;
        return KRT::Install(files, results, nullptr, nullptr, history);
    }
    // Runs a console-style command: "install A;B", "remove A;B" or "smartremove A".
    int runCommand(const std::string& command) {
        // The request keeps the command as it was typed, so the "D:\\pkg\\" put in front of the
        // files further down does not show up in the recorded entry.
        const HistoryRequest history = request(command);
        const size_t space = command.find(' ');
        const std::string word = command.substr(0, space);
        std::vector<std::string> items;
        // Splits the rest at semicolons. For "remove a;b" start is 7 and end 8, then start is 9
        // and find gives npos, which min turns into the size 10; the next start, 11, ends the
        // loop. Without that min, end + 1 would wrap round to 0.
        for (size_t start = space + 1, end; start <= command.size(); start = end + 1) {
            end = std::min(command.find(';', start), command.size());
            items.push_back(command.substr(start, end - start));
        }
        if (word == "install") {
            for (std::string& item : items)
                item = "D:\\pkg\\" + item;
            return install(items, &history);
        }
        KRTResultList results;
        // Takes one package, so items behind the first would be ignored.
        if (word == "smartremove")
            return KRT::SmartRemove(host::ansiToWide(items[0]).c_str(), results, nullptr,
                                    Cleanup::BeforeAnswer, &history);
        WideStringList names;
        for (const std::string& item : items)
            EXPECT_EQ(names.append(host::ansiToWide(item).c_str()), StatusCode::Ok);
        return KRT::Remove(names, results, nullptr, Cleanup::BeforeAnswer, &history);
    }

    // Each entry as "N ACCOUNT COMMAND: action name from>to, ...".
    static std::vector<std::string> history() {
        std::vector<HistoryEntry> entries;
        EXPECT_EQ(KRT::History(entries), KRT_ERR_OK);
        std::vector<std::string> lines;
        for (const HistoryEntry& entry : entries) {
            // An empty version leaves its side of ">" blank: "installed app >1.0" had nothing
            // before, and "removed app 2.0>" has nothing after.
            std::string line = std::to_string(entry.number) + " " + narrow(entry.account) + " " +
                               narrow(entry.command) + ":";
            for (const HistoryChange& change : entry.changes)
                line += std::string(" ") + HistoryActionWord(change.action) + " " +
                        narrow(change.name) + " " + narrow(change.from) + ">" + narrow(change.to);
            lines.push_back(line);
        }
        return lines;
    }
    // The host path of the file in the directory that SetUp names as WINDIR.
    std::string historyFile() const { return root_ + "/drive_d/WINDOWS/vxqkrt.hst"; }

    std::string lib_;
    std::string app1_;
    std::string app2_;
    std::string suite_;
};

TEST_F(PackageHistoryTest, EachChangeIsRecordedAsWhatHappened) {
    // The steps build on each other, so their order cannot be changed. The refused "remove
    // lib;lib" has to leave lib installed, because app 2.0 needs it again two steps later, and the
    // final smartremove takes lib away along with app. An entry need not follow the command's
    // order: the first lists app before lib.
    const struct {
        const char* command;
        int code;
        const char* entry;  // the newest entry afterwards ("" for no entry at all)
    } steps[] = {
        {"install lib-1.0.pkg;app-1.0.pkg", KRT_ERR_OK,
         "1 console install lib-1.0.pkg;app-1.0.pkg: installed app >1.0 installed lib >1.0"},
        {"install app-2.0.pkg", KRT_ERR_OK, "2 console install app-2.0.pkg: upgraded app 1.0>2.0"},
        // Refused as a downgrade, and the same version again: nothing changes.
        {"install app-1.0.pkg", KRT_ERR_OK, "2 console install app-2.0.pkg: upgraded app 1.0>2.0"},
        {"install app-2.0.pkg", KRT_ERR_OK, "2 console install app-2.0.pkg: upgraded app 1.0>2.0"},
        {"install suite-1.0.pkg", KRT_ERR_OK,
         "3 console install suite-1.0.pkg: installed suite >1.0 obsoleted app 2.0>"},
        {"remove suite", KRT_ERR_OK, "4 console remove suite: removed suite 1.0>"},
        // Failures record nothing.
        {"remove nothing", KRT_ERR_NOTFOUND, "4 console remove suite: removed suite 1.0>"},
        {"remove lib;lib", KRT_ERR_NOTFOUND, "4 console remove suite: removed suite 1.0>"},
        {"install app-2.0.pkg", KRT_ERR_OK, "5 console install app-2.0.pkg: installed app >2.0"},
        {"smartremove app", KRT_ERR_OK,
         "6 console smartremove app: removed app 2.0> removed lib 1.0>"},
    };
    size_t count = 0;
    for (const auto& step : steps) {
        EXPECT_EQ(runCommand(step.command), step.code) << step.command;
        const std::vector<std::string> lines = history();
        ASSERT_FALSE(lines.empty()) << step.command;
        EXPECT_EQ(lines.back(), step.entry) << step.command;
        // stoul stops at the blank behind the leading number, so this is the number of the newest
        // expected entry. The history must hold exactly that many lines, which also catches a step
        // that adds an entry it should not.
        count = std::max<size_t>(count, std::stoul(step.entry));
        EXPECT_EQ(lines.size(), count) << step.command;
    }
}

TEST_F(PackageHistoryTest, ACallerThatAsksForNoEntryChangesNoHistory) {
    ASSERT_EQ(install({lib_}, nullptr), KRT_ERR_OK);
    // Not even an empty file is created. The install that follows is therefore entry 1, although
    // it is the second change to the database.
    EXPECT_FALSE(fs::exists(historyFile()));
    const HistoryRequest given = request("install app-1.0.pkg");
    ASSERT_EQ(install({app1_}, &given), KRT_ERR_OK);
    EXPECT_EQ(history(),
              std::vector<std::string>{"1 console install app-1.0.pkg: installed app >1.0"});
    // The file is readable and writable by its owner alone, even though the umask of 022 set by
    // the fixture would let others read it.
    EXPECT_EQ(fs::status(historyFile()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

// The sums the caller names by package file go with the packages installed from them.
TEST_F(PackageHistoryTest, RecordsTheSumOfEachPackageFileItIsGiven) {
    HistoryRequest given = request("install");
    // The key is the full path exactly as it is passed to Install. app1_ is left out on purpose,
    // so its change must come back with an empty sum and must not borrow the one of lib.
    given.sha256[host::ansiToWide(lib_)] = std::string(64, 'a');
    ASSERT_EQ(install({lib_, app1_}, &given), KRT_ERR_OK);
    std::vector<HistoryEntry> entries;
    ASSERT_EQ(KRT::History(entries), KRT_ERR_OK);
    ASSERT_EQ(entries.size(), 1u);
    ASSERT_EQ(entries[0].changes.size(), 2u);
    for (const HistoryChange& change : entries[0].changes)
        EXPECT_EQ(change.sha256, change.name == u"lib" ? std::string(64, 'a') : "");
}

TEST_F(PackageHistoryTest, AHistoryThatIsNotTheServicesOwnFailsTheCommitAndChangesNothing) {
    writeHostFile(historyFile(), "");
    // Sets the mode to read and write for everybody, unlike the owner-only mode that the history
    // has when the operation creates it. Even though the file is empty, the commit has to refuse
    // it, and neither the package file nor a history line may appear.
    fs::permissions(historyFile(), static_cast<fs::perms>(0666));
    const HistoryRequest given = request("install lib-1.0.pkg");
    EXPECT_EQ(install({lib_}, &given), KRT_ERR_COMMITFAIL);
    EXPECT_FALSE(fs::exists(root_ + "/drive_c/lib/lib.txt"));
    EXPECT_EQ(readHostFile(historyFile()), "");
}

// A failure at any rename, write or sync of an upgrade: either it went through (the
// entry is there) or files, database and history are all as before.
TEST_F(PackageHistoryTest, AFailedCommitTakesItsEntryBack) {
    const HistoryRequest first = request("install lib;app");
    ASSERT_EQ(install({lib_, app1_}, &first), KRT_ERR_OK);
    // The exact bytes of the history with one entry; an undone upgrade must restore them, and a
    // completed one must begin with them.
    const std::string before = readHostFile(historyFile());
    const HistoryRequest upgrade = request("install app-2.0.pkg");
    // Back to app 1.0 and the history of the first install.
    const auto backToFirst = [&] {
        // Removes app first because installing 1.0 over 2.0 would be refused as a downgrade. lib
        // stays, since app needs it. Both calls go without a history request, and the file is then
        // rewritten, so that the entry of an earlier round is gone too. Install must come before
        // that rewrite to leave the state complete.
        WideStringList app;
        ASSERT_EQ(app.append(u"app"), StatusCode::Ok);
        KRTResultList results;
        (void)KRT::Remove(app, results, nullptr);
        ASSERT_EQ(install({app1_}, nullptr), KRT_ERR_OK);
        writeHostFile(historyFile(), before);
    };
    host::FaultInjectingFileSystem faults(host::defaultFileSystem());
    for (host::FileOperation operation :
         {host::FileOperation::Rename, host::FileOperation::Write, host::FileOperation::Sync}) {
        // A first run without a fault counts how often the upgrade performs this operation; the
        // loop below then fails those calls one after the other.
        uint64_t calls = 0;
        backToFirst();
        {
            // The faulty file system is in place for the install alone. backToFirst runs outside
            // the scope, so its own calls are neither counted nor made to fail.
            test_support::ScopedFileSystem scoped(faults);
            faults.clear();
            ASSERT_EQ(install({app2_}, &upgrade), KRT_ERR_OK);
            calls = faults.calls(operation);
        }
        int undone = 0;
        for (uint64_t nth = 1; nth <= calls; ++nth) {
            backToFirst();
            int code = 0;
            {
                test_support::ScopedFileSystem scoped(faults);
                faults.clear();
                // Calls are numbered from 1, and the one chosen reports EIO.
                faults.failAt(operation, nth, EIO);
                code = install({app2_}, &upgrade);
            }
            const std::string now = readHostFile(historyFile());
            // The installed file tells which outcome to expect. If it still has the old text, the
            // history must be byte for byte the old one and the call must have failed. Otherwise
            // the upgrade counts as done, whatever code was returned, because a fault may also
            // strike after the point of no return.
            if (readHostFile(root_ + "/drive_c/app/app.txt") == "app 1.0\n") {
                ++undone;
                EXPECT_EQ(now, before) << static_cast<int>(operation) << " " << nth;
                EXPECT_NE(code, KRT_ERR_OK);
            } else {
                EXPECT_EQ(now.substr(0, before.size()), before) << nth;
                // Looks for the raw line, where blanks separate the fields, and not for the
                // "from>to" form that history() prints.
                EXPECT_NE(now.find("upgraded app 1.0 2.0"), std::string::npos) << nth;
            }
        }
        // Guards against a loop that proves nothing: for each kind of operation at least one fault
        // must really have led to an undone upgrade.
        EXPECT_GT(undone, 0) << static_cast<int>(operation);
    }
}

}  // namespace
