/*
 * Turns history entries into lines of encoded fields and back, works out what an operation changed
 * by pairing packages by name, and keeps the lines in one file. Read, Append and CutBack take on
 * the service's identity first and open an existing file through openOwn, so its ownership is
 * checked before its content is used. Append reads the whole file to learn the next number and the
 * length before, gives that length to the journal, and only then writes the line. CutBack takes an
 * append away again by truncating to such a length.
 */
#include "krtlib/package_history.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string_view>

#include "common/text_utils.h"
#include "common/wide_string.h"
#include "host/account.h"
#include "host/file_system.h"
#include "host/system.h"
#include "host/text_encoding.h"
#include "krtlib/compare_versions.h"
#include "krtlib/configuration.h"
#include "krtlib/diagnostic_log.h"
#include "krtlib/result_codes.h"
#include "krtlib/state_files.h"
#include "krtlib/transaction_journal.h"

namespace {

// A line has 4 + 5n fields for n changes, so an entry with two changes has 14. ParseHistoryLine
// refuses other counts.
constexpr size_t kHeaderFields = 4;
constexpr size_t kChangeFields = 5;
constexpr size_t kReadPiece = 64 * 1024;
// Indexed by HistoryChange::Action, so the order must follow the enum. The words are also what the
// file holds: after renaming one, lines already written with it no longer read.
constexpr const char* kActionWords[] = {"installed",   "upgraded", "downgraded",
                                        "reinstalled", "removed",  "obsoleted"};

std::string encodeField(std::string_view text) {
    if (text.empty())
        return "-";
    if (text == "-")
        return "%2D";
    std::string out;
    // A bare space would split the field when the line is read, so one that percentEncode leaves
    // is encoded here: "a b" becomes "a%20b".
    for (char c : percentEncode(text)) {
        if (c == ' ')
            out += "%20";
        else
            out += c;
    }
    return out;
}

// The comparison looks at the raw field before decoding, so "-" gives an empty string while "%2D"
// gives a real "-".
std::string decodeField(std::string_view field) {
    return field == "-" ? std::string() : percentDecode(field);
}

std::string utf8(std::u16string_view text) {
    return host::wideToAnsi(text);
}

// The views point into `line`, which must outlive them. Neighbouring or trailing spaces give empty
// fields and an empty line gives one, so the field count shows such damage.
std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    while (start <= line.size()) {
        const size_t end = std::min(line.find(' ', start), line.size());
        fields.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    return fields;
}

bool parseNumber(std::string_view text, uint64_t& number) {
    // The largest 19-digit number still fits in 64 bits, so the sum below cannot overflow. Zero is
    // refused as well, which leaves 0 free for lastNumber to mean no entry.
    if (text.empty() || text.size() > 19)
        return false;
    number = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        number = number * 10 + static_cast<uint64_t>(c - '0');
    }
    return number > 0;
}

// Days since 1970-01-01 to the civil date (proleptic Gregorian calendar).
void civilDate(int64_t days, int& year, unsigned& month, unsigned& day) {
    // Moves day 0 to 1 March of year 0. With years starting in March the leap day comes last and
    // does not shift the months before it.
    days += 719468;
    // An era is 400 years, or 146097 days. The subtraction rounds down for negative days: -1 falls
    // into era -1 as its day 146096, so the unsigned values below never start from a negative one.
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    // Takes out the leap days passed so far so that dividing by 365 gives whole years. For
    // 1970-01-01, day 135080 of era 4 gives (135080 - 92 + 3 - 0) / 365 = 369.
    const unsigned yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Months count from March as 0, and 153 is the length of five months from there. Day 306 gives
    // 1532 / 153 = 10, which becomes January, day 1; January and February belong to the next
    // calendar year, hence the 1 added to 1969.
    const unsigned shifted = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * shifted + 2) / 5 + 1;
    month = shifted < 10 ? shifted + 3 : shifted - 9;
    year = static_cast<int>(yearOfEra + era * 400) + (month <= 2 ? 1 : 0);
}

