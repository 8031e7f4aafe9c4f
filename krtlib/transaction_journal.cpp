/*
 * Stores the steps of a file transaction as checksummed records and ends the journal when the
 * transaction is over. The first Append creates the file through start, which puts Start and,
 * under an impersonated account, Owner ahead of the caller's records; Finish flushes, closes and
 * deletes it. Encode and Decode are a pair: the fields of a payload must be written and read in
 * the same order, so a change to one needs the same change in the other.
 */
#include "krtlib/transaction_journal.h"

#include <zlib.h>

#include <cerrno>

#include "common/sha1_digest.h"
#include "common/wide_string.h"
#include "host/account.h"
#include "host/text_encoding.h"
#include "krtlib/configuration.h"
#include "krtlib/package_database.h"

namespace {

// A record longer than this is damage, not a record: paths are at most 259 characters.
constexpr uint32_t kMaxPayload = 64 * 1024;
// The database is hashed in pieces of this size, so memory use does not grow with the file.
constexpr size_t kReadPiece = 64 * 1024;

// Least significant byte first, whatever the host's own order: 0x0102 is stored as 02 01 00 00.
void putNumber(std::string& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
}

// The length prefix counts the converted bytes, not the UTF-16 units, because Reader::text cuts by
// bytes before it converts back.
void putText(std::string& out, std::u16string_view text) {
    const std::string bytes = host::wideToAnsi(text);
    putNumber(out, static_cast<uint32_t>(bytes.size()));
    out += bytes;
}

// Reads what the encoder wrote, failing (false) at the end of the data.
class Reader {
  public:
    explicit Reader(std::string_view data) : data_(data) {}

    bool number(uint32_t& value) {
        if (data_.size() < 4) {
            return false;
        }
        value = 0;
        for (int i = 3; i >= 0; --i) {
            // Goes from the last byte to the first, so 02 01 00 00 gives 0x0102 again. Without the
            // unsigned cast, a byte of 0x80 or more could be sign-extended and spoil the higher
            // bits.
            value = (value << 8) | static_cast<unsigned char>(data_[static_cast<size_t>(i)]);
        }
        data_.remove_prefix(4);
        return true;
    }
    bool byte(uint8_t& value) {
        if (data_.empty()) {
            return false;
        }
        value = static_cast<uint8_t>(data_[0]);
        data_.remove_prefix(1);
        return true;
    }
    bool text(std::u16string& value) {
        uint32_t size = 0;
        // When the text is cut short its length has already been consumed, so a reader that has
        // failed must not be used further.
        if (!number(size) || data_.size() < size) {
            return false;
        }
        value = host::ansiToWide(data_.substr(0, size));
        data_.remove_prefix(size);
        return true;
    }
    // The result is a view into the reader's data, not a copy, and is valid only as long as that
    // data.
    bool bytes(size_t size, std::string_view& value) {
        if (data_.size() < size) {
            return false;
        }
        value = data_.substr(0, size);
        data_.remove_prefix(size);
        return true;
    }
    [[nodiscard]] bool empty() const { return data_.empty(); }
    [[nodiscard]] size_t left() const { return data_.size(); }

  private:
    std::string_view data_;
};

uint32_t checksum(std::string_view payload) {
    return static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(payload.data()),
                                       static_cast<uInt>(payload.size())));
}

// Tested on the raw byte before it is cast to the enum. A new record type must be added here too,
// or Decode stops at the first record that has it.
bool knownType(uint8_t type) {
    return type == JournalRecord::Start || type == JournalRecord::BackupDir ||
           type == JournalRecord::Path || type == JournalRecord::EmptiedDir ||
           type == JournalRecord::Owner || type == JournalRecord::Committed ||
           type == JournalRecord::Appended;
}

