// RandomGenerator: a SHA-1 based pseudo-random generator with a 160-bit state XKEY,
// giving random BigIntegers for the login's key agreement and password protection.
//
// Outputs are a deterministic function of the state and the caller's xseed, so two
// generators reseeded with the same value give the same sequence. A new generator seeds
// itself from the system's random source and the clock. The state is wiped on
// destruction.
// Thread safety: one generator belongs to one thread at a time; distinct generators
// are independent (the only shared datum, the modulus 2^160, is built once and read-only).
#pragma once

#include "common/big_integer.h"
#include "common/object.h"

class RandomGenerator : public Object {
  public:
    // Seeds XKEY from fresh system randomness, the tick count and the calendar time.
    // When the system's random source fails the clock alone seeds it.
    RandomGenerator();
    // Wipes XKEY.
    ~RandomGenerator() override;
    RandomGenerator(const RandomGenerator&) = delete;
    RandomGenerator& operator=(const RandomGenerator&) = delete;

    // XKEY = H(x): the generator's future outputs depend only on x and the xseeds.
    void reseed(const BigInteger& x);

    // The next 160-bit output: XVAL = (H(xseed) + XKEY) mod 2^160, out = H(XVAL),
    // XKEY = (XKEY + out + 1) mod 2^160.
    [[nodiscard]] BigInteger next(const BigInteger& xseed);

    // A value below 2^nbits from ceil(nbits / 160) outputs of next(xseed), the first
    // most significant, keeping the low nbits bits. 0 (and no output used) when nbits
    // is 0 or negative.
    [[nodiscard]] BigInteger random(int nbits, const BigInteger& xseed);

  private:
    BigInteger xkey_;
};
