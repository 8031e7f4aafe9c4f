// Signed files: DSA signatures over the SHA-1 digest of a file's content, the public
// keys that check them, and the set of keys the system trusts.
//
// A signed file's first line (at most 1023 bytes, up to and including its line feed)
// holds any text, then "DSASIG:<key id>:<r hex>:<s hex>"; every byte after that line is
// the signed content. The system only verifies; signatures are made by the maker's
// package tool.
//
// The trusted keys are "KRTA" and "KRTB", compiled in from the build's public key files.
// The INI file named by $VXQKRT_KEYS (a Windows or host path) may replace either of
// them: its section [KRTA] or [KRTB] with the values p, q, g and y in hexadecimal.
//
// Thread safety: signatures, keys and key sets are plain values owned by one thread at a
// time. The functions keep no state of their own; the built-in keys are made once, on
// first use, and only read afterwards.
#pragma once

#include <cstdint>
#include <optional>

#include "common/big_integer.h"
#include "common/narrow_string.h"
#include "common/object.h"
#include "common/pointer_list.h"
#include "common/status_code.h"
#include "krtlib/pinned_files.h"

// The signature of one file: the id of the key that made it and the pair r, s.
class DsaSignature : public Object {
  public:
    // An empty signature: no key id, r = s = 0.
    DsaSignature() = default;
    // Parses `line` as parse() does.
    explicit DsaSignature(const char* line);
    // Overwrites r and s.
    ~DsaSignature() override;
    DsaSignature(const DsaSignature&) = default;
    DsaSignature& operator=(const DsaSignature&) = default;

    // Splits `line` at ":" (runs count as one, no field is empty). When the first field
    // is present and is not exactly "DSASIG" the signature is empty; otherwise the
    // second field is the key id and the third and fourth are r and s in hexadecimal
    // (leading white space skipped, read up to the first non-hex character, a missing
    // field is 0). Later fields are ignored. Success: 0. Failure (no memory): -1 with an
    // empty signature.
    [[nodiscard]] int parse(const char* line);

    [[nodiscard]] const NarrowString& keyId() const { return keyId_; }
    [[nodiscard]] const BigInteger& r() const { return r_; }
    [[nodiscard]] const BigInteger& s() const { return s_; }

  private:
    void clear();

    BigInteger r_;
    BigInteger s_;
    NarrowString keyId_;
};

// The domain of a DSA key: its size in bits and the numbers p, q and g.
class DsaParameters : public Object {
  public:
    DsaParameters() = default;
    DsaParameters(int32_t size, const char* pHex, const char* qHex, const char* gHex);
    // Overwrites p, q and g.
    ~DsaParameters() override;
    DsaParameters(const DsaParameters&) = default;
    DsaParameters& operator=(const DsaParameters&) = default;

    [[nodiscard]] int32_t size() const { return size_; }
    [[nodiscard]] const BigInteger& p() const { return p_; }
    [[nodiscard]] const BigInteger& q() const { return q_; }
    [[nodiscard]] const BigInteger& g() const { return g_; }

  private:
    int32_t size_ = 0;
    BigInteger p_;
    BigInteger q_;
    BigInteger g_;
};

// A public DSA key: its parameters, its id ("KRTA") and the public value y.
class DsaPublicKey : public DsaParameters {
  public:
    // The key `id` of `size` bits from the hexadecimal texts p, q, g and y (read as
    // BigInteger reads hex: a text without digits is 0). A key that could not be copied
    // for lack of memory has an empty id and matches no signature.
    DsaPublicKey(const char* id, int32_t size, const char* pHex, const char* qHex, const char* gHex,
                 const char* yHex);
    // Overwrites y (the parameters overwrite p, q and g).
    ~DsaPublicKey() override;
    DsaPublicKey(const DsaPublicKey&) = default;
    DsaPublicKey& operator=(const DsaPublicKey&) = default;

    [[nodiscard]] const NarrowString& id() const { return id_; }
    [[nodiscard]] const BigInteger& y() const { return y_; }

  private:
    NarrowString id_;
    BigInteger y_;
};

// An ordered list of key copies: adding a key stores a copy of it, removing releases it.
class KeySet : public CopyingPointerList<DsaPublicKey> {
  public:
    KeySet() = default;

