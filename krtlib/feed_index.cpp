/*
 * Reads, checks and writes the index of a package feed, an XML document KRTFeed with a version, an
 * expiry time and a list of packages. CheckFeedIndex runs the steps in a fixed order: read the
 * file up to a size limit, hash it, verify its signature, parse the signed content, then compare
 * expiry and version with what was accepted before. The first step that fails sets the trust and
 * the reason. The parsing helpers return false with a reason text, while lack of memory travels as
 * std::bad_alloc to the public functions, which turn it into their own failure result.
 * WriteFeedIndex builds the same document from a FeedIndex but does not sign it.
 */
#include "krtlib/feed_index.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>
#include <utility>

#include "common/lower_case.h"
#include "common/sha256_digest.h"
#include "common/xml_document_builder.h"
#include "common/xml_writer.h"
#include "host/text_encoding.h"
#include "krtlib/daemon_settings.h"
#include "krtlib/key_set.h"
#include "krtlib/key_validity.h"
#include "krtlib/signatures.h"

namespace {

constexpr int64_t kSecondsPerDay = 86400;
// Keeps an accepted version within the signed 64-bit range although it is held unsigned.
constexpr uint64_t kMaxVersion = INT64_MAX;
constexpr size_t kReadSize = 64 * 1024;

// The elements an entry copies from a package's header, in the order it keeps them; the
// first two are required.
constexpr const char16_t* kHeaderElements[] = {u"Name",         u"Version",   u"Description",
                                               u"Dependencies", u"Languages", u"Platforms"};
constexpr size_t kRequiredHeaderElements = 2;

// Days since 1970-01-01 of a day of the (proleptic) Gregorian calendar.
constexpr int64_t daysFromCivil(int64_t year, int month, int day) {
    // Years are counted from March, which puts the leap day at the end of the year. 1970-01-01
    // becomes year 1969, month 10 after March: era 4, yearOfEra 369, dayOfYear 306, dayOfEra
    // 135080, and 4 * 146097 + 135080 - 719468 = 0.
    year -= month <= 2 ? 1 : 0;
    // Division truncates toward zero, so negative years are shifted first to round down: year -1
    // gives era -1, not 0.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    // (153 * m + 2) / 5 is the number of days before month m counted from March: April (1) gives
    // 31, May (2) gives 61.
    const int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

// The day of the calendar `days` after 1970-01-01.
host::CalendarDate civilFromDays(int64_t days) {
    // The inverse of daysFromCivil: 719468 moves the origin from 1970-01-01 to 0000-03-01, where
    // the 400-year eras of 146097 days begin.
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t dayOfEra = days - era * 146097;
    // Takes out the leap days before dividing by 365. On the last day of an era, 146096, this
    // gives (146096 - 100 + 4 - 1) / 365 = 399; a plain division would give 400.
    const int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
    const int day = static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
    const int month =
        static_cast<int>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
    // January and February were counted with the year that began the March before, so they get one
    // year more.
    return {static_cast<int>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0)), month, day};
}

// The times the form "YYYY-MM-DDTHH:MM:SSZ" holds.
constexpr int64_t kFirstTime = daysFromCivil(1, 1, 1) * kSecondsPerDay;
// The last second of the year 9999; a later time would need a five-digit year.
constexpr int64_t kLastTime = daysFromCivil(10000, 1, 1) * kSecondsPerDay - 1;

// `text` when it is ASCII only; nothing otherwise (so that no code-page conversion can
// turn another character into a digit).
std::optional<std::string> asciiText(std::u16string_view text) {
    std::string ascii;
    for (char16_t unit : text) {
        if (unit > 0x7F)
            return std::nullopt;
        ascii += static_cast<char>(unit);
    }
    return ascii;
}

