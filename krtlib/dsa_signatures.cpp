/*
 * Reads a DSA signature line into a key id and the numbers r and s, and checks that pair against a
 * public key with modular arithmetic. Parsing clears the object first, so one object can be
 * reused. The check uses only the numbers: comparing key ids, expiry and revocation is left to the
 * caller.
 */
#include "krtlib/dsa_signatures.h"

#include <new>
#include <string>

#include "common/tokenizer.h"

namespace {

constexpr char kMarker[] = "DSASIG";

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
    // A line without any field passes this test and ends with r = s = 0, which verifyDsa refuses.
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

bool verifyDsa(const DsaPublicKey& key, const char* digestHex, const DsaSignature& signature) {
    const BigInteger zero;
    const BigInteger& q = key.q();
    const BigInteger& r = signature.r();
    const BigInteger& s = signature.s();
    // Must come before modInverse: zero has no inverse modulo q.
    if (r <= zero || r >= q || s <= zero || s >= q) {
        return false;
    }
    const BigInteger m(digestHex);
    const BigInteger w = s.modInverse(q);
    const BigInteger u1 = m.modMul(w, q);
    const BigInteger u2 = r.modMul(w, q);
    const BigInteger& p = key.p();
    // With p = 23, q = 11, g = 4, y = 18, digest 5, r = 5, s = 10: w = 10, u1 = u2 = 6, v = (2 * 8
    // mod 23) mod 11 = 5, equal to r.
    const BigInteger v = key.g().modExp(u1, p).modMul(key.y().modExp(u2, p), p).mod(q);
    return v == r;
}
