#include "krtlib/key_set.h"

#include <memory>
#include <new>
#include <string>

#include "common/ini_file.h"
#include "common/lower_case.h"
#include "host/system.h"
// Generated at configure time from the build's public key files.
#include "krtlib/built_in_keys.h"

namespace {

// The values a key file's section gives for one key; empty when not given.
struct KeyFields {
    std::string type, p, q, g, y, key, expires, revoked;

    // Whether the section gives a key's type or values (not only limits).
    bool namesKey() const {
        return !type.empty() || !p.empty() || !q.empty() || !g.empty() || !y.empty() ||
               !key.empty();
    }
    bool empty() const { return !namesKey() && expires.empty() && revoked.empty(); }
};

KeyFields readFields(const char* path, const char* id) {
    KeyFields fields;
    const struct {
        const char* name;
        std::string KeyFields::*value;
    } values[] = {
        {"type", &KeyFields::type},
        {"p", &KeyFields::p},
        {"q", &KeyFields::q},
        {"g", &KeyFields::g},
        {"y", &KeyFields::y},
        {"key", &KeyFields::key},
        {"expires", &KeyFields::expires},
        {"revoked", &KeyFields::revoked},
    };
    for (const auto& value : values)
        (void)IniGetString(id, value.name, "", fields.*value.value, path);
    return fields;
}

KeyFields builtInFields(const built_in_keys::KeyText& text) {
    return KeyFields{text.type, text.p,   text.q,       text.g,
                     text.y,    text.key, text.expires, text.revoked};
}

// The DSA key `id` of `fields`, whatever its limits; nothing unless the type is DSA and
// all four values are there.
std::optional<DsaPublicKey> dsaKey(const char* id, const KeyFields& fields) {
    if (!(fields.type.empty() || equalIgnoringCase(fields.type, "dsa")) || fields.p.empty() ||
        fields.q.empty() || fields.g.empty() || fields.y.empty())
        return std::nullopt;
    const int32_t size = BigInteger(fields.p.c_str()).numBits();
    return DsaPublicKey(id, size, fields.p.c_str(), fields.q.c_str(), fields.g.c_str(),
                        fields.y.c_str());
}

// Appends the key `id` that `fields` describe to `keys`.
KeyRead addKey(const char* id, const KeyFields& fields, KeySet& keys) {
    if (fields.empty())
        return KeyRead::Absent;
    const std::optional<KeyValidity> validity = KeyValidity::read(fields.expires, fields.revoked);
    if (!validity)
        return KeyRead::Refused;
    StatusCode code = StatusCode::Ok;
    if (equalIgnoringCase(fields.type, "ed25519")) {
        std::optional<Ed25519PublicKey> key = Ed25519PublicKey::fromHex(id, fields.key, *validity);
        if (!key)
            return KeyRead::Refused;
        code = keys.add(*key);
    } else {
        std::optional<DsaPublicKey> key = dsaKey(id, fields);
        if (!key)
            return KeyRead::Refused;
        key->setValidity(*validity);
        code = keys.add(*key);
    }
    return code == StatusCode::Ok ? KeyRead::Added : KeyRead::OutOfMemory;
}

std::unique_ptr<KeySet> makeBuiltInKeys() {
    auto keys = std::make_unique<KeySet>();
    for (const built_in_keys::KeyText& text : built_in_keys::kKeys)
        (void)addKey(text.id, builtInFields(text), *keys);
    return keys;
}

// Copies the built-in key `id` (of whichever type it is) into `keys`, with `limits` in
// place of its own when given.
StatusCode addBuiltIn(const char* id, KeySet& keys,
                      const std::optional<KeyValidity>& limits = std::nullopt) {
    if (const DsaPublicKey* key = builtInKeys().findLast(id)) {
        DsaPublicKey copy(*key);
        if (limits)
            copy.setValidity(*limits);
        return keys.add(copy);
    }
    if (const Ed25519PublicKey* key = builtInKeys().findLastEd25519(id)) {
        return keys.add(
            Ed25519PublicKey(key->id().text(), key->bytes(), limits ? *limits : key->validity()));
    }
    // The build checked every key file: a key missing here was lost for lack of memory.
    return StatusCode::OutOfMemory;
}

// The key `id` as $VXQKRT_KEYS at `path` gives it: a key of its own in place of the
// built-in one; the built-in key with the limits of a section that gives only limits (a
// key retired where it runs, without a new build), or no key at all when those limits do
// not read, so that a key is never trusted without the limits it was meant to have; else
// (no section, or one whose values make no key) the built-in key.
StatusCode addConfiguredKey(const char* path, const char* id, KeySet& keys) {
    const KeyFields fields = path != nullptr && *path != '\0' ? readFields(path, id) : KeyFields{};
    if (!fields.empty() && !fields.namesKey()) {
        const std::optional<KeyValidity> limits = KeyValidity::read(fields.expires, fields.revoked);
        return limits ? addBuiltIn(id, keys, limits) : StatusCode::Ok;
    }
    switch (fields.empty() ? KeyRead::Absent : addKey(id, fields, keys)) {
        case KeyRead::Added:
            return StatusCode::Ok;
        case KeyRead::OutOfMemory:
            return StatusCode::OutOfMemory;
        default:
            return addBuiltIn(id, keys);
    }
}

}  // namespace

