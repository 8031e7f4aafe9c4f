#include "krtlib/install_map.h"

#include <optional>
#include <string>
#include <string_view>

#include "common/path_utils.h"
#include "host/windows_path.h"
#include "krtlib/diagnostic_log.h"
#include "krtlib/result_codes.h"

namespace {

// Install maps index every file of a package; large packages list thousands.
constexpr int kMemberBuckets = 97;

const char16_t* valueOf(const XmlNode* node, const char16_t* path) {
    return XmlNode::Text(XmlNode::Find(node, path));
}

}  // namespace

bool IsUnsafeMemberName(const char16_t* name) {
    namespace wp = host::windows_path;
    if (name == nullptr)
        return false;
    const std::u16string_view text(name);
    if (!text.empty() && wp::isSeparator(text[0]))
        return true;
    if (wp::driveLetter(text) != 0)
        return true;
    bool climbs = false;
    wp::forEachComponent(
        text, [&climbs](std::u16string_view component) { climbs = climbs || component == u".."; });
    return climbs;
}

bool MakeDestinationPath(const char16_t* directory, const char16_t* name, WideString& path) {
    std::optional<std::u16string> joined =
        joinPath(std::u16string_view(directory != nullptr ? directory : u""),
                 std::u16string_view(name != nullptr ? name : u""));
    if (!joined)
        return false;
    // A directory member ("bin/") names the directory itself.
    if (!joined->empty() && joined->back() == u'\\')
        joined->pop_back();
    return path.assign(std::u16string_view(*joined)) == 0;
}

InstallMap::InstallMap(const char16_t* path, const PinnedFiles* pins)
    : PackageFile(path, pins), members_(kMemberBuckets) {
    // A header that did not load has no defaults worth trusting.
    if (status() == KRT_ERR_OK)
        (void)ApplyRegistryKeys();
}

InstallMap::~InstallMap() = default;

int InstallMap::ApplyRegistryKeys() {
    const XmlNode* keys = XmlNode::Find(GetElement(), u"RegistryKeys");
    for (const XmlNode* entry = XmlNode::FirstChild(keys); entry != nullptr;
         entry = XmlNode::NextSibling(entry)) {
        const char16_t* name = valueOf(entry, u"Name/*");
        const char16_t* value = valueOf(entry, u"Value/*");
        if (name == nullptr || value == nullptr)
            return fail(KRT_ERR_CORRUPT);
        WideString existing;
        const int found = registry_.GetValue(name, existing);
        // A value stored by an earlier entry counts as existing too, so the first of two entries
        // with the same Name wins.
        if (found != KRT_ERR_NOTFOUND)
            continue;
        const int stored = registry_.SetValue(name, value);
        if (stored != KRT_ERR_OK)
            return fail(stored);
    }
    return KRT_ERR_OK;
}

int InstallMap::Map() {
    // A failed attempt is not repeated: rewriteNames may have changed some names already, and a
    // second pass would put the root in front of them again.
    if (mapped_ || status() != KRT_ERR_OK)
        return status();
    // The order matters: rewriteNames needs the resolved root, and indexMembers has to see the
    // names before they are rewritten.
    if (resolveInstallRoot() != KRT_ERR_OK || indexMembers() != KRT_ERR_OK ||
        rewriteNames() != KRT_ERR_OK)
        return status();
    mapped_ = true;
    return KRT_ERR_OK;
}

int InstallMap::resolveInstallRoot() {
    const char16_t* value = GetValue(u"InstallRoot");
    if (value == nullptr)
        return fail(KRT_ERR_CORRUPT);
    WideString root;
    if (root.assign(value) != 0)
        return fail(KRT_ERR_MEMORY);
    const int expanded = registry_.ExpandReferences(root);
    if (expanded != KRT_ERR_OK)
        return fail(expanded);
    WideString joined;
    // Joining with an empty name just normalizes the root: "C:\x/app/" becomes "C:\x\app".
    if (!MakeDestinationPath(root.text(), u"", joined)) {
        LOG_DIAGNOSTIC(u"KRT_ERR_INTERNAL\n");
        return fail(KRT_ERR_INTERNAL);
    }
    if (installRoot_.assign(joined) != 0)
        return fail(KRT_ERR_MEMORY);
    return KRT_ERR_OK;
}

int InstallMap::indexMembers() {
    const XmlNode* files = XmlNode::Find(GetElement(), u"Files");
    const int indexed = XmlNode::IndexChildren(files, members_, u"Name/*");
    if (indexed == XML_NO_MEMORY)
        return fail(KRT_ERR_MEMORY);
    if (indexed != XML_OK)
        return fail(KRT_ERR_CORRUPT);
    return KRT_ERR_OK;
}

int InstallMap::rewriteNames() {
    const XmlNode* files = XmlNode::Find(GetElement(), u"Files");
    if (files == nullptr)
        return fail(KRT_ERR_NOTFOUND);
    for (const XmlNode* entry = XmlNode::FirstChild(files); entry != nullptr;
         entry = XmlNode::NextSibling(entry)) {
        XmlNode* nameText = XmlNode::Find(entry, u"Name/*");
        if (nameText == nullptr)
            return fail(KRT_ERR_NOTFOUND);
        // Checked before joining, because the finished path may itself begin with a drive.
        if (IsUnsafeMemberName(XmlNode::Text(nameText)))
            return refuse(XmlNode::Text(nameText));
        WideString destination;
        if (!MakeDestinationPath(installRoot_.text(), XmlNode::Text(nameText), destination)) {
            LOG_DIAGNOSTIC(u"KRT_ERR_INTERNAL\n");
            return fail(KRT_ERR_INTERNAL);
        }
        // Changes the header itself, which is how GetFiles comes to list destination paths.
        if (XmlNode::SetText(nameText, destination.text()) != XML_OK)
            return fail(KRT_ERR_MEMORY);
    }
    return KRT_ERR_OK;
}

int InstallMap::refuse(const char16_t* name) {
    // A failed copy is reported as KRT_ERR_MEMORY instead of the refusal.
    if (refusedName_.assign(name) != 0)
        return fail(KRT_ERR_MEMORY);
    return fail(KRT_ERR_CORRUPT);
}

const char16_t* InstallMap::GetInstallRoot() {
    (void)Map();
    return installRoot_.text();
}

int InstallMap::GetFiles(FileEntryList& list) {
    const int mapped = Map();
    if (mapped != KRT_ERR_OK)
        return mapped;
    return PackageFile::GetFiles(list);
}

int InstallMap::NextMappedEntry(TarEntry& entry) {
    const int mapped = Map();
    if (mapped != KRT_ERR_OK)
        return mapped;
    const int next = NextEntry(entry);
    if (next != KRT_ERR_OK)
        return next;
    // Payload names are checked separately from the Files list, and before the lookup, so an
    // absolute or ".." name is recorded as refused rather than reported as unlisted.
    if (IsUnsafeMemberName(entry.GetName()))
        return refuse(entry.GetName());
    const XmlNode* fileEntry = members_.find(entry.GetName());
    if (fileEntry == nullptr) {
        LOG_DIAGNOSTIC(u"KRT_ERR_INTERNAL\n");
        return fail(KRT_ERR_INTERNAL);
    }
    // The entry was found by its packaged name, but its Name text is by now the destination path.
    if (entry.SetName(valueOf(fileEntry, u"Name/*")) != 0)
        return KRT_ERR_MEMORY;
    return KRT_ERR_OK;
}
