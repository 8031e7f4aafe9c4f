#include "krtlib/signatures.h"

#include <cctype>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "common/ini_file.h"
#include "common/local_networks.h"
#include "common/network_layer.h"
#include "common/sha1_digest.h"
#include "common/tokenizer.h"
#include "host/file_system.h"
#include "host/system.h"
// Generated at configure time from the build's public key files.
#include "krtlib/built_in_keys.h"
#include "krtlib/result_codes.h"

namespace {

constexpr char kMarker[] = "DSASIG";
// The first line is read as a C library line read into 1024 bytes would read it.
constexpr size_t kFirstLineLimit = 1023;
// The content is hashed in pieces this large: a large signed package costs few reads.
constexpr size_t kReadSize = 64 * 1024;

// Reads until `buffer` holds `size` bytes or the file ends. 0 or the read's error.
int readFully(host::File& file, char* buffer, size_t size, size_t& done) {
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

// The signature text of a first line: from the first "DSASIG" to the end of the line's
// text, without trailing white space. Empty when the line has no marker.
std::string_view signatureText(std::string_view line) {
    // The line is text: whatever follows a zero byte is not part of it.
    line = line.substr(0, line.find('\0'));
    size_t start = line.find(kMarker);
    if (start == std::string_view::npos) {
        return {};
    }
    std::string_view text = line.substr(start);
    while (!text.empty() && isWhiteSpace(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

DsaSignature::DsaSignature(const char* line) {
    (void)parse(line);
}

DsaSignature::~DsaSignature() {
    clear();
}

void DsaSignature::clear() {
    r_.wipe();
    s_.wipe();
    keyId_.clear();
}

int DsaSignature::parse(const char* line) {
    clear();
    Tokenizer tokens(line, ":");
    std::string token;
    if (tokens.next(token) && token != kMarker) {
        return 0;
    }
    try {
        std::string id;
        std::string r;
        std::string s;
        (void)tokens.next(id);
        (void)tokens.next(r);
        (void)tokens.next(s);
        if (keyId_.assign(std::string_view(id)) != 0) {
            return -1;
        }
        r_ = BigInteger(r.c_str());
        s_ = BigInteger(s.c_str());
    } catch (const std::bad_alloc&) {
        clear();
        return -1;
    }
    return 0;
}

DsaParameters::DsaParameters(int32_t size, const char* pHex, const char* qHex, const char* gHex)
    : size_(size), p_(pHex), q_(qHex), g_(gHex) {}

DsaParameters::~DsaParameters() {
    p_.wipe();
    q_.wipe();
    g_.wipe();
}

DsaPublicKey::DsaPublicKey(const char* id, int32_t size, const char* pHex, const char* qHex,
                           const char* gHex, const char* yHex)
    : DsaParameters(size, pHex, qHex, gHex), id_(id), y_(yHex) {}

DsaPublicKey::~DsaPublicKey() {
    y_.wipe();
}

StatusCode KeySet::add(const DsaPublicKey& key) {
    return append(const_cast<DsaPublicKey*>(&key));
}

const DsaPublicKey* KeySet::findLast(const char* id) const {
    if (id == nullptr) {
        return nullptr;
    }
    for (int i = count() - 1; i >= 0; --i) {
        const DsaPublicKey* key = get(i);
        if (key != nullptr && key->id() == id) {
            return key;
        }
    }
    return nullptr;
}

namespace {

// Files read whole for their content are small; a larger one is refused.
constexpr size_t kMaxContent = 1024 * 1024;

// What reading a signed file found besides its signature and digest.
struct SignedContent {
    int64_t offset = 0;            // where the signed content starts
    std::string* bytes = nullptr;  // when given, receives the signed content
};

// readSignedFile on `file`, read from its start (it must be there).
int readSigned(host::File& file, DsaSignature& signature, NarrowString& digest,
               SignedContent& content) {
    std::vector<char> piece(kReadSize);
    char* buffer = piece.data();
    size_t got = 0;
    if (readFully(file, buffer, kFirstLineLimit, got) != 0) {
        return SIG_NO_FILE;
    }
    if (got == 0) {
        return SIG_NO_LINE;
    }
    std::string_view start(buffer, got);
    size_t lineEnd = start.find('\n');
    lineEnd = lineEnd == std::string_view::npos ? got : lineEnd + 1;
    std::string_view text = signatureText(start.substr(0, lineEnd));
    if (text.empty()) {
        return SIG_NO_LINE;
    }
    if (signature.parse(std::string(text).c_str()) != 0) {
        return SIG_NO_FILE;
    }
    content.offset = static_cast<int64_t>(lineEnd);

    Sha1Digest sha;
    std::string* const kept = content.bytes;
    auto take = [&sha, kept](const char* bytes, size_t count) {
        sha.update(bytes, static_cast<std::ptrdiff_t>(count));
        if (kept == nullptr)
            return true;
        kept->append(bytes, count);
        return kept->size() <= kMaxContent;
    };
    if (!take(buffer + lineEnd, got - lineEnd)) {
        return SIG_NO_FILE;
    }
    for (;;) {
        size_t count = 0;
        // A digest of part of the content must never pass for the file's.
        if (file.read(buffer, piece.size(), count) != 0) {
            return SIG_NO_FILE;
        }
        if (count == 0) {
            break;
        }
        if (!take(buffer, count)) {
            return SIG_NO_FILE;
        }
    }
    NarrowString hex = sha.hexDigest();
    if (hex.empty() || digest.assign(hex) != 0) {
        return SIG_NO_FILE;
    }
    return SIG_VALID;
}

// readSignedFile on the file at `path`.
int readSigned(const char* path, DsaSignature& signature, NarrowString& digest,
               SignedContent& content) {
    std::unique_ptr<host::File> file;
    if (path == nullptr || host::openFile(std::string_view(path), host::OpenMode::readOnly(),
                                          host::Share::DenyNone, file) != 0) {
        return SIG_NO_FILE;
    }
    return readSigned(*file, signature, digest, content);
}

// verifySignedFile on a path or an open file, as readSigned takes them.
template <class Source>
int verifySigned(Source&& source, const KeySet& keys, SignedContent& content) {
    DsaSignature signature;
    NarrowString digest;
    int result = readSigned(source, signature, digest, content);
    if (result != SIG_VALID) {
        return result;
    }
    const DsaPublicKey* key = keys.findLast(signature.keyId().text());
    if (key == nullptr) {
        return SIG_NO_KEY;
    }
    return verifyDsa(*key, digest.text(), signature) ? SIG_VALID : SIG_INVALID;
}

}  // namespace

int readSignedFile(const char* path, DsaSignature& signature, NarrowString& digest) {
    SignedContent content;
    return readSigned(path, signature, digest, content);
}

int verifySignedFile(const char* path, const KeySet& keys) {
    SignedContent content;
    return verifySigned(path, keys, content);
}

bool verifyDsa(const DsaPublicKey& key, const char* digestHex, const DsaSignature& signature) {
    const BigInteger zero;
    const BigInteger& q = key.q();
    const BigInteger& r = signature.r();
    const BigInteger& s = signature.s();
    if (r <= zero || r >= q || s <= zero || s >= q) {
        return false;
    }
    const BigInteger m(digestHex);
    const BigInteger w = s.modInverse(q);
    const BigInteger u1 = m.modMul(w, q);
    const BigInteger u2 = r.modMul(w, q);
    const BigInteger& p = key.p();
    const BigInteger v = key.g().modExp(u1, p).modMul(key.y().modExp(u2, p), p).mod(q);
    return v == r;
}

namespace {

std::unique_ptr<KeySet> makeBuiltInKeys() {
    auto keys = std::make_unique<KeySet>();
    const char* const ids[] = {"KRTA", "KRTB"};
    const built_in_keys::KeyText* const texts[] = {&built_in_keys::kKRTA, &built_in_keys::kKRTB};
    for (int i = 0; i < 2; ++i) {
        const built_in_keys::KeyText& t = *texts[i];
        DsaPublicKey key(ids[i], BigInteger(t.p).numBits(), t.p, t.q, t.g, t.y);
        (void)keys->add(key);
    }
    return keys;
}

}  // namespace

const KeySet& builtInKeys() {
    // Made once and only read afterwards; lives until the process ends.
    static const std::unique_ptr<KeySet> keys = makeBuiltInKeys();
    return *keys;
}

std::optional<DsaPublicKey> readPublicKey(const char* path, const char* id) {
    if (path == nullptr || *path == '\0' || id == nullptr) {
        return std::nullopt;
    }
    try {
        std::string values[4];
        const char* const names[] = {"p", "q", "g", "y"};
        for (int i = 0; i < 4; ++i) {
            (void)IniGetString(id, names[i], "", values[i], path);
            if (values[i].empty()) {
                return std::nullopt;
            }
        }
        const int32_t size = BigInteger(values[0].c_str()).numBits();
        return DsaPublicKey(id, size, values[0].c_str(), values[1].c_str(), values[2].c_str(),
                            values[3].c_str());
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

StatusCode addTrustedKeys(KeySet& keys) {
    std::optional<std::string> keyFile = host::environmentVariable("VXQKRT_KEYS");
    const char* path = keyFile ? keyFile->c_str() : nullptr;
    for (const DsaPublicKey* builtIn : builtInKeys()) {
        if (builtIn == nullptr) {
            return StatusCode::OutOfMemory;
        }
        std::optional<DsaPublicKey> replacement = readPublicKey(path, builtIn->id().text());
        StatusCode code = keys.add(replacement ? *replacement : *builtIn);
        if (code != StatusCode::Ok) {
            return code;
        }
    }
    return builtInKeys().count() == 2 ? StatusCode::Ok : StatusCode::OutOfMemory;
}

bool isNetworkExempt(const KeySet& keys) {
    try {
        // The addresses are read from the very bytes whose signature was checked, never
        // from the file again, which could have been replaced in between.
        std::string bytes;
        SignedContent content;
        content.bytes = &bytes;
        if (verifySigned(kExemptionFile, keys, content) != SIG_VALID)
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
    KeySet keys;
    if (addTrustedKeys(keys) != StatusCode::Ok)
        return KRT_ERR_MEMORY;
    std::unique_ptr<host::File> file;
    host::FileStatus before;
    host::FileStatus after;
    if (path == nullptr ||
        host::openFile(path, host::OpenMode::readOnly(), host::Share::DenyNone, file) != 0 ||
        file->status(before) != 0)
        return KRT_ERR_BADSIG;
    // Unsigned files are accepted on an exempt network, read whole as ever.
    SignedContent content;
    if (!isNetworkExempt(keys) && verifySigned(*file, keys, content) != SIG_VALID)
        return KRT_ERR_BADSIG;
    // A file written to while it was read may hold other bytes than those checked.
    if (file->status(after) != 0 || !isSameUnchangedFile(before, after))
        return KRT_ERR_BADSIG;
    return pins.add(path, before, content.offset);
}
