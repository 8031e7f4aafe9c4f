/*
 * Drives KRTManager's Verify, Remove and SmartRemove on a made-up drive C: and checks the return
 * code, the result records, the monitor's calls and what is left on disk. The base fixture writes
 * a small database and takes the operation lock that the managers are built with. The removal
 * tests replace that database with one rendered from TestPackage values, run one operation, and
 * read the outcome back through snapshot or installedNames. Looping tests write their starting
 * state again on each turn, because a turn may remove what the next one needs. Some runs swap in a
 * file system that counts calls or fails a chosen one.
 */
#include "krtlib/krt_manager.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/narrow_string.h"
#include "host/fault_injection.h"
#include "krtlib/result_codes.h"
#include "tests/support/recording_monitor.h"
#include "tests/support/test_root.h"

namespace {

using test_support::RecordingMonitor;

class KRTManagerTest : public test_support::MachineTest {
  protected:
    void SetUp() override {
        MachineTest::SetUp();
        std::filesystem::create_directories(onDriveC("WINDOWS"));
        std::string headers;
        // The three packages list no files and no dependencies, so Verify has something to step
        // over but nothing to report.
        for (const char* name : {"one", "two", "three"}) {
            headers += std::string("\t<KRTHeader>\n\t\t<Name>\n\t\t\t") + name +
                       "\n\t\t</Name>\n\t\t<Files>\n\t\t</Files>\n\t</KRTHeader>\n";
        }
        test_support::writeHostFile(onDriveC("WINDOWS/vxqkrt.db"),
                                    "<KRTHeaderSet>\n" + headers + "</KRTHeaderSet>\n");
        // The managers in these tests are built from this lock, so a failed acquire ends the
        // set-up and the test body is skipped.
        ASSERT_EQ(lock_.acquire(), KRT_ERR_OK);
    }
    // GoogleTest calls this even after a fatal failure in SetUp, when the lock may not be held, so
    // the result of the release is ignored. The order mirrors SetUp: the lock goes first, the
    // machine last.
    void TearDown() override {
        (void)lock_.release();
        MachineTest::TearDown();
    }
    OperationLock lock_;
};

// With three packages in the database, a full run gives one "steps 3" and three single steps. A
// monitor that refuses the second step ends the run right there: the refused step is still in its
// call list, and no third one follows.
TEST_F(KRTManagerTest, VerifyAllStepsOncePerPackageAndStopsWhenAsked) {
    RecordingMonitor goOn(0);
    KRTResultList results;
    EXPECT_EQ(KRTManager(lock_).Verify(nullptr, results, &goOn, true), KRT_ERR_OK);
    EXPECT_EQ(goOn.calls,
              (std::vector<std::string>{"begin 10", "steps 3", "step 1", "step 1", "step 1"}));
    EXPECT_EQ(results.count(), 0);

    // The same result list is used again. The first run added nothing to it, so the one record
    // found below comes from the cancelled run.
    RecordingMonitor refuse(2);
    EXPECT_EQ(KRTManager(lock_).Verify(nullptr, results, &refuse, true), KRT_ERR_CANCELLED);
    EXPECT_EQ(refuse.calls, (std::vector<std::string>{"begin 10", "steps 3", "step 1", "step 1"}));
    ASSERT_EQ(results.count(), 1);
    EXPECT_EQ(results.get(0)->code, KRT_ERR_CANCELLED);
    // Being cancelled concerns the whole run and not one package, so the record carries no name.
    EXPECT_EQ(results.get(0)->name.length(), 0);
}

// One package of a test database.
struct TestPackage {
    std::string name;
    std::vector<std::string> dependencies;  // "name" or "name slave"
    std::vector<std::string> languageOf;    // base packages this one is a language pack of
    std::vector<std::string> files;         // Windows paths
};

// Puts the value on lines of its own between the tags, as the database in SetUp has it. The value
// is not escaped, so elements nest by passing the text of the inner ones as the value.
std::string element(const std::string& tag, const std::string& value) {
    return "<" + tag + ">\n" + value + "\n</" + tag + ">\n";
}

// Renders one KRTHeader. Dependencies and Languages are left out when the package has none, while
// Files is written even when empty.
std::string headerText(const TestPackage& package) {
    std::string text = element("Name", package.name) + element("Version", "1.0");
    std::string dependencies;
    for (const std::string& dependency : package.dependencies) {
        // "app slave" splits at position 3 into the name "app" and a Slave element; whatever
        // follows the space is not looked at. Without a space find gives npos, and substr then
        // takes the whole string. An empty string gives an entry with an empty name, which the
        // broken dependency lists further down rely on.
        const size_t space = dependency.find(' ');
        std::string entry =
            element("Name", dependency.substr(0, space)) + element("Version", "1.0");
        if (space != std::string::npos)
            entry += element("Slave", "1");
        dependencies += element("Dependency", entry);
    }
    std::string languages;
    for (const std::string& base : package.languageOf)
        languages += element("Language", element("LangTag", "de") + element("Name", base));
    std::string files;
    for (const std::string& file : package.files)
        files += element("File", element("Name", file));
    if (!dependencies.empty())
        text += element("Dependencies", dependencies);
    if (!languages.empty())
        text += element("Languages", languages);
    return element("KRTHeader", text + element("Files", files));
}

// Adds the means to describe a database in a few lines, to run a removal on it and to compare the
// machine before and after. Tests here write their own database before they build a manager, so
// the three packages of the base fixture are not used.
class RemoveTest : public KRTManagerTest {
  protected:
    void writeDatabase(const std::vector<TestPackage>& packages) {
        std::string headers;
        for (const TestPackage& package : packages)
            headers += headerText(package);
        test_support::writeHostFile(onDriveC("WINDOWS/vxqkrt.db"),
                                    element("KRTHeaderSet", headers));
    }
    // "app" owns C:\App with two files in C:\App\bin; "keep" needs nothing.
    void writeApp() {
        // An earlier turn of a loop may have left part of the tree behind, so it is built from
        // nothing each time.
        std::filesystem::remove_all(onDriveC("App"));
        std::filesystem::create_directories(onDriveC("App/bin"));
        test_support::writeHostFile(onDriveC("App/bin/a"), "first\n");
        test_support::writeHostFile(onDriveC("App/bin/b"), "second\n");
        // The file is made read-only so that a removal that is undone has to bring back the mode
        // as well as the content; snapshot records both.
        ASSERT_EQ(::chmod(onDriveC("App/bin/b").c_str(), 0444), 0);
        writeDatabase(
            {{"app", {}, {}, {"C:\\App", "C:\\App\\bin", "C:\\App\\bin\\a", "C:\\App\\bin\\b"}},
             {"keep", {}, {}, {}}});
    }
    // Everything on C: but the Windows directory, and in $TMP (path, mode and content), and
    // the database file.
    std::map<std::string, std::string> snapshot() const {
        // The key is the host path, so a file that is missing, added or left behind in $TMP makes
        // two snapshots differ just as changed content does.
        std::map<std::string, std::string> files;
        files["database"] = test_support::readHostFile(onDriveC("WINDOWS/vxqkrt.db"));
        for (auto entry = std::filesystem::recursive_directory_iterator(onDriveC(""));
             entry != std::filesystem::recursive_directory_iterator(); ++entry) {
            // The log lives in this directory and grows even when a removal is undone, so
            // including it would make before and after differ. Skipping the entry alone is not
            // enough: without disable_recursion_pending the iterator would still go down into the
            // directory. That call is also why this loop holds the iterator itself and the next
            // one does not.
            if (entry->path() == onDriveC("WINDOWS")) {
                entry.disable_recursion_pending();
                continue;
            }
            record(*entry, files);
        }
        for (const auto& entry : std::filesystem::recursive_directory_iterator(hostPath("tmp")))
            record(entry, files);
        return files;
    }
    static void record(const std::filesystem::directory_entry& entry,
                       std::map<std::string, std::string>& files) {
        struct stat status {};
        // lstat describes a symbolic link itself and does not fail on one whose target is gone.
        // The mode holds the file type too, so a file replaced by a directory shows up.
        EXPECT_EQ(::lstat(entry.path().c_str(), &status), 0);
        std::string content = std::to_string(status.st_mode);
        if (entry.is_regular_file())
            content += ":" + test_support::readHostFile(entry.path().string());
        files[entry.path().string()] = content;
    }
    std::vector<std::string> installedNames() {
        KRTResultList results;
        EXPECT_EQ(KRTManager(lock_).Query(nullptr, results), KRT_ERR_OK);
        std::vector<std::string> names;
        for (const KRTResult* record : results)
            names.push_back(NarrowString(record->name).text());
        // Sorted so that the result does not depend on the order of the database, and because
        // set_difference in the callers needs sorted input.
        std::sort(names.begin(), names.end());
        return names;
    }
};

// Removes `names` with `manager`.
int removeNames(KRTManager& manager, std::initializer_list<const char16_t*> names,
                KRTResultList& results, ProgressMonitor* monitor) {
    // Names go in as given and in order, repeated ones too; the test of a name listed twice
    // depends on that.
    WideStringList list;
    for (const char16_t* name : names)
        EXPECT_EQ(list.append(name), StatusCode::Ok);
    return manager.Remove(list, results, monitor);
}

// Runs the same removal eight times with the refusal moved one step further each time. The phases
// take 3, 1, 1 and 2 steps, so steps 1 to 5 come before the commit and 6 and 7 within it. Refusing
// step 4, for example, must leave files and database exactly as they were, while refusing step 6
// changes nothing about the outcome and leaves no record.
TEST_F(RemoveTest, ReportsFourPhasesAndStopsOnlyBeforeTheCommit) {
    static const std::vector<std::string> expectedCalls = {
        "begin 10,5,50,5", "steps 3", "step 1", "step 1",  "step 1", "next",
        "steps 1",         "step 1",  "next",   "steps 1", "step 1", "next",
        "steps 2",         "step 1",  "step 1"};
    // The monitor refuses the nth step; 0 refuses none. Steps 6 and 7 belong to the
    // commit, which is finished once begun.
    for (int refuse = 0; refuse <= 7; ++refuse) {
        writeApp();
        const auto before = snapshot();
        RecordingMonitor monitor(refuse);
        KRTResultList results;
        KRTManager manager(lock_);
        const int code = removeNames(manager, {u"app"}, results, &monitor);
        if (refuse == 0) {
            EXPECT_EQ(monitor.calls, expectedCalls);
        }
        if (refuse >= 1 && refuse <= 5) {
            EXPECT_EQ(code, KRT_ERR_CANCELLED) << "refused step " << refuse;
            ASSERT_EQ(results.count(), 1) << "refused step " << refuse;
            EXPECT_EQ(results.get(0)->code, KRT_ERR_CANCELLED);
            EXPECT_EQ(snapshot(), before) << "refused step " << refuse;
        } else {
            EXPECT_EQ(code, KRT_ERR_OK) << "refused step " << refuse;
            EXPECT_EQ(results.count(), 0) << "refused step " << refuse;
            EXPECT_FALSE(std::filesystem::exists(onDriveC("App"))) << "refused step " << refuse;
            EXPECT_EQ(installedNames(), std::vector<std::string>{"keep"});
        }
    }
}

// The first mention takes the package, so the second finds nothing by that name. The call then
// fails as a whole and the removal already prepared for the first mention is undone, which the
// equal snapshots prove.
TEST_F(RemoveTest, NameListedTwiceIsNotInstalledTheSecondTime) {
    writeApp();
    const auto before = snapshot();
    KRTResultList results;
    KRTManager manager(lock_);
    EXPECT_EQ(removeNames(manager, {u"app", u"app"}, results, nullptr), KRT_ERR_NOTFOUND);
    ASSERT_EQ(results.count(), 1);
    EXPECT_EQ(results.get(0)->code, KRT_ERR_NOTFOUND);
    EXPECT_EQ(NarrowString(results.get(0)->name), NarrowString("app"));
    EXPECT_EQ(snapshot(), before);
}

// One clean run counts the file operations of a removal, then the removal is repeated once for
// each of them with that call failing with EIO. Whatever the call was, the machine must end up
// either as before or with the removal in force, never in between.
TEST_F(RemoveTest, FaultAtEachFileOperationLeavesFilesAndDatabaseAsBefore) {
    host::FaultInjectingFileSystem faults(host::defaultFileSystem());
    writeApp();
    const auto before = snapshot();
    uint64_t calls = 0;
    {
        // The manager is built before the counting file system is put in place, here and in the
        // loop below. Its own file operations thus stay out of the count in both, and call n of a
        // later run is the same call as in this one.
        KRTManager manager(lock_);
        KRTResultList results;
        test_support::ScopedFileSystem scoped(faults);
        faults.clear();
        ASSERT_EQ(removeNames(manager, {u"app"}, results, nullptr), KRT_ERR_OK);
        calls = faults.calls(host::FileOperation::Any);
    }
    const auto after = snapshot();
    // If the removal changed nothing that snapshot can see, the comparisons below would pass
    // without proving anything.
    ASSERT_NE(after, before);
    int undone = 0;
    for (uint64_t nth = 1; nth <= calls; ++nth) {
        writeApp();
        int code = 0;
        KRTResultList results;
        {
            KRTManager manager(lock_);
            test_support::ScopedFileSystem scoped(faults);
            faults.failAt(host::FileOperation::Any, nth, EIO);
            code = removeNames(manager, {u"app"}, results, nullptr);
            // Shows that the run did get as far as call n; otherwise the turn would have tested a
            // removal without a fault.
            ASSERT_TRUE(faults.fired()) << "fault at call " << nth;
        }

        if (code == KRT_ERR_OK) {
            // A call whose failure does not matter: a log entry, or the clean-up of an
            // emptied directory after the commit.
            EXPECT_FALSE(std::filesystem::exists(onDriveC("App/bin/a"))) << "fault at call " << nth;
            EXPECT_EQ(snapshot()["database"], after.at("database")) << "fault at call " << nth;
        } else if (code == KRT_ERR_COMMITFAIL && snapshot()["database"] == after.at("database")) {
            // The database was saved; only deleting the backups of the removed files failed.
            EXPECT_FALSE(std::filesystem::exists(onDriveC("App/bin/a"))) << "fault at call " << nth;
        } else {
            ++undone;
            EXPECT_EQ(snapshot(), before) << "fault at call " << nth << " code " << code;
            // A failed save of the database takes the files back as well.
            EXPECT_TRUE(code == KRT_ERR_IO || code == KRT_ERR_PERMISSIONS ||
                        code == KRT_ERR_INTERNAL || code == KRT_ERR_COMMITFAIL)
                << "fault at call " << nth << " code " << code;
        }
    }
    // Guards against a loop in which every fault was harmless, so that the branch that checks the
    // undoing never ran.
    EXPECT_GT(undone, 0);
}

// Fails the first call of one kind with a given errno and checks the code it turns into. ENOMEM
// becomes a memory error, EACCES and EPERM a permission error, and the remaining failures an I/O
// error. Two errors count as success: a file that is already gone, and a directory that still
// holds something and is therefore left in place.
TEST_F(RemoveTest, InstalledFileFailuresMapToCodes) {
    static const struct {
        bool directory;
        host::FileOperation operation;
        int error;
        int expected;
    } cases[] = {
        {false, host::FileOperation::Rename, EIO, KRT_ERR_IO},
        {false, host::FileOperation::Rename, ENOSPC, KRT_ERR_IO},
        {false, host::FileOperation::Rename, EBUSY, KRT_ERR_IO},
        {false, host::FileOperation::Rename, ENOMEM, KRT_ERR_MEMORY},
        {false, host::FileOperation::Rename, EACCES, KRT_ERR_PERMISSIONS},
        {false, host::FileOperation::Stat, EIO, KRT_ERR_IO},
        {false, host::FileOperation::Stat, ENOENT, KRT_ERR_OK},  // already gone
        {true, host::FileOperation::RemoveDirectory, ENOTEMPTY, KRT_ERR_OK},
        {true, host::FileOperation::RemoveDirectory, EBUSY, KRT_ERR_IO},
        {true, host::FileOperation::RemoveDirectory, ENOMEM, KRT_ERR_MEMORY},
        {true, host::FileOperation::RemoveDirectory, EPERM, KRT_ERR_PERMISSIONS},
    };
    host::FaultInjectingFileSystem faults(host::defaultFileSystem());
    for (const auto& c : cases) {
        writeApp();
        // Files are taken away by a rename and empty directories by a directory removal, so the
        // path has to suit the operation that is to fail. The empty directory is made after
        // writeApp, which wipes the whole tree.
        const char16_t* path = c.directory ? u"C:\\App\\empty" : u"C:\\App\\bin\\a";
        std::filesystem::create_directories(onDriveC("App/empty"));
        Transfs files;
        int code = 0;
        {
            test_support::ScopedFileSystem scoped(faults);
            faults.failAt(c.operation, 1, c.error);
            code = KRTManager::RemoveInstalledFile(path, files);
        }
        EXPECT_EQ(code, c.expected) << "directory " << c.directory << " error " << c.error;
    }
    // Without faults a file and an empty directory go; a missing file is fine.
    writeApp();
    std::filesystem::create_directories(onDriveC("App/empty"));
    // Nothing is committed here, so the checks at the end see what the calls do at once, while the
    // transaction object still exists.
    Transfs files;
    EXPECT_EQ(KRTManager::RemoveInstalledFile(u"C:\\App\\bin\\a", files), KRT_ERR_OK);
    EXPECT_EQ(KRTManager::RemoveInstalledFile(u"C:\\App\\empty", files), KRT_ERR_OK);
    EXPECT_EQ(KRTManager::RemoveInstalledFile(u"C:\\App\\missing", files), KRT_ERR_OK);
    EXPECT_FALSE(std::filesystem::exists(onDriveC("App/bin/a")));
    EXPECT_FALSE(std::filesystem::exists(onDriveC("App/empty")));
}

// Tells from the number of renames whether a directory went in one piece or file by file. Of the
// 30 files the 15 with odd numbers lie in d and the 15 with even numbers in d\sub. A foreign file
// in d keeps d in place but lets sub go whole, leaving 15 single moves; one in sub holds both
// directories and leaves 30.
TEST_F(RemoveTest, ADirectoryAllOfWhoseEntriesGoIsMovedAsideWhole) {
    static const struct {
        const char* what;
        const char* foreign;  // a file of nobody's, or null
        bool listedLast;      // C:\App\d listed after its files
        uint64_t alone;       // files moved aside one by one
    } cases[] = {
        {"all listed", nullptr, false, 0},
        {"a file of nobody's in it", "App/d/mine.txt", false, 15},  // sub goes whole
        {"one in its subdirectory", "App/d/sub/mine.txt", false, 30},
        {"listed after its files", nullptr, true, 15},
    };
    constexpr int kFiles = 30;
    host::FaultInjectingFileSystem counter(host::defaultFileSystem());
    for (const auto& c : cases) {
        std::filesystem::remove_all(onDriveC("App"));
        std::filesystem::create_directories(onDriveC("App/d/sub"));
        std::vector<std::string> listed = {"App/d", "App/d/sub"};
        for (int i = 0; i < kFiles; ++i) {
            listed.push_back(std::string(i % 2 ? "App/d/" : "App/d/sub/") + "f" +
                             std::to_string(i));
            test_support::writeHostFile(onDriveC(listed.back()), "file\n");
        }
        // Moves App/d from the front to the end of the list while sub stays ahead of its files. So
        // sub still goes whole, but the 15 files directly in d are reached before d is and move
        // one by one.
        if (c.listedLast)
            std::rotate(listed.begin(), listed.begin() + 1, listed.end());
        if (c.foreign != nullptr)
            test_support::writeHostFile(onDriveC(c.foreign), "mine\n");
        std::vector<std::string> files;
        for (std::string path : listed) {
            std::replace(path.begin(), path.end(), '/', '\\');
            files.push_back("C:\\" + path);
        }
        writeDatabase({{"app", {}, {}, files}});
        KRTResultList results;
        KRTManager manager(lock_);
        {
            test_support::ScopedFileSystem scoped(counter);
            counter.clear();
            EXPECT_EQ(removeNames(manager, {u"app"}, results, nullptr), KRT_ERR_OK) << c.what;
        }
        // One rename for each file moved alone, one for each directory moved whole, and
        // the database's own.
        const uint64_t renames = counter.calls(host::FileOperation::Rename);
        // The margin leaves room for up to four renames besides the single moves. For 15 files
        // that means 15 to 19, well apart from the 30 that moving each file alone would take.
        EXPECT_GE(renames, c.alone) << c.what;
        EXPECT_LT(renames, c.alone + 5) << c.what;
        // Either way everything listed goes but the directories that hold the foreign file.
        const std::string foreign = c.foreign != nullptr ? c.foreign : "";
        for (const std::string& path : listed) {
            // rfind from position 0 is a test for a prefix. With App/d/sub/mine.txt, both App/d
            // and App/d/sub must survive and no listed file may. The added slash makes only true
            // parent directories match, and an empty foreign path matches nothing.
            EXPECT_EQ(std::filesystem::exists(onDriveC(path)), foreign.rfind(path + "/", 0) == 0)
                << c.what << ": " << path;
        }
        if (c.foreign != nullptr) {
            EXPECT_EQ(test_support::readHostFile(onDriveC(c.foreign)), "mine\n") << c.what;
        }
        EXPECT_TRUE(installedNames().empty()) << c.what;
    }
}

// One link leads to a directory with a file the package does not list, the other to nothing.
// Following the first would take the file with it, so the file is read back at the end. The checks
// use is_symlink because exists follows a link and would report the dangling one as absent even if
// it were still there.
TEST_F(RemoveTest, SymbolicLinksAreRemovedAsThemselves) {
    std::filesystem::create_directories(onDriveC("App/target"));
    test_support::writeHostFile(onDriveC("App/target/kept"), "kept\n");
    std::filesystem::create_directory_symlink(onDriveC("App/target"), onDriveC("App/dirlink"));
    std::filesystem::create_symlink(onDriveC("App/nothing"), onDriveC("App/dangling"));
    writeDatabase({{"links", {}, {}, {"C:\\App\\dirlink", "C:\\App\\dangling"}}});
    KRTResultList results;
    KRTManager manager(lock_);
    EXPECT_EQ(removeNames(manager, {u"links"}, results, nullptr), KRT_ERR_OK);
    EXPECT_FALSE(std::filesystem::is_symlink(onDriveC("App/dirlink")));
    EXPECT_FALSE(std::filesystem::is_symlink(onDriveC("App/dangling")));
    EXPECT_EQ(test_support::readHostFile(onDriveC("App/target/kept")), "kept\n");
}

TEST_F(RemoveTest, SmartRemoveTakesWhatOnlyTheNamedPackageNeeds) {
    // app needs lib and shared; tool needs shared; app-de is app's language pack and
    // plugin its slave; orphan-de is the language pack of a package that is not installed.
    const std::vector<TestPackage> packages = {
        {"app", {"lib", "shared"}, {}, {}},
        {"lib", {}, {}, {}},
        {"shared", {}, {}, {}},
        {"tool", {"shared"}, {}, {}},
        {"app-de", {}, {"app"}, {}},
        {"plugin", {"app slave"}, {}, {}},
        {"orphan-de", {}, {"gone"}, {}},
    };
    static const struct {
        const char16_t* name;
        int expected;
        // Kept in sorted order, since it goes to set_difference as it stands.
        std::vector<std::string> removed;
    } cases[] = {
        {u"app", KRT_ERR_OK, {"app", "app-de", "lib", "plugin"}},
        {u"tool", KRT_ERR_OK, {"tool"}},
        {u"lib", KRT_ERR_ARGUMENT, {}},     // app still needs it
        {u"app-de", KRT_ERR_ARGUMENT, {}},  // its base stays
        {u"plugin", KRT_ERR_ARGUMENT, {}},
        {u"orphan-de", KRT_ERR_OK, {"orphan-de"}},
        {u"missing", KRT_ERR_NOTFOUND, {}},
    };
    for (const auto& c : cases) {
        const std::string name = NarrowString(c.name).text();
        writeDatabase(packages);
        const std::vector<std::string> all = installedNames();
        KRTResultList results;
        EXPECT_EQ(KRTManager(lock_).SmartRemove(c.name, results, nullptr), c.expected) << name;
        std::vector<std::string> expected;
        std::set_difference(all.begin(), all.end(), c.removed.begin(), c.removed.end(),
                            std::back_inserter(expected));
        EXPECT_EQ(installedNames(), expected) << name;
        if (name == "missing") {
            ASSERT_EQ(results.count(), 1);
            EXPECT_EQ(results.get(0)->code, KRT_ERR_NOTFOUND);
        } else {
            // A refusal because the package is still needed shows in the return code only; a name
            // that is not installed also leaves a record.
            EXPECT_EQ(results.count(), 0) << name;
        }
    }
}

// Words of `text` separated by single spaces.
std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    // Extraction skips leading and trailing blanks, so an empty text gives an empty list and the
    // trailing space of a joined list does no harm.
    for (std::string word; in >> word;)
        result.push_back(word);
    return result;
}

