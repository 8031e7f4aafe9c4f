#include "common/ini_file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>
#include <memory>
#include <mutex>

#include "common/file_utils.h"
#include "common/lower_case.h"
#include "common/path_utils.h"
#include "host/file_replacement.h"
#include "host/file_system.h"
#include "host/text_encoding.h"

namespace {

constexpr uint32_t kShareTimeoutMs = 10000;
constexpr size_t kMaximumIntegerText = 39;

// An error that says the file is not there: it reads as empty and may be created.
bool isMissing(int error) {
    return error == ENOENT || error == ENOTDIR;
}

bool isBlank(char16_t c) {
    return c == u' ' || c == u'\t';
}

std::u16string lowerCase(std::u16string_view text) {
    std::u16string lower(text);
    for (char16_t& c : lower)
        c = lowerCaseUnit(c);
    return lower;
}

std::u16string_view trimBlanks(std::u16string_view text) {
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

// A value as every read delivers it: cut at a line end, trailing blanks removed.
std::u16string_view cutLine(std::u16string_view text) {
    size_t end = text.find_first_of(u"\r\n");
    if (end != std::u16string_view::npos)
        text = text.substr(0, end);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

// One section: lower-cased key -> the line "key=value" as last read or written.
using Section = std::map<std::u16string, std::u16string>;

std::u16string_view keyOf(const std::u16string& line) {
    return std::u16string_view(line).substr(0, line.find(u'='));
}

std::u16string_view valueOf(const std::u16string& line) {
    return std::u16string_view(line).substr(line.find(u'=') + 1);
}

// The identity of a file's content on disk, to notice a change by another process:
// the modification time, and the file itself, since a writer puts a new file in place.
struct DiskStamp {
    int64_t modified = 0;
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const DiskStamp& o) const {
        return modified == o.modified && device == o.device && inode == o.inode;
    }
};

// Writers of one file take turns, also across processes, through a lock file beside it
// ("<file>.lck") held with all sharing denied. Opening it follows the named locks' rule
// (host/file_system.h): a lock file replaced or deleted while the opener waited is
// opened anew, so two writers never hold different files of one name.
class WriteLock {
  public:
    explicit WriteLock(const std::u16string& path) : path_(path + u".lck") {
        // Never emptied and never through a link, as the named locks' files.
        const host::OpenMode mode = host::OpenMode::lockFile();
        int error = openWithRetry(std::u16string_view(path_), mode, host::Share::DenyAll,
                                  kShareTimeoutMs, handle_);
        if (isMissing(error)) {
            createDirectories(std::u16string_view(path_));
            (void)openWithRetry(std::u16string_view(path_), mode, host::Share::DenyAll,
                                kShareTimeoutMs, handle_);
        }
    }
    ~WriteLock() {
        if (!handle_)
            return;
        // Deleted while still held, as a released named lock is (lock_file.cpp).
        (void)host::removeFile(std::u16string_view(path_));
        (void)handle_->close();
    }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

    bool held() const { return handle_ != nullptr; }

  private:
    std::u16string path_;
    std::unique_ptr<host::File> handle_;
};

class IniFile {
  public:
    explicit IniFile(std::u16string path) : path_(std::move(path)) { load(); }
    // The content of `bytes` as a file would hold it, with no file behind it.
    struct FromBytes {};
    IniFile(FromBytes, std::string_view bytes) : loaded_(true) { parse(decodeText(bytes)); }

    // The text of a file's bytes: UTF-16LE after a byte order mark, else ANSI.
    static std::u16string decodeText(std::string_view bytes);

    const std::u16string& path() const { return path_; }

    // Loads the file again when it has changed on disk since it was last read or
    // written (dropping the cached content and any unsaved change), or when the last
    // load failed. Answers false when the content could not be read.
    bool refresh() {
        if (!loaded_ || !(currentStamp() == stamp_))
            load();
        return loaded_;
    }

    // refresh before a change. Under the write lock the content is compared as well: a
    // file written twice within one tick of the file system's clock can come back with
    // the inode and time of the one cached.
    bool refreshForChange(const WriteLock& lock) {
        if (!lock.held())
            return refresh();
        DiskStamp stamp;
        std::string bytes;
        const bool readable = readDisk(stamp, bytes);
        if (!readable || !loaded_ || !(stamp == stamp_) || bytes != bytes_)
            take(readable, stamp, std::move(bytes));
        return loaded_;
    }

    const Section* findSection(std::u16string_view name) const {
        auto found = sections_.find(lowerCase(name));
        return found == sections_.end() ? nullptr : &found->second;
    }

    const std::u16string* findLine(std::u16string_view section, std::u16string_view key) const {
        const Section* lines = findSection(section);
        if (lines == nullptr)
            return nullptr;
        auto found = lines->find(lowerCase(key));
        return found == lines->end() ? nullptr : &found->second;
    }

    std::vector<std::u16string> sectionNames() const {
        std::vector<std::u16string> names;
        for (const auto& entry : sections_)
            names.push_back(entry.first);
        return names;
    }

    std::vector<std::u16string> keyNames(std::u16string_view section) const {
        std::vector<std::u16string> names;
        if (const Section* lines = findSection(section)) {
            for (const auto& entry : *lines)
                names.emplace_back(keyOf(entry.second));
        }
        return names;
    }

    // Sets a key; answers false when the value was already the same (nothing changed).
    bool setValue(std::u16string_view section, std::u16string_view key, std::u16string_view value) {
        const std::u16string* line = findLine(section, key);
        if (line != nullptr && valueOf(*line) == value)
            return false;
        std::u16string text(key);
        text += u'=';
        text += value;
        sections_[lowerCase(section)][lowerCase(key)] = std::move(text);
        return true;
    }

    // Deletes a key; answers false when the section does not exist.
    bool deleteKey(std::u16string_view section, std::u16string_view key) {
        auto found = sections_.find(lowerCase(section));
        if (found == sections_.end())
            return false;
        found->second.erase(lowerCase(key));
        return true;
    }

    // Deletes a section; answers false when it does not exist.
    bool deleteSection(std::u16string_view section) {
        return sections_.erase(lowerCase(section)) != 0;
    }

    // Writes the whole file: into a new file next to it, which then replaces it, so a
    // reader never sees a half-written file and a failed write loses nothing on disk.
    // Answers false when the file could not be written or `lock` is not held.
    bool writeBack(const WriteLock& lock);

  private:
    static DiskStamp stampOf(const host::FileStatus& status) {
        return {status.modifiedNanos, status.device, status.inode};
    }

    DiskStamp currentStamp() const {
        host::FileStatus status;
        if (host::statFile(std::u16string_view(path_), status) != 0)
            return {};
        return stampOf(status);
    }

    void load() {
        DiskStamp stamp;
        std::string bytes;
        const bool readable = readDisk(stamp, bytes);
        take(readable, stamp, std::move(bytes));
    }
    bool readDisk(DiskStamp& stamp, std::string& bytes) const;
    int readBytes(std::string& bytes) const;
    void take(bool readable, const DiskStamp& stamp, std::string bytes);
    void parse(std::u16string_view text);
    std::string serialize() const;

    std::u16string path_;
    std::map<std::u16string, Section> sections_;
    DiskStamp stamp_;      // the file on disk as last read or written
    std::string bytes_;    // its content then
    bool loaded_ = false;  // the cached content is the file's (or the file is missing)
};

// Reads the whole file. Answers 0, ENOENT for a missing file, or an error.
int IniFile::readBytes(std::string& bytes) const {
    std::unique_ptr<host::File> file;
    int error = openWithRetry(std::u16string_view(path_), host::OpenMode::readOnly(),
                              host::Share::DenyWrite, kShareTimeoutMs, file);
    if (error != 0)
        return error;
    char chunk[16384];
    for (;;) {
        size_t got = 0;
        if (int error = file->read(chunk, sizeof chunk, got); error != 0)
            return error;
        if (got == 0)
            return 0;
        bytes.append(chunk, got);
    }
}

// What the path holds now: its stamp and content. A missing file, or a directory in its
// place, is empty. Answers false when the file is there but could not be read.
bool IniFile::readDisk(DiskStamp& stamp, std::string& bytes) const {
    host::FileStatus status;
    const int error = host::statFile(std::u16string_view(path_), status);
    stamp = error == 0 ? stampOf(status) : DiskStamp{};
    if (error != 0 || status.isDirectory())
        return error == 0 || isMissing(error);
    const int readError = readBytes(bytes);
    return readError == 0 || isMissing(readError);
}

// Replaces the cached content, unsaved changes included, with what readDisk found; an
// unreadable file leaves the cache empty and not loaded.
void IniFile::take(bool readable, const DiskStamp& stamp, std::string bytes) {
    sections_.clear();
    stamp_ = stamp;
    loaded_ = readable;
    bytes_ = readable ? std::move(bytes) : std::string();
    parse(decodeText(bytes_));
}

std::u16string IniFile::decodeText(std::string_view bytes) {
    std::u16string text;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    if (bytes.size() >= 2 &&
        ((data[0] == 0xFF && data[1] == 0xFE) || (data[0] == 0xFE && data[1] == 0xFF))) {
        // Little-endian UTF-16 after the mark, whichever way the mark reads.
        text.reserve(bytes.size() / 2);
        for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
            text += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        }
        return text;
    }
    // A UTF-8 byte order mark is not part of the first line.
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF")
        bytes.remove_prefix(3);
    return host::ansiToWide(bytes);
}

void IniFile::parse(std::u16string_view text) {
    Section* current = nullptr;
    bool skipping = false;  // inside a section seen before under this name
    while (!text.empty()) {
        size_t end = text.find(u'\n');
        std::u16string_view line = text.substr(0, end);
        text = end == std::u16string_view::npos ? std::u16string_view() : text.substr(end + 1);

        while (!line.empty() && isBlank(line.front()))
            line.remove_prefix(1);
        line = cutLine(line);
        if (line.empty() || line[0] == u';' || line[0] == u'#' || line[0] == u':')
            continue;

        if (line[0] == u'[') {
            size_t close = line.find(u']');
            if (close == std::u16string_view::npos)
                continue;
            std::u16string_view name = trimBlanks(line.substr(1, close - 1));
            if (name.empty())
                continue;
            auto [entry, added] = sections_.try_emplace(lowerCase(name));
            current = &entry->second;
            skipping = !added;
            continue;
        }
        if (current == nullptr || skipping)
            continue;
        size_t equals = line.find(u'=');
        if (equals == std::u16string_view::npos)
            continue;
        std::u16string_view key = trimBlanks(line.substr(0, equals));
        if (key.empty())
            continue;
        std::u16string_view value = line.substr(equals + 1);
        while (!value.empty() && isBlank(value.front()))
            value.remove_prefix(1);
        std::u16string stored(key);
        stored += u'=';
        stored += value;
        (*current)[lowerCase(key)] = std::move(stored);
    }
}

std::string IniFile::serialize() const {
    std::u16string text(1, u'\uFEFF');
    for (const auto& [name, lines] : sections_) {
        text += u'[';
        text += name;
        text += u"]\r\n";
        for (const auto& entry : lines) {
            text += entry.second;
            text += u"\r\n";
        }
        text += u"\r\n";
    }
    std::string bytes;
    bytes.reserve(text.size() * 2);
    for (char16_t c : text) {
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>(c >> 8);
    }
    return bytes;
}

bool IniFile::writeBack(const WriteLock& lock) {
    if (!lock.held())
        return false;
    // Settings files hold the service's state (its registry among them): a change, once
    // written, must survive a power cut.
    host::FileReplacement replacement(host::Durability::FileAndDirectory);
    // The lock file made the directory. The new file takes the rights, the owner and the
    // group of the one it replaces, so that a private file stays private and a file shared
    // with a group stays shared.
    std::string bytes = serialize();
    if (replacement.begin(path_, 0666, host::Keep::ModeAndOwner) != 0 ||
        replacement.write(bytes) != 0 || replacement.commit() != 0)
        return false;
    stamp_ = currentStamp();
    bytes_ = std::move(bytes);
    loaded_ = true;
    return true;
}

// The process-wide cache of INI files and the critical section of all operations.
class IniCache {
  public:
    static IniCache& instance() {
        static IniCache cache;
        return cache;
    }

