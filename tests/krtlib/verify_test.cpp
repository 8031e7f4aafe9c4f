// Verify with its files hashed by several threads: the records, their order, the log and
// the maintenance scripts are those of one thread, and the files in flight stay within
// the window.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/sha1_digest.h"
#include "host/account.h"
#include "host/fault_injection.h"
#include "host/text_encoding.h"
#include "krtlib/krt_manager.h"
#include "krtlib/result_codes.h"
#include "tests/support/test_root.h"
#include "tests/support/throwaway_account.h"

namespace {

namespace fs = std::filesystem;

// An open file passed through, with hooks: a read that fails, a write looked at, and
// the file's end.
class WatchedFile : public host::File {
  public:
    WatchedFile(std::unique_ptr<host::File> file, int readError,
                std::function<void(const void*, size_t)> onWrite, std::function<void()> onEnd)
        : file_(std::move(file)),
          readError_(readError),
          onWrite_(std::move(onWrite)),
          onEnd_(std::move(onEnd)) {}
    ~WatchedFile() override {
        file_.reset();
        if (onEnd_)
            onEnd_();
    }
    int read(void* buffer, size_t size, size_t& done) override {
        done = 0;
        return readError_ != 0 ? readError_ : file_->read(buffer, size, done);
    }
    int write(const void* data, size_t size, size_t& done) override {
        if (onWrite_)
            onWrite_(data, size);
        return file_->write(data, size, done);
    }
    int seek(int64_t offset, host::Whence whence, int64_t* position) override {
        return file_->seek(offset, whence, position);
    }
    int truncate(uint64_t size) override { return file_->truncate(size); }
    int sync() override { return file_->sync(); }
    int status(host::FileStatus& status) override { return file_->status(status); }
    int close() override { return file_->close(); }
    int descriptor() const override { return file_->descriptor(); }

  private:
    std::unique_ptr<host::File> file_;
    int readError_;
    std::function<void(const void*, size_t)> onWrite_;
    std::function<void()> onEnd_;
};

// The file system of these tests. Files named "unreadable..." refuse to open (EACCES:
// the tests run as root, whom modes do not stop) and "badread..." fail their reads (EIO).
// Of the files under C:\Pkg it counts those open at once, and at each open how many were
// opened since the last record was logged: the files in flight, which the verifying
// thread opens and takes back in the order of the file list.
class WatchingFileSystem : public host::FaultInjectingFileSystem {
  public:
    WatchingFileSystem() : FaultInjectingFileSystem(host::defaultFileSystem()) {}

    int open(const std::string& path, const host::OpenMode& mode, host::Share share,
             std::unique_ptr<host::File>& file) override {
        const std::string name = fs::path(path).filename().string();
        if (name.rfind("unreadable", 0) == 0)
            return EACCES;
        if (int error = FaultInjectingFileSystem::open(path, mode, share, file); error != 0)
            return error;
        if (path.find("/drive_c/Pkg/") != std::string::npos) {
            notePackageFileOpened();
            const int readError = name.rfind("badread", 0) == 0 ? EIO : 0;
            file = std::make_unique<WatchedFile>(std::move(file), readError, nullptr,
                                                 [this] { --openNow_; });
        } else if (name == "vxqkrt.log") {
            file = std::make_unique<WatchedFile>(
                std::move(file), 0,
                [this](const void* data, size_t size) { noteLogged(data, size); }, nullptr);
        }
        return 0;
    }

    int peakOpen() const { return peakOpen_; }
    int peakInFlight() const { return peakInFlight_; }

  private:
    void notePackageFileOpened() {
        const std::lock_guard<std::mutex> lock(mutex_);
        peakOpen_ = std::max(peakOpen_, ++openNow_);
        peakInFlight_ = std::max(peakInFlight_, ++opened_ - records_);
    }
    void noteLogged(const void* data, size_t size) {
        const std::string text(static_cast<const char*>(data), size);
        const std::lock_guard<std::mutex> lock(mutex_);
        for (size_t at = text.find("KRTResult: "); at != std::string::npos;
             at = text.find("KRTResult: ", at + 1)) {
            ++records_;
        }
    }

