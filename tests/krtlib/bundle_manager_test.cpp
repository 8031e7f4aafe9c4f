/*
 * Expands real bundles, built with tar and gzip, and checks the resulting path list, the temporary
 * files and the log. The tests write packages into work/, pack some of them into a bundle, and
 * pass a WideStringList to Expand, which replaces a bundle's path in that same list by the paths
 * of its extracted members. Those files last only as long as the manager, so they are read while
 * it is alive. The last two tests make writing or creating a member fail and check what stays in
 * the list.
 */
#include "krtlib/bundle_manager.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "host/fault_injection.h"
#include "host/paths.h"
#include "host/text_encoding.h"
#include "krtlib/package_file.h"
#include "krtlib/result_codes.h"
#include "tests/support/test_root.h"

namespace {

namespace fs = std::filesystem;

// A null name becomes visible text, so a comparison fails with a message instead of reading
// through a null pointer.
std::string narrow(const char16_t* text) {
    return text ? host::wideToAnsi(text) : std::string("(null)");
}

// Takes a copy, which is needed to compare the list before and after Expand, since Expand changes
// it in place.
std::vector<std::string> listOf(const WideStringList& list) {
    std::vector<std::string> items;
    for (const char16_t* item : list)
        items.push_back(narrow(item));
    return items;
}

// The manager logs its own address, and the expected log lines are built with this same "%p" form.
std::string addressOf(const void* object) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", object);
    return text;
}

// Bundles and their package files are put together with GNU tar and gzip.
class BundleManagerTest : public test_support::MachineTest {
  protected:
    // The base class goes first, because hostPath needs the machine's root. WINDIR is removed so
    // that a value from the surrounding environment cannot reach the tested code; loggedMessages
    // looks for the log in WINDOWS on drive C.
    void SetUp() override {
        MachineTest::SetUp();
        environment_.unset("WINDIR");
        fs::create_directories(hostPath("work"));
    }

    // ASSERT_EQ leaves only this helper: the failure is recorded, but the calling test goes on.
    void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

    // work/<name>: `document` followed by a gzip'd tar of the listed entries of work/.
    void writeArchiveFile(const std::string& name, const std::string& document,
                          const std::string& members) {
        const std::string work = hostPath("work");
        // tar keeps the order in which the entries are listed, and --no-recursion stores a
        // directory as a single entry without its contents. gzip -n leaves out the file name and
        // time. The payload lies outside work/, so it cannot become an entry.
        run("cd " + work + " && tar --format=gnu --no-recursion -cf - " + members +
            " | gzip -n > " + hostPath("payload.gz"));
        test_support::writeHostFile(work + "/" + name,
                                    document + test_support::readHostFile(hostPath("payload.gz")));
    }

    // work/<name>: a package named `package` whose payload holds one file.
    std::string writePackage(const std::string& name, const std::string& package) {
        test_support::writeHostFile(hostPath("work/" + package + ".txt"), "data of " + package);
        writeArchiveFile(name, "<KRTHeader>\n <Name>" + package + "</Name>\n</KRTHeader>\n",
                         package + ".txt");
        // The complete bytes are returned as the reference for the member that Expand later
        // extracts.
        return test_support::readHostFile(hostPath("work/" + name));
    }

    // The Windows path of work/<name>.
    std::u16string pathOf(const std::string& name) const {
        return host::ansiToWide(hostPath("work/" + name));
    }

    // List entries are Windows paths, so they are mapped back before the file system library can
    // use them.
    static std::string hostFileOf(const std::string& windowsPath) {
        std::string path;
        EXPECT_TRUE(host::toHostPath(windowsPath, path)) << windowsPath;
        return path;
    }

    // The directory order is unspecified, so callers rely only on the number of names.
    std::vector<std::string> temporaryFiles() const {
        std::vector<std::string> names;
        for (const auto& item : fs::directory_iterator(hostPath("tmp")))
            names.push_back(item.path().filename().string());
        return names;
    }

    // The messages this component logged, in order, without time, source and line end.
    std::vector<std::string> loggedMessages() const {
        const std::string text = test_support::readHostFile(onDriveC("WINDOWS/vxqkrt.log"));
        // Lines of other components do not match and are skipped. The message is the captured
        // group; it stops at the carriage return that ends the line.
        const std::regex line("\\(bundle_manager:[0-9]+\\) ([^\r]*)\r\n");
        std::vector<std::string> messages;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), line);
             it != std::sregex_iterator(); ++it)
            messages.push_back((*it)[1]);
        return messages;
    }

    static void setList(WideStringList& list, const std::vector<std::u16string>& items) {
        for (const auto& item : items)
            ASSERT_EQ(list.append(item.c_str()), StatusCode::Ok);
    }
};

