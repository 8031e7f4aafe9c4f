// The keys the system trusts: DSA and Ed25519 public keys with their ids, where they
// come from (the build's key files, $VXQKRT_KEYS) and how a key file names one.
//
// A key file is INI text; the section [<id>] gives one key:
//   type=dsa (or no type) with p, q, g and y in hexadecimal, or
//   type=ed25519 with key, the 64 hex digits of the 32-byte public key;
// either may add expires=YYYY-MM-DD (the key verifies nothing after that day, UTC) and
// revoked=yes. A section whose values do not make such a key is no key: an Ed25519 key
// of another length, an unknown type, a date that does not exist, a revoked value other
// than yes or no.
//
// The built-in keys are compiled in from the build's key directory (keys/: KRTA.pub,
// KRTB.pub and any other <id>.pub, one section each), "KRTA" and "KRTB" first and the
// others in the order of their ids. The INI file named by $VXQKRT_KEYS (a Windows or
// host path) may replace any of them: a key of its section of that id (found ignoring
// case, as every INI section) takes the built-in key's place, of either type; a section
// that gives only expires= or revoked= retires the built-in key where the file is used
// (limits that do not read leave the id without a key); a section whose values make no
// key leaves the built-in key in place.
//
// Thread safety: key sets are plain values owned by one thread at a time. The built-in
// keys are made once, on first use, and only read afterwards.
#pragma once

#include <optional>

#include "common/pointer_list.h"
#include "common/status_code.h"
#include "krtlib/dsa_signatures.h"
#include "krtlib/ed25519_signatures.h"

// An ordered list of key copies: adding a key stores a copy of it, removing releases it.
// The list itself (count, get, range-for) holds the DSA keys; the Ed25519 keys are a list
// of their own. A signature is checked by a key of its own form only.
class KeySet : public CopyingPointerList<DsaPublicKey> {
  public:
    KeySet() = default;
    ~KeySet() override = default;

    // Appends a copy of `key` to the keys of its type. Ok, or OutOfMemory (then kept as
    // the set's status).
    [[nodiscard]] StatusCode add(const DsaPublicKey& key);
    [[nodiscard]] StatusCode add(const Ed25519PublicKey& key);
    // The last DSA key whose id equals `id` exactly (case matters), or null.
    [[nodiscard]] const DsaPublicKey* findLast(const char* id) const;
    // The last Ed25519 key whose id equals `id` exactly, or null.
    [[nodiscard]] const Ed25519PublicKey* findLastEd25519(const char* id) const;
    // The Ed25519 keys in the order they were added.
    [[nodiscard]] const PointerList<Ed25519PublicKey>& ed25519Keys() const { return ed25519_; }
    // All keys of both types.
    [[nodiscard]] int total() const { return count() + ed25519_.count(); }

  private:
    CopyingPointerList<Ed25519PublicKey> ed25519_;
};

// What reading one key from a key file found.
enum class KeyRead {
    Added,        // the key was appended to the set
    Absent,       // the file or the section is missing, or gives none of the values
    Refused,      // the section's values make no key (see above)
    OutOfMemory,  // the key could not be stored
};

// Reads the key `id` from the key file at `path` and appends it to `keys`.
[[nodiscard]] KeyRead readTrustedKey(const char* path, const char* id, KeySet& keys);

// Reads the DSA key `id` from the INI file at `path`: the section named `id` with the
// values p, q, g and y in hexadecimal; the size is the bit length of p. The key, or
// nothing when the file or the section is missing, one of the four values is empty, or
// the section gives no DSA key.
[[nodiscard]] std::optional<DsaPublicKey> readPublicKey(const char* path, const char* id);

// The keys compiled into the program, in the order above. Made on first use and kept
// until the process ends.
[[nodiscard]] const KeySet& builtInKeys();

// The ids of the built-in keys, in their order, ending with a null pointer.
[[nodiscard]] const char* const* builtInKeyIds();

// Appends copies of the trusted keys to `keys`, in the order of the built-in keys, each as
// the INI file named by $VXQKRT_KEYS says (above; the file is read afresh on every call).
// Ok, or OutOfMemory.
[[nodiscard]] StatusCode addTrustedKeys(KeySet& keys);
