// Test support: a file system that loses power at its Nth call.
//
// PowerCutFileSystem forwards every call to another FileSystem and keeps the image of the
// test's volumes (top-level directories of the test root: "drive_c", "drive_d", "tmp")
// that a power cut would leave: each volume as of its last syncFileSystem (or as cutAt
// found it), plus the entries of each later syncDirectory and the content of each file as
// of its last File::sync. A file's content is durable per file (inode), a name per
// directory: a created file whose directory was not synced is gone, a rename or removal
// not followed by a sync of its directory is undone, a file written over in place without
// a sync keeps its old content. The strictest outcome: nothing unflushed survives.
//
// At its `nth` call (1-based, any operation, calls on open files included), before that
// call reaches the disk, it writes the durable image back over the volumes and ends the
// process (std::_Exit). Syncs are modelled only, never passed on. Use it in a child
// process (fork). Not thread-safe.
//
// A file that the cut puts back (made anew or written over) is a new inode with new times
// on this host, where the durable file would have kept its identity. So the cut lists
// those files, and after readRestored() (in the parent) this file system's stat answers
// for each the device, inode and times the durable file had, while that inode is there.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "host/file_system.h"
#include "tests/support/test_root.h"

namespace test_support {

class PowerCutFileSystem : public host::FileSystem {
  public:
    PowerCutFileSystem(host::FileSystem& target, std::string root, std::vector<std::string> volumes)
        : target_(target), root_(std::move(root)), volumes_(std::move(volumes)) {}

    // Counts calls from zero and takes the volumes as durable; the `nth` call (0: none)
    // cuts the power and ends the process with `exitCode`.
    void cutAt(uint64_t nth, int exitCode) {
        calls_ = 0;
        cutAt_ = nth;
        exitCode_ = exitCode;
        image_.clear();
        data_.clear();
        restoredText_.clear();
        for (const std::string& volume : volumes_)
            takeVolume(root_ + "/" + volume);
    }
    [[nodiscard]] uint64_t calls() const { return calls_; }

    // Reads the files the last cut put back, for stat; counts no calls, cuts nothing.
    void readRestored() {
        calls_ = 0;
        cutAt_ = 0;
        restored_.clear();
        std::istringstream lines(readHostFile(restoredList()));
        Restored file;
        std::string path;
        while (lines >> file.inode >> file.status.device >> file.status.inode >>
                   file.status.modifiedNanos >> file.status.changedNanos &&
               std::getline(lines, path))
            restored_[path.substr(1)] = file;
    }

    // Leaves the durable image on the volumes and ends the process with `exitCode`.
    [[noreturn]] void cutNow(int exitCode) {
        for (const std::string& volume : volumes_)
            writeBack(root_ + "/" + volume);
        writeHostFile(restoredList(), restoredText_);
        std::_Exit(exitCode);
    }

    // Counts a call; the configured one cuts the power.
    void enter() {
        if (++calls_ == cutAt_)
            cutNow(exitCode_);
    }

    // The file behind `descriptor` is on the disk as it is now.
    void fileSynced(int descriptor) {
        struct stat status {};
        if (::fstat(descriptor, &status) != 0)
            return;
        // Read through a new descriptor: the file may be open for writing only.
        const std::string content = readHostFile("/proc/self/fd/" + std::to_string(descriptor));
        data_[status.st_ino] = {content, status.st_mode};
    }
    // A file just created: none of its content is durable yet.
    void fileCreated(int descriptor) {
        struct stat status {};
        if (::fstat(descriptor, &status) == 0)
            data_[status.st_ino] = {"", status.st_mode};
    }

    int open(const std::string& path, const host::OpenMode& mode, host::Share share,
             std::unique_ptr<host::File>& file) override;
    int stat(const std::string& path, host::FileStatus& status) override {
        enter();
        return durableStatus(path, target_.stat(path, status), status);
    }
    int linkStatus(const std::string& path, host::FileStatus& status) override {
        enter();
        return durableStatus(path, target_.linkStatus(path, status), status);
    }
    int rename(const std::string& from, const std::string& to) override {
        enter();
        return target_.rename(from, to);
    }
    int removeFile(const std::string& path) override {
        enter();
        return target_.removeFile(path);
    }
    int makeDirectory(const std::string& path) override {
        enter();
        return target_.makeDirectory(path);
    }
    int removeDirectory(const std::string& path) override {
        enter();
        return target_.removeDirectory(path);
    }
    int changeMode(const std::string& path, uint32_t mode) override {
        enter();
        return target_.changeMode(path, mode);
    }
    int setTimes(const std::string& path, int64_t accessed, int64_t modified) override {
        enter();
        return target_.setTimes(path, accessed, modified);
    }
    int listDirectory(const std::string& path, std::vector<std::string>& names) override {
        enter();
        return target_.listDirectory(path, names);
    }
    int syncDirectory(const std::string& path) override {
        enter();
        takeEntries(normal(path));
        return 0;
    }
    int syncFileSystem(const std::string& path) override {
        enter();
        const std::string volume = volumeOf(normal(path));
        if (!volume.empty())
            takeVolume(volume);
        return 0;
    }
    int freeSpace(const std::string& path, uint64_t& bytes) override {
        enter();
        return target_.freeSpace(path, bytes);
    }

