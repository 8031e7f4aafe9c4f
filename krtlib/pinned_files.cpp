/*
 * Keeps each package file's status from its check and later opens the file only if that status
 * still matches. Readers come in through openPackageFile, which goes to PinnedFiles::open when
 * there are pins and otherwise opens the path as it stands.
 */
#include "krtlib/pinned_files.h"

#include <new>

#include "krtlib/result_codes.h"

namespace {

int openForReading(std::u16string_view path, std::unique_ptr<host::File>& file) {
    const host::OpenMode mode = host::OpenMode::readOnly();
    return host::openFile(path, mode, host::Share::DenyNone, file) == 0 ? KRT_ERR_OK : KRT_ERR_IO;
}

}  // namespace

// Device and inode tell whether it is the same file, size and both times whether it was changed.
bool isSameUnchangedFile(const host::FileStatus& checked, const host::FileStatus& now) {
    return now.device == checked.device && now.inode == checked.inode && now.size == checked.size &&
           now.modifiedNanos == checked.modifiedNanos && now.changedNanos == checked.changedNanos;
}

int PinnedFiles::add(std::u16string_view path, const host::FileStatus& checked,
                     int64_t contentOffset) {
    try {
        pins_.insert_or_assign(std::u16string(path), Pin{checked, contentOffset});
    } catch (const std::bad_alloc&) {
        return KRT_ERR_MEMORY;
    }
    return KRT_ERR_OK;
}

int PinnedFiles::open(std::u16string_view path, std::unique_ptr<host::File>& file,
                      int64_t& contentOffset) const {
    const auto found = pins_.find(path);
    if (found == pins_.end())
        return KRT_ERR_IO;
    const Pin& pin = found->second;
    std::unique_ptr<host::File> opened;
    if (int code = openForReading(path, opened); code != KRT_ERR_OK)
        return code;
    // The status comes from the open file, not the path, so the comparison holds for the file the
    // caller will read.
    host::FileStatus now;
    if (opened->status(now) != 0)
        return KRT_ERR_IO;
    if (!isSameUnchangedFile(pin.checked, now))
        return KRT_ERR_BADSIG;
    int64_t position = -1;
    if (opened->seek(pin.contentOffset, host::Whence::Begin, &position) != 0 ||
        position != pin.contentOffset)
        return KRT_ERR_IO;
    // The outputs are set only after every test has passed; on failure they keep their values and
    // `opened` closes the file.
    file = std::move(opened);
    contentOffset = pin.contentOffset;
    return KRT_ERR_OK;
}

int openPackageFile(std::u16string_view path, const PinnedFiles* pins,
                    std::unique_ptr<host::File>& file, int64_t& contentOffset) {
    if (pins != nullptr)
        return pins->open(path, file, contentOffset);
    contentOffset = 0;
    return openForReading(path, file);
}
