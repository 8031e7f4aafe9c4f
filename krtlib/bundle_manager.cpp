#include "krtlib/bundle_manager.h"

#include <cerrno>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "common/file_utils.h"
#include "common/xml_node.h"
#include "host/file_system.h"
#include "krtlib/diagnostic_log.h"
#include "krtlib/package_file.h"
#include "krtlib/result_codes.h"

namespace {

constexpr std::u16string_view kBundleRoot = u"KRTBundle";
constexpr std::u16string_view kMemberSuffix = u"BUND";
constexpr uint32_t kMemberMode = 0600;
constexpr int32_t kCopyPiece = 1024;

// A write or open failure as the caller sees it: a full disk, or anything else.
int writeFailure(int error) {
    return error == ENOSPC ? KRT_ERR_NOSPACE : KRT_ERR_IO;
}

// Whether `size` more bytes fit on the file system of `path` (when that cannot be told,
// writing finds out).
bool fits(const std::u16string& path, int32_t size) {
    uint64_t free = 0;
    return host::freeSpace(path, free) != 0 || static_cast<uint64_t>(size) <= free;
}

bool isBundle(const PackageFile& file) {
    const char16_t* root = XmlNode::Text(file.GetElement());
    return file.status() == KRT_ERR_OK && root != nullptr &&
           std::u16string_view(root) == kBundleRoot;
}

}  // namespace

KRTBundleManager::KRTBundleManager() {
    LOG_DIAGNOSTIC(u"KRTBundleManager: Create %p\n", static_cast<const void*>(this));
}

KRTBundleManager::~KRTBundleManager() {
    LOG_DIAGNOSTIC(u"KRTBundleManager: Delete %p\n", static_cast<const void*>(this));
    // Nothing is left to tell a failure to; the member files are temporary anyway.
    (void)transfs_.Rollback();
}

int KRTBundleManager::Expand(WideStringList& paths, PinnedFiles* pins) {
    WideStringList expanded;
    int result = KRT_ERR_OK;
    for (const char16_t* path : paths) {
        const int expandResult = expandOne(path, expanded, pins);
        if (expandResult != KRT_ERR_OK)
            result = expandResult;
    }
    if (paths.clear() != StatusCode::Ok)
        return KRT_ERR_MEMORY;
    for (const char16_t* path : expanded) {
        if (paths.append(path) != StatusCode::Ok)
            return KRT_ERR_MEMORY;
    }
    return result;
}

int KRTBundleManager::expandOne(const char16_t* path, WideStringList& expanded, PinnedFiles* pins) {
    PackageFile file(path, pins);
    // Whether a file that is no bundle really is a package, its reader finds out.
    if (!isBundle(file))
        return expanded.append(path) == StatusCode::Ok ? KRT_ERR_OK : KRT_ERR_MEMORY;

    int result = KRT_ERR_OK;
    TarEntry entry;
    // Any answer but a next entry ends the bundle: a damaged archive keeps what was read.
    while (file.NextEntry(entry) == KRT_ERR_OK) {
        std::u16string member;
        std::unique_ptr<host::File> memberFile;
        const int created = createMember(member, memberFile);
        if (created != KRT_ERR_OK)
            return created;
        // A member the temporary directory has no room for ends the bundle before it
        // is written: expanding the rest would only fill the disk.
        if (!fits(member, entry.GetSize())) {
            LOG_DIAGNOSTIC(u"Bundle Expand(%p): no room for %s\n", static_cast<const void*>(this),
                           entry.GetName());
            return KRT_ERR_NOSPACE;
        }
        int written = writeMember(*memberFile, entry);
        const int finished = finishMember(member, *memberFile, pins);
        if (written == KRT_ERR_OK)
            written = finished;
        if (written != KRT_ERR_OK)
            result = written;
        if (expanded.append(member.c_str()) != StatusCode::Ok)
            return KRT_ERR_MEMORY;
        LOG_DIAGNOSTIC(u"Bundle Expand(%p): %s -> %s\n", static_cast<const void*>(this),
                       entry.GetName(), member.c_str());
    }
    return result;
}

int KRTBundleManager::createMember(std::u16string& path, std::unique_ptr<host::File>& file) {
    const std::optional<std::u16string> name = makeTempName();
    if (!name) {
        LOG_DIAGNOSTIC(u"KRT_ERR_INTERNAL\n");
        return KRT_ERR_INTERNAL;
    }
    path = *name;
    path += kMemberSuffix;
    file = transfs_.CreateFileForWrite(path.c_str(), kMemberMode);
    if (!file) {
        if (transfs_.LastError() == TFS_NOSPC)
            return KRT_ERR_NOSPACE;
        LOG_DIAGNOSTIC(u"Error creating %s: %d\n", path.c_str(),
                       static_cast<int>(transfs_.LastError()));
        LOG_DIAGNOSTIC(u"KRT_ERR_INTERNAL\n");
        return KRT_ERR_INTERNAL;
    }
    return KRT_ERR_OK;
}

int KRTBundleManager::writeMember(host::File& file, TarEntry& entry) {
    char buffer[kCopyPiece];
    for (;;) {
        // The end of the member, or data that cannot be read: the caller's reading of
        // the member file finds a short package.
        const int32_t count = entry.ReadData(buffer, kCopyPiece);
        if (count <= 0)
            break;
        size_t done = 0;
        const int error = file.write(buffer, static_cast<size_t>(count), done);
        if (error != 0 || done != static_cast<size_t>(count))
            return writeFailure(error);
    }
    return KRT_ERR_OK;
}

int KRTBundleManager::finishMember(const std::u16string& path, host::File& file,
                                   PinnedFiles* pins) {
    // Only this process wrote the member: it is pinned as it stands now.
    host::FileStatus written;
    int error = pins != nullptr ? file.status(written) : 0;
    // Data the disk did not take after all shows up at the close.
    const int closed = file.close();
    if (error == 0)
        error = closed;
    if (error != 0)
        return writeFailure(error);
    return pins != nullptr ? pins->add(path, written, 0) : KRT_ERR_OK;
}
