#include "krtlib/package_database.h"

#include <cerrno>
#include <exception>
#include <memory>
#include <string_view>

#include "common/file_utils.h"
#include "host/account.h"
#include "host/file_replacement.h"
#include "krtlib/configuration.h"
#include "krtlib/database_index.h"
#include "krtlib/database_index_writer.h"
#include "krtlib/diagnostic_log.h"
#include "krtlib/result_codes.h"
#include "krtlib/state_files.h"

namespace {

int logInternal() {
    LOG_DIAGNOSTIC(u"KRT_ERR_INTERNAL\n");
    return KRT_ERR_INTERNAL;
}

}  // namespace

PackageDatabase::PackageDatabase(const OperationLock& /*lock*/) : HeaderSet(false) {
    (void)load();  // the status tells the caller
}

PackageDatabase::~PackageDatabase() {
    // An operation left by an exception has rolled its files back; its database
    // changes must not be saved.
    if (std::uncaught_exceptions() == 0)
        (void)Commit();
    // The index of the last save is written once the operation's own work is done: it
    // is only ever a copy of what the database already says.
    if (!indexPositions_.empty() && !modified_)
        writeIndex();
}

int PackageDatabase::Rollback() {
    indexPositions_.clear();
    const int code = load();
    if (code == 0) {
        modified_ = false;
    }
    return code;
}

int PackageDatabase::Commit() {
    if (!modified_) {
        return 0;
    }
    if (unreadable_) {
        return status_;  // saving now would replace installed records never read
    }
    const int code = save();
    if (code != 0) {
        status_ = code;
        return code;
    }
    status_ = 0;
    modified_ = false;
    return 0;
}

int PackageDatabase::load() {
    const host::ServiceIdentity own;
    index_.reset();
    WideString path;
    if (int code = configPath(kFileName, path); code != 0) {
        return code;
    }
    std::unique_ptr<host::File> file;
    const int error =
        host::openFile(path.view(), host::OpenMode::readOnly(), host::Share::DenyWrite, file);
    if (error == ENOENT) {
        // No database yet: nothing is installed.
        unreadable_ = false;
        status_ = 0;
        return ReplaceRoot(nullptr);
    }
    // A database somebody else could have written is not read at all: its File entries
    // decide what a remove deletes.
    if (error == 0) {
        if (int code = CheckStateFile(*file, path.view()); code != KRT_ERR_OK) {
            unreadable_ = true;
            status_ = code;
            return code;
        }
    }
    if (error == 0) {
        index_ = DatabaseIndex::Open(file);
        // No index names the file as it is: one pass over it writes one, and the load goes
        // through that.
        if (!index_ && WriteIndexFromFile(*file)) {
            index_ = DatabaseIndex::Open(file);
        }
    }
    if (index_) {
        std::unique_ptr<XmlNode> root = index_->MakeTree();
        return finishLoad(root ? ReplaceRoot(std::move(root)) : KRT_ERR_MEMORY);
    }
    // Not laid out as a save writes it (or the index could not be stored): a full read.
    int code = KRT_ERR_IO;
    if (error == 0 && file->seek(0, host::Whence::Begin, nullptr) == 0) {
        code = LoadFromDescriptor(*file);
    }
    if (file) {
        (void)file->close();  // read only: nothing to lose
    }
    return finishLoad(code);
}

int PackageDatabase::finishLoad(int code) {
    if (code != 0) {
        unreadable_ = true;
        status_ = logInternal();
        return status_;
    }
    unreadable_ = false;
    status_ = 0;
    return 0;
}

int PackageDatabase::save() {
    const host::ServiceIdentity own;
    // Headers read from a file that changed, or could not be read, under the operation
    // may have been taken for empty: what was decided on them must not be kept.
    if (index_ && index_->Damaged()) {
        return KRT_ERR_IO;
    }
    WideString path;
    if (int code = configPath(kFileName, path); code != 0) {
        return code;
    }
    indexPositions_.clear();
    // The database is the record of what is installed: once saved, it must stay saved.
    host::FileReplacement replacement(host::Durability::FileAndDirectory);
    std::vector<uint64_t> positions;
    if (int code = writeNewFile(path, replacement, positions); code != 0) {
        return code;
    }
    if (replacement.commit() != 0) {
        return KRT_ERR_IO;
    }
    // The new contents are in place; a directory that cannot be synced only means the
    // rename might not survive a power cut, which the next save repairs.
    if (!replacement.durable()) {
        LOG_DIAGNOSTIC(u"KRT_ERR_IO\n");
    }
    indexPositions_ = std::move(positions);
    return 0;
}

void PackageDatabase::writeIndex() {
    const host::ServiceIdentity own;
    WideString path;
    if (configPath(kFileName, path) != 0)
        return;
    const host::OpenMode mode = host::OpenMode::readOnly();
    std::unique_ptr<host::File> file;
    if (host::openFile(path.view(), mode, host::Share::DenyWrite, file) == 0) {
        // The last use of the tree: it is let go as the index is built.
        WriteIndexAfterSave(TakeRoot(), indexPositions_, *file);
        (void)file->close();
    }
}

int PackageDatabase::writeNewFile(const WideString& path, host::FileReplacement& replacement,
                                  std::vector<uint64_t>& positions) {
    constexpr uint32_t kOwnerOnly = 0600;  // the database is the owner's alone
    int error = replacement.begin(path.view(), kOwnerOnly);
    if (error == ENOENT) {
        createDirectories(path.view());
        error = replacement.begin(path.view(), kOwnerOnly);
    }
    if (error != 0) {
        return KRT_ERR_IO;
    }
    return SaveToDescriptor(replacement.file(), &positions);
}
