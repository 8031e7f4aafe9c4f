// Private signing keys of the maker's side, of either type (DSA or Ed25519): the owner
// of a libcrypto key, its PEM file and the wiping of texts that held one.
//
// The private half is handled only here, in the key makers and signers, and in the file
// it is written to; texts that held it are overwritten before they are released.
// Thread safety: the functions share nothing; one key object is used by one thread at
// a time.
#pragma once

#include <memory>
#include <string>

struct evp_pkey_st;

struct PrivateKeyDeleter {
    void operator()(evp_pkey_st* key) const;
};
using PrivateKey = std::unique_ptr<evp_pkey_st, PrivateKeyDeleter>;

// The types of key the system verifies.
enum class KeyType { Dsa, Ed25519 };

// The type of `key` (a key that is no Ed25519 key is taken for DSA: loadPrivateKey
// lets no other type through).
[[nodiscard]] KeyType keyType(const PrivateKey& key);

// The private key as PEM (PKCS #8) text. Success: true. Failure: false with a message.
[[nodiscard]] bool privateKeyPem(const PrivateKey& key, std::string& pem, std::string& error);

// Reads a DSA or Ed25519 private key from the PEM file at the host path `path`.
// Success: true with `key` set. Failure (unreadable, not PEM, another type of key): false
// with a message.
[[nodiscard]] bool loadPrivateKey(const std::string& path, PrivateKey& key, std::string& error);

// `what`, followed by libcrypto's reason when it left one (which it then forgets).
[[nodiscard]] std::string cryptoFailure(const std::string& what);

// Overwrites a text that held secret material and empties it.
void wipeText(std::string& text);
