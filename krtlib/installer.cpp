#include "krtlib/installer.h"

#include <cerrno>
#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "host/file_system.h"
#include "krtlib/diagnostic_log.h"
#include "krtlib/header_entries.h"
#include "krtlib/result_codes.h"

namespace {

// Members are copied in large pieces: the outcome is that of any piece size, and large
// ones keep the number of reads and writes down.
constexpr int32_t kCopyPiece = 256 * 1024;
// Directories are created with this mode (the host gives them its defaults).
constexpr uint32_t kRootMode = 0755;

const char16_t* orEmpty(const char16_t* text) {
    return text != nullptr ? text : u"";
}

// What stands at `path`: a directory (0), something else or nothing (KRT_ERR_NOTFOUND),
// or KRT_ERR_IO when its status cannot be read.
int directoryAt(const char16_t* path) {
    host::FileStatus status;
    const int error = host::statFile(std::u16string_view(path), status);
    if (error == 0)
        return status.isDirectory() ? KRT_ERR_OK : KRT_ERR_NOTFOUND;
    if (error == ENOENT || error == ENOTDIR)
        return KRT_ERR_NOTFOUND;
    // A path the file layer refuses to look at (a link it will not follow) is refused.
    return error == EACCES || error == EPERM ? KRT_ERR_PERMISSIONS : KRT_ERR_IO;
}

bool isBareDrive(const WideString& path) {
    const char16_t letter = path.unitAt(0);
    const bool isLetter = (letter >= u'A' && letter <= u'Z') || (letter >= u'a' && letter <= u'z');
    return path.length() == 2 && isLetter && path.unitAt(1) == u':';
}

// The result of a failed write or close: a full disk is told apart from other failures.
int32_t writeFailure(int error) {
    return error == ENOSPC ? KRT_ERR_NOSPACE : KRT_ERR_IO;
}

// Writes all `size` bytes, resuming after short writes. 0 or the error number (EIO when
// a write stored nothing without saying why).
int writeAll(host::File& file, const char* data, size_t size) {
    while (size > 0) {
        size_t done = 0;
        const int error = file.write(data, size, done);
        if (error != 0)
            return error;
        if (done == 0)
            return EIO;
        data += done;
        size -= done;
    }
    return 0;
}

}  // namespace

Installer::Installer(const char16_t* path, const PinnedFiles* pins) : InstallMap(path, pins) {}

Installer::~Installer() = default;

int32_t Installer::MapTransfsCode(int32_t code) {
    switch (code) {
        case TFS_OK:
            return KRT_ERR_OK;
        case TFS_EXISTS:
            return KRT_ERR_FILECOLLISION;
        case TFS_ACCESS:
        case TFS_PERM:
        case TFS_ROFS:
            return KRT_ERR_PERMISSIONS;
        case TFS_NODEV:
        case TFS_BUSY:
        case TFS_NFILE:
        case TFS_IO:
            return KRT_ERR_IO;
        case TFS_NOMEM:
            return KRT_ERR_MEMORY;
        case TFS_NOSPC:
            return KRT_ERR_NOSPACE;
        default:
            LOG_DIAGNOSTIC(u"KRT_ERR_INTERNAL\n");
            return KRT_ERR_INTERNAL;
    }
}

int Installer::report(KRTResultList& results, int code, const char16_t* file) {
    (void)results.add(KRT_RESULT(code, GetName(), GetVersion(), file, GetDescription(), 0));
    return code;
}

int Installer::InstallFiles(Transfs& transfs, KRTResultList& results) {
    LOG_DIAGNOSTIC(u"Install files for package %s %s\n", orEmpty(GetName()), orEmpty(GetVersion()));
    // A header that cannot be mapped has no trustworthy root: nothing is created for it.
    if (Map() != KRT_ERR_OK)
        return report(results, status(), GetRefusedName());
    declareFiles(transfs);
    const int ensured = EnsureInstallRoot(transfs, results);
    if (ensured != KRT_ERR_OK) {
        LOG_DIAGNOSTIC(u"Can't create directory: %s\n", GetInstallRoot());
        SetStatus(ensured);
        return ensured;
    }
    int next = RewindPayload();
    TarEntry entry;
    while (next == KRT_ERR_OK) {
        next = NextMappedEntry(entry);
        if (next == KRT_ERR_EOF)
            return RecordFileModes(results);
        if (next != KRT_ERR_OK)
            break;
        const int installed = InstallEntry(entry, transfs, results);
        if (installed != KRT_ERR_OK)
            return installed;
    }
    report(results, KRT_ERR_CORRUPT, GetRefusedName());
    return next;
}

void Installer::declareFiles(Transfs& transfs) {
    // One journal batch for the root and every file of the package; whatever the batch
    // misses is journalled when it is written.
    std::vector<std::u16string> paths;
    if (const char16_t* root = GetInstallRoot(); root != nullptr)
        paths.emplace_back(root);
    FileEntryList entries;
    if (GetFiles(entries) == KRT_ERR_OK) {
        for (const FileEntry* entry : entries)
            paths.emplace_back(entry->Name.view());
    }
    (void)transfs.Declare(paths);
}