// The marks that smart remove spreads, as the passes over the map find them: which
// packages go and in which order (the log of their removal), the records, and how many
// passes each propagation took (its steps).
TEST_F(RemoveTest, SmartRemoveMarksOnDependencyGraphs) {
    using Packages = std::vector<TestPackage>;
    // Map order a f b g c h d e: each package needs the one before it, so marking from
    // e gains one package per pass. x, which keeps c, comes between f and b.
    const Packages chain = {{"a", {}, {}, {}},    {"f", {"a"}, {}, {}}, {"b", {"f"}, {}, {}},
                            {"g", {"b"}, {}, {}}, {"c", {"g"}, {}, {}}, {"h", {"c"}, {}, {}},
                            {"d", {"h"}, {}, {}}, {"e", {"d"}, {}, {}}};
    Packages chainHeldAtC = chain;
    chainHeldAtC.push_back({"x", {"c"}, {}, {}});
    // Map order a x b c.
    const Packages cycle = {{"a", {"b"}, {}, {}}, {"b", {"c"}, {}, {}}, {"c", {"a"}, {}, {}}};
    Packages cycleHeld = cycle;
    cycleHeld.push_back({"x", {"b"}, {}, {}});
    // app needs lib; plugin is app's slave and needs helper, and addon is plugin's
    // slave; lib-de is lib's language pack and app-de app's; tool keeps lib. Map order:
    // lib-de orphan-de plugin app lib app-de tool addon helper.
    const Packages family = {{"app", {"lib"}, {}, {}},
                             {"lib", {}, {}, {}},
                             {"plugin", {"app slave", "helper"}, {}, {}},
                             {"addon", {"plugin slave"}, {}, {}},
                             {"helper", {}, {}, {}},
                             {"lib-de", {}, {"lib"}, {}},
                             {"app-de", {}, {"app"}, {}},
                             {"orphan-de", {}, {"gone"}, {}}};
    Packages familyWithTool = family;
    familyWithTool.push_back({"tool", {"lib"}, {}, {}});
    // e needs d, which needs a package that is not installed, and so does b. Map order
    // b d e.
    const Packages missing = {
        {"e", {"d"}, {}, {}}, {"d", {"gone"}, {}, {}}, {"b", {"gone"}, {}, {}}};
    // A dependency list that does not read (an entry without a name) before or after a
    // missing dependency. Map order a e.
    const Packages brokenFirst = {{"a", {""}, {}, {}}, {"e", {"gone"}, {}, {}}};
    const Packages brokenLast = {{"a", {"gone"}, {}, {}}, {"e", {""}, {}, {}}};
    // Each propagation ends with a pass that changes nothing, and that pass is a step too. From e
    // in the chain, seven passes mark d, h, c, g, b, f and a, and the eighth finds no more, hence
    // 8. When x holds c, the marks of c, g, b, f and a are cleared again and only h, d and e go.
    // If the named package itself loses its mark, the answer is KRT_ERR_ARGUMENT and nothing is
    // removed.
    static const struct {
        const Packages& packages;
        const char16_t* name;
        int refuse;  // the monitor's step that asks to stop; 0: none
        int expected;
        const char* records;  // "code,name" each
        const char* removed;  // in the order of removal
        int spreadSteps;
        int clearSteps;
    } cases[] = {
        {chain, u"e", 0, KRT_ERR_OK, "", "a f b g c h d e", 8, 1},
        {chain, u"a", 0, KRT_ERR_ARGUMENT, "", "", 1, 2},
        {chain, u"e", 4, KRT_ERR_CANCELLED, "25,", "", 3, 0},
        {chainHeldAtC, u"e", 0, KRT_ERR_OK, "", "h d e", 8, 5},
        {cycle, u"b", 0, KRT_ERR_OK, "", "a b c", 2, 1},
        {cycleHeld, u"a", 0, KRT_ERR_ARGUMENT, "", "", 2, 2},
        {family, u"app", 0, KRT_ERR_OK, "", "lib-de plugin app lib app-de addon helper", 3, 1},
        {familyWithTool, u"app", 0, KRT_ERR_OK, "", "plugin app app-de addon helper", 3, 3},
        {family, u"lib-de", 0, KRT_ERR_ARGUMENT, "", "", 1, 2},
        {family, u"orphan-de", 0, KRT_ERR_OK, "", "orphan-de", 1, 1},
        {missing, u"e", 0, KRT_ERR_NOTFOUND, "", "", 2, 0},
        {missing, u"d", 0, KRT_ERR_NOTFOUND, "", "", 1, 0},
        {brokenFirst, u"e", 0, KRT_ERR_CORRUPT, "5,a", "", 1, 0},
        {brokenLast, u"a", 0, KRT_ERR_NOTFOUND, "", "", 1, 0},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const std::string label = "case " + std::to_string(i) + ", " + NarrowString(c.name).text();
        writeDatabase(c.packages);
        // The removal order is read from the log, so entries of earlier cases must not be in it.
        std::filesystem::remove(onDriveC("WINDOWS/vxqkrt.log"));
        const std::vector<std::string> all = installedNames();
        RecordingMonitor monitor(c.refuse);
        KRTResultList results;
        EXPECT_EQ(KRTManager(lock_).SmartRemove(c.name, results, &monitor), c.expected) << label;

        std::vector<std::string> records;
        for (const KRTResult* record : results)
            records.push_back(std::to_string(record->code) + "," +
                              NarrowString(record->name).text());
        EXPECT_EQ(records, words(c.records)) << label;

        const std::string marker = "Remove files for package: ";
        std::string removed;
        std::istringstream log(test_support::readHostFile(onDriveC("WINDOWS/vxqkrt.log")));
        for (std::string line; std::getline(log, line);) {
            const size_t at = line.find(marker);
            if (at != std::string::npos)
                removed += words(line.substr(at + marker.size())).front() + " ";
        }
        EXPECT_EQ(words(removed), words(c.removed)) << label;
        // The expected names are in the order of removal; set_difference needs them sorted, so it
        // works on a copy.
        std::vector<std::string> gone = words(c.removed);
        std::sort(gone.begin(), gone.end());
        std::vector<std::string> left;
        std::set_difference(all.begin(), all.end(), gone.begin(), gone.end(),
                            std::back_inserter(left));
        EXPECT_EQ(installedNames(), left) << label;

        // The steps of each phase: the calls up to its "next".
        std::vector<int> steps(1, 0);
        for (const std::string& call : monitor.calls) {
            if (call == "next")
                steps.push_back(0);
            else if (call == "step 1")
                ++steps.back();
        }
        // A run that fails or is cancelled while spreading has fewer than three phases; the
        // padding gives those it never reached 0 steps. In a longer run the phases after the
        // clearing are cut off.
        steps.resize(3, 0);
        EXPECT_EQ(steps[1], c.spreadSteps) << label;
        EXPECT_EQ(steps[2], c.clearSteps) << label;
    }
}

// Eight weights are declared and seven changes of phase separate them. The last four, 10,5,50,5,
// are those that Remove declares when called by itself. lib goes along with app because nothing
// else needs it.
TEST_F(RemoveTest, SmartRemoveDeclaresEightPhases) {
    writeDatabase({{"app", {"lib"}, {}, {}}, {"lib", {}, {}, {}}});
    RecordingMonitor monitor(0);
    KRTResultList results;
    EXPECT_EQ(KRTManager(lock_).SmartRemove(u"app", results, &monitor), KRT_ERR_OK);
    ASSERT_FALSE(monitor.calls.empty());
    EXPECT_EQ(monitor.calls[0], "begin 2,20,20,2,10,5,50,5");
    EXPECT_EQ(std::count(monitor.calls.begin(), monitor.calls.end(), "next"), 7);
    EXPECT_EQ(installedNames(), std::vector<std::string>{});
}

}  // namespace
