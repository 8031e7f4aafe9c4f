// Install from the command line: packages built and signed with vxqpkg, installed,
// upgraded and refused by vxqkrtd on an emulated machine of their own.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "host/network.h"
#include "tests/e2e/package_test_fixture.h"
#include "tests/e2e/run_program.h"
#include "tests/support/asn1.h"
#include "tests/support/child_process.h"
#include "tests/support/shell.h"
#include "tests/support/test_root.h"

namespace {

namespace fs = std::filesystem;
using test_support::readHostFile;
using test_support::Sample;
using test_support::shell;
using test_support::writeHostFile;

// Builds package files from Sample descriptions, hands their paths to vxqkrtd and compares the
// console reply, then checks the emulated drive C, the database and the log for side effects. A
// reply starts with a line holding the overall result, followed by records of code, name, version,
// detail and a number. State builds up within a test: later installs, queries and verify runs
// depend on what earlier commands left on the drive, so the order of calls matters. InstallTest
// supplies the samples and the state readers, and SignatureGateTest adds the signed exemption file
// on top of them. Refusals are mostly proved by comparing the state after the command with a copy
// taken before it.
std::string dependencyOn(const std::string& name, const std::string& version) {
    return "<Dependencies><Dependency><Name>" + name + "</Name><Version>" + version +
           "</Version></Dependency></Dependencies>";
}

// `version` says which versions of the package `name` the pack fits; the pack's own version is in
// its Sample. It may be a pattern: when app goes from 1.0 to 2.0, a pack for "1.0" becomes
// obsolete while one for "1+" stays.
std::string languagePackOf(const std::string& tag, const std::string& name,
                           const std::string& version) {
    return "<Languages><Language><LangTag>" + tag + "</LangTag><Name>" + name + "</Name><Version>" +
           version + "</Version></Language></Languages>";
}

// Fixture with packages that relate to each other: app_ and app2_ share a name, so the second
// upgrades the first, and lib_ is independent of both. The samples are const; a test that needs a
// variant copies one and changes the copy before building it.
class InstallTest : public test_support::PackageTest {
  protected:
    // Builds and signs the package file of `sample` with `levels` more elements in its
    // header, each inside the one before. vxqpkg refuses to build such a header, so they
    // are put into the built file before it is signed.
    std::string nestedPackage(const Sample& sample, int levels) {
        const std::string path = buildUnsigned(sample);
        std::string bytes = readHostFile(path);
        // The position of the closing tag, so that the inserted elements become children of
        // KRTHeader. EXPECT is used because ASSERT needs a function returning void; if the tag
        // were absent, the insert below would throw std::out_of_range.
        const size_t end = bytes.find("</KRTHeader>\n");
        EXPECT_NE(end, std::string::npos) << path;
        std::string nested;
        // Grows from the inside out: two levels give <X><X></X></X>.
        for (int i = 0; i < levels; ++i)
            nested = "<X>" + nested + "</X>";
        bytes.insert(end, nested);
        writeHostFile(path, bytes);
        // Signing has to follow the insertion. A signature made over the earlier bytes would no
        // longer match, and the install would answer 26 for the signature instead of getting as
        // far as the header.
        vxqpkg({"sign", "--key", keyFile(".pem"), "--id", "KRTA", path});
        return path;
    }

    // The whole database as text, so that comparing two copies catches any change, including one
    // that `query` does not show.
    std::string database() const { return readHostFile(onDriveC("WINDOWS/vxqkrt.db")); }
    bool installed(const std::string& path) const { return fs::exists(onDriveC(path)); }
    // The console reply of `query`: the installed packages in database order.
    std::string query() { return vxqkrtd({"query"}).err; }

