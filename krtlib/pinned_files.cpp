#include "krtlib/pinned_files.h"

#include <new>
#include <utility>

#include "krtlib/result_codes.h"

namespace {

host::OpenMode readBinary() {
    host::OpenMode mode;
    mode.read = true;
    mode.binary = true;
    return mode;
}

}  // namespace

bool unchangedSince(const host::FileStatus& checked, const host::FileStatus& now) {
    return now.size == checked.size && now.modifiedNanos == checked.modifiedNanos &&
           now.changedNanos == checked.changedNanos;
}

int PinnedFiles::add(std::u16string_view path, std::shared_ptr<host::File> file,
                     int64_t contentOffset, const host::FileStatus& checked) {
    try {
        pins_.insert_or_assign(std::u16string(path), Pin{std::move(file), contentOffset, checked});
    } catch (const std::bad_alloc&) {
        return KRT_ERR_MEMORY;
    }
    return KRT_ERR_OK;
}

bool PinnedFiles::contains(std::u16string_view path) const {
    return pins_.find(path) != pins_.end();
}

int PinnedFiles::open(std::u16string_view path, std::unique_ptr<host::File>& file,
                      int64_t& contentOffset) const {
    const auto found = pins_.find(path);
    if (found == pins_.end() || !found->second.file)
        return KRT_ERR_IO;
    const Pin& pin = found->second;
    std::unique_ptr<host::File> opened;
    host::FileStatus now;
    int64_t position = -1;
    if (host::reopenFile(*pin.file, readBinary(), host::Share::DenyNone, opened) != 0 ||
        opened->status(now) != 0)
        return KRT_ERR_IO;
    if (!unchangedSince(pin.checked, now))
        return KRT_ERR_BADSIG;
    if (opened->seek(pin.contentOffset, host::Whence::Begin, &position) != 0 ||
        position != pin.contentOffset)
        return KRT_ERR_IO;
    file = std::move(opened);
    contentOffset = pin.contentOffset;
    return KRT_ERR_OK;
}

int openPackageFile(std::u16string_view path, const PinnedFiles* pins,
                    std::unique_ptr<host::File>& file, int64_t& contentOffset) {
    if (pins != nullptr)
        return pins->open(path, file, contentOffset);
    contentOffset = 0;
    return host::openFile(path, readBinary(), host::Share::DenyNone, file) == 0 ? KRT_ERR_OK
                                                                                : KRT_ERR_IO;
}