    std::mutex& mutex() { return mutex_; }

    // The cached file of `path`, loaded when it is seen for the first time.
    IniFile& file(const char16_t* path) {
        std::u16string key(std::u16string_view(path).substr(0, kMaxPath));
        auto found = files_.find(key);
        if (found == files_.end()) {
            found = files_.emplace(key, std::make_unique<IniFile>(key)).first;
        }
        return *found->second;
    }

    void clear() { files_.clear(); }

  private:
    std::mutex mutex_;
    std::map<std::u16string, std::unique_ptr<IniFile>> files_;
};

bool noPath(const char16_t* path) {
    return path == nullptr || *path == u'\0';
}

// Runs `operation` on the cached file of `path` under the cache's critical section.
template <class Operation>
auto withFile(const char16_t* path, Operation operation) {
    IniCache& cache = IniCache::instance();
    std::lock_guard<std::mutex> lock(cache.mutex());
    return operation(cache.file(path));
}

// The names of a section, or of all sections when `section` is null; served from the
// cache as it is. An empty list holds the default alone.
std::vector<std::u16string> readNames(const char16_t* section, const char16_t* defaultValue,
                                      const char16_t* path) {
    std::vector<std::u16string> names = withFile(path, [section](IniFile& file) {
        return section == nullptr ? file.sectionNames() : file.keyNames(section);
    });
    if (names.empty() && defaultValue != nullptr && *defaultValue != u'\0') {
        names.emplace_back(defaultValue);
    }
    return names;
}

// A value as reads deliver it (leading blanks skipped, cut at a line end, trailing
// blanks removed), or the default treated the same way.
std::u16string readValue(const char16_t* section, const char16_t* key, const char16_t* defaultValue,
                         const char16_t* path) {
    return withFile(path, [&](IniFile& file) {
        file.refresh();
        std::u16string_view value;
        if (const std::u16string* line = file.findLine(section, key)) {
            value = valueOf(*line);
            while (!value.empty() && isBlank(value.front()))
                value.remove_prefix(1);
        } else if (defaultValue != nullptr) {
            value = defaultValue;
        }
        return std::u16string(cutLine(value));
    });
}

// Stores a name list: each name followed by a zero, one more zero at the end; a list
// that does not fit loses the end of its last name and ends with two zeros.
template <class Unit>
uint32_t storeNameList(const std::vector<std::basic_string<Unit>>& names, Unit* buffer,
                       uint32_t size) {
    if (size < 2) {
        if (size == 1)
            buffer[0] = Unit(0);
        return 0;
    }
    size_t used = 0;
    for (const auto& name : names) {
        if (used + name.size() + 2 > size) {
            size_t room = used < size - 2 ? size - 2 - used : 0;
            std::copy_n(name.data(), room, buffer + used);
            buffer[size - 2] = Unit(0);
            buffer[size - 1] = Unit(0);
            return size - 2;
        }
        std::copy(name.begin(), name.end(), buffer + used);
        used += name.size();
        buffer[used++] = Unit(0);
    }
    buffer[used] = Unit(0);
    if (used == 0)
        buffer[1] = Unit(0);
    return static_cast<uint32_t>(used);
}

// Copies at most size - 1 units and a terminator.
template <class Unit>
uint32_t storeValue(std::basic_string_view<Unit> value, Unit* buffer, uint32_t size) {
    size_t length = std::min<size_t>(value.size(), size - 1);
    std::copy_n(value.data(), length, buffer);
    buffer[length] = Unit(0);
    return static_cast<uint32_t>(length);
}

std::u16string joinNames(const std::vector<std::u16string>& names, char16_t separator) {
    std::u16string joined;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            joined += separator;
        joined += names[i];
    }
    return joined;
}