    const Sample app_{"app", "1.0", {{"bin/app.exe", "app 1.0\n"}, {"readme.txt", "1.0\n"}}};
    // Against app_, bin/app.exe changes, readme.txt is gone and news.txt is new, so one upgrade
    // covers replacing, deleting and adding a file.
    const Sample app2_{"app", "2.0", {{"bin/app.exe", "app 2.0\n"}, {"news.txt", "new\n"}}};
    const Sample lib_{"lib", "1.0", {{"lib.dll", "lib\n"}}};
};

TEST_F(InstallTest, InstallsUpgradesAndLeavesAnIntactSameVersionAlone) {
    const std::string v1 = package(app_);
    const std::string v2 = package(app2_);
    // The first 0 is the result of the command. The record after it gives the package's own code,
    // name and version, with the package file as the detail.
    EXPECT_EQ(install({v1}), "0\n0,app,1.0," + v1 + ",0\n");
    EXPECT_EQ(readHostFile(onDriveC("Pkgs/app/bin/app.exe")), "app 1.0\n");
    EXPECT_EQ(vxqkrtd({"verify"}).err, "0\n");

    // The same version again, intact: nothing is selected, nothing written.
    const std::string before = database();
    EXPECT_EQ(install({v1}), "0\n");
    // The reply alone would not show a needless rewrite of the database, so its bytes are compared
    // too.
    EXPECT_EQ(database(), before);

    // The upgrade replaces the old files: one changed, one gone, one new.
    EXPECT_EQ(install({v2}), "0\n0,app,2.0," + v2 + ",0\n");
    EXPECT_EQ(readHostFile(onDriveC("Pkgs/app/bin/app.exe")), "app 2.0\n");
    // readme.txt is listed by 1.0 only, so the upgrade must delete it and not merely write the new
    // files over the old ones.
    EXPECT_FALSE(installed("Pkgs/app/readme.txt"));
    EXPECT_TRUE(installed("Pkgs/app/news.txt"));
    EXPECT_EQ(query(), "0\n0,app,2.0,,0\n");
    EXPECT_EQ(vxqkrtd({"verify"}).err, "0\n");
}

// The history lists what each command changed, newest first, as records; a count shows
// only the last entries, and what is no count is refused.
TEST_F(InstallTest, HistoryListsTheChangesNewestFirst) {
    const std::string v1 = package(app_);
    const std::string v2 = package(app2_);
    const std::string l1 = package(lib_);
    // Both packages go into one command and therefore share the number #1 in the history. The
    // upgrade becomes #2 and the removal #3.
    ASSERT_EQ(install({v1, l1}).substr(0, 2), "0\n");
    ASSERT_EQ(install({v2}).substr(0, 2), "0\n");
    ASSERT_EQ(vxqkrtd({"remove", "lib"}).err, "0\n");
    EXPECT_EQ(vxqkrtd({"history"}).err,
              "0\n0,lib,1.0,#3 removed,3\n0,app,2.0,#2 upgraded from 1.0,2\n"
              "0,app,1.0,#1 installed,1\n0,lib,1.0,#1 installed,1\n");
    // #3 consists of a single record, so a count of 1 leaves exactly that line.
    EXPECT_EQ(vxqkrtd({"history", "1"}).err, "0\n0,lib,1.0,#3 removed,3\n");
    // 0 is refused although it is a number, and "1x" makes sure that the whole argument is read,
    // not just its leading digits.
    for (const char* count : {"0", "x", "-1", "1x"})
        EXPECT_EQ(vxqkrtd({"history", count}).err, "2\n") << count;
}

TEST_F(InstallTest, UpgradeKeepsTheEmptyDirectoriesTheNewVersionLists) {
    // Both versions list an empty logs; data loses its file in 2.0 and stays, empty.
    Sample v1 = app_;
    // No file lies in logs in either version, so the directory entry is the only thing that asks
    // for it.
    v1.directories = {"logs"};
    v1.files["data/old.txt"] = "old\n";
    Sample v2 = app2_;
    // In 1.0 data exists merely as the parent of data/old.txt. Deleting that file leaves it empty,
    // and the clean-up of empty parents must spare it because 2.0 lists it.
    v2.directories = {"logs", "data"};
    const std::string first = package(v1);
    const std::string second = package(v2);
    ASSERT_EQ(install({first}), "0\n0,app,1.0," + first + ",0\n");
    EXPECT_EQ(install({second}), "0\n0,app,2.0," + second + ",0\n");
    EXPECT_TRUE(fs::is_directory(onDriveC("Pkgs/app/logs")));
    EXPECT_TRUE(fs::is_empty(onDriveC("Pkgs/app/data")));
    EXPECT_EQ(vxqkrtd({"verify"}).err, "0\n");
}

TEST_F(InstallTest, UpgradeTurnsADirectoryIntoAFile) {
    Sample v1{"app", "1.0", {{"doc/x.txt", "x\n"}}};
    // The name doc changes from a directory to a file. The old x.txt and its directory must be out
    // of the way before the new file can take the name.
    Sample v2{"app", "2.0", {{"doc", "now a file\n"}}};
    const std::string first = package(v1);
    const std::string second = package(v2);
    // Blocked by a directory with contents where its file goes, so it fails late.
    const std::string blocked = package({"blocked", "1.0", {{"b.txt", "b\n"}}});
    ASSERT_EQ(install({first}), "0\n0,app,1.0," + first + ",0\n");
    fs::create_directories(onDriveC("Pkgs/blocked/b.txt"));
    // The file inside keeps the directory from being empty, so it cannot simply be removed or
    // replaced to make room for b.txt.
    writeHostFile(onDriveC("Pkgs/blocked/b.txt/inside"), "keep\n");
    const std::string before = database();

    // app 2.0 is installed first, then blocked fails and takes it back.
    EXPECT_EQ(install({second, blocked}), "31\n31,blocked,1.0,C:\\Pkgs\\blocked\\b.txt,0\n");
    const std::string log = readHostFile(onDriveC("WINDOWS/vxqkrt.log"));
    // Proves that app 2.0 was really being installed before the failure. Without this line, the
    // unchanged state checked below could also mean that the command stopped before touching
    // anything.
    EXPECT_NE(log.find("Install files for package app 2.0"), std::string::npos) << log;
    EXPECT_EQ(readHostFile(onDriveC("Pkgs/app/doc/x.txt")), "x\n");
    EXPECT_EQ(database(), before);

    // With the obstacle gone the same package file installs, so the failed attempt left nothing
    // behind that blocks a retry.
    fs::remove_all(onDriveC("Pkgs/blocked"));
    EXPECT_EQ(install({second}), "0\n0,app,2.0," + second + ",0\n");
    EXPECT_EQ(readHostFile(onDriveC("Pkgs/app/doc")), "now a file\n");
    EXPECT_EQ(vxqkrtd({"verify"}).err, "0\n");
    // Nothing of the file transaction is left on the drive.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(onDriveC("")))
        left.push_back(entry.path().filename().string());
    // A directory iterator returns entries in no particular order, so the names are sorted before
    // the comparison.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"Pkgs", "WINDOWS"}));
}

TEST_F(InstallTest, AnotherSpellingOfAnInstalledFileCollides) {
    // The last two fields of the Sample are extra header elements, none here, and an install root
    // that replaces the usual C:\Pkgs\<name>.
    const std::string first = package({"owner", "1.0", {{"x.txt", "owner\n"}}, "", "C:\\Shared"});
    ASSERT_EQ(install({first}), "0\n0,owner,1.0," + first + ",0\n");
    const std::string before = database();
    // Drive Z: reaches the host's own file system, so this spells the same directory by its full
    // host path, with the slashes turned into backslashes just below.
    std::string onHost = "Z:" + onDriveC("Shared");
    std::replace(onHost.begin(), onHost.end(), '/', '\\');
    // Each install root names C:\Shared on the host; records keep the spelling.
    for (const std::string& root :
         std::vector<std::string>{"c:\\Shared", "C:\\Shared\\.", "C:\\.\\Shared", onHost}) {
        const std::string second = package({"other", "1.0", {{"x.txt", "other\n"}}, "", root});
        // The record shows the path as the refused package spells it, for example c:\Shared\x.txt,
        // and not as its owner recorded it. A plain text comparison of the two would miss the
        // collision.
        EXPECT_EQ(install({second}), "8\n8,other,1.0," + root + "\\x.txt,0\n") << root;
        EXPECT_EQ(database(), before) << root;
        EXPECT_EQ(readHostFile(onDriveC("Shared/x.txt")), "owner\n") << root;
    }
    EXPECT_EQ(vxqkrtd({"verify"}).err, "0\n");
}

TEST_F(InstallTest, DamagedCopyIsInstalledAgainWithItsVerifyRecord) {
    const std::string v1 = package(app_);
    ASSERT_EQ(install({v1}), "0\n0,app,1.0," + v1 + ",0\n");
    writeHostFile(onDriveC("Pkgs/app/readme.txt"), "damaged\n");
    // The damage is what gets the same version selected again; an intact copy yields only "0\n".
    // The 5 record names the faulty file and comes before the install record, while the overall
    // result stays 0.
    EXPECT_EQ(install({v1}), "0\n5,app,1.0,C:\\Pkgs\\app\\readme.txt,0\n0,app,1.0," + v1 + ",0\n");
    EXPECT_EQ(readHostFile(onDriveC("Pkgs/app/readme.txt")), "1.0\n");
    EXPECT_EQ(vxqkrtd({"verify"}).err, "0\n");
}

TEST_F(InstallTest, OlderVersionIsRefusedWhileTheRestInstalls) {
    const std::string v1 = package(app_);
    const std::string v2 = package(app2_);
    const std::string lib = package(lib_);
    ASSERT_EQ(install({v2}), "0\n0,app,2.0," + v2 + ",0\n");
    // A downgrade costs only its own package: app gets a 15 record, lib is still installed and the
    // result is 0.
    EXPECT_EQ(install({v1, lib}), "0\n15,app,1.0," + v1 + ",0\n0,lib,1.0," + lib + ",0\n");
    EXPECT_EQ(query(), "0\n0,app,2.0,,0\n0,lib,1.0,,0\n");
    EXPECT_EQ(readHostFile(onDriveC("Pkgs/app/bin/app.exe")), "app 2.0\n");
}

TEST_F(InstallTest, RefusalsChangeNothing) {
    Sample stuck = app_;
    // The mark sits in the installed 1.0, not in the package offered later. That is why the 34
    // record names version 1.0 when app 2.0 is refused.
    stuck.extra = "<UnRestartable/>";
    const std::string installedApp = package(stuck);
    ASSERT_EQ(install({installedApp}), "0\n0,app,1.0," + installedApp + ",0\n");
    // Its install root is app's own directory, so its readme.txt is the very file that app already
    // owns.
    Sample clash{"clash", "1.0", {{"readme.txt", "mine\n"}}, "", "C:\\Pkgs\\app"};
    Sample needy = lib_;
    needy.extra = dependencyOn("base", "2.0");
    Sample foreign{"foreign",
                   "1.0",
                   {{"f.txt", "f\n"}},
                   "<Platforms><Platform>win-9x-95-i386</Platform></Platforms>"};
    const std::string v2 = package(app2_);
    const std::string clashing = package(clash);
    const std::string needing = package(needy);
    const std::string other = package(foreign);
    // 64 levels below KRTHeader: one more than any reader accepts.
    const std::string deep =
        nestedPackage({"deep", "1.0", {{"lib.dll", "deep\n"}}, "", "C:\\Pkgs\\lib"}, 64);
    // The cases run one after another against the same installed app, and none may alter it. The
    // platform case also offers the package whose dependency is missing; the reply holds 24 alone,
    // so the platform is judged before dependencies. The too deep header yields neither name nor
    // version, so its record carries only the file.
    static const struct {
        const char* what;
        std::vector<std::string> files;
        std::string reply;
    } cases[] = {
        {"not restartable", {v2}, "34\n34,app,1.0,,0\n"},
        {"collision", {clashing}, "8\n8,clash,1.0,C:\\Pkgs\\app\\readme.txt,0\n"},
        {"missing dependency", {needing}, "12\n12,base,2.0,,0\n"},
        // The foreign platform refuses the whole command.
        {"platform", {needing, other}, "24\n24,,," + other + ",0\n"},
        {"header nested too deep", {deep}, "5\n5,,," + deep + ",0\n"},
    };
    // Taken once for all cases: a case that changed the database would fail its own check and
    // those of the cases after it.
    const std::string before = database();
    for (const auto& c : cases) {
        EXPECT_EQ(install(c.files), c.reply) << c.what;
        EXPECT_EQ(database(), before) << c.what;
        EXPECT_EQ(readHostFile(onDriveC("Pkgs/app/readme.txt")), "1.0\n") << c.what;
        EXPECT_EQ(readHostFile(onDriveC("Pkgs/app/bin/app.exe")), "app 1.0\n") << c.what;
        // Pkgs/lib would be created by two of the refused packages, the one with the missing
        // dependency and the too deeply nested one.
        EXPECT_FALSE(installed("Pkgs/lib")) << c.what;
        EXPECT_FALSE(installed("Pkgs/foreign")) << c.what;
    }
}

TEST_F(InstallTest, FailingPostInstallScriptLeavesThePackageInstalled) {
    Sample scripted = app_;
    // The script writes to a relative path, and ran.txt is later found in bin, next to the script:
    // it runs with its own directory as the current one. Exit code 3 makes it count as failed.
    scripted.files["bin/setup.sh"] = "#!/bin/sh\necho ran > ran.txt\nexit 3\n";
    scripted.extra = "<PostInstall>C:/Pkgs/app/bin/setup.sh</PostInstall>";
    const std::string path = package(scripted);
    // The failure adds a 17 record naming the script after the install record, but the result
    // stays 0 and the package is kept.
    EXPECT_EQ(install({path}),
              "0\n0,app,1.0," + path + ",0\n17,app,1.0,C:/Pkgs/app/bin/setup.sh,0\n");
    EXPECT_EQ(readHostFile(onDriveC("Pkgs/app/bin/ran.txt")), "ran\n");
    EXPECT_EQ(query(), "0\n0,app,1.0,,0\n");
}

TEST_F(InstallTest, EveryPostInstallScriptRunsAfterAnotherFails) {
    // app's script comes first (the action order of these names) and cannot start.
    Sample broken = app_;
    // The value is not defined, so the path cannot be resolved and no script is started at all.
    // This differs from a script that runs and fails, which leaves the result at 0.
    broken.extra = "<PostInstall>%NOSUCHVALUE%/setup.sh</PostInstall>";
    Sample scripted = lib_;
    scripted.files["setup.sh"] = "#!/bin/sh\necho ran > ran.txt\n";
    scripted.extra = "<PostInstall>C:/Pkgs/lib/setup.sh</PostInstall>";
    const std::string reply = install({package(broken), package(scripted)});
    // The reference that does not resolve is the result; both packages stay installed.
    EXPECT_EQ(reply.substr(0, 2), "7\n") << reply;
    // Written by the script of lib, which comes second, so the failure of app's did not end the
    // round of scripts.
    EXPECT_EQ(readHostFile(onDriveC("Pkgs/lib/ran.txt")), "ran\n");
    EXPECT_EQ(query(), "0\n0,app,1.0,,0\n0,lib,1.0,,0\n");
}

TEST_F(InstallTest, DependencyOfferedAlongIsSelected) {
    Sample app = app_;
    app.extra = dependencyOn("lib", "1.0");
    const std::string appFile = package(app);
    const std::string libFile = package(lib_);
    // The 12 record names what is missing, lib 1.0, and not the package that needs it.
    EXPECT_EQ(install({appFile}), "12\n12,lib,1.0,,0\n");
    EXPECT_EQ(install({appFile, libFile}),
              "0\n0,app,1.0," + appFile + ",0\n0,lib,1.0," + libFile + ",0\n");
    EXPECT_EQ(query(), "0\n0,app,1.0,,0\n0,lib,1.0,,0\n");
}

TEST_F(InstallTest, PredecessorsAndLanguagePacksOfTheOldVersionGo) {
    Sample de{"app-de", "1.0", {{"de.txt", "Hallo\n"}}, languagePackOf("de", "app", "1.0")};
    Sample fr{"app-fr", "1.0", {{"fr.txt", "Salut\n"}}, languagePackOf("fr", "app", "1+")};
    Sample old{"old", "1.0", {{"old.txt", "old\n"}}};
    // Several package files travel as one argument, joined with semicolons. Only the result line
    // is compared, as this install is merely the setup.
    ASSERT_EQ(vxqkrtd({"install",
                       package(app_) + ";" + package(de) + ";" + package(fr) + ";" + package(old)})
                  .err.substr(0, 2),
              "0\n");
    Sample successor = app2_;
    // old shares no name with app; this element alone makes app 2.0 replace it.
    successor.extra = "<Predecessors><Predecessor><Name>old</Name></Predecessor></Predecessors>";
    const std::string v2 = package(successor);
    EXPECT_EQ(install({v2}), "0\n0,app,2.0," + v2 + ",0\n");
    // The packages that went get no records in the install reply, so the query has to show it. app
    // now stands behind app-fr because the upgrade put its new entry after the ones that stayed.
    EXPECT_EQ(query(), "0\n0,app-fr,1.0,,0\n0,app,2.0,,0\n");
    EXPECT_FALSE(installed("Pkgs/old/old.txt"));
    EXPECT_FALSE(installed("Pkgs/app-de/de.txt"));
    EXPECT_EQ(readHostFile(onDriveC("Pkgs/app-fr/fr.txt")), "Salut\n");
    const std::string log = readHostFile(onDriveC("WINDOWS/vxqkrt.log"));
    // The log gives a different reason for each removal, which shows that each package went by its
    // own rule.
    EXPECT_NE(log.find("Package old obsolete (predecessor of app 2.0)"), std::string::npos);
    EXPECT_NE(log.find("Language pack app-de obsolete (de for app 1.0)"), std::string::npos);
}

TEST_F(InstallTest, BundleInstallsItsMembersAndLeavesNoTemporaryFiles) {
    const std::string app = package(app_);
    const std::string lib = package(lib_);
    const std::string bundle = hostPath("pkgs/suite.pkg");
    vxqpkg({"bundle", "-o", bundle, app, lib});
    // The bundle needs a signature of its own, although the packages inside were signed when they
    // were built.
    vxqpkg({"sign", "--key", keyFile(".pem"), "--id", "KRTA", bundle});
    const std::string reply = install({bundle});
    EXPECT_EQ(reply.substr(0, 2), "0\n") << reply;
    EXPECT_EQ(query(), "0\n0,app,1.0,,0\n0,lib,1.0,,0\n");
    EXPECT_TRUE(fs::is_empty(hostPath("tmp"))) << "members left behind";
}

TEST_F(InstallTest, BundleThatDoesNotFitTheTemporaryDirectoryFailsCleanly) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a small temporary directory needs root";
    const std::string app = package(app_);
    // Random data does not compress: this member alone takes 2 MiB.
    const std::string noise = shell("head -c 2097152 /dev/urandom | base64 -w0");
    const std::string big = package({"big", "1.0", {{"noise.txt", noise}}});
    const std::string lib = package(lib_);
    const std::string bundle = hostPath("pkgs/suite.pkg");
    // The order matters: app fits, big does not, and lib would fit again. Only because lib comes
    // last can the log show that expansion stopped at big.
    vxqpkg({"bundle", "-o", bundle, app, big, lib});
    vxqpkg({"sign", "--key", keyFile(".pem"), "--id", "KRTA", bundle});
    const std::string tmp = hostPath("tmp");
    // Mounted after everything is built, so that only the install meets the small directory. From
    // here to the umount there is no ASSERT, since its early return would leave the mount in
    // place.
    ASSERT_EQ(std::system(("mount -t tmpfs -o size=1m vxqkrt-test " + tmp).c_str()), 0);
    const std::string reply = install({bundle});
    const std::string log = readHostFile(onDriveC("WINDOWS/vxqkrt.log"));
    // Must be read before the umount, which would uncover the ordinary directory beneath and make
    // the check meaningless.
    const bool empty = fs::is_empty(tmp);
    EXPECT_EQ(std::system(("umount " + tmp).c_str()), 0);

