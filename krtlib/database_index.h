// DatabaseIndex: a derived, disposable index of the installed-package database, kept in
// "vxqkrt.idx" in the host's cache directory (host::cacheDirectory), so that an operation
// on a large database neither parses nor holds the headers it does not change.
//
// For each header in document order the index keeps where the header's lines lie in the
// database file and what the readers that every operation asks of every header answer
// for it (name, version, description, the dependency, language and predecessor lists,
// the keys of its files and devices). A database loaded through the index is a root
// whose headers are deferred elements (XmlNode::CreateDeferred): the readers of
// PackageHeader and the indexes of HeaderSet take their answers from here; anything
// else reads the header's own lines from the database file, which stays open, and a
// save copies the lines of untouched headers as they are.
//
// The database file stays the only record of what is installed. The index is used only
// when it names the database file exactly as it is (device, inode, size, modification
// and change times, which no writer can set back) and its own checksum holds; it is
// only ever made from a database whose bytes are exactly what saving its tree writes,
// so that every header's lines read back as the same header. Anything else (missing,
// stale, damaged, an older format, a database edited by hand) and it is ignored, and
// rebuilt from a full read. Deleting it at any time changes no answer.
//
// The file's layout is in database_index_format.h; it is written by
// database_index_writer.h after a save, and by a load that finds none naming the
// database, from one pass over the database file.
//
// Thread safety: none; an index serves the operation that loaded it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/string_list.h"
#include "common/xml_node.h"
#include "host/file_system.h"
#include "krtlib/header_entries.h"

class PackageHeader;

class DatabaseIndex final : public XmlDeferredSource,
                            public std::enable_shared_from_this<DatabaseIndex> {
  public:
    // The answers kept for one header, pointing into the index's own storage.
    struct Header {
        const char16_t* element = nullptr;  // the element's name
        uint64_t offset = 0;                // its lines in the database file
        uint32_t length = 0;
        const char16_t* name = nullptr;
        const char16_t* version = nullptr;
        const char16_t* description = nullptr;
        size_t dependencies = 0;  // positions of the lists in the headers block
        size_t languages = 0;
        size_t predecessors = 0;
        size_t record = 0;  // the whole record
        size_t end = 0;
        size_t files = 0;  // positions of the lists in the files block
        size_t devices = 0;
        size_t filesEnd = 0;
    };

    // The index of the database open as `database` (positioned anywhere), when the
    // index file names it as it is now; null otherwise. On success the index takes
    // `database` and keeps it open to read headers from.
    [[nodiscard]] static std::shared_ptr<DatabaseIndex> Open(std::unique_ptr<host::File>& database);

    // The database tree: a root of the stored name whose children are the headers,
    // deferred to this index. Null when memory runs out.
    [[nodiscard]] std::unique_ptr<XmlNode> MakeTree();

    // The index that keeps the answers for `element`, with them in `header`, when it is
    // a header of an index whose lines have not been read; null otherwise.
    [[nodiscard]] static const DatabaseIndex* Of(const XmlNode* element, const Header*& header);
    // As Of, for the readers of the Files and Devices lists (HasFiles, IndexFiles,
    // IndexDevices, ReadFileNames): null also when the index's files block, read on the
    // first call, cannot be read, and the lists are then read from the header's lines.
    [[nodiscard]] static const DatabaseIndex* WithFiles(const XmlNode* element,
                                                        const Header*& header);

    // The readers of PackageHeader over a kept header: same records, same codes.
    [[nodiscard]] int ReadDependencies(const Header& header, DependencyEntryList& list) const;
    [[nodiscard]] int ReadLanguages(const Header& header, LanguageEntryList& list) const;
    [[nodiscard]] int ReadPredecessors(const Header& header, WideStringList& list) const;
    [[nodiscard]] int ReadFileNames(const Header& header, WideStringList& list) const;
    // Whether the header has a Files list; XmlNode::IndexChildren of its Files (Devices)
    // entries' keys, "Name/*" ("*"), into `table` with `value`.
    [[nodiscard]] bool HasFiles(const Header& header) const;
    [[nodiscard]] int IndexFiles(const Header& header, XmlNodeTable& table, XmlNode* value) const;
    [[nodiscard]] int IndexDevices(const Header& header, XmlNodeTable& table, XmlNode* value) const;

    // Whether a header's lines could not be read back as a header: the database file
    // changed under the operation, and saving must not go on.
    [[nodiscard]] bool Damaged() const { return damaged_; }

    // XmlDeferredSource: a header read from its lines; the lines themselves for a writer
    // that takes encoded lines at the depth of headers.
    [[nodiscard]] std::unique_ptr<XmlNode> ReadElement(size_t item) override;
    [[nodiscard]] int WriteElement(size_t item, int depth, XmlLineWriter& writer) override;

    // The index's blocks, into which the positions of its Headers point: for the writer
    // of a new index, which copies what it keeps of headers still deferred to this one.
    // The files block is there once WithFiles has answered for one of its headers.
    [[nodiscard]] const char16_t* HeadersBlock() const { return storage_.get(); }
    [[nodiscard]] const char16_t* FilesBlock() const { return fileStorage_.get(); }

    ~DatabaseIndex() override;

  private:
    DatabaseIndex() = default;
    [[nodiscard]] bool decode();
    // Whether the database file is still the one the index names (else it is damaged).
    [[nodiscard]] bool unchanged();
    // Reads the files block, once; whether it is at hand.
    [[nodiscard]] bool filesRead();
    [[nodiscard]] int indexKeys(size_t at, size_t end, XmlNodeTable& table, XmlNode* value) const;

    std::unique_ptr<host::File> database_;
    host::FileStatus status_;              // the database as the index names it
    std::unique_ptr<char16_t[]> storage_;  // the headers block
    size_t units_ = 0;
    std::unique_ptr<host::File> indexFile_;    // until the files block is read
    std::unique_ptr<char16_t[]> fileStorage_;  // the files block, once read
    size_t fileUnits_ = 0;
    uint32_t fileChecksum_ = 0;
    bool filesTried_ = false;
    const char16_t* rootName_ = nullptr;
    std::vector<Header> headers_;
    std::unique_ptr<char[]> content_;  // the database's bytes, read once for a save
    bool damaged_ = false;
};
