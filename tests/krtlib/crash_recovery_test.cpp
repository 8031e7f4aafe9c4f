// Crash recovery: an install, remove or smart remove that a kill ends at any file
// operation, or at a random moment, is finished by the next operation, so that files,
// database and history are exactly as before or exactly as after a clean run, also after a
// power cut that loses every change not flushed; and a damaged journal never costs an
// installed file nor reaches outside its transaction.
//
// The kills run in a child process (fork); the fault-injecting file system ends it at the
// Nth file operation (the power-cut file system first puts back only what was flushed).
// The packages have six files rather than hundreds, so that the loop over every operation
// stays short under the sanitizers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "host/fault_injection.h"
#include "host/text_encoding.h"
#include "krtlib/krt_api.h"
#include "krtlib/result_codes.h"
#include "krtlib/transaction_journal.h"
#include "tests/support/power_cut.h"
#include "tests/support/test_root.h"
#include "tests/support/tree_state.h"

namespace {

namespace fs = std::filesystem;
using test_support::readHostFile;
using test_support::writeHostFile;

constexpr int kKilled = 77;
constexpr int kFinished = 78;

using State = std::map<std::string, std::string>;

class CrashRecoveryTest : public test_support::MachineTest {
  protected:
    void SetUp() override {
        MachineTest::SetUp();
        ::umask(022);
        fs::create_directories(root_ + "/drive_d/WINDOWS");
        fs::create_directories(root_ + "/drive_d/pkg");
        environment_.set("WINDIR", "D:\\WINDOWS");
        faults_.passSyncs(false);  // what a power cut keeps is not this test's concern
        lib_ = makePackage("lib", "1.0", 3, "");
        const std::string depends =
            "<Dependencies><Dependency><Name>lib</Name>"
            "<Version>1.0</Version></Dependency></Dependencies>\n";
        app1_ = makePackage("app", "1.0", 6,
                            depends + "<PreRemove>C:\\App\\bin\\tool.exe pre</PreRemove>\n");
        app2_ = makePackage("app", "2.0", 6,
                            depends + "<PostInstall>C:\\App\\bin\\tool.exe post</PostInstall>\n");
        // Files no transaction here has anything to do with.
        fs::create_directories(root_ + "/drive_c/Other");
        writeHostFile(root_ + "/drive_c/Other/keep.txt", "not a package's\n");
        ASSERT_EQ(run([&] { return install({lib_, app1_}); }), KRT_ERR_OK);
        before_ = snapshot();
        saved_ = hostPath("saved");
        fs::create_directories(saved_);
        fs::copy(root_ + "/drive_c", saved_ + "/drive_c", fs::copy_options::recursive);
        fs::copy(root_ + "/drive_d", saved_ + "/drive_d", fs::copy_options::recursive);
    }

    // A package "name" of `count` files below C:\App (lib: C:\Lib): bin\tool.exe, which
    // appends "<version> <argument>" to a marks file, and data files in two directories.
    std::string makePackage(const std::string& name, const std::string& version, int count,
                            const std::string& extra) {
        const std::string file = name + "-" + version + ".pkg";
        const std::string src = hostPath("src/" + file);
        std::vector<std::string> members = {"bin/", "bin/tool.exe", "data/", "data/more/"};
        fs::create_directories(src + "/bin");
        fs::create_directories(src + "/data/more");
        writeHostFile(src + "/bin/tool.exe",
                      "#!/bin/sh\necho \"" + version + " $1\" >> " + hostPath("marks") + "\n");
        fs::permissions(src + "/bin/tool.exe", static_cast<fs::perms>(0755));
        for (int i = 0; i < count - 4; ++i) {
            const std::string member =
                (i % 2 ? "data/" : "data/more/") + std::string("f") + std::to_string(i);
            writeHostFile(src + "/" + member,
                          name + " " + version + " file " + std::to_string(i) + "\n");
            members.push_back(member);
        }
        std::string list;
        std::string files;
        for (const std::string& member : members) {
            list += " '" + member + "'";
            files += "<File><Name>" + member + "</Name></File>\n";
        }
        const std::string payload = src + ".tgz";
        const std::string command =
            "cd " + src + " && tar --format=gnu --no-recursion -czf " + payload + list;
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        const std::string root = name == "lib" ? "C:\\Lib" : "C:\\App";
        const std::string header =
            "<KRTHeader>\n<Name>" + name + "</Name>\n<Version>" + version +
            "</Version>\n<Description>The " + name + " package</Description>\n<InstallRoot>" +
            root + "</InstallRoot>\n<Files>\n" + files + "</Files>\n" + extra + "</KRTHeader>\n";
        writeHostFile(root_ + "/drive_d/pkg/" + file, header + readHostFile(payload));
        return "D:\\pkg\\" + file;
    }

