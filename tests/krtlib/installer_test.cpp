/*
 * Builds real packages on the host, installs them on an emulated C: drive and checks the return
 * code, the result list, the log and the files left behind. A package is an XML-like header with a
 * gzip'd tar directly behind it. InstallFiles unpacks it through a Transfs, whose changes stay
 * open until Commit keeps them or Rollback undoes them. Many tests therefore take a listing of C:
 * first and compare it after the rollback. Where a test calls ClosePayload, it does so before
 * ending the Transfs.
 */
#include "krtlib/installer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/sha1_digest.h"
#include "host/fault_injection.h"
#include "host/file_system.h"
#include "host/text_encoding.h"
#include "krtlib/registry_store.h"
#include "krtlib/result_codes.h"
#include "tests/support/test_root.h"

namespace {

namespace fs = std::filesystem;
using test_support::readHostFile;
using test_support::writeHostFile;

// A null pointer becomes "(null)", so that a failed comparison tells it from an empty string;
// building a std::string from null would be undefined.
std::string narrow(const char16_t* text) {
    return text ? host::wideToAnsi(text) : std::string("(null)");
}

std::u16string wide(const std::string& text) {
    return host::ansiToWide(text);
}

// Keeps a listing at one short line per file, even for the 600 KB member of the last test.
std::string sha1Of(const std::string& data) {
    Sha1Digest digest;
    digest.update(data.data(), static_cast<std::ptrdiff_t>(data.size()));
    return std::string(digest.hexDigest().text());
}

// One record of a result list as "code|name|version|file|description".
std::string recordText(const KRTResult& record) {
    // An empty field leaves nothing between its bars: "7|demo|1.0||Demo tools" is a record that
    // names no file.
    return std::to_string(record.code) + "|" + narrow(record.name.text()) + "|" +
           narrow(record.version.text()) + "|" + narrow(record.file.text()) + "|" +
           narrow(record.description.text());
}

// Every record ends in a newline, so comparing with a one-line string also checks that there is
// exactly one record.
std::string recordsText(const KRTResultList& results) {
    std::string text;
    for (int i = 0; i < results.count(); ++i) {
        text += recordText(*results.get(i)) + "\n";
    }
    return text;
}

// A file or directory to be packed. The name is relative to src_, and the mode is set on the
// source file so that tar records it. The data of a directory is ignored.
struct Member {
    std::string name;
    std::string data;
    unsigned mode;  // permission bits; a name ending in "/" is a directory
};

// Payloads are made by GNU tar and gzip from files under src/, so the archive format
// comes from the tools, not from this code.
class InstallerTest : public test_support::MachineTest {
  protected:
    void SetUp() override {
        MachineTest::SetUp();
        ::umask(022);  // new directories get 0755
        // Log and registry live on D:, so that listings of C: see only installed files.
        fs::create_directories(root_ + "/drive_d/WINDOWS");
        // logText() reads the log from this directory, so the two must change together.
        environment_.set("WINDIR", "D:\\WINDOWS");
        src_ = hostPath("src");
        fs::create_directories(src_);
    }

    // ASSERT_EQ needs a void function and leaves only this one: after a failed command the caller
    // goes on, with the failure already recorded.
    void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

    // A header for package demo 1.0 whose Files list names `files`; `root` is the
    // InstallRoot (none when empty), `extra` more elements.
    static std::string header(const std::string& root, const std::vector<std::string>& files,
                              const std::string& extra = "") {
        // Names and roots are pasted in without escaping, so they must not contain "<" or "&".
        std::string text =
            "<KRTHeader>\n<Name>demo</Name>\n<Version>1.0</Version>\n"
            "<Description>Demo tools</Description>\n";
        // An empty root leaves the whole element out instead of writing an empty one.
        if (!root.empty())
            text += "<InstallRoot>" + root + "</InstallRoot>\n";
        text += "<Files>\n";
        for (const std::string& name : files)
            text += "<File><Name>" + name + "</Name></File>\n";
        // The payload follows this last newline directly, so the size of the text is also the
        // offset of the payload in the package. TruncatedPayloadFailsTheMember counts on that.
        return text + "</Files>\n" + extra + "</KRTHeader>\n";
    }

    // Gives a Files list that matches the archive exactly, in the same order; directory names keep
    // their trailing slash.
    static std::vector<std::string> namesOf(const std::vector<Member>& members) {
        std::vector<std::string> names;
        for (const Member& member : members)
            names.push_back(member.name);
        return names;
    }