StatusCode KeySet::add(const DsaPublicKey& key) {
    return append(const_cast<DsaPublicKey*>(&key));
}

StatusCode KeySet::add(const Ed25519PublicKey& key) {
    const StatusCode code = ed25519_.append(const_cast<Ed25519PublicKey*>(&key));
    return code == StatusCode::OutOfMemory ? failOutOfMemory() : code;
}

const DsaPublicKey* KeySet::findLast(const char* id) const {
    if (id == nullptr)
        return nullptr;
    for (int i = count() - 1; i >= 0; --i) {
        const DsaPublicKey* key = get(i);
        if (key != nullptr && key->id() == id)
            return key;
    }
    return nullptr;
}

const Ed25519PublicKey* KeySet::findLastEd25519(const char* id) const {
    if (id == nullptr)
        return nullptr;
    for (int i = ed25519_.count() - 1; i >= 0; --i) {
        const Ed25519PublicKey* key = ed25519_.get(i);
        if (key != nullptr && key->id() == id)
            return key;
    }
    return nullptr;
}

KeyRead readTrustedKey(const char* path, const char* id, KeySet& keys) {
    if (path == nullptr || *path == '\0' || id == nullptr)
        return KeyRead::Absent;
    try {
        return addKey(id, readFields(path, id), keys);
    } catch (const std::bad_alloc&) {
        return KeyRead::OutOfMemory;
    }
}

std::optional<DsaPublicKey> readPublicKey(const char* path, const char* id) {
    if (path == nullptr || *path == '\0' || id == nullptr)
        return std::nullopt;
    try {
        const KeyFields fields = readFields(path, id);
        const std::optional<KeyValidity> validity =
            KeyValidity::read(fields.expires, fields.revoked);
        std::optional<DsaPublicKey> key = validity ? dsaKey(id, fields) : std::nullopt;
        if (key)
            key->setValidity(*validity);
        return key;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

const KeySet& builtInKeys() {
    // Made once and only read afterwards; lives until the process ends.
    static const std::unique_ptr<KeySet> keys = makeBuiltInKeys();
    return *keys;
}

const char* const* builtInKeyIds() {
    static const auto ids = [] {
        constexpr size_t count = std::size(built_in_keys::kKeys);
        std::array<const char*, count + 1> list{};
        for (size_t i = 0; i < count; ++i)
            list[i] = built_in_keys::kKeys[i].id;
        return list;
    }();
    return ids.data();
}

StatusCode addTrustedKeys(KeySet& keys) {
    std::optional<std::string> keyFile = host::environmentVariable("VXQKRT_KEYS");
    const char* path = keyFile ? keyFile->c_str() : nullptr;
    try {
        for (const char* const* id = builtInKeyIds(); *id != nullptr; ++id) {
            if (StatusCode code = addConfiguredKey(path, *id, keys); code != StatusCode::Ok)
                return code;
        }
    } catch (const std::bad_alloc&) {
        return StatusCode::OutOfMemory;
    }
    return StatusCode::Ok;
}
