/*
 * Does arbitrary-size arithmetic on libcrypto numbers that may be missing after a move or a failed
 * allocation. Operands are read through get(), which falls back to a shared zero, and arithmetic
 * in place goes through writable(), which allocates a number first if there is none. Operators
 * that answer a new value build it in a fresh BigInteger and set it back to 0 when the library
 * call fails. Each pointer is tested for null before libcrypto works on it, so running out of
 * memory changes results but does not crash.
 */
#include "common/big_integer.h"

#include <cctype>
#include <climits>
#include <new>
#include <string_view>
#include <utility>

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include "common/sha1_digest.h"

namespace {

// The -1 also covers the terminating zero, which is how the digit loop of the text constructor
// ends. For 'b' the result is 98 - 97 + 10 = 11.
int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// BN_bn2hex() allocates its text with libcrypto's allocator, so it must go back through
// OPENSSL_free() and not delete or free().
struct OpenSslFree {
    void operator()(char* text) const { OPENSSL_free(text); }
};

}  // namespace

void BigInteger::NumberDeleter::operator()(bignum_st* number) const {
    // Clearing on release keeps secrets that were never wiped out of freed memory.
    BN_clear_free(number);
}

void BigInteger::ContextDeleter::operator()(bignum_ctx* context) const {
    BN_CTX_free(context);
}

// Either allocation may fail and leave a null pointer. The other constructors delegate here and
// then test number_ before they use it.
BigInteger::BigInteger() : number_(BN_new()), context_(BN_CTX_new()) {}

BigInteger::BigInteger(uint32_t word) : BigInteger() {
    if (number_) {
        (void)BN_set_word(number_.get(), word);
    }
}

BigInteger::BigInteger(int value) : BigInteger() {
    if (number_) {
        // Through 64 bits so that the most negative int has a magnitude.
        const long long wide = value;
        (void)BN_set_word(number_.get(), static_cast<BN_ULONG>(wide < 0 ? -wide : wide));
        // Must follow BN_set_word(), which stores a magnitude and clears the sign: -5 is stored as
        // 5 and then made negative.
        BN_set_negative(number_.get(), wide < 0 ? 1 : 0);
    }
}

BigInteger::BigInteger(const char* hex) : BigInteger() {
    if (hex == nullptr || !number_) {
        return;
    }
    // The cast matters because isspace() is undefined for the negative values a plain char can
    // hold.
    while (*hex != '\0' && std::isspace(static_cast<unsigned char>(*hex))) {
        ++hex;
    }
    // Each digit multiplies the number by 16 and adds itself: "1F" gives 1, then 1 * 16 + 15 = 31.
    // If memory runs out, the loop stops with what has been read so far.
    for (int digit; (digit = hexDigitValue(*hex)) >= 0; ++hex) {
        if (BN_lshift(number_.get(), number_.get(), 4) != 1 ||
            BN_add_word(number_.get(), static_cast<BN_ULONG>(digit)) != 1) {
            return;
        }
    }
}

BigInteger BigInteger::fromBytes(const unsigned char* bytes, size_t length) {
    BigInteger result;
    // BN_bin2bn() takes its length as an int, so anything above INT_MAX is refused and reads as 0
    // rather than being cut short by the cast.
    if (bytes == nullptr || length == 0 || length > INT_MAX || !result.number_) {
        return result;
    }
    if (BN_bin2bn(bytes, static_cast<int>(length), result.number_.get()) == nullptr) {
        BN_zero(result.number_.get());
    }
    return result;
}

// Only the number is copied. The delegated constructor has already made a scratch context for this
// value, and a context holds nothing worth copying.
BigInteger::BigInteger(const BigInteger& other) : BigInteger() {
    const BIGNUM* source = other.get();
    if (number_ && source != nullptr) {
        (void)BN_copy(number_.get(), source);
    }
}

BigInteger& BigInteger::operator=(const BigInteger& other) {
    if (this == &other) {
        return *this;
    }
    // A source that was moved from reads as the shared zero here, so assigning from it stores 0.
    const BIGNUM* source = other.get();
    BIGNUM* target = writable();
    if (target != nullptr && source != nullptr) {
        (void)BN_copy(target, source);
    }
    return *this;
}

