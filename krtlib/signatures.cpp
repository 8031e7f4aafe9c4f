#include "krtlib/signatures.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "common/ini_file.h"
#include "common/local_networks.h"
#include "common/network_layer.h"
#include "common/sha1_digest.h"
#include "common/sha256_digest.h"
#include "host/file_system.h"
#include "host/text_encoding.h"
#include "krtlib/diagnostic_log.h"
#include "krtlib/result_codes.h"

namespace {

constexpr std::string_view kDsaMarker = "DSASIG";
constexpr std::string_view kEd25519Marker = "EDSIG";
// The first line is read as a C library line read into 1024 bytes would read it.
constexpr size_t kFirstLineLimit = 1023;
// The content is hashed in pieces this large: a large signed package costs few reads.
constexpr size_t kReadSize = 64 * 1024;
// Files read whole for their content are small; a larger one is refused.
constexpr size_t kMaxContent = 1024 * 1024;

// The bytes of a file already in memory, read as the file would be (host::File::read).
class MemorySource {
  public:
    explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
    int read(void* buffer, size_t size, size_t& done) {
        done = std::min(size, bytes_.size());
        std::memcpy(buffer, bytes_.data(), done);
        bytes_.remove_prefix(done);
        return 0;
    }

  private:
    std::string_view bytes_;
};

// Reads until `buffer` holds `size` bytes or the source ends. 0 or the read's error.
// A source is a host::File or a MemorySource.
template <class Source>
int readFully(Source& file, char* buffer, size_t size, size_t& done) {
    done = 0;
    while (done < size) {
        size_t got = 0;
        int error = file.read(buffer + done, size - done, got);
        if (error != 0) {
            return error;
        }
        if (got == 0) {
            break;
        }
        done += got;
    }
    return 0;
}

bool isWhiteSpace(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// What a first line holds: the form of its signature and the signature's text, from its
// marker to the end of the line's text without trailing white space. SIG_VALID, or
// SIG_NO_LINE (no marker) or SIG_MALFORMED (both markers).
int signatureText(std::string_view line, SignatureForm& form, std::string_view& text) {
    // The line is text: whatever follows a zero byte is not part of it.
    line = line.substr(0, line.find('\0'));
    const size_t dsa = line.find(kDsaMarker);
    const size_t ed25519 = line.find(kEd25519Marker);
    if (dsa == std::string_view::npos && ed25519 == std::string_view::npos)
        return SIG_NO_LINE;
    if (dsa != std::string_view::npos && ed25519 != std::string_view::npos)
        return SIG_MALFORMED;
    form = dsa != std::string_view::npos ? SignatureForm::Dsa : SignatureForm::Ed25519;
    text = line.substr(form == SignatureForm::Dsa ? dsa : ed25519);
    while (!text.empty() && isWhiteSpace(text.back()))
        text.remove_suffix(1);
    return SIG_VALID;
}

// What reading a signed file gives: the parsed signature line and the digest of the
// content in the line's form.
struct SignedFile {
    SignatureForm form = SignatureForm::None;
    DsaSignature dsa;
    std::optional<Ed25519Signature> ed25519;
    NarrowString sha1Hex;
    Sha256Digest::Bytes sha256{};
};

// What reading a signed file found besides its signature and digest.
struct SignedContent {
    int64_t offset = 0;            // where the signed content starts
    std::string* bytes = nullptr;  // when given, receives the signed content
};

// Reads the first line of `file` into `read`: its form and signature. SIG_VALID with the
// line's length in `lineEnd` and what was read in `buffer`/`got`; or the failure.
template <class Source>
int readLine(Source& file, char* buffer, size_t& got, size_t& lineEnd, SignedFile& read) {
    if (readFully(file, buffer, kFirstLineLimit, got) != 0)
        return SIG_NO_FILE;
    if (got == 0)
        return SIG_NO_LINE;
    const std::string_view start(buffer, got);
    lineEnd = start.find('\n');
    lineEnd = lineEnd == std::string_view::npos ? got : lineEnd + 1;
    std::string_view text;
    if (int result = signatureText(start.substr(0, lineEnd), read.form, text); result != SIG_VALID)
        return result;
    if (read.form == SignatureForm::Ed25519) {
        read.ed25519 = Ed25519Signature::parse(text);
        return read.ed25519 ? SIG_VALID : SIG_MALFORMED;
    }
    try {
        return read.dsa.parse(std::string(text).c_str()) == 0 ? SIG_VALID : SIG_NO_FILE;
    } catch (const std::bad_alloc&) {
        return SIG_NO_FILE;
    }
}

// Feeds every byte of `file` from `first` on to `take`, which answers whether to go on.
template <class Source, class Take>
bool readContent(Source& file, std::string_view first, std::vector<char>& piece, Take&& take) {
    if (!take(first.data(), first.size()))
        return false;
    for (;;) {
        size_t count = 0;
        // A digest of part of the content must never pass for the file's.
        if (file.read(piece.data(), piece.size(), count) != 0)
            return false;
        if (count == 0)
            return true;
        if (!take(piece.data(), count))
            return false;
    }
}

// Reads the signed `file` from its start (it must be there): the line, then the content
// hashed once, with the digest of the line's form.
template <class Source>
int readSigned(Source& file, SignedFile& read, SignedContent& content) {
    std::vector<char> piece(kReadSize);
    size_t got = 0;
    size_t lineEnd = 0;
    if (int result = readLine(file, piece.data(), got, lineEnd, read); result != SIG_VALID)
        return result;
    content.offset = static_cast<int64_t>(lineEnd);
    // Only the digest of the line's form is made: a DSA check never loads the library's
    // generic digest machinery.
    std::optional<Sha1Digest> sha1;
    std::optional<Sha256Digest> sha256;
    const bool dsa = read.form == SignatureForm::Dsa;
    if (dsa)
        sha1.emplace();
    else
        sha256.emplace();
    std::string* const kept = content.bytes;
    auto take = [&](const char* bytes, size_t count) {
        if (dsa)
            sha1->update(bytes, static_cast<std::ptrdiff_t>(count));
        else
            sha256->update(bytes, static_cast<std::ptrdiff_t>(count));
        if (kept == nullptr)
            return true;
        kept->append(bytes, count);
        return kept->size() <= kMaxContent;
    };
    // The rest of what the line's read brought comes first, before the buffer is reused.
    const std::string_view first(piece.data() + lineEnd, got - lineEnd);
    if (!readContent(file, first, piece, take))
        return SIG_NO_FILE;
    if (!dsa)
        return sha256->finish(read.sha256) ? SIG_VALID : SIG_NO_FILE;
    NarrowString hex = sha1->hexDigest();
    return hex.empty() || read.sha1Hex.assign(hex) != 0 ? SIG_NO_FILE : SIG_VALID;
}

// readSigned on the file at `path`.
int readSigned(const char* path, SignedFile& read, SignedContent& content) {
    std::unique_ptr<host::File> file;
    if (path == nullptr || host::openFile(std::string_view(path), host::OpenMode::readOnly(),
                                          host::Share::DenyNone, file) != 0) {
        return SIG_NO_FILE;
    }
    return readSigned(*file, read, content);
}

// The answer of a key's state: SIG_VALID while it may verify.
int stateResult(KeyState state) {
    return state == KeyState::Revoked   ? SIG_REVOKED
           : state == KeyState::Expired ? SIG_EXPIRED
                                        : SIG_VALID;
}

// Checks what `read` holds with the last key of its form and id in `keys`.
int checkRead(const SignedFile& read, const KeySet& keys, const SignaturePolicy& policy,
              SignatureReport& report) {
    report.form = read.form;
    if (read.form == SignatureForm::Dsa) {
        report.keyId = read.dsa.keyId().text() == nullptr ? "" : read.dsa.keyId().text();
        if (!policy.acceptDsa)
            return SIG_FORM_REFUSED;
        const DsaPublicKey* key = keys.findLast(read.dsa.keyId().text());
        if (key == nullptr)
            return SIG_NO_KEY;
        report.keyState = key->validity().stateToday();
        if (int result = stateResult(report.keyState); result != SIG_VALID)
            return result;
        return verifyDsa(*key, read.sha1Hex.text(), read.dsa) ? SIG_VALID : SIG_INVALID;
    }
    report.keyId = read.ed25519->keyId().text();
    const Ed25519PublicKey* key = keys.findLastEd25519(read.ed25519->keyId().text());
    if (key == nullptr)
        return SIG_NO_KEY;
    report.keyState = key->validity().stateToday();
    if (int result = stateResult(report.keyState); result != SIG_VALID)
        return result;
    return verifyEd25519(*key, read.sha256.data(), read.sha256.size(), read.ed25519->bytes())
               ? SIG_VALID
               : SIG_INVALID;
}

// checkSignedFile on a path, an open file or bytes in memory, as readSigned takes them.
template <class Source>
int checkSigned(Source&& source, const KeySet& keys, const SignaturePolicy& policy,
                SignedContent& content, SignatureReport& report) {
    SignedFile read;
    int result = readSigned(source, read, content);
    if (result != SIG_VALID)
        return result;
    try {
        return checkRead(read, keys, policy, report);
    } catch (const std::bad_alloc&) {
        return SIG_NO_FILE;
    }
}

std::u16string refusalReason(int result, const SignatureReport& report) {
    return host::ansiToWide(signatureRefusal(result, report));
}

}  // namespace

std::string signatureRefusal(int result, const SignatureReport& report) {
    std::string reason = signatureCheckMeaning(result);
    if (result == SIG_FORM_REFUSED)
        reason = "DSA signatures are not accepted ([Signatures] AcceptDSA is off)";
    if (report.form != SignatureForm::None && !report.keyId.empty()) {
        const std::string id = isValidKeyId(report.keyId) ? report.keyId : "(not a key id)";
        reason += std::string(" (") + signatureFormName(report.form) + ", key " + id + ")";
    }
    return reason;
}

const char* signatureCheckMeaning(int result) {
    static const char* const meanings[] = {
        "valid",
        "no signature line",
        "no key with the signature's id",
        "signature does not verify",
        "cannot open",
        "signature line is malformed",
        "key has expired",
        "key is revoked",
        "signature form not accepted",
    };
    return result >= 0 && result < static_cast<int>(std::size(meanings)) ? meanings[result]
                                                                         : "unknown result";
}

const char* signatureFormName(SignatureForm form) {
    return form == SignatureForm::Dsa       ? "DSASIG"
           : form == SignatureForm::Ed25519 ? "EDSIG"
                                            : "none";
}

int readSignedFile(const char* path, DsaSignature& signature, NarrowString& digest) {
    SignedContent content;
    SignedFile read;
    int result = readSigned(path, read, content);
    if (result == SIG_VALID && read.form != SignatureForm::Dsa)
        return SIG_NO_LINE;
    if (result == SIG_VALID) {
        signature = read.dsa;
        if (digest.assign(read.sha1Hex) != 0)
            return SIG_NO_FILE;
    }
    return result;
}

int checkSignedFile(const char* path, const KeySet& keys, const SignaturePolicy& policy,
                    SignatureReport& report) {
    SignedContent content;
    return checkSigned(path, keys, policy, content, report);
}

int checkSignedBytes(std::string_view file, const KeySet& keys, const SignaturePolicy& policy,
                     SignatureReport& report, std::string_view* content) {
    SignedContent read;
    MemorySource source(file);
    const int result = checkSigned(source, keys, policy, read, report);
    if (content != nullptr)
        *content = file.substr(std::min(file.size(), static_cast<size_t>(read.offset)));
    return result;
}

int verifySignedFile(const char* path, const KeySet& keys) {
    SignatureReport report;
    return checkSignedFile(path, keys, SignaturePolicy(), report);
}

bool isNetworkExempt(const KeySet& keys, const SignaturePolicy& policy) {
    try {
        // The addresses are read from the very bytes whose signature was checked, never
        // from the file again, which could have been replaced in between.
        std::string bytes;
        SignedContent content;
        content.bytes = &bytes;
        SignatureReport report;
        const int result = checkSigned(kExemptionFile, keys, policy, content, report);
        if (result == SIG_FORM_REFUSED)
            LOG_DIAGNOSTIC(u"Exemption file %hs not used: %s\n", kExemptionFile,
                           refusalReason(result, report).c_str());
        if (result != SIG_VALID)
            return false;
        for (const std::string& value : IniSectionValues(bytes, "networks")) {
            if (value.empty())
                continue;
            // An unreadable value, and every value while the network layer is not
            // started, stands for 255.255.255.255, which is never local.
            const uint32_t address = parseAddress(value.c_str());
            if (address != 0 && isLocalAddress(address))
                return true;
        }
    } catch (const std::bad_alloc&) {
    }
    return false;
}

int acceptPackage(const char16_t* path, PinnedFiles& pins) {
    const SignaturePolicy policy = ownSignaturePolicy();
    KeySet keys;
    if (addTrustedKeys(keys) != StatusCode::Ok)
        return KRT_ERR_MEMORY;
    std::unique_ptr<host::File> file;
    host::FileStatus before;
    host::FileStatus after;
    if (path == nullptr ||
        host::openFile(path, host::OpenMode::readOnly(), host::Share::DenyNone, file) != 0 ||
        file->status(before) != 0) {
        if (path != nullptr)
            LOG_DIAGNOSTIC(u"Package file %s refused: cannot open\n", path);
        return KRT_ERR_BADSIG;
    }
    // Unsigned files are accepted on an exempt network, read whole as ever.
    SignedContent content;
    if (!isNetworkExempt(keys, policy)) {
        SignatureReport report;
        if (int result = checkSigned(*file, keys, policy, content, report); result != SIG_VALID) {
            LOG_DIAGNOSTIC(u"Package file %s refused: %s\n", path,
                           refusalReason(result, report).c_str());
            return KRT_ERR_BADSIG;
        }
    }
    // A file written to while it was read may hold other bytes than those checked.
    if (file->status(after) != 0 || !isSameUnchangedFile(before, after)) {
        LOG_DIAGNOSTIC(u"Package file %s refused: changed while it was checked\n", path);
        return KRT_ERR_BADSIG;
    }
    return pins.add(path, before, content.offset);
}