// Adds to `data` until a read returns no bytes. Append takes the size of the result as the file's
// length, so it must start from an empty string.
int readAll(host::File& file, std::string& data) {
    std::string piece(kReadPiece, '\0');
    for (;;) {
        size_t got = 0;
        if (file.read(piece.data(), piece.size(), got) != 0)
            return KRT_ERR_IO;
        if (got == 0)
            return KRT_ERR_OK;
        data.append(piece.data(), got);
    }
}

// Opens the history with the service's identity (the caller holds it) and checks that
// it is the service's own. ENOENT passes through for a missing file.
int openOwn(const std::u16string& path, const host::OpenMode& mode,
            std::unique_ptr<host::File>& file) {
    const int error = host::openFile(std::u16string_view(path), mode.notFollowingLinks(),
                                     host::Share::DenyNone, file);
    if (error == ENOENT)
        return ENOENT;
    // The open error alone does not tell why it failed; checking the path separates a file that is
    // not the service's own from a plain I/O failure.
    if (error != 0)
        return CheckStateFile(std::u16string_view(path)) != KRT_ERR_OK ? KRT_ERR_PERMISSIONS
                                                                       : KRT_ERR_IO;
    return CheckStateFile(*file, std::u16string_view(path));
}

// The number of the last entry of `data` that reads, 0 for none.
uint64_t lastNumber(const std::string& data) {
    // The greatest number counts, not the one nearest the end: 3, 7, 5 gives 7. A tail without
    // "\n" ends the scan uncounted.
    uint64_t last = 0;
    size_t start = 0;
    while (start < data.size()) {
        size_t end = data.find('\n', start);
        if (end == std::string::npos)
            break;
        HistoryEntry entry;
        if (ParseHistoryLine(data.substr(start, end - start), entry) && entry.number > last)
            last = entry.number;
        start = end + 1;
    }
    return last;
}

int writeAll(host::File& file, const std::string& bytes) {
    size_t offset = 0;
    while (offset < bytes.size()) {
        size_t done = 0;
        // A write may take only part of the bytes, so the loop goes on from `offset`. A successful
        // write of nothing counts as failure, or the loop would never end.
        if (file.write(bytes.data() + offset, bytes.size() - offset, done) != 0 || done == 0)
            return KRT_ERR_IO;
        offset += done;
    }
    return KRT_ERR_OK;
}

// Opens the history for appending, creating it (and making its name durable) when it
// is missing. The file is read whole into `data`.
int openForAppend(const std::u16string& path, std::unique_ptr<host::File>& file,
                  std::string& data) {
    int code = openOwn(path, host::OpenMode::writeExisting().alsoReading(), file);
    if (code == ENOENT) {
        // `data` stays empty for a new file, so its first entry gets number 1 and the length
        // before is 0. Cutting back to that leaves an empty file, not a missing one.
        if (host::openFile(std::u16string_view(path), host::OpenMode::createNew(0600).alsoReading(),
                           host::Share::DenyNone, file) != 0)
            return KRT_ERR_IO;
        const size_t slash = path.rfind(u'\\');
        return host::syncDirectory(std::u16string_view(path).substr(0, slash)) == 0 ? KRT_ERR_OK
                                                                                    : KRT_ERR_IO;
    }
    return code != KRT_ERR_OK ? code : readAll(*file, data);
}

}  // namespace

bool HistoryChange::operator==(const HistoryChange& other) const {
    return action == other.action && name == other.name && from == other.from && to == other.to &&
           sha256 == other.sha256;
}

// There is no range check: `action` must be one of the enumerators.
const char* HistoryActionWord(HistoryChange::Action action) {
    return kActionWords[action];
}

bool HistoryActionOf(const std::string& word, HistoryChange::Action& action) {
    for (size_t i = 0; i < std::size(kActionWords); ++i) {
        if (word == kActionWords[i]) {
            action = static_cast<HistoryChange::Action>(i);
            return true;
        }
    }
    return false;
}