    EXPECT_EQ(reply, "20\n");
    EXPECT_TRUE(empty) << "members left behind";
    EXPECT_EQ(query(), "0\n");
    // The bundle ends at the member that has no room; nothing behind it is expanded.
    EXPECT_NE(log.find("no room for big-1.0.pkg"), std::string::npos) << log;
    EXPECT_EQ(log.find("lib-1.0.pkg ->"), std::string::npos) << log;
}

// Signatures decide before anything is installed.
class SignatureGateTest : public InstallTest {
  protected:
    // The exemption file C:\vxqnosigs.ini naming `address`, signed with KRTA.
    void writeExemption(const std::string& address) {
        const std::string path = onDriveC("vxqnosigs.ini");
        writeHostFile(path, "[networks]\r\nlab=" + address + "\r\n");
        // Signed anew on each call because the signature covers the address. Calling this again
        // also replaces a copy that a test has damaged.
        vxqpkg({"sign", "--key", keyFile(".pem"), "--id", "KRTA", path});
    }
};

TEST_F(SignatureGateTest, OnlyPackagesSignedWithATrustedKeyAreInstalled) {
    const std::string app = package(app_);
    const std::string lib = buildUnsigned(lib_);
    // Signed independently with the openssl command line: r and s of the DER signature
    // over the SHA-1 of the content, written in hexadecimal into a comment line.
    const std::string content = hostPath("pkgs/lib-content.bin");
    // The unsigned bytes are set aside before the package file is overwritten, so what openssl
    // signs and what follows the signature line are identical.
    fs::copy_file(lib, content);
    // dgst writes the signature as a DER sequence of two integers, and asn1parse lists them as
    // text from which asn1Integers picks r and s.
    const std::string listing = shell("openssl dgst -sha1 -sign '" + keyFile(".pem") + "' '" +
                                      content + "' | openssl asn1parse -inform DER");
    const std::vector<std::string> integers = test_support::asn1Integers(listing);
    ASSERT_EQ(integers.size(), 2u) << listing;
    writeHostFile(lib, ";made by openssl DSASIG:KRTA:" + integers[0] + ":" + integers[1] + " \r\n" +
                           readHostFile(content));

    std::string changed = readHostFile(app);
    // Flips the lowest bit of one byte near the end. The length and the signature line stay as
    // they were, so only the check over the content can notice.
    changed[changed.size() - 10] ^= 1;
    writeHostFile(hostPath("pkgs/changed.pkg"), changed);
    // Signed with a working key but under an id that is not among the trusted ones.
    const std::string unknownKey = package({"other", "1.0", {{"o.txt", "o\n"}}}, "KRTC");
    const std::string plain = buildUnsigned({"plain", "1.0", {{"p.txt", "p\n"}}});
    // Two cases pair the bad file with a good one, once behind it and once in front. The empty
    // query after each shows that one refused file stops the whole command, whatever its position.
    static const struct {
        const char* what;
        std::vector<std::string> files;
        std::string reply;
    } refusals[] = {
        {"changed content",
         {app, hostPath("pkgs/changed.pkg")},
         "26\n26,,," + hostPath("pkgs/changed.pkg") + ",0\n"},
        {"unknown key id", {unknownKey}, "26\n26,,," + unknownKey + ",0\n"},
        {"no signature", {plain, app}, "26\n26,,," + plain + ",0\n"},
        {"missing file", {hostPath("absent.pkg")}, "26\n26,,," + hostPath("absent.pkg") + ",0\n"},
    };
    for (const auto& r : refusals) {
        // Calls vxqkrtd directly because the standard output is checked as well as the reply. At
        // most two files are joined, which is all the table needs.
        ProgramRun run =
            vxqkrtd({"install", r.files.size() == 1 ? r.files[0] : r.files[0] + ";" + r.files[1]});
        EXPECT_EQ(run.err, r.reply) << r.what;
        // The bar is drawn and ended although nothing was installed.
        EXPECT_EQ(run.out.substr(run.out.find('\n')), "\n   >\n") << r.what;
        EXPECT_EQ(query(), "0\n") << r.what;
    }
    // app was part of two refused commands and installs now, so its partners were the cause. lib
    // shows that a signature made without vxqpkg counts the same.
    EXPECT_EQ(install({app, lib}), "0\n0,app,1.0," + app + ",0\n0,lib,1.0," + lib + ",0\n");
}

