// DSA signatures over the SHA-1 digest of a signed file's content (FIPS 186), the form
// "DSASIG:<key id>:<r hex>:<s hex>" that every file signed before Ed25519 carries, and
// the public keys that check them.
//
// Thread safety: signatures and keys are plain values owned by one thread at a time.
#pragma once

#include <cstdint>

#include "common/big_integer.h"
#include "common/narrow_string.h"
#include "common/object.h"
#include "krtlib/key_validity.h"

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
    // Its expiry and revocation (by default: neither).
    [[nodiscard]] const KeyValidity& validity() const { return validity_; }
    void setValidity(const KeyValidity& validity) { validity_ = validity; }

  private:
    NarrowString id_;
    BigInteger y_;
    KeyValidity validity_;
};

// DSA verification of `signature` over the digest given as 40 hex digits (read as one
// big-endian number). True when 0 < r < q, 0 < s < q and the signature verifies with
// `key`; false otherwise (no exponentiation is done for r or s out of range).
[[nodiscard]] bool verifyDsa(const DsaPublicKey& key, const char* digestHex,
                             const DsaSignature& signature);
