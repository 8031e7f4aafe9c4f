#include "krtlib/krt_manager.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iterator>
#include <map>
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
        for (const char* name : {"one", "two", "three"}) {
            headers += std::string("\t<KRTHeader>\n\t\t<Name>\n\t\t\t") + name +
                       "\n\t\t</Name>\n\t\t<Files>\n\t\t</Files>\n\t</KRTHeader>\n";
        }
        test_support::writeHostFile(onDriveC("WINDOWS/vxqkrt.db"),
                                    "<KRTHeaderSet>\n" + headers + "</KRTHeaderSet>\n");
        ASSERT_EQ(lock_.acquire(), KRT_ERR_OK);
    }
    void TearDown() override {
        (void)lock_.release();
        MachineTest::TearDown();
    }
    OperationLock lock_;
};

TEST_F(KRTManagerTest, VerifyAllStepsOncePerPackageAndStopsWhenAsked) {
    RecordingMonitor goOn(0);
    KRTResultList results;
    EXPECT_EQ(KRTManager(lock_).Verify(nullptr, results, &goOn, true), KRT_ERR_OK);
    EXPECT_EQ(goOn.calls,
              (std::vector<std::string>{"begin 10", "steps 3", "step 1", "step 1", "step 1"}));
    EXPECT_EQ(results.count(), 0);

    RecordingMonitor refuse(2);
    EXPECT_EQ(KRTManager(lock_).Verify(nullptr, results, &refuse, true), KRT_ERR_CANCELLED);
    EXPECT_EQ(refuse.calls, (std::vector<std::string>{"begin 10", "steps 3", "step 1", "step 1"}));
    ASSERT_EQ(results.count(), 1);
    EXPECT_EQ(results.get(0)->code, KRT_ERR_CANCELLED);
    EXPECT_EQ(results.get(0)->name.length(), 0);
}

// One package of a test database.
struct TestPackage {
    std::string name;
    std::vector<std::string> dependencies;  // "name" or "name slave"
    std::vector<std::string> languageOf;    // base packages this one is a language pack of
    std::vector<std::string> files;         // Windows paths
};

std::string element(const std::string& tag, const std::string& value) {
    return "<" + tag + ">\n" + value + "\n</" + tag + ">\n";
}

std::string headerText(const TestPackage& package) {
    std::string text = element("Name", package.name) + element("Version", "1.0");
    std::string dependencies;
    for (const std::string& dependency : package.dependencies) {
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
        std::filesystem::remove_all(onDriveC("App"));
        std::filesystem::create_directories(onDriveC("App/bin"));
        test_support::writeHostFile(onDriveC("App/bin/a"), "first\n");
        test_support::writeHostFile(onDriveC("App/bin/b"), "second\n");
        ASSERT_EQ(::chmod(onDriveC("App/bin/b").c_str(), 0444), 0);
        writeDatabase(
            {{"app", {}, {}, {"C:\\App", "C:\\App\\bin", "C:\\App\\bin\\a", "C:\\App\\bin\\b"}},
             {"keep", {}, {}, {}}});
    }
    // Everything on C: but the Windows directory, and in $TMP (path, mode and content), and
    // the database file.
    std::map<std::string, std::string> snapshot() const {
        std::map<std::string, std::string> files;
        files["database"] = test_support::readHostFile(onDriveC("WINDOWS/vxqkrt.db"));
        for (auto entry = std::filesystem::recursive_directory_iterator(onDriveC(""));
             entry != std::filesystem::recursive_directory_iterator(); ++entry) {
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
        std::sort(names.begin(), names.end());
        return names;
    }
};

// Removes `names` with `manager`.
int removeNames(KRTManager& manager, std::initializer_list<const char16_t*> names,
                KRTResultList& results, ProgressMonitor* monitor) {
    WideStringList list;
    for (const char16_t* name : names)
        EXPECT_EQ(list.append(name), StatusCode::Ok);
    return manager.Remove(list, results, monitor);
}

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

TEST_F(RemoveTest, FaultAtEachFileOperationLeavesFilesAndDatabaseAsBefore) {
    host::FaultInjectingFileSystem faults(host::defaultFileSystem());
    writeApp();
    const auto before = snapshot();
    uint64_t calls = 0;
    {
        KRTManager manager(lock_);
        KRTResultList results;
        test_support::ScopedFileSystem scoped(faults);
        faults.clear();
        ASSERT_EQ(removeNames(manager, {u"app"}, results, nullptr), KRT_ERR_OK);
        calls = faults.calls(host::FileOperation::Any);
    }
    const auto after = snapshot();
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
    EXPECT_GT(undone, 0);
}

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
    Transfs files;
    EXPECT_EQ(KRTManager::RemoveInstalledFile(u"C:\\App\\bin\\a", files), KRT_ERR_OK);
    EXPECT_EQ(KRTManager::RemoveInstalledFile(u"C:\\App\\empty", files), KRT_ERR_OK);
    EXPECT_EQ(KRTManager::RemoveInstalledFile(u"C:\\App\\missing", files), KRT_ERR_OK);
    EXPECT_FALSE(std::filesystem::exists(onDriveC("App/bin/a")));
    EXPECT_FALSE(std::filesystem::exists(onDriveC("App/empty")));
}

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
            EXPECT_EQ(results.count(), 0) << name;
        }
    }
}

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