    std::mutex mutex_;
    std::atomic<int> openNow_{0};
    int peakOpen_ = 0;
    int opened_ = 0;
    int records_ = 0;
    int peakInFlight_ = 0;
};

// What an installed file looks like against its entry.
enum class Kind {
    Intact,
    Damaged,
    Missing,
    Unreadable,
    ReadError,
    WrongMode,
    Directory,
    Unsummed,
    OwnerOnly,  // intact, mode 0600
};

struct PackageFile {
    std::string name;  // below C:\Pkg\<package>
    Kind kind;
};

struct Package {
    std::string name;
    std::vector<PackageFile> files;
    std::string postVerify;  // the script's body, or empty
};

std::string sha1(const std::string& data) {
    Sha1Digest digest;
    digest.update(data.data(), static_cast<std::ptrdiff_t>(data.size()));
    return digest.hexDigest().text();
}

std::string element(const std::string& tag, const std::string& value) {
    return "<" + tag + ">\n" + value + "\n</" + tag + ">\n";
}

class VerifyTest : public test_support::MachineTest {
  protected:
    void SetUp() override {
        MachineTest::SetUp();
        fs::create_directories(onDriveC("WINDOWS"));
        fs::create_directories(onDriveC("scripts"));
        ASSERT_EQ(lock_.acquire(), KRT_ERR_OK);
    }
    void TearDown() override {
        (void)lock_.release();
        MachineTest::TearDown();
    }

    // Makes the files of `packages` as their kinds say and the database listing them.
    void install(const std::vector<Package>& packages) {
        std::string headers;
        for (const Package& package : packages) {
            std::string files;
            for (const PackageFile& file : package.files)
                files += element("File", makeFile(package.name, file));
            std::string header =
                element("Name", package.name) + element("Version", "1.0") + element("Files", files);
            if (!package.postVerify.empty()) {
                const std::string script = "scripts/" + package.name + ".sh";
                writeFile(script, "#!/bin/sh\n" + package.postVerify + "\n", 0755);
                header += element("PostVerify", "C:\\scripts\\" + package.name + ".sh");
            }
            headers += element("KRTHeader", header);
        }
        test_support::writeHostFile(onDriveC("WINDOWS/vxqkrt.db"),
                                    element("KRTHeaderSet", headers));
    }

    // Writes one file as its kind says and answers its entry in the database.
    std::string makeFile(const std::string& package, const PackageFile& file) {
        const std::string path = "Pkg/" + package + "/" + file.name;
        // Sizes that differ, so that the threads end their files out of order.
        const std::string content(1000 + std::hash<std::string>()(file.name) % 13 * 9000,
                                  file.name[0]);
        std::string entry = element("Name", "C:\\Pkg\\" + package + "\\" + file.name);
        if (file.kind != Kind::Unsummed)
            entry += element("SHASum", sha1(content)) +
                     element("Mode", file.kind == Kind::OwnerOnly ? "100600" : "100644");
        switch (file.kind) {
            case Kind::Missing:
                break;
            case Kind::Directory:
                fs::create_directories(onDriveC(path));
                break;
            case Kind::WrongMode:
            case Kind::OwnerOnly:
                writeFile(path, content, 0600);
                break;
            case Kind::Damaged:
            case Kind::Unsummed:
                writeFile(path, content + "!", 0644);
                break;
            default:
                writeFile(path, content, 0644);
        }
        return entry;
    }

    void writeFile(const std::string& path, const std::string& content, mode_t mode) {
        fs::create_directories(fs::path(onDriveC(path)).parent_path());
        test_support::writeHostFile(onDriveC(path), content);
        ASSERT_EQ(::chmod(onDriveC(path).c_str(), mode), 0);
    }