    // Each operation records its entry in the history, as a command does.
    static const HistoryRequest* command() {
        static const HistoryRequest request{u"command", {}};
        return &request;
    }
    int install(const std::vector<std::string>& packages) {
        WideStringList files;
        for (const std::string& package : packages)
            EXPECT_EQ(files.append(host::ansiToWide(package).c_str()), StatusCode::Ok);
        KRTResultList results;
        return KRT::Install(files, results, nullptr, nullptr, command());
    }
    static int remove(const char16_t* name, Cleanup cleanup = Cleanup::BeforeAnswer) {
        WideStringList names;
        EXPECT_EQ(names.append(name), StatusCode::Ok);
        KRTResultList results;
        return KRT::Remove(names, results, nullptr, cleanup, command());
    }
    static int smartRemove(const char16_t* name, Cleanup cleanup = Cleanup::BeforeAnswer) {
        KRTResultList results;
        return KRT::SmartRemove(name, results, nullptr, cleanup, command());
    }
    // The next operation: a query, which finishes what was interrupted first.
    static std::string query() {
        KRTResultList results;
        std::string text = std::to_string(KRT::Query(nullptr, results));
        for (const KRTResult* r : results)
            text +=
                ";" + host::wideToAnsi(r->name.view()) + " " + host::wideToAnsi(r->version.view());
        return text;
    }

    // Runs `operation` in process over the (non-syncing) fault-injecting file system.
    template <class Operation>
    decltype(std::declval<Operation>()()) run(Operation operation) {
        test_support::ScopedFileSystem scoped(faults_);
        faults_.clear();
        return operation();
    }

