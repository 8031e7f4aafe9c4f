// BigInteger: a non-negative integer of any size for the signature check and the
// login's key agreement, on libcrypto's big-number arithmetic.
//
// Each value owns its number and its own scratch context, so copies are deep and
// distinct values can be used on different threads at once. Nothing is thrown: when
// the library runs out of memory the result is unspecified but safe to use (a value
// that could not be allocated reads as 0). Values that hold secrets are wiped by their
// owners before they are released; destruction also clears the storage.
// Thread safety: none for one value; distinct values are independent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/narrow_string.h"
#include "common/object.h"

struct bignum_st;
struct bignum_ctx;

class BigInteger : public Object {
  public:
    // The value 0.
    BigInteger();
    // The value of a 32-bit word.
    explicit BigInteger(uint32_t word);
    // The value of an int, so that literals such as BigInteger(0) need no suffix; a
    // negative int gives that negative value.
    explicit BigInteger(int value);
    // Hexadecimal text: leading white space is skipped, then hex digits are read until
    // the first other character or the end. No sign and no "0x" prefix: "0x1F" reads
    // as 0. A null or digitless text gives 0.
    explicit BigInteger(const char* hex);
    // The big-endian number in `length` bytes (leading zero bytes allowed); null gives 0.
    [[nodiscard]] static BigInteger fromBytes(const unsigned char* bytes, size_t length);

    // Deep copies; assigning a value to itself does nothing.
    BigInteger(const BigInteger& other);
    BigInteger& operator=(const BigInteger& other);
    // Moves leave the source holding 0.
    BigInteger(BigInteger&& other) noexcept;
    BigInteger& operator=(BigInteger&& other) noexcept;
    ~BigInteger() override;

    // New values: the sum, the remainder of division by `m` (0 when `m` is 0), and
    // this shifted left by `n` bits (this unchanged when `n` is negative).
    [[nodiscard]] BigInteger operator+(const BigInteger& b) const;
    [[nodiscard]] BigInteger mod(const BigInteger& m) const;
    [[nodiscard]] BigInteger operator%(const BigInteger& m) const { return mod(m); }
    [[nodiscard]] BigInteger operator<<(int n) const;
    BigInteger& operator+=(const BigInteger& b);
    BigInteger& operator<<=(int n);

    // Signed comparison: negative, zero or positive as this is below, equal to or
    // above `b`.
    [[nodiscard]] int compare(const BigInteger& b) const;
    friend bool operator==(const BigInteger& a, const BigInteger& b) { return a.compare(b) == 0; }
    friend bool operator!=(const BigInteger& a, const BigInteger& b) { return a.compare(b) != 0; }
    friend bool operator<(const BigInteger& a, const BigInteger& b) { return a.compare(b) < 0; }
    friend bool operator<=(const BigInteger& a, const BigInteger& b) { return a.compare(b) <= 0; }
    friend bool operator>(const BigInteger& a, const BigInteger& b) { return a.compare(b) > 0; }
    friend bool operator>=(const BigInteger& a, const BigInteger& b) { return a.compare(b) >= 0; }

    // Index of the highest set bit plus one; 0 for zero.
    [[nodiscard]] int numBits() const;
    // (numBits + 7) / 8: the length of toBytes().
    [[nodiscard]] int numBytes() const { return (numBits() + 7) / 8; }
    // Sets bit `i`, growing the number as needed. Ignored when `i` is negative.
    void setBit(int i);

    // Writes numBytes() bytes big-endian into `buffer`, with no leading zero byte;
    // nothing for zero or a null buffer. Answers the number of bytes written.
    int toBytes(unsigned char* buffer) const;
    // The minimal lower-case hexadecimal text: "a" for 10, "abc" for 0x0ABC, "0" for
    // zero. Empty when memory runs out.
    [[nodiscard]] NarrowString toHex() const;

    // this^e mod m; this * b mod m; the x with this * x = 1 (mod m). Each answers 0
    // when the library cannot compute it (m is 0, or this has no inverse mod m).
    [[nodiscard]] BigInteger modExp(const BigInteger& e, const BigInteger& m) const;
    [[nodiscard]] BigInteger modMul(const BigInteger& b, const BigInteger& m) const;
    [[nodiscard]] BigInteger modInverse(const BigInteger& m) const;

    // H(this): the SHA-1 digest of the big-endian bytes read as a 160-bit number. The
    // hash of zero is the digest of no bytes.
    [[nodiscard]] BigInteger hash() const;

    // Overwrites the number's storage and leaves the value 0.
    void wipe();

  private:
    struct NumberDeleter {
        void operator()(bignum_st* number) const;
    };
    struct ContextDeleter {
        void operator()(bignum_ctx* context) const;
    };

    // The number to read: this value's own, or a shared zero when a move or a memory
    // failure left it none. Null only when even the shared zero could not be made.
    const bignum_st* get() const;
    // The number to write into, allocated again when a move or memory failure left none.
    // Null when memory runs out.
    bignum_st* writable();
    // The scratch context, made again when a move or memory failure left none.
    bignum_ctx* context() const;

    std::unique_ptr<bignum_st, NumberDeleter> number_;
    mutable std::unique_ptr<bignum_ctx, ContextDeleter> context_;
};
