// KeyAgreement: Diffie-Hellman over a fixed group, and PasswordCipher, the stream cipher
// keyed by the agreed secret that protects the login's password.
//
// Numbers travel as lower-case hexadecimal without leading zeros ("0" for zero) and are
// read by skipping leading white space and taking hexadecimal digits of either case up
// to the first other character (BigInteger's text forms).
//
// Thread safety: an object belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/big_integer.h"
#include "common/narrow_string.h"
#include "common/object.h"
#include "common/random_generator.h"

// The group both ends of the login build their KeyAgreement from: the 2048-bit MODP group
// of RFC 3526 (group 14) with generator 2, as "bits:p:g" (p and g in hexadecimal).
extern const char kKeyAgreementGroup[];

class KeyAgreement : public Object {
  public:
    // Empty numbers, 0 bits; the generator seeds itself.
    KeyAgreement();
    // Wipes the private exponent and the group.
    ~KeyAgreement() override;
    KeyAgreement(const KeyAgreement&) = delete;
    KeyAgreement& operator=(const KeyAgreement&) = delete;

    // Reads "bits:p:g" (decimal, hexadecimal, hexadecimal). 1; 0, nothing changed, when
    // the text has not exactly three fields, g is not smaller than p or bits is not in
    // 1..(bits of p).
    [[nodiscard]] int fromText(const char* text);
    // Draws a fresh private exponent x of `bits` random bits and answers g^x mod p as
    // text.
    [[nodiscard]] NarrowString makePublic();
    // The same with the private exponent given: for known-answer tests.
    [[nodiscard]] NarrowString makePublic(const BigInteger& x);
    // The shared secret (peer^x mod p) as text in `shared`: 1; 0 with `shared` unchanged
    // when there is no private exponent (none drawn, or wiped) or the peer's value is not
    // in 2..p-2 (reads as 0 or 1, p-1, or p and above).
    [[nodiscard]] int makeShared(const char* peerText, NarrowString& shared);
    // Forgets the private exponent.
    void wipe();

  private:
    BigInteger p_;
    BigInteger g_;
    BigInteger x_;
    RandomGenerator random_;
    int bits_ = 0;
};

// Enciphers and deciphers (the same operation) with the keystream of a RandomGenerator
// reseeded with the SHA-1 digest of the key bytes, drawn in 20-byte blocks.
class PasswordCipher : public Object {
  public:
    PasswordCipher(const void* key, size_t keyLength);
    // Zeroes the block and reseeds the generator with 0.
    ~PasswordCipher() override;
    PasswordCipher(const PasswordCipher&) = delete;
    PasswordCipher& operator=(const PasswordCipher&) = delete;

    // XORs `count` bytes with the next bytes of the keystream.
    void apply(void* bytes, size_t count);

  private:
    // The next 20 bytes of keystream into block_.
    void nextBlock();

    RandomGenerator random_;
    unsigned char block_[20] = {};
    int position_ = 0;
};