    // Each record as "code name file".
    static std::vector<std::string> listed(const KRTResultList& results) {
        std::vector<std::string> lines;
        for (const KRTResult* record : results) {
            lines.push_back(std::to_string(record->code) + " " +
                            host::wideToAnsi(record->name.view()) + " " +
                            host::wideToAnsi(record->file.view()));
        }
        return lines;
    }

    // The log's entries without their times, and empties it.
    std::vector<std::string> takeLog() {
        const std::string path = onDriveC("WINDOWS/vxqkrt.log");
        std::vector<std::string> entries;
        std::string text = test_support::readHostFile(path);
        for (size_t start = 0; start < text.size();) {
            size_t end = text.find('\n', start);
            end = end == std::string::npos ? text.size() : end + 1;
            const std::string line = text.substr(start, end - start);
            const size_t source = line.find(" (");
            entries.push_back(source == std::string::npos ? line : line.substr(source));
            start = end;
        }
        fs::remove(path);
        return entries;
    }

    OperationLock lock_;
};

TEST_F(VerifyTest, RecordsLogAndScriptsAreThoseOfOneThreadWhateverTheThreads) {
    // Kinds in an irregular order, so that damage sits beside intact files everywhere.
    static const Kind kinds[] = {Kind::Intact,  Kind::Damaged,   Kind::Intact,
                                 Kind::Missing, Kind::Unsummed,  Kind::Unreadable,
                                 Kind::Intact,  Kind::ReadError, Kind::WrongMode,
                                 Kind::Intact,  Kind::Directory, Kind::Damaged};
    Package mixed{"mixed", {}, "echo mixed >> ran.txt"};
    for (int i = 0; i < 60; ++i) {
        const Kind kind = kinds[(i * 5) % 12];
        const std::string prefix = kind == Kind::Unreadable  ? "unreadable"
                                   : kind == Kind::ReadError ? "badread"
                                                             : "";
        mixed.files.push_back({prefix + "f" + std::to_string(100 + i), kind});
    }
    Package intact{"intact", {}, "echo intact >> ran.txt"};
    for (int i = 0; i < 20; ++i)
        intact.files.push_back({"g" + std::to_string(100 + i), Kind::Intact});
    Package failing{"failing", {{"h1", Kind::Intact}, {"h2", Kind::Intact}}, "exit 3"};
    Package damaged{"damaged", {{"k1", Kind::Damaged}, {"k2", Kind::Intact}}, ""};
    install({mixed, intact, failing, damaged});

    // What one file gives: the code of its record, 0 for none.
    auto expectedCode = [](Kind kind) {
        switch (kind) {
            case Kind::Damaged:
                return KRT_ERR_CORRUPT;
            case Kind::Missing:
            case Kind::Unreadable:
                return KRT_ERR_NOTFOUND;
            case Kind::ReadError:
                return KRT_ERR_IO;
            case Kind::WrongMode:
                return KRT_ERR_WRONGATTRIBUTES;
            case Kind::Directory:
                return KRT_ERR_WRONGTYPE;
            default:
                return KRT_ERR_OK;
        }
    };
    std::vector<std::string> expected;
    for (const Package* package : {&mixed, &intact, &failing, &damaged}) {
        for (const PackageFile& file : package->files) {
            if (int code = expectedCode(file.kind); code != KRT_ERR_OK) {
                expected.push_back(std::to_string(code) + " " + package->name + " C:\\Pkg\\" +
                                   package->name + "\\" + file.name);
            }
        }
        if (package == &failing)
            expected.push_back("17 failing C:\\scripts\\failing.sh");
    }
    ASSERT_EQ(expected.size(), 37u);  // 7 of each 12 files of mixed, then one each

    WatchingFileSystem watching;
    const test_support::ScopedFileSystem scoped(watching);
    std::vector<std::string> oneThreadsLog;
    for (int threads : {1, 2, 8}) {
        KRTManager manager(lock_);
        manager.setVerifyThreads(threads);
        KRTResultList results;
        EXPECT_EQ(manager.Verify(nullptr, results, nullptr, true), KRT_ERR_CORRUPT) << threads;
        EXPECT_EQ(listed(results), expected) << threads << " threads";
        // Only the packages whose files all verify ran their scripts, in database order.
        EXPECT_EQ(test_support::readHostFile(onDriveC("scripts/ran.txt")), "intact\n") << threads;
        fs::remove(onDriveC("scripts/ran.txt"));

        const std::vector<std::string> log = takeLog();
        std::vector<std::string> logged;
        for (const std::string& entry : log) {
            if (entry.find("KRTResult: ") != std::string::npos)
                logged.push_back(entry);
        }
        EXPECT_EQ(logged.size(), expected.size()) << threads;
        if (threads == 1)
            oneThreadsLog = log;
        else
            EXPECT_EQ(log, oneThreadsLog) << threads << " threads";

        // One package by name gives the part of the list that is its own.
        KRTResultList one;
        EXPECT_EQ(manager.Verify(u"damaged", one, nullptr, true), KRT_ERR_CORRUPT);
        EXPECT_EQ(listed(one), std::vector<std::string>({expected.back()})) << threads;
        (void)takeLog();
    }
}

TEST_F(VerifyTest, FilesInFlightNeverExceedTheWindow) {
    static const struct {
        int threads;
        int window;  // two files per hashing thread; one thread checks file after file
    } cases[] = {{1, 1}, {2, 4}, {8, 16}};
    Package package{"many", {}, ""};
    for (int i = 0; i < 200; ++i)
        package.files.push_back({"f" + std::to_string(1000 + i), Kind::Damaged});
    install({package});
    for (const auto& c : cases) {
        WatchingFileSystem watching;
        const test_support::ScopedFileSystem scoped(watching);
        KRTManager manager(lock_);
        manager.setVerifyThreads(c.threads);
        KRTResultList results;
        EXPECT_EQ(manager.Verify(u"many", results, nullptr, true), KRT_ERR_CORRUPT);
        EXPECT_EQ(results.count(), 200) << c.threads;
        // Every file has a record, so the files opened since the last record are the
        // files in flight: the window fills, and never more.
        EXPECT_EQ(watching.peakInFlight(), c.window) << c.threads << " threads";
        EXPECT_LE(watching.peakOpen(), c.window) << c.threads << " threads";
        (void)takeLog();
    }
}

TEST_F(VerifyTest, FilesAreReadWithTheRightsOfTheVerifyingThread) {
    if (!test_support::ThrowawayAccount::canCreate())
        GTEST_SKIP() << "needs root to make an account";
    test_support::ThrowawayAccount user;
    ASSERT_TRUE(user.ready());
    host::Account account;
    ASSERT_EQ(host::describeUser(user.id("-u"), account), 0);
    // Every third file only its owner, root, may read; the user may still look at it.
    Package package{"private", {}, ""};
    std::vector<std::string> expected;
    for (int i = 0; i < 24; ++i) {
        const std::string name = "f" + std::to_string(100 + i);
        package.files.push_back({name, i % 3 == 0 ? Kind::OwnerOnly : Kind::Intact});
        if (i % 3 == 0)
            expected.push_back("7 private C:\\Pkg\\private\\" + name);
    }
    install({package});
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    for (int threads : {1, 2, 8}) {
        KRTManager manager(lock_);
        manager.setVerifyThreads(threads);
        KRTResultList results;
        int code = 0;
        {
            // As a service session does: the database as the service, the files as the user.
            const host::Impersonation asUser(account);
            ASSERT_TRUE(asUser.ok());
            code = manager.Verify(u"private", results, nullptr, true);
        }
        EXPECT_EQ(code, KRT_ERR_NOTFOUND) << threads;
        EXPECT_EQ(listed(results), expected) << threads << " threads";
        (void)takeLog();
    }
}

}  // namespace