// Passing on both pointers allocates nothing, which is what allows noexcept. The source is left
// with null pointers, which get() reads as 0.
BigInteger::BigInteger(BigInteger&& other) noexcept
    : Object(other), number_(std::move(other.number_)), context_(std::move(other.context_)) {}

BigInteger& BigInteger::operator=(BigInteger&& other) noexcept {
    if (this != &other) {
        // The number held until now is released through NumberDeleter, so its storage is cleared
        // as well.
        number_ = std::move(other.number_);
        context_ = std::move(other.context_);
    }
    return *this;
}

BigInteger::~BigInteger() = default;

const bignum_st* BigInteger::get() const {
    if (number_) {
        return number_.get();
    }
    // Made once, on first need, and shared by all values that have no number. Nothing may write to
    // it, or those values would all change together, so writable() allocates instead of handing it
    // out.
    static const std::unique_ptr<bignum_st, NumberDeleter> zero(BN_new());
    return zero.get();
}

bignum_st* BigInteger::writable() {
    if (!number_) {
        number_.reset(BN_new());
    }
    return number_.get();
}

// Const operations such as mod() use this context and may even create it, so two threads must not
// call them on one value at the same time.
bignum_ctx* BigInteger::context() const {
    if (!context_) {
        context_.reset(BN_CTX_new());
    }
    return context_.get();
}

BigInteger BigInteger::operator+(const BigInteger& b) const {
    BigInteger result;
    const BIGNUM* x = get();
    const BIGNUM* y = b.get();
    if (result.number_ && x != nullptr && y != nullptr && BN_add(result.number_.get(), x, y) != 1) {
        BN_zero(result.number_.get());
    }
    return result;
}

BigInteger BigInteger::mod(const BigInteger& m) const {
    BigInteger result;
    const BIGNUM* x = get();
    const BIGNUM* y = m.get();
    BN_CTX* scratch = context();
    // The remainder takes the sign of this value: -7 mod 3 gives -1, not 2.
    if (result.number_ && x != nullptr && y != nullptr && scratch != nullptr &&
        BN_mod(result.number_.get(), x, y, scratch) != 1) {
        BN_zero(result.number_.get());
    }
    return result;
}

BigInteger BigInteger::operator<<(int n) const {
    BigInteger result(*this);
    result <<= n;
    return result;
}

BigInteger& BigInteger::operator+=(const BigInteger& b) {
    const BIGNUM* y = b.get();
    // Both pointers may name the same number, as in a += a; BN_add() allows its result to be one
    // of its operands.
    BIGNUM* x = writable();
    if (x != nullptr && y != nullptr) {
        (void)BN_add(x, x, y);
    }
    return *this;
}

BigInteger& BigInteger::operator<<=(int n) {
    BIGNUM* x = writable();
    // Zero and negative counts leave the value as it is. A shift of 5 by 3 gives 40.
    if (x != nullptr && n > 0) {
        (void)BN_lshift(x, x, n);
    }
    return *this;
}

int BigInteger::compare(const BigInteger& b) const {
    const BIGNUM* x = get();
    const BIGNUM* y = b.get();
    // If even the shared zero could not be made there is nothing to compare, and the values count
    // as equal.
    if (x == nullptr || y == nullptr) {
        return 0;
    }
    return BN_cmp(x, y);
}

int BigInteger::numBits() const {
    const BIGNUM* x = get();
    return x == nullptr ? 0 : BN_num_bits(x);
}

void BigInteger::setBit(int i) {
    BIGNUM* x = writable();
    if (x != nullptr && i >= 0) {
        (void)BN_set_bit(x, i);
    }
}

// The buffer must have room for numBytes() bytes, since no size is passed to check against. The
// sign is not written: 5 and -5 both give the single byte 05.
int BigInteger::toBytes(unsigned char* buffer) const {
    const BIGNUM* x = get();
    if (buffer == nullptr || x == nullptr) {
        return 0;
    }
    return BN_bn2bin(x, buffer);
}

