// Opening files on the emulated Windows machine: waiting out sharing conflicts,
// creating missing directories on first write, copying between open files, making
// temporary names and rotating growing files to ".old".
//
// Mode texts are C runtime modes ("r", "wb", "a+", ...). Paths are Windows paths, cut
// at kMaxPath characters.
//
// Thread safety: all functions may be called from any thread; an open FileStream
// belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/file_stream.h"
#include "common/path_utils.h"
#include "host/file_system.h"

// copyFileToStream's flag for a binary copy; any other value copies in text mode.
inline constexpr int kBinaryCopy = 601;
// copyFileToStream: the source could not be opened.
inline constexpr int kCopyOpenFailed = 2;
// copyStream, copyFileToStream: a write came up short.
inline constexpr int kCopyShortWrite = 3;
// Time copyFileToStream waits for a source that another process is writing.
inline constexpr uint32_t kCopyOpenTimeoutMs = 5000;

// Opens `path` with `share`, waiting out sharing violations: after each refused
// attempt it sleeps min(remaining, 100) ms and tries again while time remains; any
// other error fails at once, and a time-out of 0 allows exactly one attempt. Answers 0
// and sets `file`, or the last error number.
[[nodiscard]] int openWithRetry(std::u16string_view path, const host::OpenMode& mode,
                                host::Share share, uint32_t timeoutMs,
                                std::unique_ptr<host::File>& file);
[[nodiscard]] int openWithRetry(std::string_view path, const host::OpenMode& mode,
                                host::Share share, uint32_t timeoutMs,
                                std::unique_ptr<host::File>& file);

// Opens `path` (slashes turned into backslashes) with `share`, retrying as
// openWithRetry does. When that fails and the mode writes ("w..." or "a..."), creates
// the missing directories and tries once more with the full time-out. Answers the open
// file, or nullptr on failure or an invalid mode.
[[nodiscard]] std::unique_ptr<FileStream> openShared(std::u16string_view path,
                                                     std::string_view mode, host::Share share,
                                                     uint32_t timeoutMs);

// Opens `path` (slashes turned into backslashes) without waiting. Fails when the path
// names a directory. When the open fails and the mode writes, creates the missing
// directories and tries once more. Answers the open file, or nullptr.
[[nodiscard]] std::unique_ptr<FileStream> openCreating(std::string_view path,
                                                       std::string_view mode);
[[nodiscard]] std::unique_ptr<FileStream> openCreating(std::u16string_view path,
                                                       std::string_view mode);

// Creates the directory named by the text before each backslash of `path`, in order.
// Failures (existing directories, the drive itself) are ignored; the part after the
// last backslash is never created.
void createDirectories(std::u16string_view path);
void createDirectories(std::string_view path);

// Copies up to `count` bytes (all bits set: everything) in chunks of at most 4096,
// stopping early when a read comes up short. Answers 0, or kCopyShortWrite when a
// write accepted less than it was given.
[[nodiscard]] int copyStream(FileStream& from, FileStream& to, uint32_t count = 0xFFFFFFFF);

// Opens `source` for reading while denying writers (waiting up to 5000 ms), in binary
// mode when `binaryFlag` is kBinaryCopy and text mode otherwise, and copies it into
// `to` as copyStream does. Answers 0, kCopyOpenFailed, or kCopyShortWrite.
[[nodiscard]] int copyFileToStream(std::u16string_view source, FileStream& to, int binaryFlag,
                                   uint32_t count = 0xFFFFFFFF);

// Makes a name for a temporary file that does not exist yet: in the temporary
// directory (host::temporaryDirectory, which prefers $TMP; the preferred directory is
// dir1 + dir2 when both are given), the prefix "TMP" with the process identifier and a
// decimal number, in Windows form. The file is not created.
//
// The buffer forms copy the name into `buffer` (cut to fit `size`, terminated) and
// answer `buffer`, or nullptr when no name could be made or the buffer is empty. The
// narrow form takes and gives UTF-8.
char16_t* makeTempName(char16_t* buffer, size_t size, const char16_t* dir1 = nullptr,
                       const char16_t* dir2 = nullptr);
char* makeTempName(char* buffer, size_t size, const char* dir1 = nullptr,
                   const char* dir2 = nullptr);
// The name, or nothing when none could be made.
std::optional<std::u16string> makeTempName();
std::optional<std::u16string> makeTempName(std::u16string_view dir1, std::u16string_view dir2);

// Creates an empty temporary file under a fresh makeTempName name: exclusively, never
// through a link, readable and writable by its owner only, so that a shared temporary
// directory is safe to use. A name that has turned up meanwhile (a file or a link) is
// passed over for the next one. The name, or nothing when no file could be created.
std::optional<std::u16string> createTempFile();

// When `path` exists and is larger than `limit` bytes, replaces path + ".old" with it;
// then opens `path` as openCreating does, except that a link in its place is not followed
// and a file it creates is its owner's alone (logs may tell what nobody else should
// read). Answers the open file, or nullptr.
[[nodiscard]] std::unique_ptr<FileStream> openRotated(std::u16string_view path,
                                                      std::string_view mode, uint64_t limit);
[[nodiscard]] std::unique_ptr<FileStream> openRotated(std::string_view path, std::string_view mode,
                                                      uint64_t limit);