    // Runs `operation` in a child that the file system ends at its `nth` call (0: never);
    // answers how the child ended (kKilled, kFinished, or -1).
    int runInChild(const std::function<int()>& operation, uint64_t nth) {
        const pid_t child = ::fork();
        if (child == 0) {
            host::setFileSystem(&faults_);
            if (nth > 0)
                faults_.endProcessAt(nth, kKilled);
            else
                faults_.clear();
            (void)operation();
            std::_Exit(kFinished);
        }
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Back to the machine as SetUp left it.
    void restore() {
        for (const char* top : {"/drive_c", "/drive_d", "/tmp"}) {
            fs::remove_all(root_ + top);
        }
        fs::create_directories(root_ + "/tmp");
        fs::copy(saved_ + "/drive_c", root_ + "/drive_c", fs::copy_options::recursive);
        fs::copy(saved_ + "/drive_d", root_ + "/drive_d", fs::copy_options::recursive);
        fs::remove(hostPath("marks"));
    }

    // Drive C:, $TMP and the Windows directory but the log and lock file, and the
    // history without the times of its entries, which differ from run to run.
    State snapshot() const {
        State state =
            test_support::treeState(root_, {"drive_c", "tmp", "drive_d/WINDOWS"},
                                    {"drive_d/WINDOWS/vxqkrt.log", "drive_d/WINDOWS/vxqkrt._ck",
                                     "drive_d/WINDOWS/vxqkrt.hst"});
        state["history"] = test_support::historyWithoutTimes(root_ + "/drive_d/WINDOWS/vxqkrt.hst");
        return state;
    }

    std::string journal() const { return root_ + "/drive_d/WINDOWS/vxqkrt.jnl"; }
    std::string database() const { return readHostFile(root_ + "/drive_d/WINDOWS/vxqkrt.db"); }

    // Kills `operation` at every file operation in turn and at random moments; after each
    // kill a query must find the machine as before or as after a clean run.
    void killEverywhere(const std::function<int()>& operation, const std::string& label) {
        // After a clean run and the next operation, which deletes what the run left to
        // delete after its answer.
        ASSERT_EQ(runInChild(operation, 0), kFinished);
        const std::string afterQuery = run(query);
        const State after = snapshot();
        ASSERT_NE(after, before_);
        restore();
        ASSERT_EQ(run(operation), KRT_ERR_OK) << label;
        const uint64_t calls = faults_.calls(host::FileOperation::Any);
        ASSERT_GT(calls, 20u);
        restore();
        const std::string beforeQuery = run(query);
        int rolledBack = 0;
        int completed = 0;
        for (uint64_t nth = 1; nth <= calls + 1; ++nth) {
            restore();
            const int ended = runInChild(operation, nth);
            ASSERT_TRUE(ended == kKilled || ended == kFinished) << label << nth;
            const std::string answer = run(query);
            const State state = snapshot();
            if (state == before_) {
                ++rolledBack;
                EXPECT_EQ(answer, beforeQuery) << label << " killed at " << nth;
            } else {
                ++completed;
                EXPECT_EQ(state, after) << label << " killed at " << nth;
                EXPECT_EQ(answer, afterQuery) << label << " killed at " << nth;
            }
        }
        EXPECT_GT(rolledBack, 0) << label;
        EXPECT_GT(completed, 0) << label;
        // A few kills from outside, at random moments of a run on the real disk.
        std::mt19937 random(12345);
        for (int i = 0; i < 6; ++i) {
            restore();
            const pid_t child = ::fork();
            if (child == 0)
                std::_Exit(operation() == KRT_ERR_OK ? kFinished : 1);
            ::usleep(std::uniform_int_distribution<useconds_t>(0, 40000)(random));
            ::kill(child, SIGKILL);
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            (void)run(query);
            const State state = snapshot();
            EXPECT_TRUE(state == before_ || state == after) << label << " random kill " << i;
        }
    }

    // Runs `operation` in a child whose power goes at the file system's `nth` call, or
    // just after the operation when it makes fewer calls; answers how the child ended.
    static int cutPowerInChild(test_support::PowerCutFileSystem& power,
                               const std::function<int()>& operation, uint64_t nth) {
        const pid_t child = ::fork();
        if (child == 0) {
            host::setFileSystem(&power);
            power.cutAt(nth, kKilled);
            (void)operation();
            power.cutNow(kFinished);
        }
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // The next operation after a power cut: a query on the files the cut left.
    static std::string queryAfterCut(test_support::PowerCutFileSystem& power) {
        power.readRestored();
        test_support::ScopedFileSystem scoped(power);
        return query();
    }

    // Cuts the power at every `stride`th file operation of `operation` and once after its
    // end, losing everything not flushed; a query must then find the machine as before
    // or as after a clean run.
    void cutPowerEverywhere(const std::function<int()>& operation, const std::string& label,
                            uint64_t stride) {
        ASSERT_EQ(runInChild(operation, 0), kFinished);
        const std::string afterQuery = run(query);
        const State after = snapshot();
        restore();
        const std::string beforeQuery = run(query);
        test_support::PowerCutFileSystem power(host::defaultFileSystem(), root_,
                                               {"drive_c", "drive_d", "tmp"});
        int rolledBack = 0;
        int completed = 0;
        bool finished = false;
        for (uint64_t nth = 1; !finished; nth += stride) {
            restore();
            const int ended = cutPowerInChild(power, operation, nth);
            ASSERT_TRUE(ended == kKilled || ended == kFinished) << label << nth;
            finished = ended == kFinished;
            const std::string answer = queryAfterCut(power);
            const State state = snapshot();
            if (state == before_) {
                ++rolledBack;
                EXPECT_EQ(answer, beforeQuery) << label << " power cut at " << nth;
            } else {
                ++completed;
                EXPECT_EQ(state, after) << label << " power cut at " << nth;
                EXPECT_EQ(answer, afterQuery) << label << " power cut at " << nth;
            }
        }
        EXPECT_GT(rolledBack, 0) << label;
        EXPECT_GT(completed, 0) << label;
    }

    host::FaultInjectingFileSystem faults_{host::defaultFileSystem()};
    std::string saved_;  // a copy of the machine as SetUp leaves it
    std::string lib_;
    std::string app1_;
    std::string app2_;
    State before_;
};

TEST_F(CrashRecoveryTest, KilledUpgradeIsRolledBackOrCompleted) {
    killEverywhere([&] { return install({app2_}); }, "upgrade");
}

TEST_F(CrashRecoveryTest, KilledRemoveIsRolledBackOrCompleted) {
    // lib stays: nothing else goes with app.
    killEverywhere([] { return remove(u"app"); }, "remove");
}

TEST_F(CrashRecoveryTest, KilledSmartRemoveIsRolledBackOrCompleted) {
    killEverywhere([] { return smartRemove(u"app"); }, "smart remove");
}

// A remove that answers before it deletes its backups: a kill anywhere, also after the
// answer, leaves what the next operation finishes.
TEST_F(CrashRecoveryTest, KilledRemoveThatCleansUpAfterItsAnswerIsRolledBackOrCompleted) {
    killEverywhere([] { return remove(u"app", Cleanup::Deferred); }, "remove, clean-up later");
    killEverywhere([] { return smartRemove(u"app", Cleanup::Deferred); },
                   "smart remove, clean-up later");
}

TEST_F(CrashRecoveryTest, PowerCutRemoveThatCleansUpAfterItsAnswerIsRolledBackOrCompleted) {
    cutPowerEverywhere([] { return remove(u"app", Cleanup::Deferred); }, "remove, clean-up later",
                       3);
}

// What a remove leaves to delete after its answer (as a process ended right after its
// answer leaves it): files and database already read as after the remove, the backups
// wait with the journal, and the next operation deletes them, leaving exactly what a
// remove that cleans up before its answer leaves.
TEST_F(CrashRecoveryTest, RemoveEndedAfterItsAnswerIsCleanedUpByTheNextOperation) {
    ASSERT_EQ(run([] { return remove(u"app"); }), KRT_ERR_OK);
    const State cleanedUp = snapshot();
    const std::string removedDatabase = database();
    const std::string answer = run(query);
    restore();

    ASSERT_EQ(run([] { return remove(u"app", Cleanup::Deferred); }), KRT_ERR_OK);
    EXPECT_EQ(database(), removedDatabase);
    EXPECT_FALSE(fs::exists(root_ + "/drive_c/App/bin"));
    EXPECT_FALSE(fs::exists(root_ + "/drive_c/App/data"));
    EXPECT_TRUE(fs::exists(journal()));
    int aside = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root_ + "/drive_c"))
        aside += entry.path().string().find("/.vxqkrt-transfs-") != std::string::npos &&
                 entry.is_regular_file();
    EXPECT_EQ(aside, 3) << "the backups of tool.exe and the two data files";

