/*
 * Runs PackageSelection against a database of installed packages and a set of offered package
 * files, both written from strings into the test machine's drive C. CheckInstall() reads the
 * offers, compares them with what is installed and records its findings; buildActionList() then
 * turns the selection into the steps to carry out. Both kinds of record are flattened to
 * "code|name|version|file|size" so that whole lists can be compared at once. The database must be
 * written before the PackageSelection is built, because its status already tells whether the
 * database could be read. The operation lock is held throughout each test.
 */
#include "krtlib/package_selection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "host/text_encoding.h"
#include "krtlib/krt_manager.h"
#include "krtlib/result_codes.h"
#include "tests/support/test_root.h"

namespace {

std::string narrow(const WideString& text) {
    return host::wideToAnsi(text.text());
}

// Serves both for database entries and for offered files; `body` adds further elements behind the
// Version.
std::string header(const std::string& name, const std::string& version,
                   const std::string& body = "") {
    return "<KRTHeader><Name>" + name + "</Name><Version>" + version + "</Version>" + body +
           "</KRTHeader>";
}

std::string dependsOn(const std::string& name, const std::string& version) {
    return "<Dependencies><Dependency><Name>" + name + "</Name><Version>" + version +
           "</Version></Dependency></Dependencies>";
}

// `name` and `version` describe the base package the pack belongs to, not the pack itself. The
// version may be a pattern such as "1+".
std::string languagePackFor(const std::string& tag, const std::string& name,
                            const std::string& version) {
    return "<Languages><Language><LangTag>" + tag + "</LangTag><Name>" + name + "</Name><Version>" +
           version + "</Version></Language></Languages>";
}

// The installed file C:\app\app.dll, with the SHA-1 of "good" (printf good | sha1sum).
const std::string kAppFiles =
    "<Files><File><Name>C:\\app\\app.dll</Name>"
    "<SHASum>fc19318dd13128ce14344d066510a982269c241b</SHASum></File></Files>";

// Offers are passed on in the order they are listed, and that order can change the outcome when
// two of them carry the same name.
struct Offer {
    const char* file;  // in C:\pkg
    std::string xml;
};

// An expected record; `file` is a package file in C:\pkg when `offered` (its size then is
// the size written), otherwise the file field itself with size 0.
struct Rec {
    // In an action, 0 stands for a new package, KRT_ERR_UPGRADE for one that replaces an installed
    // package and KRT_ERR_OBSOLETE for an installed one that is superseded. In a result it is the
    // reason for the finding.
    int code;
    const char* name;
    const char* version;
    const char* file;
    bool offered;
};

class PackageSelectionTest : public test_support::MachineTest {
  protected:
    void SetUp() override {
        MachineTest::SetUp();
        // Fixes the Windows version, so that a package limited to win-9x is a mismatch on any
        // machine running the tests.
        environment_.set("VXQKRT_WINVER", "nt-5.0");
        std::filesystem::create_directories(onDriveC("WINDOWS"));
        std::filesystem::create_directories(onDriveC("pkg"));
        std::filesystem::create_directories(onDriveC("app"));
        // The lock is handed to each manager and selection by reference. If it cannot be had, the
        // fatal failure here keeps the test body from running.
        ASSERT_EQ(lock_.acquire(), KRT_ERR_OK);
    }
    void TearDown() override {
        (void)lock_.release();
        MachineTest::TearDown();
    }

    // Replaces the whole database. An empty list still writes a valid set without headers, which
    // means nothing is installed and differs from an unreadable file.
    void install(const std::vector<std::string>& headers) {
        std::string xml = "<KRTHeaderSet>\n";
        for (const std::string& h : headers) {
            xml += "\t" + h + "\n";
        }
        test_support::writeHostFile(onDriveC("WINDOWS/vxqkrt.db"), xml + "</KRTHeaderSet>\n");
    }

