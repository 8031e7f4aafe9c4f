// Ed25519 signatures (RFC 8032) over the SHA-256 digest of a signed file's content, the
// form "EDSIG:<key id>:<128 hex digits>", and the public keys that check them.
//
// The signature line has one form only: the marker, ":", a key id (no ":", white space
// or control characters), ":", and exactly 128 hex digits (either case) for the 64
// signature bytes; nothing else is accepted, so that no two texts read as one signature
// by accident. Verification goes through libcrypto's generic key interface.
//
// Thread safety: signatures and keys are plain values owned by one thread at a time;
// verifyEd25519 keeps no state.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "common/narrow_string.h"
#include "common/object.h"
#include "krtlib/key_validity.h"

// The signature of one file: the id of the key that made it and the 64 signature bytes.
class Ed25519Signature : public Object {
  public:
    static constexpr size_t kSize = 64;
    using Bytes = std::array<unsigned char, kSize>;

    // Reads the signature text `text` (from the marker on, trailing white space already
    // removed). Nothing unless it has exactly the form above.
    [[nodiscard]] static std::optional<Ed25519Signature> parse(std::string_view text);

    [[nodiscard]] const NarrowString& keyId() const { return keyId_; }
    [[nodiscard]] const Bytes& bytes() const { return bytes_; }

  private:
    Ed25519Signature() = default;

    NarrowString keyId_;
    Bytes bytes_{};
};

// A public Ed25519 key: its id and its 32 bytes, with its expiry and revocation.
class Ed25519PublicKey : public Object {
  public:
    static constexpr size_t kSize = 32;
    using Bytes = std::array<unsigned char, kSize>;

    Ed25519PublicKey(const char* id, const Bytes& bytes, const KeyValidity& validity = {});

    // The key `id` whose bytes are the 64 hex digits (either case) `hex`: nothing for a
    // text of another length or with another character, so that a key of the wrong
    // length is refused when its file is read.
    [[nodiscard]] static std::optional<Ed25519PublicKey> fromHex(const char* id,
                                                                 std::string_view hex,
                                                                 const KeyValidity& validity = {});

    [[nodiscard]] const NarrowString& id() const { return id_; }
    [[nodiscard]] const Bytes& bytes() const { return bytes_; }
    [[nodiscard]] const KeyValidity& validity() const { return validity_; }

  private:
    NarrowString id_;
    Bytes bytes_;
    KeyValidity validity_;
};

// Whether `signature` is the Ed25519 signature of the `length` bytes of `message` by
// `key` (RFC 8032, strict: libcrypto refuses non-canonical values). False also when the
// library fails.
[[nodiscard]] bool verifyEd25519(const Ed25519PublicKey& key, const unsigned char* message,
                                 size_t length, const Ed25519Signature::Bytes& signature);

// Whether `id` can name a key in a signature line: not empty, no ":" and no white space
// or control characters.
[[nodiscard]] bool isValidKeyId(std::string_view id);