// One payload; false when it does not read as a whole record of a known type.
bool decodePayload(std::string_view payload, JournalRecord& record) {
    Reader reader(payload);
    uint8_t type = 0;
    if (!reader.byte(type) || !knownType(type) || !reader.text(record.path)) {
        return false;
    }
    record.type = static_cast<JournalRecord::Type>(type);
    if (record.type == JournalRecord::Owner &&
        (!reader.number(record.user) || !reader.number(record.group))) {
        return false;
    }
    uint32_t low = 0;
    uint32_t high = 0;
    if (record.type == JournalRecord::Appended) {
        if (!reader.number(low) || !reader.number(high)) {
            return false;
        }
        // The high half is widened before the shift, since shifting a 32-bit value by 32 is
        // undefined. High 1 and low 5 give 4294967301.
        record.length = (uint64_t{high} << 32) | low;
    }
    if (record.type == JournalRecord::Path) {
        uint8_t kind = 0;
        if (!reader.byte(kind) || kind > JournalRecord::Directory || !reader.number(record.mode) ||
            !reader.text(record.backup)) {
            return false;
        }
        record.kind = static_cast<JournalRecord::Kind>(kind);
    }
    // Bytes left over mean that the payload does not match its type, so the record is rejected
    // even though its CRC was right.
    return reader.empty();
}

}  // namespace

// Compares every field, also those that the type does not use. Encode leaves unused fields out, so
// a record with a stray value in one does not equal its decoded copy.
bool JournalRecord::operator==(const JournalRecord& other) const {
    return type == other.type && path == other.path && kind == other.kind && mode == other.mode &&
           backup == other.backup && user == other.user && group == other.group &&
           length == other.length;
}

TransactionJournal::TransactionJournal(const OperationLock& /*lock*/) {}

TransactionJournal::~TransactionJournal() {
    if (file_) {
        (void)file_->close();
    }
}

int TransactionJournal::Path(std::u16string& path) {
    WideString configured;
    if (int code = configPath(kFileName, configured); code != 0) {
        return code;
    }
    path.assign(configured.view());
    return 0;
}

std::string TransactionJournal::Encode(const JournalRecord& record) {
    std::string payload;
    payload.push_back(static_cast<char>(record.type));
    putText(payload, record.path);
    if (record.type == JournalRecord::Owner) {
        putNumber(payload, record.user);
        putNumber(payload, record.group);
    }
    if (record.type == JournalRecord::Appended) {
        putNumber(payload, static_cast<uint32_t>(record.length & 0xFFFFFFFFu));
        putNumber(payload, static_cast<uint32_t>(record.length >> 32));
    }
    if (record.type == JournalRecord::Path) {
        payload.push_back(static_cast<char>(record.kind));
        putNumber(payload, record.mode);
        putText(payload, record.backup);
    }
    // The length and CRC take 8 bytes and cover the payload only. A Committed record with an empty
    // path has a payload of 5 bytes (type and text length) and takes 13 in the file.
    std::string out;
    putNumber(out, static_cast<uint32_t>(payload.size()));
    putNumber(out, checksum(payload));
    return out + payload;
}

std::vector<JournalRecord> TransactionJournal::Decode(std::string_view data, bool& intact) {
    std::vector<JournalRecord> records;
    Reader reader(data);
    while (!reader.empty()) {
        uint32_t size = 0;
        uint32_t sum = 0;
        std::string_view payload;
        JournalRecord record;
        // The order matters: the size is bounded before it is used, and the CRC is compared before
        // the payload is interpreted. On failure the records read so far are still returned.
        if (!reader.number(size) || size > kMaxPayload || !reader.number(sum) ||
            !reader.bytes(size, payload) || checksum(payload) != sum ||
            !decodePayload(payload, record)) {
            intact = false;
            return records;
        }
        records.push_back(std::move(record));
    }
    intact = true;
    return records;
}

int TransactionJournal::DatabaseSum(std::u16string& sum) {
    const host::ServiceIdentity own;
    WideString path;
    if (configPath(PackageDatabase::kFileName, path) != 0) {
        return EINVAL;
    }
    std::unique_ptr<host::File> file;
    int error =
        host::openFile(path.view(), host::OpenMode::readOnly(), host::Share::DenyNone, file);
    // No database is a valid state with an empty sum, not an error; any other failure to open is
    // returned.
    if (error == ENOENT) {
        sum.clear();
        return 0;
    }
    if (error != 0) {
        return error;
    }
    Sha1Digest digest;
    std::string piece(kReadPiece, '\0');
    for (;;) {
        size_t got = 0;
        if ((error = file->read(piece.data(), piece.size(), got)) != 0) {
            return error;
        }
        if (got == 0) {
            break;
        }
        digest.update(piece.data(), static_cast<std::ptrdiff_t>(got));
    }
    (void)file->close();
    sum = host::ansiToWide(digest.hexDigest().view());
    return 0;
}