    // Writes a package file: the header line, then payload bytes selection never reads.
    std::u16string offer(const Offer& package) {
        const std::string content = package.xml + "\n\x1f\x8b payload \xff\x00 end";
        test_support::writeHostFile(onDriveC(std::string("pkg/") + package.file), content);
        // Remembered so that expected() need not repeat sizes by hand. Offering the same file name
        // again overwrites the entry, so expectations must be built after the offers of their own
        // case.
        sizes_[package.file] = static_cast<int>(content.size());
        // The code under test gets the path as the test machine sees it, while the file was
        // written through its host path.
        return host::ansiToWide(std::string("C:\\pkg\\") + package.file);
    }

    // An offered {0, "app", "1.0", "app.krt", true} gives "0|app|1.0|C:\pkg\app.krt|" followed by
    // the size noted by offer(). Marking a file as offered that was not written makes at() throw.
    std::string expected(const Rec& r) {
        const std::string file = r.offered ? std::string("C:\\pkg\\") + r.file : r.file;
        const int size = r.offered ? sizes_.at(r.file) : 0;
        return std::to_string(r.code) + "|" + r.name + "|" + r.version + "|" + file + "|" +
               std::to_string(size);
    }
    std::vector<std::string> expected(const std::vector<Rec>& records) {
        std::vector<std::string> lines;
        for (const Rec& r : records) {
            lines.push_back(expected(r));
        }
        return lines;
    }
    // Has to use the same fields in the same order as expected(). The list order is kept as well,
    // so a comparison also checks the sequence of the records.
    static std::vector<std::string> lines(const KRTResultList& list) {
        std::vector<std::string> out;
        for (const KRTResult* r : list) {
            out.push_back(std::to_string(r->code) + "|" + narrow(r->name) + "|" +
                          narrow(r->version) + "|" + narrow(r->file) + "|" +
                          std::to_string(r->size));
        }
        return out;
    }

    std::string log() { return test_support::readHostFile(onDriveC("WINDOWS/vxqkrt.log")); }