    // Writes the members below src/ and makes package `name`: `headerText`, then a gzip'd
    // GNU tar of the members in the order given. Answers the package's path.
    std::u16string makePackage(const std::string& name, const std::string& headerText,
                               const std::vector<Member>& members,
                               const std::string& tarOptions = "") {
        // Collects the quoted names for the tar command. Only these are packed, so files left in
        // src/ by an earlier call do no harm.
        std::string list;
        for (const Member& member : members) {
            const std::string path = src_ + "/" + member.name;
            // back() needs a name that is not empty.
            if (member.name.back() == '/') {
                fs::create_directories(path);
            } else {
                // Parents made here exist only on the host: tar gets no name for them. For
                // "share/doc/notes.txt" the archive holds no directory member, and the installer
                // has to create share and share/doc itself.
                fs::create_directories(fs::path(path).parent_path());
                writeHostFile(path, member.data);
            }
            // The mode comes after the content, since a file that is already 0444 could not be
            // opened for writing by an ordinary user.
            fs::permissions(path, static_cast<fs::perms>(member.mode));
            list += " '" + member.name + "'";
        }
        const std::string payload = hostPath(name + ".tgz");
        // --no-recursion keeps a directory member to its own entry. Without it "sub/" would also
        // pull in the files below it, which would then appear twice or out of order.
        run("cd " + src_ + " && tar --format=gnu --no-recursion " + tarOptions + " -czf " +
            payload + list);
        writeHostFile(hostPath(name), headerText + readHostFile(payload));
        return wide(hostPath(name));
    }

    // Puts a file on C: before an install, with its path relative to the drive. The mode is set
    // last, so that read-only files can be written.
    void putFile(const std::string& path, const std::string& data, unsigned mode = 0644) {
        fs::create_directories(fs::path(onDriveC(path)).parent_path());
        writeHostFile(onDriveC(path), data);
        fs::permissions(onDriveC(path), static_cast<fs::perms>(mode));
    }

    // The backup directories of the file layer and the backups of replaced files they
    // keep until the commit.
    static bool isBackup(const fs::path& path) {
        // Looks at every part of the path, so a backup directory matches and so does everything
        // inside it. rfind with position 0 is a test for a prefix.
        for (const fs::path& part : path) {
            if (part.string().rfind(".vxqkrt-transfs-", 0) == 0)
                return true;
        }
        return false;
    }

    // Every entry of drive C: with its kind, permission bits and SHA-1 of its content;
    // backups are left out when `withBackups` is false.
    std::string listing(bool withBackups = true) const {
        // The map sorts by path, because a directory iterator promises no order and two listings
        // are compared as plain text. Time stamps are not included, so a restored file may differ
        // in them.
        std::map<std::string, std::string> entries;
        for (const auto& entry : fs::recursive_directory_iterator(root_ + "/drive_c")) {
            if (!withBackups && isBackup(entry.path()))
                continue;
            // The mask keeps the set-id and sticky bits along with the nine permission bits. The
            // largest value, 7777, needs four digits and a terminator, which fits the buffer
            // below.
            const unsigned perms = static_cast<unsigned>(entry.status().permissions()) & 07777;
            char octal[8];
            std::snprintf(octal, sizeof octal, "%o", perms);
            std::string line = (entry.is_directory() ? "d " : "f ") + std::string(octal);
            if (!entry.is_directory())
                line += " " + sha1Of(readHostFile(entry.path().string()));
            // Paths are relative to C:, giving lines such as "App d 755", or "App/a.txt f 644"
            // followed by the digest.
            entries[fs::relative(entry.path(), root_ + "/drive_c").string()] = line;
        }
        std::string text;
        for (const auto& [name, line] : entries)
            text += name + " " + line + "\n";
        return text;
    }

    // Names of files called evil.txt anywhere in the emulated machine or beside it.
    std::string evilFiles() const {
        std::string found;
        for (const auto& entry : fs::recursive_directory_iterator(root_)) {
            // Files directly in src/ and src/sub do not count, because the tests build their
            // archives there. An empty answer means that nothing escaped.
            if (entry.path().filename() == "evil.txt" &&
                entry.path().parent_path() != fs::path(src_) &&
                entry.path().parent_path() != fs::path(src_ + "/sub"))
                found += entry.path().string() + "\n";
        }
        return found;
    }

    std::string logText() const { return readHostFile(root_ + "/drive_d/WINDOWS/vxqkrt.log"); }