NarrowString BigInteger::toHex() const {
    const BIGNUM* x = get();
    if (x == nullptr) {
        return NarrowString();
    }
    // The library writes whole bytes in upper case ("0ABC"); the system's form is
    // the minimal lower-case one ("abc").
    const std::unique_ptr<char, OpenSslFree> text(BN_bn2hex(x));
    if (!text) {
        return NarrowString();
    }
    std::string_view digits(text.get());
    // The sign is taken off first so that the zero behind it can be found, and is put back later:
    // "-0ABC" becomes "-abc".
    const bool negative = !digits.empty() && digits.front() == '-';
    if (negative) {
        digits.remove_prefix(1);
    }
    // Whole bytes leave at most one leading zero, so removing one is enough. The size test keeps a
    // lone "0", the text for zero.
    if (digits.size() > 1 && digits.front() == '0') {
        digits.remove_prefix(1);
    }
    NarrowString hex;
    // If a step fails, the answer is an empty text and not a partial number that could be taken
    // for a real one.
    if ((negative && hex.append("-") != 0) || hex.append(digits) != 0 || hex.toLower() != 0) {
        return NarrowString();
    }
    return hex;
}

BigInteger BigInteger::modExp(const BigInteger& e, const BigInteger& m) const {
    BigInteger result;
    const BIGNUM* x = get();
    const BIGNUM* y = e.get();
    const BIGNUM* z = m.get();
    BN_CTX* scratch = context();
    if (result.number_ && x != nullptr && y != nullptr && z != nullptr && scratch != nullptr &&
        BN_mod_exp(result.number_.get(), x, y, z, scratch) != 1) {
        BN_zero(result.number_.get());
    }
    return result;
}

BigInteger BigInteger::modMul(const BigInteger& b, const BigInteger& m) const {
    BigInteger result;
    const BIGNUM* x = get();
    const BIGNUM* y = b.get();
    const BIGNUM* z = m.get();
    BN_CTX* scratch = context();
    if (result.number_ && x != nullptr && y != nullptr && z != nullptr && scratch != nullptr &&
        BN_mod_mul(result.number_.get(), x, y, z, scratch) != 1) {
        BN_zero(result.number_.get());
    }
    return result;
}

BigInteger BigInteger::modInverse(const BigInteger& m) const {
    BigInteger result;
    const BIGNUM* x = get();
    const BIGNUM* z = m.get();
    BN_CTX* scratch = context();
    // BN_mod_inverse() reports failure with a null pointer, not with a status. For example, 3 has
    // the inverse 5 mod 7, since 15 = 2 * 7 + 1, while 2 has none mod 4 and gives 0.
    if (result.number_ && x != nullptr && z != nullptr && scratch != nullptr &&
        BN_mod_inverse(result.number_.get(), x, z, scratch) == nullptr) {
        BN_zero(result.number_.get());
    }
    return result;
}

BigInteger BigInteger::hash() const {
    Sha1Digest digest;
    // The bytes carry no leading zeros, so the digest depends on the value alone and not on the
    // width it was read from. For zero no bytes are added.
    const int size = numBytes();
    if (size > 0) {
        std::unique_ptr<unsigned char[]> bytes(new (std::nothrow) unsigned char[size]);
        if (!bytes) {
            return BigInteger();
        }
        const int written = toBytes(bytes.get());
        digest.update(bytes.get(), written);
        // The buffer holds a plain copy of the number, which may be a secret, so it is cleansed
        // before it is freed.
        OPENSSL_cleanse(bytes.get(), static_cast<size_t>(size));
    }
    return BigInteger(digest.hexDigest().text());
}

void BigInteger::wipe() {
    BIGNUM* x = writable();
    if (x == nullptr) {
        return;
    }
    // Turns each bit up to the highest into 1 before clearing: 5 (101) becomes 7 (111). The bits
    // all lie within the current length, so nothing is reallocated and no old copy is left behind.
    for (int bit = BN_num_bits(x) - 1; bit >= 0; --bit) {
        (void)BN_set_bit(x, bit);
    }
    // BN_clear rather than a plain zero: it also cleanses storage above the current
    // length that a larger earlier value left behind.
    BN_clear(x);
}