int Installer::EnsureInstallRoot(Transfs& transfs, KRTResultList& results) {
    const char16_t* root = GetInstallRoot();
    const WideString rootText(root);
    if (isBareDrive(rootText))
        return KRT_ERR_OK;
    // A root whose status cannot be read is a failing disk, not a place to make it.
    if (int found = directoryAt(root); found != KRT_ERR_NOTFOUND)
        return found == KRT_ERR_OK ? KRT_ERR_OK : report(results, found, root);
    const int32_t made = transfs.MakeDir(root, kRootMode);
    if (made != TFS_OK)
        return report(results, MapTransfsCode(made), root);
    if (directoryAt(root) != KRT_ERR_OK)
        return report(results, KRT_ERR_IO, root);
    return KRT_ERR_OK;
}

int Installer::InstallEntry(TarEntry& entry, Transfs& transfs, KRTResultList& results) {
    // Only the kinds the payload format names are installed; anything else (hard links,
    // the zero type of the oldest archives) is refused.
    if (entry.IsFile())
        return installFile(entry, transfs, results);
    if (entry.IsDirectory())
        return installDirectory(entry, transfs, results);
    if (entry.IsSymlink())
        return KRT_ERR_UNSUPPORTED;
    return report(results, KRT_ERR_UNSUPPORTED, entry.GetName());
}

int Installer::installDirectory(TarEntry& entry, Transfs& transfs, KRTResultList& results) {
    const char16_t* destination = entry.GetName();
    const int32_t made = transfs.MakeDir(destination, static_cast<uint32_t>(entry.GetMode()));
    if (made == TFS_OK)
        return KRT_ERR_OK;
    // Something already there is accepted only when it is the directory itself.
    if (made == TFS_EXISTS) {
        const int found = directoryAt(destination);
        if (found != KRT_ERR_NOTFOUND)
            return found == KRT_ERR_OK ? KRT_ERR_OK : report(results, found, destination);
    }
    return report(results, MapTransfsCode(made), destination);
}

int Installer::installFile(TarEntry& entry, Transfs& transfs, KRTResultList& results) {
    const char16_t* destination = entry.GetName();
    std::unique_ptr<host::File> file =
        transfs.CreateFileForWrite(destination, static_cast<uint32_t>(entry.GetMode()));
    if (!file)
        return report(results, MapTransfsCode(transfs.LastError()), destination);
    // The file is answered even when its mode could not be set; a file that is not
    // executable or not read-only as the package says is no successful install.
    if (transfs.LastError() != TFS_OK)
        return report(results, MapTransfsCode(transfs.LastError()), destination);
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kCopyPiece]);
    if (!buffer)
        return report(results, KRT_ERR_MEMORY, destination);
    for (;;) {
        const int32_t count = entry.ReadData(buffer.get(), kCopyPiece);
        if (count == 0)
            break;
        // A damaged or short payload must not leave a cut file reported as installed.
        if (count < 0)
            return report(results, entry.ReadFailedOnIo() ? KRT_ERR_IO : KRT_ERR_CORRUPT,
                          destination);
        const int error = writeAll(*file, buffer.get(), static_cast<size_t>(count));
        if (error != 0)
            return report(results, writeFailure(error), destination);
    }
    // A failed close may have lost data that the writes accepted.
    const int closed = file->close();
    if (closed != 0)
        return report(results, writeFailure(closed), destination);
    return KRT_ERR_OK;
}

int Installer::RecordFileModes(KRTResultList& results) {
    XmlNode* files = XmlNode::Find(GetElement(), u"Files");
    if (files == nullptr)
        return KRT_ERR_CORRUPT;
    for (XmlNode* entry = XmlNode::FirstChild(files); entry != nullptr;
         entry = XmlNode::NextSibling(entry)) {
        const char16_t* path = XmlNode::Text(XmlNode::Find(entry, u"Name/*"));
        if (path == nullptr)
            return KRT_ERR_CORRUPT;
        host::FileStatus status;
        if (host::statFile(std::u16string_view(path), status) != 0)
            return report(results, KRT_ERR_IO, path);
        WideString mode;
        if (mode.formatChecked(1, u"%o", static_cast<unsigned>(status.mode & 0xFFFF)) != 0)
            return KRT_ERR_MEMORY;
        XmlNode* modeElement = XmlNode::FindOrCreate(entry, u"Mode");
        if (modeElement == nullptr)
            return KRT_ERR_MEMORY;
        XmlNode* text = XmlNode::FirstChild(modeElement);
        const bool stored =
            text != nullptr ? XmlNode::SetText(text, mode.text()) == XML_OK
                            : XmlNode::AppendChild(modeElement, NodeText, mode.text()) != nullptr;
        if (!stored)
            return KRT_ERR_MEMORY;
    }
    return KRT_ERR_OK;
}