    OperationLock lock_;
    std::map<std::string, int> sizes_;
};

TEST_F(PackageSelectionTest, DecidesActionsForEachSituation) {
    // Each row is one complete situation. Rows with the same version show that a package is left
    // alone while its files are intact and is installed again, as an upgrade, when one is damaged
    // or missing. In the language row the base goes from 1.0 to 2.0: the "de" pack wants exactly
    // 1.0 and becomes obsolete, while the "fr" pack wants "1+", which 2.0 satisfies, and stays.
    static const struct {
        const char* what;
        std::vector<std::string> installed;
        // The installed file is checked against the sum in kAppFiles: "good" matches, "bad" is
        // reported as corrupt and null as not found.
        const char* dll;  // content of C:\app\app.dll, or null for none
        // With the older version first, the newer one replaces it silently. With the newer one
        // first, the older is refused and recorded as a downgrade. Either way app 2.0 is selected.
        std::vector<Offer> offered;
        // A refused downgrade or a damaged installed file leaves this at 0, and the rest goes
        // ahead. An unmet dependency, a conflict, a wrong platform or an unreadable header fails
        // the whole command.
        int code;
        // Findings are compared in every case, since they can appear both with and without an
        // overall failure.
        std::vector<Rec> results;
        // May hold more than was listed as wanted: a predecessor or an outdated language pack is
        // added as obsolete, without a file and with size 0.
        std::vector<Rec> actions;  // checked when code is 0
        const char* logLine;       // expected in the diagnostic log, or null
    } cases[] = {
        {"new package",
         {},
         nullptr,
         {{"app.krt", header("app", "1.0")}},
         0,
         {},
         {{0, "app", "1.0", "app.krt", true}},
         "CheckInstall() Done 0"},
        {"same version intact",
         {header("app", "1.0", kAppFiles)},
         "good",
         {{"app.krt", header("app", "1.0")}},
         0,
         {},
         {},
         nullptr},
        {"same version damaged",
         {header("app", "1.0", kAppFiles)},
         "bad",
         {{"app.krt", header("app", "1.0")}},
         0,
         {{KRT_ERR_CORRUPT, "app", "1.0", "C:\\app\\app.dll", false}},
         {{KRT_ERR_UPGRADE, "app", "1.0", "app.krt", true}},
         nullptr},
        {"same version, file missing",
         {header("app", "1.0", kAppFiles)},
         nullptr,
         {{"app.krt", header("app", "1.0")}},
         0,
         {{KRT_ERR_NOTFOUND, "app", "1.0", "C:\\app\\app.dll", false}},
         {{KRT_ERR_UPGRADE, "app", "1.0", "app.krt", true}},
         nullptr},
        {"newer version upgrades",
         {header("app", "1.0")},
         nullptr,
         {{"app.krt", header("app", "1.1")}},
         0,
         {},
         {{KRT_ERR_UPGRADE, "app", "1.1", "app.krt", true}},
         nullptr},
        {"older version refused, rest selected",
         {header("app", "2.0")},
         nullptr,
         {{"app.krt", header("app", "1.0")}, {"lib.krt", header("lib", "1.0")}},
         0,
         {{KRT_ERR_DOWNGRADE, "app", "1.0", "C:\\pkg\\app.krt", false}},
         {{0, "lib", "1.0", "lib.krt", true}},
         nullptr},
        {"two offers, older first",
         {},
         nullptr,
         {{"app1.krt", header("app", "1.0")}, {"app2.krt", header("app", "2.0")}},
         0,
         {},
         {{0, "app", "2.0", "app2.krt", true}},
         nullptr},
        {"two offers, newer first",
         {},
         nullptr,
         {{"app2.krt", header("app", "2.0")}, {"app1.krt", header("app", "1.0")}},
         0,
         {{KRT_ERR_DOWNGRADE, "app", "1.0", "C:\\pkg\\app1.krt", false}},
         {{0, "app", "2.0", "app2.krt", true}},
         nullptr},
        {"missing dependency",
         {},
         nullptr,
         {{"app.krt", header("app", "1.0", dependsOn("lib", "1.0"))}},
         KRT_ERR_DEPENDENCY,
         {{KRT_ERR_DEPENDENCY, "lib", "1.0", "", false}},
         {},
         "SelectDependencies() Done."},
        {"dependency at another installed version",
         {header("lib", "2.0")},
         nullptr,
         {{"app.krt", header("app", "1.0", dependsOn("lib", "1.0"))}},
         KRT_ERR_DEPENDENCY,
         {{KRT_ERR_DEPENDENCY, "lib", "1.0", "", false}},
         {},
         nullptr},
        {"dependency installed",
         {header("lib", "1.0")},
         nullptr,
         {{"app.krt", header("app", "1.0", dependsOn("lib", "1.0"))}},
         0,
         {},
         {{0, "app", "1.0", "app.krt", true}},
         nullptr},
        // Selected maps iterate in bucket order: the ELF hash of the UTF-16LE name with its
        // terminator, modulo 97, puts "app" in bucket 32 and "lib" in 52 (python3).
        {"dependency offered in the same command",
         {header("lib", "0.9")},
         nullptr,
         {{"app.krt", header("app", "1.0", dependsOn("lib", "1.0"))},
          {"lib.krt", header("lib", "1.0")}},
         0,
         {},
         {{0, "app", "1.0", "app.krt", true}, {KRT_ERR_UPGRADE, "lib", "1.0", "lib.krt", true}},
         nullptr},
        {"dependency pulled from the offer without being asked for",
         {},
         nullptr,
         {{"app.krt", header("app", "1.0", dependsOn("lib", "2.0"))},
          {"lib1.krt", header("lib", "1.0")},
          {"lib2.krt", header("lib", "2.0")}},
         0,
         {},
         {{0, "app", "1.0", "app.krt", true}, {0, "lib", "2.0", "lib2.krt", true}},
         nullptr},
        // 1.5 is selected first and 1 compares equal to it; 1.2 matches only 1, so selecting it
        // changes nothing and the dependency can never be met.
        {"unreachable dependency version ends the loop",
         {},
         nullptr,
         {{"app.krt", header("app", "1.0", dependsOn("lib", "1.2"))},
          {"lib15.krt", header("lib", "1.5")},
          {"lib1.krt", header("lib", "1")}},
         KRT_ERR_DEPENDENCY,
         {{KRT_ERR_DEPENDENCY, "lib", "1.2", "", false}},
         {},
         nullptr},
        {"predecessor becomes obsolete",
         {header("old", "1.0"), header("tool", "1.0")},
         nullptr,
         {{"new.krt",
           header("new", "2.0", "<Predecessors><P><Name>old</Name></P></Predecessors>")}},
         0,
         {},
         {{0, "new", "2.0", "new.krt", true}, {KRT_ERR_OBSOLETE, "old", "1.0", "", false}},
         "Package old obsolete (predecessor of new 2.0)"},
        {"dependency on an obsolete package conflicts",
         {header("old", "1.0")},
         nullptr,
         {{"new.krt", header("new", "2.0", "<Predecessors><P><Name>old</Name></P></Predecessors>")},
          {"app.krt", header("app", "1.0", dependsOn("old", "1.0"))}},
         KRT_ERR_CONFLICT,
         {{KRT_ERR_CONFLICT, "old", "1.0", "", false}},
         {},
         nullptr},
        {"language pack of the old base version becomes obsolete",
         {header("base", "1.0"), header("base-de", "1.0", languagePackFor("de", "base", "1.0")),
          header("base-fr", "1.0", languagePackFor("fr", "base", "1+"))},
         nullptr,
         {{"base.krt", header("base", "2.0")}},
         0,
         {},
         {{KRT_ERR_UPGRADE, "base", "2.0", "base.krt", true},
          {KRT_ERR_OBSOLETE, "base-de", "1.0", "", false}},
         "Language pack base-de obsolete (de for base 1.0)"},
        {"platform mismatch fails the whole bundle",
         {},
         nullptr,
         {{"app.krt", header("app", "1.0")},
          {"tool.krt",
           header("tool", "1.0", "<Platforms><Platform>win-9x-98-i386</Platform></Platforms>")}},
         KRT_ERR_PLATFORM,
         {{KRT_ERR_PLATFORM, "", "", "C:\\pkg\\tool.krt", false}},
         {},
         "CheckInstall() Done 24"},
        {"unreadable header fails the whole bundle",
         {},
         nullptr,
         {{"app.krt", header("app", "1.0")}, {"bad.krt", "not a header"}},
         KRT_ERR_CORRUPT,
         {{KRT_ERR_CORRUPT, "", "", "C:\\pkg\\bad.krt", false}},
         {},
         nullptr},
    };
    // All cases share one machine, so each first replaces or removes what the one before left in
    // the database, the application directory and the log. Old package files may stay, because
    // only the paths listed for the case are passed on.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        install(c.installed);
        // Removing a file that does not exist is not an error here, so the first case needs no
        // special treatment.
        std::filesystem::remove(onDriveC("app/app.dll"));
        if (c.dll != nullptr) {
            test_support::writeHostFile(onDriveC("app/app.dll"), c.dll);
        }
        // Otherwise a line logged by an earlier case could satisfy the search at the end.
        std::filesystem::remove(onDriveC("WINDOWS/vxqkrt.log"));
        WideStringList paths;
        for (const Offer& o : c.offered) {
            ASSERT_EQ(paths.append(offer(o).c_str()), StatusCode::Ok);
        }

        // Both are built afresh after install(), so they see this case's database and carry over
        // no earlier selection.
        KRTManager manager(lock_);
        PackageSelection selection(lock_);
        KRTResultList results;
        EXPECT_EQ(selection.CheckInstall(paths, results, manager), c.code);
        EXPECT_EQ(lines(results), expected(c.results));
        KRTResultList actions;
        // The action list is only asked for after a successful check. In the other cases it stays
        // empty, as do their expected actions.
        if (c.code == 0) {
            EXPECT_EQ(selection.buildActionList(actions), 0);
        }
        EXPECT_EQ(lines(actions), expected(c.actions));
        if (c.logLine != nullptr) {
            EXPECT_NE(log().find(c.logLine), std::string::npos) << log();
        }
    }
}