    EXPECT_EQ(run(query), answer);
    EXPECT_FALSE(fs::exists(journal()));
    EXPECT_EQ(snapshot(), cleanedUp);
}

// Every third file operation, to keep each test short under the sanitizers.
TEST_F(CrashRecoveryTest, PowerCutUpgradeIsRolledBackOrCompleted) {
    cutPowerEverywhere([&] { return install({app2_}); }, "upgrade", 3);
}

TEST_F(CrashRecoveryTest, PowerCutRemoveIsRolledBackOrCompleted) {
    cutPowerEverywhere([] { return remove(u"app"); }, "remove", 3);
}

TEST_F(CrashRecoveryTest, PowerCutSmartRemoveIsRolledBackOrCompleted) {
    cutPowerEverywhere([] { return smartRemove(u"app"); }, "smart remove", 3);
}

// The journal of an upgrade killed before and after its database save, cut short at every
// length and with single bytes changed: recovery keeps every installed file (at its place or
// in a backup it leaves) and touches nothing outside the packages' directories and its
// backup directory.
TEST_F(CrashRecoveryTest, DamagedJournalNeverLosesAFileNorReachesOutside) {
    const auto operation = [&] { return install({app2_}); };
    ASSERT_EQ(run(operation), KRT_ERR_OK);
    const uint64_t calls = faults_.calls(host::FileOperation::Any);
    const std::string oldDatabase = readHostFile(saved_ + "/drive_d/WINDOWS/vxqkrt.db");
    // The last kill with the old database, and the first with the new one.
    std::vector<uint64_t> points;
    for (uint64_t nth = calls; nth > 0 && points.size() < 2; --nth) {
        restore();
        if (runInChild(operation, nth) != kKilled || !fs::exists(journal()))
            continue;
        const bool saved = database() != oldDatabase;
        if ((points.empty() && saved) || (!points.empty() && !saved))
            continue;  // first the last-before-save point (scanning down)...
        points.push_back(nth);
    }
    // ...then scan up from it for the first point after the save.
    ASSERT_EQ(points.size(), 1u);
    for (uint64_t nth = points[0] + 1; nth <= calls; ++nth) {
        restore();
        if (runInChild(operation, nth) == kKilled && fs::exists(journal()) &&
            database() != oldDatabase) {
            points.push_back(nth);
            break;
        }
    }
    ASSERT_EQ(points.size(), 2u);

    const auto isOutside = [](const std::string& name) {
        return name.rfind("drive_c/App", 0) != 0 &&
               name.rfind("drive_c/.vxqkrt-transfs-", 0) != 0 &&
               name.rfind("drive_d/WINDOWS", 0) != 0;
    };
    for (uint64_t point : points) {
        restore();
        ASSERT_EQ(runInChild(operation, point), kKilled);
        const std::string crashed = saved_ + "-crashed";
        fs::remove_all(crashed);
        fs::create_directories(crashed);
        fs::copy(root_ + "/drive_c", crashed + "/drive_c", fs::copy_options::recursive);
        fs::copy(root_ + "/drive_d", crashed + "/drive_d", fs::copy_options::recursive);
        const std::string real = readHostFile(journal());
        const bool newDatabase = database() != oldDatabase;
        // The files the database lists, by content, that must survive.
        const State crashState = snapshot();
        std::vector<std::string> damaged;
        // Cut short at every length; every seventeenth byte changed, to keep the run short.
        for (size_t size = 0; size < real.size(); ++size)
            damaged.push_back(real.substr(0, size));
        for (size_t at = 0; at < real.size(); at += 17) {
            std::string changed = real;
            changed[at] = static_cast<char>(changed[at] ^ 0x5A);
            damaged.push_back(changed);
        }
        for (const std::string& bytes : damaged) {
            fs::remove_all(root_ + "/drive_c");
            fs::remove_all(root_ + "/drive_d");
            fs::copy(crashed + "/drive_c", root_ + "/drive_c", fs::copy_options::recursive);
            fs::copy(crashed + "/drive_d", root_ + "/drive_d", fs::copy_options::recursive);
            writeHostFile(journal(), bytes);
            const std::string where = "point " + std::to_string(point) + " journal of " +
                                      std::to_string(bytes.size()) + " bytes";
            (void)run(query);
            const State state = snapshot();
            for (const auto& [name, value] : crashState) {
                if (isOutside(name)) {
                    EXPECT_EQ(state.count(name) ? state.at(name) : "", value) << where << name;
                }
            }
            for (const auto& [name, value] : state) {
                if (isOutside(name)) {
                    EXPECT_EQ(crashState.count(name), 1u) << where << " made " << name;
                }
            }
            // Every file of the package the database lists is somewhere on drive C:.
            const State& listed = newDatabase ? State() : before_;
            for (const auto& [name, value] : listed) {
                if (name.rfind("drive_c/App/", 0) != 0 || value.find(':') == std::string::npos)
                    continue;
                const std::string content = value.substr(value.find(':') + 1);
                bool kept = false;
                for (const auto& [other, otherValue] : state) {
                    kept = kept || (other.rfind("drive_c/", 0) == 0 &&
                                    otherValue.substr(otherValue.find(':') + 1) == content);
                }
                EXPECT_TRUE(kept) << where << " lost " << name;
            }
            if (newDatabase) {
                // Rolled forward as far as the journal reads: the new files all stay.
                EXPECT_TRUE(database() != oldDatabase) << where;
                for (const auto& [name, value] : crashState) {
                    if (name.rfind("drive_c/App/", 0) == 0) {
                        EXPECT_EQ(state.count(name), 1u) << where << " lost " << name;
                    }
                }
            }
        }
        // The journal as written: a clean rollback or commit.
        restore();
        ASSERT_EQ(runInChild(operation, point), kKilled);
        (void)run(query);
        if (newDatabase)
            EXPECT_NE(snapshot(), before_);
        else
            EXPECT_EQ(snapshot(), before_);
    }
}

}  // namespace