    // Appends a copy of `key`. Ok, or OutOfMemory (then kept as the set's status).
    [[nodiscard]] StatusCode add(const DsaPublicKey& key);
    // The last key whose id equals `id` exactly (case matters), or null.
    [[nodiscard]] const DsaPublicKey* findLast(const char* id) const;
};

// The results of readSignedFile and verifySignedFile.
enum SignatureCheck : int {
    SIG_VALID = 0,    // verifySignedFile: the signature verifies; readSignedFile: read
    SIG_NO_LINE = 1,  // the file is empty or its first line holds no "DSASIG"
    SIG_NO_KEY = 2,   // no key of the set has the signature's key id
    SIG_INVALID = 3,  // the signature does not verify
    SIG_NO_FILE = 4,  // the file cannot be opened or read
};

// Reads the signed file at `path` (a Windows or host path). Success: SIG_VALID (0) with
// the parsed signature line in `signature` and the 40 lower-case hex digits of the
// SHA-1 of every byte after the first line in `digest`. Failure: SIG_NO_FILE when the
// file cannot be opened or a read fails, SIG_NO_LINE when it is empty or its first
// line holds no "DSASIG"; `signature` and `digest` are then unspecified.
[[nodiscard]] int readSignedFile(const char* path, DsaSignature& signature, NarrowString& digest);

// Checks the signed file at `path` against the last key of `keys` whose id equals the
// signature's key id. SIG_VALID (0) when the signature verifies; otherwise SIG_NO_LINE,
// SIG_NO_FILE (as readSignedFile), SIG_NO_KEY or SIG_INVALID.
[[nodiscard]] int verifySignedFile(const char* path, const KeySet& keys);

// DSA verification of `signature` over the digest given as 40 hex digits (read as one
// big-endian number). True when 0 < r < q, 0 < s < q and the signature verifies with
// `key`; false otherwise (no exponentiation is done for r or s out of range).
[[nodiscard]] bool verifyDsa(const DsaPublicKey& key, const char* digestHex,
                             const DsaSignature& signature);

// The keys compiled into the program, "KRTA" then "KRTB". Made on first use and kept
// until the process ends.
[[nodiscard]] const KeySet& builtInKeys();

// Reads the key `id` from the INI file at `path`: the section named `id` with the values
// p, q, g and y in hexadecimal; the size is the bit length of p. The key, or nothing when
// the file or the section is missing or one of the four values is empty.
[[nodiscard]] std::optional<DsaPublicKey> readPublicKey(const char* path, const char* id);

// Appends copies of the trusted keys to `keys`, "KRTA" and then "KRTB": each the key of
// that id in the INI file named by $VXQKRT_KEYS when it gives one (the file is read
// afresh on every call), else the built-in key. Ok, or OutOfMemory.
[[nodiscard]] StatusCode addTrustedKeys(KeySet& keys);

// The signed file that exempts packages from the signature check on listed networks.
constexpr const char* kExemptionFile = "C:\\vxqnosigs.ini";

// Whether the exemption file verifies with `keys` and one of the addresses in its
// section "networks" (dotted decimal; empty, unreadable and zero values skipped) is
// local (see isLocalAddress). Read afresh on every call, once: the addresses come from the
// very content whose signature was checked. Any problem with the file (also a content
// over 1 MiB) means no exemption; so does a network layer that is not started.
[[nodiscard]] bool isNetworkExempt(const KeySet& keys);

// The signature gate of an install: whether the package file at the Windows `path` may
// be installed. On an exempt network any file may, its content being the whole file;
// elsewhere only one whose signature verifies with the trusted keys, its content being
// exactly the bytes the signature covers (never the signature line). The file is opened
// once and checked on that open file, which is then pinned under `path` in `pins` with
// the start of its content, so that the install reads exactly what was checked
// (PinnedFiles). A file written to while it was checked does not pass. KRT_ERR_OK when pinned;
// KRT_ERR_BADSIG when refused (also a file that cannot be opened or read); KRT_ERR_MEMORY.
[[nodiscard]] int acceptPackage(const char16_t* path, PinnedFiles& pins);