std::string FormatHistoryLine(const HistoryEntry& entry) {
    std::string line = std::to_string(entry.number) + ' ' + encodeField(entry.time) + ' ' +
                       encodeField(utf8(entry.account)) + ' ' + encodeField(utf8(entry.command));
    // Each change writes all five fields, empty ones as "-", because the reader finds them by
    // position. A first install of "a" at 1.0 with no known sum adds " installed a - 1.0 -".
    for (const HistoryChange& change : entry.changes) {
        line += ' ';
        line += HistoryActionWord(change.action);
        for (const std::u16string* text : {&change.name, &change.from, &change.to})
            line += ' ' + encodeField(utf8(*text));
        line += ' ' + encodeField(change.sha256);
    }
    return line + '\n';
}

// Expects the line without the "\n" that FormatHistoryLine adds, which would otherwise stay in the
// last field. On false, `entry` may be partly filled and must be dropped.
bool ParseHistoryLine(const std::string& line, HistoryEntry& entry) {
    const std::vector<std::string_view> fields = splitFields(line);
    // The minimum is tested first because the subtraction is unsigned and would wrap for a short
    // line.
    if (fields.size() < kHeaderFields || (fields.size() - kHeaderFields) % kChangeFields != 0 ||
        !parseNumber(fields[0], entry.number))
        return false;
    entry.time = decodeField(fields[1]);
    entry.account = host::ansiToWide(decodeField(fields[2]));
    entry.command = host::ansiToWide(decodeField(fields[3]));
    entry.changes.clear();
    for (size_t i = kHeaderFields; i < fields.size(); i += kChangeFields) {
        HistoryChange change;
        if (!HistoryActionOf(std::string(fields[i]), change.action))
            return false;
        change.name = host::ansiToWide(decodeField(fields[i + 1]));
        change.from = host::ansiToWide(decodeField(fields[i + 2]));
        change.to = host::ansiToWide(decodeField(fields[i + 3]));
        change.sha256 = decodeField(fields[i + 4]);
        entry.changes.push_back(std::move(change));
    }
    return true;
}

std::string HistoryTime(int64_t seconds) {
    // Rounds down for times before 1970: -1 gives day -1 and 86399 seconds into it, which is
    // 1969-12-31T23:59:59Z.
    const int64_t days = (seconds >= 0 ? seconds : seconds - 86399) / 86400;
    const int64_t rest = seconds - days * 86400;
    int year = 0;
    unsigned month = 0;
    unsigned day = 0;
    civilDate(days, year, month, day);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", year, month, day,
                  static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                  static_cast<int>(rest % 60));
    return text;
}

std::vector<HistoryChange> HistoryChanges(const std::vector<HistoryPackage>& installed,
                                          const std::vector<HistoryPackage>& takenOut, bool install,
                                          const HistoryRequest& request) {
    std::vector<HistoryChange> changes;
    // Each taken-out package is paired at most once. If two installed packages share a name and
    // one was taken out, the second stays Installed; a second taken-out package of that name is
    // reported as left over.
    std::vector<bool> matched(takenOut.size(), false);
    for (const HistoryPackage& package : installed) {
        HistoryChange change{HistoryChange::Installed, package.name, {}, package.version, {}};
        // The sum is looked up by the exact path text, so the request must name the file just as
        // the package does. Without a match the sum stays empty.
        const auto sum = request.sha256.find(package.file);
        if (sum != request.sha256.end())
            change.sha256 = sum->second;
        for (size_t i = 0; i < takenOut.size(); ++i) {
            if (matched[i] || takenOut[i].name != package.name)
                continue;
            matched[i] = true;
            change.from = takenOut[i].version;
            const int order = CompareVersions(package.version.c_str(), change.from.c_str());
            change.action = order > 0   ? HistoryChange::Upgraded
                            : order < 0 ? HistoryChange::Downgraded
                                        : HistoryChange::Reinstalled;
            break;
        }
        changes.push_back(std::move(change));
    }
    for (size_t i = 0; i < takenOut.size(); ++i) {
        if (!matched[i])
            changes.push_back({install ? HistoryChange::Obsoleted : HistoryChange::Removed,
                               takenOut[i].name,
                               takenOut[i].version,
                               {},
                               {}});
    }
    return changes;
}