  private:
    struct Entry {
        bool directory = false;
        mode_t mode = 0;
        ino_t inode = 0;
        host::FileStatus status;  // as stat answered when the entry became durable
    };
    struct Restored {
        uint64_t inode = 0;       // on this host
        host::FileStatus status;  // the durable file's identity and times
    };
    struct Data {
        std::string content;
        mode_t mode = 0;
    };

    static std::string normal(const std::string& path) {
        std::string text = std::filesystem::path(path).lexically_normal().string();
        while (text.size() > 1 && text.back() == '/')
            text.pop_back();
        return text;
    }
    // The volume directory holding `path`, or "" outside the volumes.
    std::string volumeOf(const std::string& path) const {
        for (const std::string& volume : volumes_) {
            const std::string top = root_ + "/" + volume;
            if (path == top || path.rfind(top + "/", 0) == 0)
                return top;
        }
        return "";
    }
    static bool below(const std::string& path, const std::string& directory) {
        return path.rfind(directory + "/", 0) == 0;
    }
    void forgetBelow(const std::string& directory) {
        for (auto it = image_.lower_bound(directory + "/");
             it != image_.end() && below(it->first, directory);) {
            it = image_.erase(it);
        }
    }

    // Records `path` as it is now (a directory without its entries); false when absent.
    bool takeEntry(const std::string& path) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0)
            return false;
        Entry& entry = image_[path];
        entry = {S_ISDIR(status.st_mode), status.st_mode, status.st_ino, {}};
        (void)target_.linkStatus(path, entry.status);
        if (!entry.directory && data_.count(status.st_ino) == 0)
            data_[status.st_ino] = {"", status.st_mode};  // no content flushed yet
        return true;
    }

    // A volume synced as a whole: every entry and content as it is now.
    void takeVolume(const std::string& volume) {
        image_.erase(volume);
        forgetBelow(volume);
        if (!takeEntry(volume))
            return;
        for (const auto& item : std::filesystem::recursive_directory_iterator(volume)) {
            const std::string path = item.path().string();
            takeEntry(path);
            if (item.is_regular_file() && !item.is_symlink()) {
                struct stat status {};
                if (::lstat(path.c_str(), &status) == 0)
                    data_[status.st_ino] = {readHostFile(path), status.st_mode};
            }
        }
    }

    // A directory synced: its entries as they are now; a directory newly named in it
    // keeps no entries of its own.
    void takeEntries(const std::string& directory) {
        std::error_code error;
        std::set<std::string> names;
        for (const auto& item : std::filesystem::directory_iterator(directory, error))
            names.insert(item.path().string());
        std::vector<std::string> gone;
        for (auto it = image_.lower_bound(directory + "/");
             it != image_.end() && below(it->first, directory); ++it) {
            const std::string& path = it->first;
            if (path.find('/', directory.size() + 1) == std::string::npos && !names.count(path))
                gone.push_back(path);
        }
        for (const std::string& path : gone) {
            image_.erase(path);
            forgetBelow(path);
        }
        for (const std::string& path : names) {
            const auto known = image_.find(path);
            const bool wasDirectory = known != image_.end() && known->second.directory;
            takeEntry(path);
            if (wasDirectory && !image_[path].directory)
                forgetBelow(path);
        }
    }

    // Puts the volume on the disk back to its durable image. What the image keeps is left
    // untouched (a file keeps its identity: device, inode and times), a file whose
    // content is not the durable one is written over in place, the rest is removed or
    // made anew.
    void writeBack(const std::string& volume) {
        std::error_code error;
        std::vector<std::string> present;
        for (const auto& item : std::filesystem::recursive_directory_iterator(volume, error))
            present.push_back(item.path().string());
        for (auto it = present.rbegin(); it != present.rend(); ++it) {
            if (!kept(*it))
                std::filesystem::remove_all(*it, error);
        }
        for (auto it = image_.lower_bound(volume); it != image_.end(); ++it) {
            const std::string& path = it->first;
            if (path != volume && !below(path, volume))
                continue;
            const std::string parent = std::filesystem::path(path).parent_path().string();
            if (path != volume && !std::filesystem::is_directory(parent, error))
                continue;  // its directory's own name was not durable
            putBack(path, it->second);
        }
    }

    // Whether `path` on the disk is the entry the image has there.
    bool kept(const std::string& path) const {
        struct stat status {};
        const auto entry = image_.find(path);
        if (entry == image_.end() || ::lstat(path.c_str(), &status) != 0)
            return false;
        if (entry->second.directory)
            return S_ISDIR(status.st_mode);
        return S_ISREG(status.st_mode) && status.st_ino == entry->second.inode;
    }

    void putBack(const std::string& path, const Entry& entry) {
        struct stat status {};
        const bool exists = ::lstat(path.c_str(), &status) == 0;
        if (entry.directory) {
            if (!exists)
                (void)::mkdir(path.c_str(), 0700);
        } else {
            const std::string& content = data_[entry.inode].content;
            if (!exists || readHostFile(path) != content) {
                (void)::chmod(path.c_str(), 0600);
                writeHostFile(path, content);
                listRestored(path, entry.status);
            }
        }
        if (::lstat(path.c_str(), &status) == 0 && (status.st_mode & 07777) != (entry.mode & 07777))
            (void)::chmod(path.c_str(), entry.mode & 07777);
    }

    std::string restoredList() const { return root_ + "/power-cut-restored"; }

    void listRestored(const std::string& path, const host::FileStatus& durable) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0)
            return;
        restoredText_ += std::to_string(status.st_ino) + " " + std::to_string(durable.device) +
                         " " + std::to_string(durable.inode) + " " +
                         std::to_string(durable.modifiedNanos) + " " +
                         std::to_string(durable.changedNanos) + " " + path + "\n";
    }

    // `status` of a file put back, when it is still that file, as the durable one was.
    int durableStatus(const std::string& path, int error, host::FileStatus& status) const {
        const auto file = restored_.find(normal(path));
        if (error != 0 || file == restored_.end() || file->second.inode != status.inode)
            return error;
        status.device = file->second.status.device;
        status.inode = file->second.status.inode;
        status.modifiedNanos = file->second.status.modifiedNanos;
        status.changedNanos = file->second.status.changedNanos;
        return 0;
    }

    host::FileSystem& target_;
    std::string root_;
    std::vector<std::string> volumes_;
    uint64_t calls_ = 0;
    uint64_t cutAt_ = 0;
    int exitCode_ = 0;
    std::map<std::string, Entry> image_;  // durable entries by host path
    std::map<ino_t, Data> data_;          // durable content by file
    std::string restoredText_;            // the files a cut put back, one a line
    std::map<std::string, Restored> restored_;
};

