// Path resolution for root's own file operations: a symbolic link below a drive root is
// followed only when root owns it.
//
// A user may own a directory that root later installs into or removes from. A link the
// user puts in its place (or in place of anything below it) must not carry root's writes
// or removes to where only root may go. The kernel's protected_symlinks does not cover
// it: it trusts links of the directory's owner, who here is that very user.
//
// Checked are the components below a boundary: the drive directory
// ($VXQKRT_ROOT/drive_x) for a path on a drive, "/" for any other absolute path, the
// working directory for a relative one. The boundary itself is resolved as the kernel
// resolves it. A link of root's is followed: its target continues the walk (from "/"
// when absolute, else from the directory holding the link) and is checked in turn; a
// link of anybody else fails with EACCES; more than 40 links fail with ELOOP.
//
// Every resolution ends in a descriptor, of the directory holding the final name or of
// the file itself, and operations act relative to it (the *at calls). A link swapped in
// after the check is therefore never followed.
//
// Thread safety: every function may be called from any thread. The only shared state is
// what the kernel offers (openat2, fchmodat2), found out on first use.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <time.h>

#include <string>
#include <utility>

namespace host::guard {

// An owned descriptor, closed at its end.
class Descriptor {
  public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    // Gives the descriptor up to the caller, who closes it.
    [[nodiscard]] int release();
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

// A directory to resolve names from: one opened here, one borrowed from another
// Directory that outlives it, or the working directory.
class Directory {
  public:
    Directory() = default;
    explicit Directory(Descriptor opened) : opened_(std::move(opened)) {}

    // For the *at calls: the descriptor, or AT_FDCWD.
    [[nodiscard]] int fd() const { return opened_.valid() ? opened_.get() : borrowed_; }
    [[nodiscard]] Directory borrow() const;

  private:
    Descriptor opened_;
    int borrowed_ = AT_FDCWD;
};

// Where an operation that does not follow its final component acts: the directory
// holding that component and its name there. The name keeps the path's trailing slash,
// which the kernel checks (and which never makes unlinkat, renameat or mkdirat follow a
// link). With the working directory the name may be a whole path.
struct Parent {
    Directory directory;
    std::string name;
};

// Whether the calling thread's file operations go through the guard: the process runs
// as root and the thread has its own rights. An impersonating thread has the user's
// file-system ids, and the kernel's own checks are the ones that apply.
[[nodiscard]] bool applies();

// Opens the directory that holds the final component of `path`, every link above it
// checked; the final component itself is not looked at. 0 or an error number.
[[nodiscard]] int openParent(const std::string& path, Parent& parent);

// As openParent for both paths of a rename. When they lie in one directory it is opened
// once and `second` borrows it from `first`, which must outlive it.
[[nodiscard]] int openParents(const std::string& firstPath, const std::string& secondPath,
                              Parent& first, Parent& second);

// Opens what `path` names with open(2) `flags` (close-on-exec added), `permissions`
// for a file it creates. Links are checked on the whole way, the final one included
// (unless the flags themselves refuse to follow it). 0 with `file` open, or an error
// number.
[[nodiscard]] int open(const std::string& path, int flags, mode_t permissions, Descriptor& file);

// Applies `mode` to the file that the O_PATH descriptor `file` stands for.
[[nodiscard]] int changeMode(const Descriptor& file, mode_t mode);
// Sets the access and modification times of the file that `file` stands for.
[[nodiscard]] int setTimes(const Descriptor& file, const struct timespec times[2]);

}  // namespace host::guard