void splitValue(std::u16string_view value, std::vector<std::u16string>& items) {
    for (;;) {
        size_t end = value.find(u';');
        items.emplace_back(value.substr(0, end));
        if (end == std::u16string_view::npos)
            return;
        value.remove_prefix(end + 1);
    }
}

// A narrow argument widened for the wide operations; null stays null.
class Wide {
  public:
    explicit Wide(const char* text) : null_(text == nullptr) {
        if (text != nullptr)
            text_ = host::ansiToWide(text);
    }
    operator const char16_t*() const { return null_ ? nullptr : text_.c_str(); }

  private:
    bool null_;
    std::u16string text_;
};

bool noPath(const char* path) {
    return path == nullptr || *path == '\0';
}

}  // namespace

uint32_t IniGetString(const char16_t* section, const char16_t* key, const char16_t* defaultValue,
                      char16_t* buffer, uint32_t size, const char16_t* path) {
    if (noPath(path) || buffer == nullptr || size == 0)
        return 0;
    if (section == nullptr || key == nullptr) {
        return storeNameList(readNames(section, defaultValue, path), buffer, size);
    }
    return storeValue(std::u16string_view(readValue(section, key, defaultValue, path)), buffer,
                      size);
}

uint32_t IniGetString(const char* section, const char* key, const char* defaultValue, char* buffer,
                      uint32_t size, const char* path) {
    if (noPath(path) || buffer == nullptr || size == 0)
        return 0;
    if (section == nullptr || key == nullptr) {
        std::vector<std::string> names;
        for (const auto& name : readNames(Wide(section), Wide(defaultValue), Wide(path))) {
            names.push_back(host::wideToAnsi(name));
        }
        return storeNameList(names, buffer, size);
    }
    std::string value =
        host::wideToAnsi(readValue(Wide(section), Wide(key), Wide(defaultValue), Wide(path)));
    return storeValue(std::string_view(value).substr(0, host::utf8PrefixLength(value, size - 1)),
                      buffer, size);
}