TEST_F(SignatureGateTest, SignedExemptionFileAdmitsUnsignedPackagesOnLocalNetworks) {
    // This entry is tried even where the interfaces cannot be listed or there are none.
    std::vector<std::string> addresses = {"192.0.0.192"};
    std::vector<host::InterfaceAddress> interfaces;
    if (host::listInterfaces(interfaces) == 0 && !interfaces.empty()) {
        // An address of this host's first subnet other than its own.
        const uint32_t other = (interfaces[0].address & interfaces[0].mask) |
                               (~interfaces[0].mask & (interfaces[0].address + 1));
        addresses.push_back(
            std::to_string(other >> 24) + "." + std::to_string((other >> 16) & 0xFF) + "." +
            std::to_string((other >> 8) & 0xFF) + "." + std::to_string(other & 0xFF));
    }
    const std::string plain = buildUnsigned({"plain", "1.0", {{"p.txt", "p\n"}}});
    for (const std::string& address : addresses) {
        writeExemption(address);
        EXPECT_EQ(install({plain}), "0\n0,plain,1.0," + plain + ",0\n") << address;
        // Without the removal, the next round would find the same version intact and answer "0\n"
        // with no record.
        EXPECT_EQ(vxqkrtd({"remove", "plain"}).err, "0\n");

        // One changed byte of the exemption file and it no longer counts.
        std::string exemption = readHostFile(onDriveC("vxqnosigs.ini"));
        exemption[exemption.size() - 3] ^= 1;
        writeHostFile(onDriveC("vxqnosigs.ini"), exemption);
        // The address is one that was accepted a moment ago, so the broken signature is what makes
        // the difference.
        EXPECT_EQ(install({plain}), "26\n26,,," + plain + ",0\n") << address;
    }
    // An address of no local network exempts nothing.
    writeExemption("203.0.113.7");
    // The exemption file is freshly and correctly signed this time, so the refusal comes from the
    // address alone.
    EXPECT_EQ(install({plain}), "26\n26,,," + plain + ",0\n");
}