TEST_F(BundleManagerTest, PackageFilesPassThroughWithoutTemporaryFiles) {
    writePackage("a.pkg", "a");
    // Root element names differ from the bundle's only in case: no bundle.
    test_support::writeHostFile(hostPath("work/b.txt"), "inner");
    writeArchiveFile("lower.pkg", "<krtbundle></krtbundle>\n", "b.txt");
    writeArchiveFile("upper.pkg", "<KRTBUNDLE></KRTBUNDLE>\n", "b.txt");

    KRTBundleManager manager;
    WideStringList paths;
    // missing.pkg does not exist, yet Expand reports no error and leaves its path for whoever
    // opens it later.
    setList(paths,
            {pathOf("a.pkg"), pathOf("lower.pkg"), pathOf("missing.pkg"), pathOf("upper.pkg")});
    const std::vector<std::string> before = listOf(paths);
    EXPECT_EQ(manager.Expand(paths), KRT_ERR_OK);
    EXPECT_EQ(listOf(paths), before);
    EXPECT_TRUE(temporaryFiles().empty());
}

TEST_F(BundleManagerTest, BundleBecomesItsMembersInArchiveOrderUntilTheManagerGoes) {
    // Archive order differs from name order.
    const std::string packages[] = {writePackage("c.pkg", "c"), writePackage("a.pkg", "a"),
                                    writePackage("b.pkg", "b")};
    writeArchiveFile("bundle.krt", "<KRTBundle></KRTBundle>\n", "c.pkg a.pkg b.pkg");
    writePackage("plain.pkg", "plain");

    // Held by pointer so that the test can end the manager's life and then look at what is left on
    // disk.
    auto manager = std::make_unique<KRTBundleManager>();
    // Taken now because the log is compared after the manager is gone.
    const std::string address = addressOf(manager.get());
    WideStringList paths;
    // The same plain package stands on both sides of the bundle: the three members must land
    // between them, and the duplicate must stay, which makes 1 + 3 + 1 = 5 entries.
    setList(paths, {pathOf("plain.pkg"), pathOf("bundle.krt"), pathOf("plain.pkg")});
    ASSERT_EQ(manager->Expand(paths), KRT_ERR_OK);

    const std::vector<std::string> expanded = listOf(paths);
    ASSERT_EQ(expanded.size(), 5u);
    EXPECT_EQ(expanded.front(), narrow(pathOf("plain.pkg").c_str()));
    EXPECT_EQ(expanded.back(), narrow(pathOf("plain.pkg").c_str()));
    // Drops the plain package at each end and leaves the extracted members.
    const std::vector<std::string> members(expanded.begin() + 1, expanded.end() - 1);
    const char* names[] = {"c", "a", "b"};
    for (size_t i = 0; i < members.size(); ++i) {
        const std::string& member = members[i];
        EXPECT_EQ(member.substr(member.size() - 4), "BUND") << member;
        const std::string file = hostFileOf(member);
        EXPECT_EQ(fs::path(file).parent_path(), fs::path(hostPath("tmp"))) << member;
        // A member is the package byte for byte, and only its owner may read or write it.
        EXPECT_EQ(test_support::readHostFile(file), packages[i]) << member;
        EXPECT_EQ(fs::status(file).permissions(), fs::perms(0600)) << member;
        // And it reads back as the package it is.
        PackageFile package(host::ansiToWide(member).c_str());
        EXPECT_EQ(package.status(), KRT_ERR_OK) << member;
        EXPECT_EQ(narrow(package.GetName()), names[i]) << member;
    }
    // One file per member: no unpacked payload or other helper file is left beside them.
    EXPECT_EQ(temporaryFiles().size(), 3u);

    // Destroying the manager deletes the files, so a caller must finish with the expanded paths
    // before that.
    manager.reset();
    for (const std::string& member : members)
        EXPECT_FALSE(fs::exists(hostFileOf(member))) << member;
    EXPECT_TRUE(temporaryFiles().empty());
    const std::vector<std::string> expected = {
        "KRTBundleManager: Create " + address,
        "Bundle Expand(" + address + "): c.pkg -> " + members[0],
        "Bundle Expand(" + address + "): a.pkg -> " + members[1],
        "Bundle Expand(" + address + "): b.pkg -> " + members[2],
        "KRTBundleManager: Delete " + address,
    };
    // The whole sequence is compared, so an extra or reordered message fails too. The last line
    // exists only because the manager has been destroyed.
    EXPECT_EQ(loggedMessages(), expected);
}