    // Source directory of the archive members, set in SetUp and shared by all packages of one
    // test.
    std::string src_;
};

// The header offers C:\Elsewhere as the default for TOOLS, but the registry already holds C:\Apps.
// The root "%TOOLS%\Tools" must therefore become C:\Apps\Tools, while Fresh, which has no value
// yet, takes its default.
TEST_F(InstallerTest, InstallsBelowRootFromRegistryAndRecordsModes) {
    {
        // The block ends this store before the Installer, which uses the same registry, is made.
        RegistryStore registry;
        ASSERT_EQ(registry.SetValue(u"TOOLS", u"C:\\Apps"), KRT_ERR_OK);
    }
    // An existing directory member is accepted as it is.
    fs::create_directories(onDriveC("Apps/Tools/bin"));
    const std::vector<Member> members = {
        {"bin/", "", 0755},
        {"bin/tool.exe", "#!/bin/sh\necho tool\n", 0755},
        {"readme.txt", "read me\n", 0444},
        {"share/doc/notes.txt", "notes\n", 0644},
    };
    const std::string keys =
        "<RegistryKeys>\n<Key><Name>TOOLS</Name><Value>C:\\Elsewhere</Value></Key>\n"
        "<Key><Name>Fresh</Name><Value>yes</Value></Key>\n</RegistryKeys>\n";
    Installer installer(
        makePackage("a.pkg", header("%TOOLS%\\Tools", namesOf(members), keys), members).c_str());
    ASSERT_EQ(installer.status(), KRT_ERR_OK);
    EXPECT_EQ(narrow(installer.GetInstallRoot()), "C:\\Apps\\Tools");

    // Defaults are written when the object is made; an existing value stays.
    {
        RegistryStore registry;
        WideString value;
        ASSERT_EQ(registry.GetValue(u"TOOLS", value), KRT_ERR_OK);
        EXPECT_EQ(narrow(value.text()), "C:\\Apps");
        ASSERT_EQ(registry.GetValue(u"Fresh", value), KRT_ERR_OK);
        EXPECT_EQ(narrow(value.text()), "yes");
    }

    Transfs transfs;
    KRTResultList results;
    ASSERT_EQ(installer.InstallFiles(transfs, results), KRT_ERR_OK) << recordsText(results);
    EXPECT_EQ(results.count(), 0) << recordsText(results);
    installer.ClosePayload();
    ASSERT_EQ(transfs.Commit(), TFS_OK);

    // Recorded modes are st_mode in octal: S_IFDIR 040000, S_IFREG 0100000 (stat(2))
    // plus the permission bits; the directory has the default 0755 under umask 022.
    static const struct {
        const char* destination;
        const char* hostPath;
        const char* data;
        unsigned perms;
        const char* recordedMode;
    } cases[] = {
        {"C:\\Apps\\Tools\\bin", "Apps/Tools/bin", nullptr, 0755, "40755"},
        {"C:\\Apps\\Tools\\bin\\tool.exe", "Apps/Tools/bin/tool.exe", "#!/bin/sh\necho tool\n",
         0755, "100755"},
        {"C:\\Apps\\Tools\\readme.txt", "Apps/Tools/readme.txt", "read me\n", 0444, "100444"},
        {"C:\\Apps\\Tools\\share\\doc\\notes.txt", "Apps/Tools/share/doc/notes.txt", "notes\n",
         0644, "100644"},
    };
    FileEntryList files;
    ASSERT_EQ(installer.GetFiles(files), KRT_ERR_OK);
    // One entry per archive member, in archive order. The directories share and share/doc were
    // created only as parents and add no entry.
    ASSERT_EQ(files.count(), 4);
    for (int i = 0; i < 4; ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(narrow(files.get(i)->Name.text()), c.destination);
        // The text is read as octal, so "40755" is 16384 for the directory kind plus 493 for 0755,
        // or 16877. The check on the host file further down covers only the permission bits.
        EXPECT_EQ(files.get(i)->Mode, std::strtol(c.recordedMode, nullptr, 8)) << c.destination;
        // Null data marks a directory, which has no content to read.
        if (c.data != nullptr) {
            EXPECT_EQ(readHostFile(onDriveC(c.hostPath)), c.data) << c.destination;
        }
        EXPECT_EQ(static_cast<unsigned>(fs::status(onDriveC(c.hostPath)).permissions()) & 07777,
                  c.perms)
            << c.destination;
    }
    EXPECT_NE(logText().find("Install files for package demo 1.0"), std::string::npos);
}

TEST_F(InstallerTest, UnresolvedRootWritesNothing) {
    // Makes sure that the environment of the test run cannot supply a value for the name.
    environment_.unset("VXQ_NO_SUCH_NAME");
    const std::vector<Member> members = {{"a.txt", "a", 0644}};
    Installer installer(
        makePackage("a.pkg", header("%VXQ_NO_SUCH_NAME%\\Tools", {"a.txt"}), members).c_str());
    // Taken after the constructor has run, so the comparison covers InstallFiles alone.
    const std::string before = listing();
    Transfs transfs;
    KRTResultList results;
    EXPECT_EQ(installer.InstallFiles(transfs, results), KRT_ERR_NOTFOUND);
    EXPECT_EQ(recordsText(results), "7|demo|1.0||Demo tools\n");
    EXPECT_EQ(narrow(installer.GetInstallRoot()), "");
    // An empty journal shows that nothing was even tried, which is more than an unchanged drive
    // would prove.
    EXPECT_EQ(transfs.undoJournal().count(), 0);
    EXPECT_EQ(listing(), before);
}

// Both spellings of the root come out as "C:", without a trailing slash. A drive always exists, so
// no directory may be created for it.
TEST_F(InstallerTest, BareDriveRootIsNotCreated) {
    for (const char* root : {"C:", "C:/"}) {
        Installer installer(
            makePackage("a.pkg", header(root, {"app.txt"}), {{"app.txt", "app", 0644}}).c_str());
        Transfs transfs;
        KRTResultList results;
        ASSERT_EQ(installer.InstallFiles(transfs, results), KRT_ERR_OK) << root;
        EXPECT_EQ(narrow(installer.GetInstallRoot()), "C:") << root;
        EXPECT_EQ(readHostFile(onDriveC("app.txt")), "app") << root;
        // Undoing a created directory takes an OpRmdir entry, so the absence of one shows that
        // none was made.
        for (const JournalEntry* entry : transfs.undoJournal())
            EXPECT_NE(entry->operation, JournalEntry::OpRmdir) << narrow(entry->path1.c_str());
        // Removes app.txt again, so the second spelling starts from the same drive as the first.
        ASSERT_EQ(transfs.Rollback(), TFS_OK);
    }
}

// A file stands where the root directory should go. The record names the root itself and not
// a.txt, and the file must survive the attempt.
TEST_F(InstallerTest, RootThatIsAFileCannotBeCreated) {
    putFile("App", "not a directory");
    Installer installer(
        makePackage("a.pkg", header("C:\\App", {"a.txt"}), {{"a.txt", "a", 0644}}).c_str());
    Transfs transfs;
    KRTResultList results;
    EXPECT_EQ(installer.InstallFiles(transfs, results), KRT_ERR_FILECOLLISION);
    // The failure of InstallFiles stays readable through status() afterwards.
    EXPECT_EQ(installer.status(), KRT_ERR_FILECOLLISION);
    EXPECT_EQ(recordsText(results), "8|demo|1.0|C:\\App|Demo tools\n");
    EXPECT_NE(logText().find("Can't create directory: C:\\App\r\n"), std::string::npos);
    EXPECT_EQ(readHostFile(onDriveC("App")), "not a directory");
}

// Members are handled in archive order: a.txt is installed, extra.txt is not in the Files list and
// stops the run, and b.txt is never reached although it is listed. InstallFiles leaves a.txt in
// place, so undoing it is up to the caller's Rollback.
TEST_F(InstallerTest, MemberMissingFromFilesStopsAfterEarlierMembers) {
    const std::vector<Member> members = {
        {"a.txt", "a", 0644}, {"extra.txt", "x", 0644}, {"b.txt", "b", 0644}};
    Installer installer(
        makePackage("a.pkg", header("C:\\App", {"a.txt", "b.txt"}), members).c_str());
    const std::string before = listing();
    Transfs transfs;
    KRTResultList results;
    EXPECT_EQ(installer.InstallFiles(transfs, results), KRT_ERR_INTERNAL);
    EXPECT_EQ(installer.status(), KRT_ERR_INTERNAL);
    EXPECT_EQ(recordsText(results), "5|demo|1.0||Demo tools\n");
    EXPECT_NE(logText().find("KRT_ERR_INTERNAL"), std::string::npos);
    EXPECT_EQ(readHostFile(onDriveC("App/a.txt")), "a");
    EXPECT_FALSE(fs::exists(onDriveC("App/extra.txt")));
    EXPECT_FALSE(fs::exists(onDriveC("App/b.txt")));
    installer.ClosePayload();
    ASSERT_EQ(transfs.Rollback(), TFS_OK);
    EXPECT_EQ(listing(), before);
}

TEST_F(InstallerTest, MembersOfNoKnownKindAreRefused) {
    // The oldest archive format marks members with a zero type: no kind the payload
    // format names, so the member is refused rather than guessed at.
    Installer installer(
        makePackage("v7.pkg", header("C:\\App", {"a.txt"}), {{"a.txt", "a", 0644}}, "--format=v7")
            .c_str());
    Transfs transfs;
    KRTResultList results;
    EXPECT_EQ(installer.InstallFiles(transfs, results), KRT_ERR_UNSUPPORTED);
    ASSERT_EQ(results.count(), 1);
    EXPECT_EQ(results.get(0)->code, KRT_ERR_UNSUPPORTED);
    EXPECT_FALSE(fs::exists(onDriveC("App/a.txt")));
    installer.ClosePayload();
}

// The old file is read-only and the new one is 0644, so the two endings differ in mode as well as
// content: commit must give 644, rollback 444.
TEST_F(InstallerTest, ReplacedFileIsKeptAsBackupUntilTheEnd) {
    for (const bool commit : {true, false}) {
        // The committed pass leaves the new App behind, so each pass rebuilds the old state and
        // takes its own listing.
        fs::remove_all(onDriveC("App"));
        putFile("App/a.txt", "old", 0444);
        const std::string before = listing();
        Installer installer(
            makePackage("a.pkg", header("C:\\App", {"a.txt"}), {{"a.txt", "new", 0644}}).c_str());
        Transfs transfs;
        KRTResultList results;
        ASSERT_EQ(installer.InstallFiles(transfs, results), KRT_ERR_OK) << recordsText(results);
        EXPECT_EQ(readHostFile(onDriveC("App/a.txt")), "new");
        std::vector<std::string> backups;
        for (const auto& entry : fs::recursive_directory_iterator(onDriveC(""))) {
            if (entry.is_regular_file() && isBackup(entry.path()))
                backups.push_back(readHostFile(entry.path().string()));
        }
        // Comparing the whole vector checks the content and also that there is exactly one backup.
        EXPECT_EQ(backups, std::vector<std::string>{"old"});
        installer.ClosePayload();
        if (commit) {
            ASSERT_EQ(transfs.Commit(), TFS_OK);
            // This listing includes backups, so it also proves that the commit removed them and
            // their directory.
            EXPECT_EQ(listing(), "App d 755\nApp/a.txt f 644 " + sha1Of("new") + "\n");
        } else {
            ASSERT_EQ(transfs.Rollback(), TFS_OK);
            EXPECT_EQ(listing(), before);
        }
    }
}

// The archive holds a plain a.txt in every case, so the header alone causes the failure. One bad
// entry fails the whole package even when a good a.txt comes before it, and nothing may be
// written. The last column is the name expected in the record, empty when the problem is not an
// unsafe name.
TEST_F(InstallerTest, HeaderProblemsAreReportedWithoutWriting) {
    static const struct {
        const char* what;
        std::string headerText;
        int32_t code;
        const char* refused;
    } cases[] = {
        {"no InstallRoot", header("", {"a.txt"}), KRT_ERR_CORRUPT, ""},
        {"no Files",
         "<KRTHeader><Name>demo</Name><Version>1.0</Version><Description>Demo "
         "tools</Description><InstallRoot>C:\\App</InstallRoot></KRTHeader>\n",
         KRT_ERR_NOTFOUND, ""},
        {"Name listed twice", header("C:\\App", {"a.txt", "a.txt"}), KRT_ERR_CORRUPT, ""},
        {"entry without Name",
         "<KRTHeader><Name>demo</Name><Version>1.0</Version><Description>Demo "
         "tools</Description><InstallRoot>C:\\App</InstallRoot><Files><File><Name>a.txt</Name>"
         "</File><File><Mode>644</Mode></File></Files></KRTHeader>\n",
         KRT_ERR_CORRUPT, ""},
        {"parent in Name", header("C:\\App", {"a.txt", "..\\evil.txt"}), KRT_ERR_CORRUPT,
         "..\\evil.txt"},
        {"parent after a directory", header("C:\\App", {"sub/../../evil.txt"}), KRT_ERR_CORRUPT,
         "sub/../../evil.txt"},
        {"rooted Name", header("C:\\App", {"\\evil.txt"}), KRT_ERR_CORRUPT, "\\evil.txt"},
        {"drive in Name", header("C:\\App", {"D:evil.txt"}), KRT_ERR_CORRUPT, "D:evil.txt"},
    };
    const std::string before = listing();
    for (const auto& c : cases) {
        Installer installer(makePackage("a.pkg", c.headerText, {{"a.txt", "a", 0644}}).c_str());
        Transfs transfs;
        KRTResultList results;
        EXPECT_EQ(installer.InstallFiles(transfs, results), c.code) << c.what;
        EXPECT_EQ(recordsText(results),
                  std::to_string(c.code) + "|demo|1.0|" + c.refused + "|Demo tools\n")
            << c.what;
        FileEntryList list;
        // GetFiles must fail with the same code as the install.
        EXPECT_EQ(installer.GetFiles(list), c.code) << c.what;
        EXPECT_EQ(transfs.undoJournal().count(), 0) << c.what;
        EXPECT_EQ(listing(), before) << c.what;
    }
    EXPECT_EQ(evilFiles(), "");
}

// The unsafe members are missing from the Files list too, yet the result is KRT_ERR_CORRUPT with
// the name in the record, unlike the KRT_ERR_INTERNAL of a merely unlisted member. The name is
// thus judged before it is looked up.
TEST_F(InstallerTest, UnsafeMemberNamesAreRefused) {
    // tar runs inside sub, so that "../evil.txt" names a file that really exists. Unpacked below
    // C:\App it would land at C:\evil.txt, where evilFiles() looks.
    fs::create_directories(src_ + "/sub");
    writeHostFile(src_ + "/evil.txt", "evil");
    // -P keeps what GNU tar would otherwise strip from member names.
    static const struct {
        const char* what;
        std::string member;
    } cases[] = {
        {"parent", "../evil.txt"}, {"absolute", ""},  // the host path of src/evil.txt
    };
    const std::string before = listing();
    for (const auto& c : cases) {
        // The absolute path depends on the test root and is known only at run time, so an empty
        // string in the table stands for it.
        const std::string member = c.member.empty() ? src_ + "/evil.txt" : c.member;
        writeHostFile(src_ + "/sub/a.txt", "a");
        run("cd " + src_ + "/sub && tar --format=gnu -P -czf " + hostPath("p.tgz") + " a.txt " +
            member);
        writeHostFile(hostPath("a.pkg"),
                      header("C:\\App", {"a.txt"}) + readHostFile(hostPath("p.tgz")));
        Installer installer(wide(hostPath("a.pkg")).c_str());
        Transfs transfs;
        KRTResultList results;
        EXPECT_EQ(installer.InstallFiles(transfs, results), KRT_ERR_CORRUPT) << c.what;
        EXPECT_EQ(recordsText(results), "5|demo|1.0|" + member + "|Demo tools\n") << c.what;
        EXPECT_EQ(evilFiles(), "") << c.what;
        installer.ClosePayload();
        // a.txt comes first in the archive and may already be installed when the bad member is
        // met.
        ASSERT_EQ(transfs.Rollback(), TFS_OK);
        EXPECT_EQ(listing(), before) << c.what;
    }
}

// A name is unsafe if it starts with a slash or backslash, starts with a letter and a colon, or
// has ".." as a whole part between separators of either kind. Dots inside a longer part are
// ordinary, as in "..a" or "...", and so is "1:x", since a digit is no drive letter.
TEST_F(InstallerTest, UnsafeNamesAreToldApart) {
    static const struct {
        const char16_t* name;
        bool unsafe;
    } cases[] = {
        {u"a/b.txt", false},   {u"bin/", false},    {u"..a", false},  {u"a..b/c", false},
        {u"...", false},       {u"./a", false},     {u"", false},     {u"1:x", false},
        {u"..", true},         {u"../a", true},     {u"a/..", true},  {u"a/../b", true},
        {u"a\\..\\b", true},   {u"a/..\\..", true}, {u"/a", true},    {u"\\a", true},
        {u"\\\\srv\\s", true}, {u"C:a", true},      {u"z:\\a", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsUnsafeMemberName(c.name), c.unsafe) << narrow(c.name);
}

TEST_F(InstallerTest, TruncatedPayloadFailsTheMember) {
    run("head -c 300000 /dev/urandom > " + hostPath("random.bin"));
    const std::vector<Member> members = {{"big.bin", readHostFile(hostPath("random.bin")), 0644},
                                         {"small.txt", "small", 0644}};
    const std::string headerText = header("C:\\App", {"big.bin", "small.txt"});
    const std::u16string path = makePackage("a.pkg", headerText, members);
    // Cut inside the data of big.bin: random bytes do not compress, so the middle of
    // the gzip stream lies in the middle of that member.
    fs::resize_file(hostPath("a.pkg"), headerText.size() + 150000);
    const std::string before = listing();
    Installer installer(path.c_str());
    Transfs transfs;
    KRTResultList results;
    EXPECT_EQ(installer.InstallFiles(transfs, results), KRT_ERR_CORRUPT);
    // The record gives the full destination path here, because the name was accepted and its data
    // failed.
    EXPECT_EQ(recordsText(results), "5|demo|1.0|C:\\App\\big.bin|Demo tools\n");
    EXPECT_FALSE(fs::exists(onDriveC("App/small.txt")));
    installer.ClosePayload();
    ASSERT_EQ(transfs.Rollback(), TFS_OK);
    EXPECT_EQ(listing(), before);
}

// A first run without faults counts the writes of a good install. Later runs then fail the write
// with that number, which is the one for the data of a.txt.
TEST_F(InstallerTest, FailedWriteNamesTheFile) {
    const std::u16string path =
        makePackage("a.pkg", header("C:\\App", {"a.txt"}), {{"a.txt", "data", 0644}});
    host::FaultInjectingFileSystem faults(host::defaultFileSystem());
    // Declared after faults, so it is destroyed first and the wrapper is no longer installed when
    // it goes away.
    test_support::ScopedFileSystem scoped(faults);
    uint64_t writes = 0;
    {
        Installer installer(path.c_str());
        Transfs transfs;
        KRTResultList results;
        // Counting starts after the Installer is made, as it does with failAt() in the cases
        // below. Moving either call would make the number mean a different write.
        faults.clear();
        ASSERT_EQ(installer.InstallFiles(transfs, results), KRT_ERR_OK);
        // Nothing is logged after the data of the only member, so its write is the last.
        writes = faults.calls(host::FileOperation::Write);
        installer.ClosePayload();
        ASSERT_EQ(transfs.Rollback(), TFS_OK);
    }
    static const struct {
        int error;
        int32_t code;
    } cases[] = {{ENOSPC, KRT_ERR_NOSPACE}, {EIO, KRT_ERR_IO}};
    for (const auto& c : cases) {
        Installer installer(path.c_str());
        Transfs transfs;
        KRTResultList results;
        faults.failAt(host::FileOperation::Write, writes, c.error);
        EXPECT_EQ(installer.InstallFiles(transfs, results), c.code) << c.error;
        // Shows that the chosen write was really reached; otherwise the counts of the two runs
        // would have drifted apart.
        EXPECT_TRUE(faults.fired());
        faults.clear();
        EXPECT_EQ(recordsText(results),
                  std::to_string(c.code) + "|demo|1.0|C:\\App\\a.txt|Demo tools\n");
        installer.ClosePayload();
        ASSERT_EQ(transfs.Rollback(), TFS_OK);
    }
}

// Several codes share one result, so the mapping cannot be reversed. The 99 is in no other row and
// checks that an unlisted code becomes KRT_ERR_INTERNAL, which is also logged.
TEST_F(InstallerTest, TransfsCodesBecomeResultCodes) {
    static const struct {
        int32_t tfs;
        int32_t code;
    } cases[] = {
        {TFS_OK, KRT_ERR_OK},
        {TFS_EXISTS, KRT_ERR_FILECOLLISION},
        {TFS_ACCESS, KRT_ERR_PERMISSIONS},
        {TFS_PERM, KRT_ERR_PERMISSIONS},
        {TFS_ROFS, KRT_ERR_PERMISSIONS},
        {TFS_NODEV, KRT_ERR_IO},
        {TFS_BUSY, KRT_ERR_IO},
        {TFS_NFILE, KRT_ERR_IO},
        {TFS_IO, KRT_ERR_IO},
        {TFS_NOMEM, KRT_ERR_MEMORY},
        {TFS_NOSPC, KRT_ERR_NOSPACE},
        {TFS_NOENT, KRT_ERR_INTERNAL},
        {TFS_NOTDIR, KRT_ERR_INTERNAL},
        {TFS_SHORTCOPY, KRT_ERR_INTERNAL},
        {TFS_OTHER, KRT_ERR_INTERNAL},
        {99, KRT_ERR_INTERNAL},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Installer::MapTransfsCode(c.tfs), c.code) << c.tfs;
    EXPECT_NE(logText().find("KRT_ERR_INTERNAL"), std::string::npos);
}

// A package of files and directories installed over an older installation, with
// ENOSPC, EIO and EACCES at each file-system call in turn: a rollback always gives back
// the drive as it was, and an install that reports success has installed everything.
TEST_F(InstallerTest, FaultAtEveryCallRollsBackCompletely) {
    // Two files to be replaced, one of them read-only, and keep.txt, which the package does not
    // contain and which must come through untouched.
    putFile("App/a.txt", "old a", 0644);
    putFile("App/sub/b.txt", "old b", 0444);
    putFile("App/keep.txt", "kept", 0600);
    std::string large;
    // The remainder is taken before the addition, so the letters run a, h, o, v, c and so on. As 7
    // and 26 share no factor, all 26 letters occur before the pattern repeats.
    for (int i = 0; i < 600 * 1024; ++i)
        large += static_cast<char>('a' + i * 7 % 26);
    const std::vector<Member> members = {
        {"sub/", "", 0755}, {"sub/b.txt", "new b", 0644},  {"a.txt", "new a", 0755},
        {"new/", "", 0755}, {"new/deep/c.txt", "c", 0444}, {"large.bin", large, 0644},
    };
    const std::u16string path = makePackage("a.pkg", header("C:\\App", namesOf(members)), members);
    const std::string before = listing();

    host::FaultInjectingFileSystem faults(host::defaultFileSystem());
    test_support::ScopedFileSystem scoped(faults);
    std::string installed;
    uint64_t calls = 0;
    {
        // Cleared before the Installer is made, so that the calls of its constructor are counted
        // and get their turn to fail too.
        faults.clear();
        Installer installer(path.c_str());
        Transfs transfs;
        KRTResultList results;
        ASSERT_EQ(installer.InstallFiles(transfs, results), KRT_ERR_OK) << recordsText(results);
        installer.ClosePayload();
        // Read before the rollback, whose own calls must not widen the range of the loop.
        calls = faults.calls(host::FileOperation::Any);
        // Backups still exist at this point and are left out, so the text can be compared with a
        // committed drive later.
        installed = listing(false);
        ASSERT_EQ(transfs.Rollback(), TFS_OK);
        ASSERT_EQ(listing(), before);
    }
    // With a count of zero the loop below would pass without testing anything.
    ASSERT_GT(calls, 20u);

    for (const int error : {ENOSPC, EIO, EACCES}) {
        for (uint64_t n = 1; n <= calls; ++n) {
            faults.failAt(host::FileOperation::Any, n, error);
            Installer installer(path.c_str());
            Transfs transfs;
            KRTResultList results;
            const int result = installer.InstallFiles(transfs, results);
            installer.ClosePayload();
            // Disarms a fault that has not fired yet, so that it cannot hit the rollback. The test
            // is about faults during the install only.
            faults.clear();
            // An install may survive a failed call, but then the drive must look just like one
            // from a run without faults.
            if (result == KRT_ERR_OK) {
                EXPECT_EQ(listing(false), installed) << "errno " << error << " at call " << n;
            } else {
                // A failed install must leave at least one record to tell the user about.
                EXPECT_GT(results.count(), 0) << "errno " << error << " at call " << n;
            }
            // These two checks stop the test at once, because every round starts from the drive
            // the last one left; one leftover would spoil all later rounds.
            ASSERT_EQ(transfs.Rollback(), TFS_OK) << "errno " << error << " at call " << n;
            ASSERT_EQ(listing(), before) << "errno " << error << " at call " << n;
        }
    }

    Installer installer(path.c_str());
    Transfs transfs;
    KRTResultList results;
    ASSERT_EQ(installer.InstallFiles(transfs, results), KRT_ERR_OK) << recordsText(results);
    installer.ClosePayload();
    ASSERT_EQ(transfs.Commit(), TFS_OK);
    // Backups are included this time, so equality with the earlier listing also shows that the
    // commit cleared them away.
    EXPECT_EQ(listing(), installed);
    static const struct {
        const char* path;
        const char* data;
        unsigned perms;
    } cases[] = {
        {"App/a.txt", "new a", 0755},
        {"App/sub/b.txt", "new b", 0644},
        {"App/new/deep/c.txt", "c", 0444},
        {"App/keep.txt", "kept", 0600},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(readHostFile(onDriveC(c.path)), c.data) << c.path;
        EXPECT_EQ(static_cast<unsigned>(fs::status(onDriveC(c.path)).permissions()) & 07777,
                  c.perms)
            << c.path;
    }
    EXPECT_EQ(readHostFile(onDriveC("App/large.bin")), large);
}

}  // namespace
