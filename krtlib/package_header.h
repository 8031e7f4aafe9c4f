// PackageHeader: reads and changes one package header, an XML element (KRTHeader)
// held as an XmlNode tree.
//
// A value is the text below the first element of its name under the header element
// (names match ignoring case); a flag is the presence of an element; a list is the
// child elements of a list element, in document order. Elements nobody reads are kept
// unchanged. A header either owns its element (empty, loaded, copied, taken over) or
// refers to one that lives in another tree (a database), which it never frees. An
// object without an element reads as an empty header.
//
// Thread safety: none; a header is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "common/object.h"
#include "common/string_list.h"
#include "common/xml_node.h"
#include "host/file_system.h"
#include "krtlib/configuration.h"
#include "krtlib/header_entries.h"
#include "krtlib/pinned_files.h"

class PackageHeader : public Object {
  public:
    // A new, owned, empty KRTHeader element; status 0 (KRT_ERR_MEMORY if it could not
    // be made).
    PackageHeader();
    // Reads the document of the package file at the Windows `path`, through `pins` when
    // given (openPackageFile). Status: as openPackageFile when the file cannot be opened;
    // otherwise as Load.
    explicit PackageHeader(const char16_t* path, const PinnedFiles* pins = nullptr);
    // Reads the document at the current position of `file`; as Load.
    explicit PackageHeader(host::File& file);
    // Refers to `element` of another tree without owning it; status 0.
    explicit PackageHeader(XmlNode* element);
    // An owned deep copy of the other's element, with its status (KRT_ERR_MEMORY when
    // the copy could not be made).
    PackageHeader(const PackageHeader& other);
    PackageHeader& operator=(const PackageHeader&) = delete;
    // Frees the element if it is owned.
    ~PackageHeader() override;

    // 0 when the header is usable, else the result code of its construction or load.
    [[nodiscard]] int status() const { return status_; }

    // Reads one document from the current position of `file` and leaves the file just
    // behind it. Success: 0, the root element (any name) becomes the owned element.
    // Failure: KRT_ERR_CORRUPT when the parser rejected the document (no element then)
    // or it ended before its root closed (an empty KRTHeader element then), KRT_ERR_IO
    // when reading or positioning failed, KRT_ERR_MEMORY (no element then). Answers the
    // new status.
    [[nodiscard]] int Load(host::File& file);

    // Refers to `element` without owning it, after releasing the current one; status 0.
    void Attach(XmlNode* element);
    // Owns `element` from now on, after releasing the current one; status 0.
    void Take(std::unique_ptr<XmlNode> element);
    // Frees the element if owned; afterwards there is none and the status is 0.
    void Release();
    // Gives up owning the element and goes on referring to it: the caller keeps it alive
    // while this header is used. Null when the element is not owned.
    [[nodiscard]] std::unique_ptr<XmlNode> Yield() { return std::move(owned_); }
    // Release, then a new owned empty KRTHeader element. 0, or KRT_ERR_MEMORY (status
    // too) with no element.
    [[nodiscard]] int Reset();
    // The element, or null.
    [[nodiscard]] XmlNode* GetElement() const { return element_; }
    // Whether the element is freed with this object.
    [[nodiscard]] bool IsOwned() const { return owned_ != nullptr; }

    // The values of Name, Version, Description and Filename; null when absent.
    [[nodiscard]] const char16_t* GetName() const;
    [[nodiscard]] const char16_t* GetVersion() const;
    [[nodiscard]] const char16_t* GetDescription() const;
    [[nodiscard]] const char16_t* GetFilename() const;
    // The value of the element `elementName` (the scripts "PreRemove", "PostInstall",
    // "PostVerify", "InstallRoot", ...); null when absent.
    [[nodiscard]] const char16_t* GetValue(const char16_t* elementName) const;
    // FileSize read as a decimal integer (leading blanks and a sign allowed, saturating
    // at the 32-bit limits); 0 when absent.
    [[nodiscard]] int32_t GetFileSize() const;

    // Set the value of Filename / FileSize (printed in decimal), making the element at
    // the end of the header when it is missing. 0; 1 when an element or a text could
    // not be made (or there is no header element).
    [[nodiscard]] int SetFilename(const char16_t* path);
    [[nodiscard]] int SetFileSize(int32_t size);

    // The flags: Selectable, Localizable present; UnRestartable absent.
    [[nodiscard]] bool IsSelectable() const;
    [[nodiscard]] bool IsLocalizable() const;
    [[nodiscard]] bool IsRestartable() const;

    // True when there is no Platforms list, or when the text of one of its entries
    // matches the platform of `host` (platformMatches); entries without text are
    // skipped. The first form matches against this machine.
    [[nodiscard]] bool MatchesPlatform() const;
    [[nodiscard]] bool MatchesPlatform(const HostConfig& host) const;

    // The list readers append one record per entry in document order. 0; KRT_ERR_CORRUPT
    // when an entry lacks a required value (it is skipped, the others still appended);
    // KRT_ERR_MEMORY when a record could not be made or stored. A missing list: 0.
    // Dependencies: Name required, Version, Slave (a flag).
    [[nodiscard]] int GetDependencies(DependencyEntryList& list) const;
    // Languages: LangTag and Name required, Version.
    [[nodiscard]] int GetLanguages(LanguageEntryList& list) const;
    // The Languages entries as dependencies on their packages (Name, Version, Slave
    // set). On a failure of GetLanguages answers it and appends nothing.
    [[nodiscard]] int GetLanguageDependencies(DependencyEntryList& list) const;
    // Predecessors: each entry's Name (required).
    [[nodiscard]] int GetPredecessors(WideStringList& list) const;
    // Files: Name required, Mode (octal, 0 when absent), SHASum and SHA256Sum (empty when
    // absent).
    [[nodiscard]] virtual int GetFiles(FileEntryList& list);
    // The Name of each Files entry, with the answer GetFiles gives for the list.
    [[nodiscard]] int GetFileNames(WideStringList& list) const;

  protected:
    // For derived objects whose later steps can fail (a package file's payload).
    void SetStatus(int status) { status_ = status; }

  private:
    [[nodiscard]] int setValue(const char16_t* name, const char16_t* value);

    XmlNode* element_ = nullptr;
    std::unique_ptr<XmlNode> owned_;  // the element when owned
    int status_ = 0;
};