int TransactionJournal::start() {
    // Whose transaction it is: recovery plays it back with that account's rights.
    const host::Account* account = host::impersonatedAccount();
    std::string owner;
    if (account != nullptr) {
        JournalRecord record;
        record.type = JournalRecord::Owner;
        record.path = host::ansiToWide(account->name);
        record.user = account->user;
        record.group = account->group;
        owner = Encode(record);
    }
    // Taken only after the caller's account has been read and encoded, and held until start
    // returns, as the files from here on are the service's own.
    const host::ServiceIdentity own;
    if (int code = Path(path_); code != 0) {
        return EINVAL;
    }
    JournalRecord first;
    first.type = JournalRecord::Start;
    // The Start record carries the sum in its path field. It is taken before the caller's first
    // batch is written, so it describes the database before the changes.
    if (int error = DatabaseSum(first.path); error != 0) {
        return error;
    }
    // Truncates a journal already at this path, so an interrupted transaction must have been
    // recovered before the first Append.
    const host::OpenMode mode = host::OpenMode::createOrTruncate(0600).notFollowingLinks();
    std::unique_ptr<host::File> file;
    if (int error = host::openFile(std::u16string_view(path_), mode, host::Share::DenyAll, file);
        error != 0) {
        return error;
    }
    file_ = std::move(file);
    // Not synced here: these bytes reach the disk with the file's next sync, in Append or Flush.
    if (int error = write(Encode(first) + owner); error != 0) {
        return error;
    }
    // The journal's own name must survive a power cut before anything it describes.
    const size_t slash = path_.rfind(u'\\');
    return host::syncDirectory(std::u16string_view(path_).substr(0, slash));
}

// A short write continues at the offset reached. A write that reports success but no bytes becomes
// EIO, since the loop would otherwise never end.
int TransactionJournal::write(const std::string& bytes) {
    size_t offset = 0;
    while (offset < bytes.size()) {
        size_t done = 0;
        const int error = file_->write(bytes.data() + offset, bytes.size() - offset, done);
        if (error != 0) {
            return error;
        }
        if (done == 0) {
            return EIO;
        }
        offset += done;
    }
    return 0;
}

int TransactionJournal::Append(const std::vector<JournalRecord>& records, bool sync) {
    if (!file_) {
        if (int error = start(); error != 0) {
            // Dropping the file makes the next Append run start again, rather than add records
            // behind an incomplete beginning.
            file_.reset();
            return error;
        }
    }
    std::string batch;
    for (const JournalRecord& record : records) {
        batch += Encode(record);
    }
    if (int error = write(batch); error != 0) {
        return error;
    }
    return sync ? file_->sync() : 0;
}

// A failure does not stop the loop: each place and the journal still get their sync, and the first
// error is the one reported.
int TransactionJournal::Flush(const std::vector<std::u16string>& places) {
    int result = 0;
    for (const std::u16string& place : places) {
        if (int error = host::syncFileSystem(std::u16string_view(place));
            error != 0 && result == 0) {
            result = error;
        }
    }
    if (file_) {
        if (int error = file_->sync(); error != 0 && result == 0) {
            result = error;
        }
    }
    return result;
}

int TransactionJournal::Finish(const std::vector<std::u16string>& places) {
    // Without a journal nothing was recorded, so `places` are not flushed either.
    if (!file_) {
        return 0;
    }
    // What the commit or rollback did must be on the disk before its record goes.
    const int result = Flush(places);
    (void)file_->close();
    // From here started() is false, and another Append would create a new journal.
    file_.reset();
    const host::ServiceIdentity own;
    // Deleted also after a failed flush: the transaction is over, and files and database
    // agree. A failed delete is tried once more; a journal left over would only be
    // finished again, harmlessly, by the next operation.
    int removed = host::removeFile(std::u16string_view(path_));
    if (removed != 0 && removed != ENOENT)
        removed = host::removeFile(std::u16string_view(path_));
    // A flush error takes precedence over a delete error, which is then not reported.
    return result != 0 ? result : removed;
}