namespace power_cut_detail {

// An open file of a PowerCutFileSystem: counts its calls; a sync is modelled.
class File : public host::File {
  public:
    File(PowerCutFileSystem& owner, std::unique_ptr<host::File> target)
        : owner_(owner), target_(std::move(target)) {}

    int read(void* buffer, size_t size, size_t& done) override {
        owner_.enter();
        return target_->read(buffer, size, done);
    }
    int write(const void* data, size_t size, size_t& done) override {
        owner_.enter();
        return target_->write(data, size, done);
    }
    int seek(int64_t offset, host::Whence whence, int64_t* position) override {
        owner_.enter();
        return target_->seek(offset, whence, position);
    }
    int truncate(uint64_t size) override {
        owner_.enter();
        return target_->truncate(size);
    }
    int sync() override {
        owner_.enter();
        owner_.fileSynced(target_->descriptor());
        return 0;
    }
    int status(host::FileStatus& status) override {
        owner_.enter();
        return target_->status(status);
    }
    int close() override {
        owner_.enter();
        return target_->close();
    }
    int descriptor() const override { return target_->descriptor(); }

  private:
    PowerCutFileSystem& owner_;
    std::unique_ptr<host::File> target_;
};

}  // namespace power_cut_detail

inline int PowerCutFileSystem::open(const std::string& path, const host::OpenMode& mode,
                                    host::Share share, std::unique_ptr<host::File>& file) {
    enter();
    struct stat existing {};
    const bool created = mode.create && ::lstat(path.c_str(), &existing) != 0;
    std::unique_ptr<host::File> opened;
    const int error = target_.open(path, mode, share, opened);
    if (error != 0)
        return error;
    if (created)
        fileCreated(opened->descriptor());
    file = std::make_unique<power_cut_detail::File>(*this, std::move(opened));
    return 0;
}

}  // namespace test_support