int PackageHistory::Path(std::u16string& path) {
    WideString configured;
    if (int code = configPath(kFileName, configured); code != 0)
        return code;
    path.assign(configured.view());
    return 0;
}

int PackageHistory::Read(const OperationLock& /*lock*/, std::vector<HistoryEntry>& entries) {
    const host::ServiceIdentity own;
    std::u16string path;
    // `own` above lasts until the return, so opening, checking and reading all happen under the
    // service's identity.
    if (int code = Path(path); code != 0)
        return code;
    std::unique_ptr<host::File> file;
    const int code = openOwn(path, host::OpenMode::readOnly(), file);
    if (code == ENOENT)
        return KRT_ERR_OK;
    std::string data;
    // `file` is used only when opening succeeded. The test of `code` comes first for that reason.
    if (code != KRT_ERR_OK || (readAll(*file, data) != KRT_ERR_OK))
        return code != KRT_ERR_OK ? code : KRT_ERR_IO;
    // Entries are added to what `entries` already holds. Only text up to a "\n" is tried, so an
    // unfinished last line is passed over.
    for (size_t start = 0, end; (end = data.find('\n', start)) != std::string::npos;
         start = end + 1) {
        HistoryEntry entry;
        if (ParseHistoryLine(data.substr(start, end - start), entry))
            entries.push_back(std::move(entry));
    }
    return KRT_ERR_OK;
}

int PackageHistory::Append(const OperationLock& /*lock*/, HistoryEntry& entry,
                           TransactionJournal* journal, std::optional<uint64_t>& length) {
    const host::ServiceIdentity own;
    JournalRecord record;
    record.type = JournalRecord::Appended;
    // Recovery cuts back only a record whose path equals what Path returns, so the record must
    // carry exactly this text.
    if (Path(record.path) != 0)
        return KRT_ERR_INTERNAL;
    std::unique_ptr<host::File> file;
    std::string data;
    if (int code = openForAppend(record.path, file, data); code != KRT_ERR_OK) {
        LOG_DIAGNOSTIC(u"History %s cannot be written: %d\n", record.path.c_str(), code);
        return code;
    }
    // Set before anything is written: a caller that finds a value after a failure can cut back to
    // it, and one that finds none has no line to remove.
    length = data.size();
    record.length = data.size();
    entry.number = lastNumber(data) + 1;
    // The record must come before the line. A crash between the two leaves a file no longer than
    // recorded, which CutBack leaves alone; the other way round, recovery would not know of the
    // line.
    if (journal != nullptr && journal->Append({record}) != 0)
        return KRT_ERR_IO;
    int64_t position = 0;
    if (file->seek(0, host::Whence::End, &position) != 0 ||
        writeAll(*file, FormatHistoryLine(entry)) != KRT_ERR_OK || file->sync() != 0) {
        LOG_DIAGNOSTIC(u"History %s cannot be written\n", record.path.c_str());
        return KRT_ERR_IO;
    }
    return KRT_ERR_OK;
}

int PackageHistory::CutBack(const std::u16string& path, uint64_t length) {
    const host::ServiceIdentity own;
    std::unique_ptr<host::File> file;
    const int code = openOwn(path, host::OpenMode::writeExisting(), file);
    if (code == ENOENT)
        return KRT_ERR_OK;
    host::FileStatus status;
    if (code != KRT_ERR_OK || file->status(status) != 0)
        return code != KRT_ERR_OK ? code : KRT_ERR_IO;
    // Truncating to a greater length could extend the file, so it is only ever shortened. This
    // also makes a repeated cut harmless.
    if (status.size <= length)
        return KRT_ERR_OK;
    // The sync puts the cut on the disk before recovery removes the journal that called for it.
    if (file->truncate(length) != 0 || file->sync() != 0) {
        LOG_DIAGNOSTIC(u"History %s cannot be cut back\n", path.c_str());
        return KRT_ERR_IO;
    }
    return KRT_ERR_OK;
}