uint32_t IniGetString(const char16_t* section, const char16_t* key, const char16_t* defaultValue,
                      std::u16string& result, const char16_t* path) {
    result.clear();
    if (noPath(path))
        return 0;
    if (section == nullptr || key == nullptr) {
        result = joinNames(readNames(section, defaultValue, path), section ? u'=' : u']');
    } else {
        result = readValue(section, key, defaultValue, path);
    }
    auto length = static_cast<uint32_t>(result.size());
    result = std::u16string(trimBlanks(result));
    return length;
}

uint32_t IniGetString(const char* section, const char* key, const char* defaultValue,
                      std::string& result, const char* path) {
    std::u16string wide;
    uint32_t length = IniGetString(Wide(section), Wide(key), Wide(defaultValue), wide, Wide(path));
    result = host::wideToAnsi(wide);
    return length;
}

uint32_t IniGetList(const char16_t* section, const char16_t* key, const char16_t* defaultValue,
                    std::vector<std::u16string>& result, const char16_t* path) {
    if (noPath(path))
        return 0;
    std::vector<std::u16string> items;
    if (section == nullptr || key == nullptr) {
        items = readNames(section, defaultValue, path);
    } else {
        splitValue(readValue(section, key, defaultValue, path), items);
    }
    result.insert(result.end(), items.begin(), items.end());
    return static_cast<uint32_t>(joinNames(items, u';').size());
}