TEST_F(PackageSelectionTest, IntactInstalledVersionIsRefusedUnlessAllowedAgain) {
    // Neither header lists files, so there is nothing that could be damaged and both packages
    // count as intact.
    install({header("app", "1.0"), header("old", "1.0")});
    KRTManager manager(lock_);
    PackageSelection selection(lock_);
    WideStringList paths;
    ASSERT_EQ(paths.append(offer({"app.krt", header("app", "1.0")}).c_str()), StatusCode::Ok);
    ASSERT_EQ(paths.append(offer({"old.krt", header("old", "1.0")}).c_str()), StatusCode::Ok);
    KRTResultList results;
    ASSERT_EQ(selection.CheckInstall(paths, results, manager), 0);
    // Offering exactly what is installed is no finding, and it selects nothing either; the calls
    // below start from that state.
    EXPECT_EQ(results.count(), 0);

    // The last argument decides whether an intact installed version may be selected again: false
    // refuses it, and true accepts it further down.
    EXPECT_EQ(selection.selectPackage(u"app", u"1.0", false), KRT_ERR_ALREADYINSTALLED);
    // 0.9 was not among the offers, so there is nothing to select under that version.
    EXPECT_EQ(selection.selectPackage(u"app", u"0.9", false), KRT_ERR_NOTFOUND);
    EXPECT_EQ(selection.selectPackage(nullptr, nullptr, true), KRT_ERR_ARGUMENT);
    // Without a version the name alone decides, and the offered 1.0 is taken.
    EXPECT_EQ(selection.selectPackage(u"app", nullptr, true), 0);
    EXPECT_EQ(selection.selectPackage(u"app", u"1.0", true), 0);  // already selected

    // Making a selected name obsolete takes it out of the selection for good.
    EXPECT_EQ(selection.markObsolete(u"old"), 0);
    // Marking a name that is neither installed nor offered is accepted without an error.
    EXPECT_EQ(selection.markObsolete(u"nothing"), 0);
    // The offer of "old" is still there, but the mark outweighs it, even with reinstalling
    // allowed.
    EXPECT_EQ(selection.selectPackage(u"old", nullptr, true), KRT_ERR_CONFLICT);
    HeaderMap prospective;
    // The prospective set is what would be installed afterwards: the installed packages, with
    // selected ones in place of those of the same name and without the obsolete ones. Of app and
    // old, only app is left.
    ASSERT_EQ(selection.prospectiveSet(prospective), 0);
    // The cast picks the constructor that takes an element. The header starts with none and is
    // filled by FindByName().
    PackageHeader found(static_cast<XmlNode*>(nullptr));
    EXPECT_EQ(prospective.FindByName(u"old", found), KRT_ERR_NOTFOUND);
    ASSERT_EQ(prospective.FindByName(u"app", found), 0);
    // Installed and offered app have the same name and version, but only the offered header
    // carries the path of a package file, so this proves which one is in the set.
    EXPECT_EQ(narrow(found.GetFilename()), "C:\\pkg\\app.krt");
    EXPECT_EQ(prospective.Count(), 1);
}

TEST_F(PackageSelectionTest, UnreadableDatabaseIsNotTakenForAnEmptyOne) {
    // The text ends before either element is closed, so the database exists but cannot be parsed.
    test_support::writeHostFile(onDriveC("WINDOWS/vxqkrt.db"), "<KRTHeaderSet><KRTHeader>");
    KRTManager manager(lock_);
    PackageSelection selection(lock_);
    // The failure shows right after construction, before any offer has been looked at.
    EXPECT_NE(selection.status(), 0);
    WideStringList paths;
    ASSERT_EQ(paths.append(offer({"app.krt", header("app", "1.0")}).c_str()), StatusCode::Ok);
    KRTResultList results;
    // The stored status comes back instead of a verdict on the offers. Judged against an empty
    // database, app would have looked like a new package.
    EXPECT_EQ(selection.CheckInstall(paths, results, manager), selection.status());
    KRTResultList actions;
    // With nothing selected the list is empty, and building it is still a success.
    EXPECT_EQ(selection.buildActionList(actions), 0);
    EXPECT_EQ(actions.count(), 0);
}

}  // namespace