TEST_F(SignatureGateTest, TextBeforeTheSignatureIsNeverParsed) {
    const std::string app = package(app_);
    const std::string signedFile = readHostFile(app);
    // One past the first line break, so the signature line is cut off together with its ending and
    // the rest is exactly the signed content.
    const size_t lineEnd = signedFile.find('\n') + 1;
    std::string signature = signedFile.substr(0, lineEnd);
    signature = signature.substr(signature.find("DSASIG"));
    // Drops trailing blanks and the line ending, because the signature is about to be placed
    // inside an XML comment on the same line as the forged header.
    signature.erase(signature.find_last_not_of(" \r\n") + 1);
    // A header of its own in front of the signature: the signed content stays intact.
    const std::string forged = hostPath("pkgs/forged.pkg");
    writeHostFile(forged,
                  "<KRTHeader><Name>app</Name><Version>9.0</Version><InstallRoot>C:\\Pkgs\\app"
                  "</InstallRoot><RegistryKeys><Key><Name>Forged</Name><Value>yes</Value></Key>"
                  "</RegistryKeys></KRTHeader><!--" +
                      signature + "-->\n" + signedFile.substr(lineEnd));
    // The signature is found in the middle of the line and still verifies. The record says 1.0 and
    // not 9.0, so the header was read from the signed content behind that line.
    EXPECT_EQ(install({forged}), "0\n0,app,1.0," + forged + ",0\n");
    // 7 is the answer for a value that does not exist: the registry key of the forged header was
    // not written.
    EXPECT_EQ(vxqkrtd({"getreg", "Forged"}).err, "7 \n");
    EXPECT_EQ(query(), "0\n0,app,1.0,,0\n");
}