// Decimal digits without a sign or a leading zero, at most `max`.
std::optional<uint64_t> readDecimal(std::string_view digits, uint64_t max) {
    // "0" is a number here but "007" is not, so a value has just one spelling.
    if (digits.empty() || (digits.size() > 1 && digits[0] == '0'))
        return std::nullopt;
    uint64_t value = 0;
    for (char c : digits) {
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // The digit range is tested first, as `digit` is meaningless for other characters. The
        // last test refuses an overflow before it happens: with max 25, "25" passes since 2 <= (25
        // - 5) / 10, while "26" fails since 2 > (25 - 6) / 10 = 1. `max` must be at least 9, or
        // the subtraction wraps.
        if (c < '0' || c > '9' || value > (max - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Two decimal digits at `at`; -1 when they are not.
int twoDigits(std::string_view text, size_t at) {
    // The caller must make sure that at + 1 is inside the text; ParseFeedTime does so by testing
    // the length first.
    const char high = text[at];
    const char low = text[at + 1];
    if (high < '0' || high > '9' || low < '0' || low > '9')
        return -1;
    return (high - '0') * 10 + (low - '0');
}

// Upper-case digits are refused, so a digest has a single spelling and can be compared as text.
bool isSha256Text(std::u16string_view text) {
    if (text.size() != 2 * Sha256Digest::kSize)
        return false;
    for (char16_t unit : text) {
        if (!((unit >= u'0' && unit <= u'9') || (unit >= u'a' && unit <= u'f')))
            return false;
    }
    return true;
}

// Widens character by character, which is right for ASCII only: here numbers, times and hex
// digests.
std::u16string wide(const std::string& ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

// For reason texts only; no name is compared or stored in this form.
std::string narrow(std::u16string_view name) {
    return host::wideToAnsi(name);
}

// The first child element of `parent` named `name` and how many there are. Names match
// ignoring case, as every reader of the system's documents matches them.
struct Found {
    // Null exactly when count is 0.
    XmlNode* node = nullptr;
    int count = 0;
};

Found findElements(const XmlNode* parent, std::u16string_view name) {
    Found found;
    for (XmlNode* child = XmlNode::FirstChild(parent); child != nullptr;
         child = XmlNode::NextSibling(child)) {
        if (XmlNode::Type(child) != NodeElement ||
            !equalIgnoringCase<char16_t>(XmlNode::Text(child), name))
            continue;
        // Counting goes on after the first match so that takeOne can tell a duplicate from a
        // single element.
        if (found.count++ == 0)
            found.node = child;
    }
    return found;
}

// The element `name` of `parent` (`where` names the parent in the reason): exactly one,
// or with `optional` at most one (null when there is none).
bool takeOne(const XmlNode* parent, const char16_t* name, bool optional, const std::string& where,
             XmlNode*& node, std::string& why) {
    const Found found = findElements(parent, name);
    // Set before the count is judged: after a failure for duplicates it holds the first match, so
    // callers must go by the result and not by the pointer.
    node = found.node;
    if (found.count == 1 || (optional && found.count == 0))
        return true;
    why = where + (found.count == 0 ? " has no " : " has more than one ") + narrow(name);
    return false;
}

// The text of a value element: its one child, a text node; empty for any other content.
std::u16string_view valueText(const XmlNode* element) {
    const XmlNode* child = XmlNode::FirstChild(element);
    // A second child of whatever type empties the value, so text split by another node is refused
    // by the callers rather than read in part.
    if (XmlNode::Type(child) != NodeText || XmlNode::NextSibling(child) != nullptr)
        return {};
    return XmlNode::Text(child);
}

// The value of the one element `name` of `parent`, which must have one.
bool readValue(const XmlNode* parent, const char16_t* name, const std::string& where,
               std::u16string_view& text, std::string& why) {
    XmlNode* node = nullptr;
    if (!takeOne(parent, name, false, where, node, why))
        return false;
    // An element that is present but empty, or holds child elements, counts as having no value and
    // is refused.
    text = valueText(node);
    if (text.empty())
        why = where + ": " + narrow(name) + " has no value";
    return !text.empty();
}

// Sets the reason and gives false, so that a failing check is one return statement.
bool fail(std::string& why, std::string reason) {
    why = std::move(reason);
    return false;
}

// Moves the elements an entry keeps from `package` into a new KRTHeader element.
bool takeHeader(XmlNode* package, const std::string& where, FeedEntry& entry, std::string& why) {
    // The package is changed on the way: the header elements leave it even when a later check
    // refuses the entry. The tree is thus good for one reading only, which suffices because
    // ParseFeedIndex builds its own and drops it.
    entry.header = XmlNode::Create(NodeElement, u"KRTHeader");
    if (!entry.header)
        throw std::bad_alloc();
    for (size_t i = 0; i < std::size(kHeaderElements); ++i) {
        // Relies on the order of kHeaderElements: Name and Version must stay in front. The other
        // elements may be missing, but not repeated, and their content is not examined.
        const bool required = i < kRequiredHeaderElements;
        XmlNode* node = nullptr;
        if (!takeOne(package, kHeaderElements[i], !required, where, node, why))
            return false;
        if (required && valueText(node).empty())
            return fail(why, where + ": " + narrow(kHeaderElements[i]) + " has no value");
        // Detached before it is appended, since a node hangs under one parent. The search for the
        // next name starts again at the first child, so removing this one disturbs no iteration.
        if (node != nullptr &&
            XmlNode::AppendNode(entry.header.get(), XmlNode::Detach(node)) == nullptr)
            throw std::bad_alloc();
    }
    return true;
}

// One Package element as an entry.
bool readEntry(XmlNode* package, const std::string& where, FeedEntry& entry, std::string& why) {
    if (!takeHeader(package, where, entry, why))
        return false;
    std::u16string_view file;
    std::u16string_view size;
    std::u16string_view sha256;
    if (!readValue(package, u"File", where, file, why) ||
        !readValue(package, u"Size", where, size, why) ||
        !readValue(package, u"SHA256", where, sha256, why))
        return false;
    // The index comes from outside, and this name later points to a file, so names that could lead
    // out of the index's directory stop here.
    if (!IsFeedFileName(file))
        return fail(why, where + ": File is not a name of a file beside the index");
    // Goes through asciiText so that a digit of another script is refused, not converted. A size
    // of 0 passes.
    const std::optional<std::string> sizeText = asciiText(size);
    const std::optional<uint64_t> bytes =
        sizeText ? readDecimal(*sizeText, UINT64_MAX) : std::nullopt;
    if (!bytes)
        return fail(why, where + ": Size is not a decimal number of bytes");
    if (!isSha256Text(sha256))
        return fail(why, where + ": SHA256 is not 64 lower-case hex digits");
    // These three fields are filled only after all checks have passed; on a failure the entry
    // holds at most a header, and readPackages drops it.
    entry.file = file;
    entry.size = *bytes;
    // Cannot be empty: isSha256Text has admitted nothing but ASCII.
    entry.sha256 = *asciiText(sha256);
    return true;
}

// The Version and Expires of the index.
bool readHead(const XmlNode* root, FeedIndex& index, std::string& why) {
    std::u16string_view version;
    std::u16string_view expires;
    if (!readValue(root, u"Version", "KRTFeed", version, why) ||
        !readValue(root, u"Expires", "KRTFeed", expires, why))
        return false;
    const std::optional<uint64_t> number = ParseFeedVersion(version);
    if (!number)
        return fail(why, "Version is not a number from 1 to " + std::to_string(kMaxVersion));
    const std::optional<int64_t> time = ParseFeedTime(expires);
    if (!time)
        return fail(why, "Expires is not a time YYYY-MM-DDTHH:MM:SSZ");
    // Both values are stored together, after both have been read, so a failure leaves the index's
    // head untouched.
    index.version = *number;
    index.expires = *time;
    return true;
}

bool readPackages(const XmlNode* root, FeedIndex& index, std::string& why) {
    XmlNode* packages = nullptr;
    // The Packages element itself is required, but it may be empty, which gives an index without
    // entries.
    if (!takeOne(root, u"Packages", false, "KRTFeed", packages, why))
        return false;
    for (XmlNode* child = XmlNode::FirstChild(packages); child != nullptr;
         child = XmlNode::NextSibling(child)) {
        // Other nodes and unknown elements are passed over without an error.
        if (XmlNode::Type(child) != NodeElement ||
            !equalIgnoringCase<char16_t>(XmlNode::Text(child), u"Package"))
            continue;
        FeedEntry entry;
        // The number in the reason counts Package elements from 1. As the first bad one ends the
        // reading, size() + 1 is its position: after two good packages the reason says "Package
        // 3".
        if (!readEntry(child, "Package " + std::to_string(index.entries.size() + 1), entry, why))
            return false;
        // Moved, as copying an entry would clone its header tree.
        index.entries.push_back(std::move(entry));
    }
    return true;
}

// Appends the element `name` holding `text`.
void appendValue(XmlNode* parent, const char16_t* name, const std::u16string& text) {
    XmlNode* element = XmlNode::AppendChild(parent, NodeElement, name);
    if (element == nullptr || XmlNode::AppendChild(element, NodeText, text.c_str()) == nullptr)
        throw std::bad_alloc();
}

// Appends copies of the elements an entry keeps of `header` to `parent`.
void appendHeaderElements(XmlNode* parent, const XmlNode* header) {
    // The order of the table decides the order of the output, whatever order `header` has. A
    // missing element is left out, and of a repeated one only the first is copied. `header` itself
    // stays unchanged.
    for (const char16_t* name : kHeaderElements) {
        const XmlNode* element = findElements(header, name).node;
        if (element != nullptr && XmlNode::AppendNode(parent, XmlNode::Clone(element)) == nullptr)
            throw std::bad_alloc();
    }
}

// Writes the header elements directly into Package, with no KRTHeader around them, just where
// readEntry looks for them.
void appendEntry(XmlNode* packages, const FeedEntry& entry) {
    XmlNode* package = XmlNode::AppendChild(packages, NodeElement, u"Package");
    if (package == nullptr)
        throw std::bad_alloc();
    appendHeaderElements(package, entry.header.get());
    appendValue(package, u"File", entry.file);
    appendValue(package, u"Size", wide(std::to_string(entry.size)));
    appendValue(package, u"SHA256", wide(entry.sha256));
}

// A null header stays null and is no error; only a failed clone throws.
std::unique_ptr<XmlNode> cloneHeader(const std::unique_ptr<XmlNode>& header) {
    if (!header)
        return nullptr;
    std::unique_ptr<XmlNode> copy = XmlNode::Clone(header.get());
    // A copy is a value or nothing: an entry must never lose its header on the way.
    if (!copy)
        throw std::bad_alloc();
    return copy;
}

// Ends a check with `trust` for `reason`.
FeedCheck& refuse(FeedCheck& check, FeedTrust trust, std::string reason) {
    // Returns the check it was given, so a caller can refuse and return in one statement.
    check.trust = trust;
    check.reason = std::move(reason);
    return check;
}

// Reads the file at `path` whole into `bytes`; false with the check refused.
bool readIndex(const char* path, std::string& bytes, FeedCheck& check) {
    std::unique_ptr<host::File> file;
    // A null path is reported like a failed open, with the text for EINVAL.
    int error = path == nullptr ? EINVAL
                                : host::openFile(std::string_view(path), host::OpenMode::readOnly(),
                                                 host::Share::DenyNone, file);
    if (error == 0)
        error = ReadFeedIndexFile(*file, bytes);
    // Has its own text because the limit is ours: the reason names the number of bytes allowed.
    if (error == EFBIG) {
        refuse(check, FeedTrust::Unreadable,
               "larger than " + std::to_string(kMaxFeedIndexBytes) + " bytes");
    } else if (error != 0) {
        refuse(check, FeedTrust::Unreadable, std::string("cannot read: ") + std::strerror(error));
    }
    return error == 0;
}

// Checks the signature of `bytes` with the trusted keys under the service's policy; true
// with the signed content in `content`, else false with the check refused.
bool checkSignature(std::string_view bytes, std::string_view& content, FeedCheck& check) {
    KeySet keys;
    // A failure to load the keys is treated as lack of memory and ends in CheckFeedIndex as
    // Unreadable, not as a bad signature.
    if (addTrustedKeys(keys) != StatusCode::Ok)
        throw std::bad_alloc();
    SignatureReport report;
    // `content` receives the signed part only, and the caller must parse that instead of `bytes`:
    // what lies outside it is not vouched for by the signature.
    const int result = checkSignedBytes(bytes, keys, ownSignaturePolicy(), report, &content);
    if (result != SIG_VALID)
        refuse(check, FeedTrust::BadSignature, "signature: " + signatureRefusal(result, report));
    return result == SIG_VALID;
}

// Whether the checked index may replace what the host accepted before.
bool checkFreshness(const FeedIndex& index, uint64_t acceptedVersion,
                    const std::string& acceptedSha256, int64_t now, FeedCheck& check) {
    const std::string version = std::to_string(index.version);
    // The expiry second itself still counts as valid. With version 7 accepted before, 6 is a
    // Rollback, 7 passes only with the same digest and is Replayed otherwise, and 8 passes. An
    // accepted version of 0 lets every parsed version through, as those start at 1. check.sha256
    // must be set before this call.
    if (now > index.expires)
        refuse(check, FeedTrust::Expired, "expired at " + FeedTimeText(index.expires));
    else if (index.version < acceptedVersion)
        refuse(check, FeedTrust::Rollback,
               "version " + version + " is lower than the accepted version " +
                   std::to_string(acceptedVersion));
    else if (index.version == acceptedVersion && check.sha256 != acceptedSha256)
        refuse(check, FeedTrust::Replayed, "version " + version + " was accepted with other bytes");
    else
        return true;
    return false;
}

}  // namespace

// The header is owned through a unique_ptr, so a copied entry needs a tree of its own.
FeedEntry::FeedEntry(const FeedEntry& other)
    : header(cloneHeader(other.header)), file(other.file), size(other.size), sha256(other.sha256) {}

FeedEntry& FeedEntry::operator=(const FeedEntry& other) {
    // The copy is completed before it is moved in, so running out of memory leaves this entry as
    // it was.
    if (this != &other)
        *this = FeedEntry(other);
    return *this;
}

// Builds the header an entry keeps from a package's full header, copying the elements. Null means
// lack of memory; missing elements, even Name or Version, are not reported.
std::unique_ptr<XmlNode> FeedEntryHeader(const XmlNode* packageHeader) {
    try {
        std::unique_ptr<XmlNode> header = XmlNode::Create(NodeElement, u"KRTHeader");
        if (header)
            appendHeaderElements(header.get(), packageHeader);
        return header;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

std::optional<FeedIndex> ParseFeedIndex(std::string_view content, std::string& why) {
    try {
        XmlDocumentBuilder builder;
        // Only lack of memory is told apart here; any other parser error ends below as "not an XML
        // document".
        const int fed = builder.Feed(content.data(), content.size());
        if (fed == XML_NO_MEMORY)
            throw std::bad_alloc();
        // Finish is asked for the tree only when all the content was taken without an error.
        std::unique_ptr<XmlNode> root = fed == XML_OK ? builder.Finish() : nullptr;
        if (!root) {
            why = "not an XML document";
            return std::nullopt;
        }
        if (!equalIgnoringCase<char16_t>(XmlNode::Text(root.get()), u"KRTFeed")) {
            why = "the document is not a KRTFeed";
            return std::nullopt;
        }
        FeedIndex index;
        // The helper that failed has already set `why`. The partly filled index is dropped, so a
        // caller gets a whole index or nothing.
        if (!readHead(root.get(), index, why) || !readPackages(root.get(), index, why))
            return std::nullopt;
        return index;
    } catch (const std::bad_alloc&) {
        why = "out of memory";
        return std::nullopt;
    }
}

// Gives an empty string on any failure, which cannot be mistaken for a document. The entries are
// written as they stand, without the checks that readEntry makes.
std::string WriteFeedIndex(const FeedIndex& index) {
    try {
        std::unique_ptr<XmlNode> root = XmlNode::Create(NodeElement, u"KRTFeed");
        if (!root)
            return {};
        appendValue(root.get(), u"Version", wide(std::to_string(index.version)));
        appendValue(root.get(), u"Expires", wide(FeedTimeText(index.expires)));
        XmlNode* packages = XmlNode::AppendChild(root.get(), NodeElement, u"Packages");
        if (packages == nullptr)
            return {};
        for (const FeedEntry& entry : index.entries)
            appendEntry(packages, entry);
        XmlStringWriter writer;
        // Filled by WriteDocument and not needed here.
        std::vector<uint64_t> positions;
        if (WriteDocument(root.get(), writer, positions) != XML_OK)
            return {};
        return writer.bytes();
    } catch (const std::bad_alloc&) {
        return {};
    }
}

FeedCheck CheckFeedIndex(const char* path, uint64_t acceptedVersion,
                         const std::string& acceptedSha256, int64_t now) {
    FeedCheck check;
    try {
        std::string bytes;
        // The file is read once. Digest, signature, parsing and the returned bytes all use this
        // buffer, so a file replaced in the meantime cannot mix two states.
        if (!readIndex(path, bytes, check))
            return check;
        Sha256Digest digest;
        // Covers the whole file with its signature, not just the signed content: the same index
        // under a different signature has another digest, and at an equal version counts as
        // Replayed.
        digest.update(bytes.data(), static_cast<std::ptrdiff_t>(bytes.size()));
        check.sha256 = std::string(digest.hexDigest().view());
        // An empty text means that the digest failed. Going on would compare it with the accepted
        // digest as if it were a real one.
        if (check.sha256.empty())
            return refuse(check, FeedTrust::Unreadable, "cannot compute the SHA-256 of the file");
        std::string_view content;
        // Must stay before the parsing, so that the XML parser works only on content whose
        // signature has been verified.
        if (!checkSignature(bytes, content, check))
            return check;
        std::string why;
        std::optional<FeedIndex> index = ParseFeedIndex(content, why);
        if (!index)
            return refuse(check, FeedTrust::Malformed, "not an index: " + why);
        if (!checkFreshness(*index, acceptedVersion, acceptedSha256, now, check))
            return check;
        // Reached only when every step has passed; index and bytes are handed out here and nowhere
        // else.
        check.trust = FeedTrust::Accepted;
        check.index = std::move(index);
        // Given up only after the last use of `content`, which is a view and owns nothing.
        check.bytes = std::move(bytes);
    } catch (const std::bad_alloc&) {
        // Leaves a refused check without an index, though sha256 may already be set.
        check.index.reset();
        refuse(check, FeedTrust::Unreadable, "out of memory");
    }
    return check;
}

std::string FeedTimeText(int64_t seconds) {
    // Outside the years 1 to 9999 the result is empty, so the text keeps its fixed length of 20
    // characters.
    if (seconds < kFirstTime || seconds > kLastTime)
        return {};
    int64_t days = seconds / kSecondsPerDay;
    int64_t rest = seconds % kSecondsPerDay;
    // Division truncates toward zero, so times before 1970 need a day borrowed: -1 gives day 0 and
    // rest -1, then day -1 and rest 86399, which is 1969-12-31T23:59:59Z.
    if (rest < 0) {
        --days;
        rest += kSecondsPerDay;
    }
    const host::CalendarDate date = civilFromDays(days);
    // Room for six ints of any value: 6 * 11 characters, 6 separators and the terminator make 73.
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", date.year, date.month,
                  date.day, static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                  static_cast<int>(rest % 60));
    return text;
}

std::optional<int64_t> ParseFeedTime(std::u16string_view text) {
    const std::optional<std::string> ascii = asciiText(text);
    // The length is tested before the fixed positions are read; without that order a short text
    // would be read past its end.
    if (!ascii || ascii->size() != 20 || (*ascii)[10] != 'T' || (*ascii)[13] != ':' ||
        (*ascii)[16] != ':' || (*ascii)[19] != 'Z')
        return std::nullopt;
    const std::optional<host::CalendarDate> date =
        parseDate(std::string_view(*ascii).substr(0, 10));
    const int hour = twoDigits(*ascii, 11);
    const int minute = twoDigits(*ascii, 14);
    const int second = twoDigits(*ascii, 17);
    // A field that is not two digits arrives as -1 and fails here too. Second 60 is refused, so
    // leap seconds cannot be written.
    if (!date || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
        return std::nullopt;
    // The exact inverse of FeedTimeText: "1970-01-02T00:00:01Z" gives 1 * 86400 + 1 = 86401.
    return daysFromCivil(date->year, date->month, date->day) * kSecondsPerDay + hour * 3600 +
           minute * 60 + second;
}

std::optional<uint64_t> ParseFeedVersion(std::u16string_view text) {
    const std::optional<std::string> ascii = asciiText(text);
    const std::optional<uint64_t> version = ascii ? readDecimal(*ascii, kMaxVersion) : std::nullopt;
    // Zero is a readable number but no version; the first one is 1.
    if (!version || *version == 0)
        return std::nullopt;
    return version;
}

// Accepts a relative path with "/" between its parts, such as "x64/tool.krt". Backslash and colon
// are refused because Windows reads them as a separator and as a drive or stream mark, which would
// get past the test of the parts below.
bool IsFeedFileName(std::u16string_view name) {
    for (char16_t unit : name) {
        if (unit < 0x20 || unit == 0x7F || unit == u'\\' || unit == u':')
            return false;
    }
    size_t start = 0;
    for (;;) {
        const size_t slash = name.find(u'/', start);
        const size_t end = slash == std::u16string_view::npos ? name.size() : slash;
        const std::u16string_view part = name.substr(start, end - start);
        // An empty part covers the empty name, a leading or trailing "/" and "//". For "a/../b"
        // the second part is ".." and the name is refused.
        if (part.empty() || part == u"." || part == u"..")
            return false;
        // In "a/" the first part ends at 1, so the loop runs once more from 2 and finds the empty
        // part after the slash.
        if (end == name.size())
            return true;
        start = end + 1;
    }
}

// Reads from the file's current position to its end. On an error `bytes` may hold the part read so
// far, so the caller must go by the result.
int ReadFeedIndexFile(host::File& file, std::string& bytes) {
    try {
        bytes.clear();
        std::vector<char> piece(kReadSize);
        for (;;) {
            size_t got = 0;
            if (int error = file.read(piece.data(), piece.size(), got); error != 0)
                return error;
            // A read of zero bytes is the end of the file; a short read is not, and the loop goes
            // on.
            if (got == 0)
                return 0;
            // Tested before appending, so `bytes` never grows past the limit however large the
            // file is. A file of exactly kMaxFeedIndexBytes is still accepted.
            if (bytes.size() + got > kMaxFeedIndexBytes)
                return EFBIG;
            bytes.append(piece.data(), got);
        }
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}