uint32_t IniGetList(const char* section, const char* key, const char* defaultValue,
                    std::vector<std::string>& result, const char* path) {
    std::vector<std::u16string> items;
    uint32_t length = IniGetList(Wide(section), Wide(key), Wide(defaultValue), items, Wide(path));
    for (const auto& item : items)
        result.push_back(host::wideToAnsi(item));
    return length;
}

int IniGetInt(const char16_t* section, const char16_t* key, int defaultValue,
              const char16_t* path) {
    if (noPath(path))
        return 0;
    if (section == nullptr || key == nullptr)
        return defaultValue;
    std::u16string value = readValue(section, key, u"", path).substr(0, kMaximumIntegerText);
    auto digitAt = [&value](size_t i) {
        return i < value.size() && value[i] >= u'0' && value[i] <= u'9';
    };
    bool negative = !value.empty() && value[0] == u'-' && digitAt(1);
    if (!negative && !digitAt(0))
        return defaultValue;
    // Beyond the range of int the number saturates rather than wrapping.
    const int64_t limit = negative ? -int64_t{INT_MIN} : INT_MAX;
    int64_t number = 0;
    for (size_t i = negative ? 1 : 0; digitAt(i); ++i) {
        number = std::min(number * 10 + (value[i] - u'0'), limit);
    }
    return static_cast<int>(negative ? -number : number);
}

int IniGetInt(const char* section, const char* key, int defaultValue, const char* path) {
    if (noPath(path))
        return 0;
    return IniGetInt(Wide(section), Wide(key), defaultValue, Wide(path));
}

bool IniWriteString(const char16_t* section, const char16_t* key, const char16_t* value,
                    const char16_t* path) {
    if (noPath(path))
        return false;
    return withFile(path, [&](IniFile& file) {
        // Held from the read to the rename, so no other writer's change is lost. When
        // it cannot be taken, the change stays in the cache as for a failed write.
        WriteLock lock(file.path());
        if (!file.refreshForChange(lock))
            return false;
        if (section == nullptr)
            return file.writeBack(lock);
        bool changed;
        if (key == nullptr) {
            changed = file.deleteSection(section);
        } else if (value == nullptr) {
            changed = file.deleteKey(section, key);
        } else {
            changed = file.setValue(section, key, value);
        }
        return !changed || file.writeBack(lock);
    });
}

bool IniWriteString(const char* section, const char* key, const char* value, const char* path) {
    if (noPath(path))
        return false;
    return IniWriteString(Wide(section), Wide(key), Wide(value), Wide(path));
}

bool IniWriteInt(const char16_t* section, const char16_t* key, int value, const char16_t* path) {
    std::string text = std::to_string(value);
    return IniWriteString(section, key, std::u16string(text.begin(), text.end()).c_str(), path);
}

bool IniWriteInt(const char* section, const char* key, int value, const char* path) {
    return IniWriteString(section, key, std::to_string(value).c_str(), path);
}

void IniCacheClear() {
    IniCache& cache = IniCache::instance();
    std::lock_guard<std::mutex> lock(cache.mutex());
    cache.clear();
}

std::vector<std::string> IniSectionValues(std::string_view bytes, const char* section) {
    std::vector<std::string> values;
    if (section == nullptr)
        return values;
    const IniFile parsed(IniFile::FromBytes{}, bytes);
    if (const Section* lines = parsed.findSection(host::ansiToWide(section))) {
        for (const auto& entry : *lines)
            values.push_back(host::wideToAnsi(trimBlanks(valueOf(entry.second))));
    }
    return values;
}