TEST_F(BundleManagerTest, DirectoryEntryBecomesAnEmptyMemberFile) {
    const std::string package = writePackage("a.pkg", "a");
    fs::create_directories(hostPath("work/sub"));
    // "sub" is stored as one directory entry ahead of the package.
    writeArchiveFile("bundle.krt", "<KRTBundle></KRTBundle>\n", "sub a.pkg");

    KRTBundleManager manager;
    WideStringList paths;
    setList(paths, {pathOf("bundle.krt")});
    ASSERT_EQ(manager.Expand(paths), KRT_ERR_OK);
    const std::vector<std::string> members = listOf(paths);
    ASSERT_EQ(members.size(), 2u);
    EXPECT_TRUE(fs::is_regular_file(hostFileOf(members[0])));
    EXPECT_EQ(fs::file_size(hostFileOf(members[0])), 0u);
    // The package after the directory is intact, so the entry without data did not shift the
    // reading of the archive.
    EXPECT_EQ(test_support::readHostFile(hostFileOf(members[1])), package);
    // The caller finds out that the empty member is no package.
    PackageFile empty(host::ansiToWide(members[0]).c_str());
    EXPECT_NE(empty.status(), KRT_ERR_OK);
}

TEST_F(BundleManagerTest, FullDiskWhileWritingKeepsTheMemberListed) {
    const std::string packages[] = {writePackage("a.pkg", "a"), writePackage("b.pkg", "b")};
    writeArchiveFile("bundle.krt", "<KRTBundle></KRTBundle>\n", "a.pkg b.pkg");

    // The order of these three objects matters: they are destroyed in reverse, so the manager
    // removes its files while the installed file system still exists, and the wrapper outlives its
    // installation.
    host::FaultInjectingFileSystem faults(host::defaultFileSystem());
    test_support::ScopedFileSystem installed(faults);
    KRTBundleManager manager;
    // Set only after the bundle is written and the manager built, so that nothing earlier can use
    // up the first write. ENOSPC has to come back from Expand as KRT_ERR_NOSPACE.
    faults.failAt(host::FileOperation::Write, 1, ENOSPC);
    WideStringList paths;
    setList(paths, {pathOf("bundle.krt")});
    EXPECT_EQ(manager.Expand(paths), KRT_ERR_NOSPACE);
    // Confirms that the error came from the injected fault and not from another cause.
    EXPECT_TRUE(faults.fired());

    // The first member's write failed; it is listed all the same, and the next member
    // is still expanded.
    const std::vector<std::string> members = listOf(paths);
    ASSERT_EQ(members.size(), 2u);
    // The failed member's path is valid but its content is not the package, so the list alone does
    // not show which member is damaged; the result code has to be checked.
    EXPECT_NE(test_support::readHostFile(hostFileOf(members[0])), packages[0]);
    EXPECT_EQ(test_support::readHostFile(hostFileOf(members[1])), packages[1]);
}

TEST_F(BundleManagerTest, MemberThatCannotBeCreatedEndsItsBundle) {
    writePackage("a.pkg", "a");
    writePackage("b.pkg", "b");
    writeArchiveFile("bundle.krt", "<KRTBundle></KRTBundle>\n", "a.pkg b.pkg");
    // Nobody, not even the superuser, can create files in /proc.
    environment_.set("TMP", "/proc");

    KRTBundleManager manager;
    WideStringList paths;
    // The bundle's path disappears with no member in its place, while the package after it stays.
    // This differs from a failed write, where the member remains listed.
    setList(paths, {pathOf("bundle.krt"), pathOf("a.pkg")});
    EXPECT_EQ(manager.Expand(paths), KRT_ERR_INTERNAL);
    EXPECT_EQ(listOf(paths), std::vector<std::string>{narrow(pathOf("a.pkg").c_str())});

    const std::vector<std::string> messages = loggedMessages();
    // The first message is the constructor's. Only one creation error follows although the bundle
    // has two members, so the second was not tried. The manager is still alive, so there is no
    // Delete line yet.
    ASSERT_EQ(messages.size(), 3u);
    // The digits in the file name and the error number vary, hence a pattern. Four backslashes in
    // the source are two in the expression, which match one in the log. /proc shows up there in
    // its Windows form, on drive Z:.
    EXPECT_TRUE(std::regex_match(messages[1],
                                 std::regex("Error creating Z:\\\\proc\\\\TMP[0-9]+BUND: [0-9]+")))
        << messages[1];
    EXPECT_EQ(messages[2], "KRT_ERR_INTERNAL");
}

}  // namespace