TEST_F(SignatureGateTest, InstallReadsExactlyTheFileTheGateChecked) {
    // Both contents are kept in memory so that each round can put the genuine file back in place
    // before the swap.
    const std::string genuine = readHostFile(package(app_));
    const std::string unsignedFile =
        readHostFile(buildUnsigned({"app", "2.0", {{"bin/app.exe", "not signed\n"}}}));
    const std::string target = hostPath("pkgs/target.pkg");
    // Nothing has been installed yet, and the lock holder needs this directory for its lock file
    // before vxqkrtd first runs.
    fs::create_directories(onDriveC("WINDOWS"));
    // Either way the file that was checked has changed since (a replaced file lost its
    // name, which moves its change time too): the install refuses it and never reads
    // what the path names now.
    static const struct {
        const char* what;
        bool inPlace;
    } cases[] = {
        {"path replaced", false},
        {"file written in place", true},
    };
    for (const auto& c : cases) {
        writeHostFile(target, genuine);
        // The command passes the gate, then waits for the operation lock that another
        // process holds; meanwhile the file is changed under it.
        test_support::Child holder;
        ASSERT_TRUE(holder.start(
            {builtProgram("tests/common/lock_holder"), "C:\\WINDOWS\\vxqkrt.lck", "stdin"}, true));
        // Waiting for this line makes sure the lock is taken before the command starts; otherwise
        // the command could get it first and finish before the file is changed.
        ASSERT_EQ(holder.readLine(), "locked\n");
        test_support::Child command;
        ASSERT_TRUE(command.start({builtProgram("krtservice/vxqkrtd"), "install", target}));
        const std::string started = "KRT::Install(" + target + ")";
        while (readHostFile(onDriveC("WINDOWS/vxqkrt.log")).find(started) == std::string::npos) {
            ASSERT_EQ(::kill(command.pid(), 0), 0) << c.what << ": ended before it waited";
            ::usleep(10000);
        }
        if (c.inPlace) {
            // Opening for input and output together keeps the existing file and writes over it
            // from the start. Output alone would truncate it first.
            std::ofstream(target, std::ios::binary | std::ios::in | std::ios::out) << unsignedFile;
        } else {
            // The new content is written under another name and then renamed over the target. The
            // path now leads to a different file, while the checked one keeps its bytes.
            writeHostFile(target + ".new", unsignedFile);
            fs::rename(target + ".new", target);
        }
        // The holder keeps the lock until its input ends. Closing it only after the change ensures
        // that the waiting command resumes with the altered file in place.
        holder.closeInput();
        EXPECT_EQ(holder.wait(), 0);
        // The exit status is 0 even for a refused install; the refusal is told only by the reply
        // on standard error.
        EXPECT_EQ(command.wait(), 0);
        EXPECT_EQ(command.errors(), "26\n26,,," + target + ",0\n") << c.what;
        EXPECT_FALSE(installed("Pkgs/app/bin/app.exe")) << c.what;
        EXPECT_EQ(query(), "0\n") << c.what;
    }
}

}  // namespace
