// xelu::DataBundle: every value in its own xelu::Buffer, a 32-bit kind tag before the payload.
#include <cstring>

#include "xelu_data_bundle.h"

namespace xelu {

namespace {

constexpr size_t kTagSize = sizeof(int32_t);

// memcpy reads the tag without assuming anything about the alignment or type of the data bytes.
int32_t tagOf(const Buffer* value) {
    int32_t tag;
    memcpy(&tag, value->data(), kTagSize);
    return tag;
}

const char* payloadOf(const Buffer* value) { return static_cast<const char*>(value->data()) + kTagSize; }

bool usableKey(const char* key) { return key != nullptr && key[0] != '\0'; }

}  // namespace

IDataBundle::~IDataBundle() = default;

DataBundle::DataBundle() : mEntries(new EntryMap) {}

// A map passed in becomes the bundle's own: destroy() releases its values and deletes it.
DataBundle::DataBundle(EntryMap* entries) : mEntries(entries != nullptr ? entries : new EntryMap) {}

// Drops the bundle's reference to each value, then the map, then the object itself, which must
// therefore come from new. No pointer to the bundle may be used afterwards.
void DataBundle::destroy() {
    for (auto& entry : *mEntries) {
        entry.second->release(0);
    }
    delete mEntries;
    mEntries = nullptr;
    delete this;
}

bool DataBundle::remove(const char* key) {
    if (!usableKey(key)) {
        return false;
    }
    auto it = mEntries->find(key);
    if (it == mEntries->end()) {
        return false;
    }
    it->second->release(0);
    mEntries->erase(it);
    return true;
}

// Stores tag and payload in a new buffer. An existing key is overwritten only if replace is set
// and the kind is the same: a key holding TAG_INT refuses a putLong even with replace.
bool DataBundle::put(const char* key, ValueTag tag, const void* payload, size_t length, bool replace) {
    if (!usableKey(key)) {
        return false;
    }
    auto it = mEntries->find(key);
    if (it != mEntries->end()) {
        if (!replace || tagOf(it->second) != tag) {
            return false;
        }
    }
    // Allocated before the old value goes, so that a failure keeps it.
    Buffer* value = Buffer::alloc(kTagSize + length);
    if (value == nullptr) {
        return false;
    }
    // Copied into an int32_t so that exactly kTagSize bytes are written, whatever the enum's own
    // size.
    const int32_t storedTag = tag;
    memcpy(value->data(), &storedTag, kTagSize);
    memcpy(static_cast<char*>(value->data()) + kTagSize, payload, length);
    if (it != mEntries->end()) {
        // The iterator from the lookup is still valid, since the map has not changed in between.
        it->second->release(0);
        it->second = value;
    } else {
        mEntries->emplace(key, value);
    }
    return true;
}

// A value of another kind counts as absent, so getInt on a string key returns the default.
const Buffer* DataBundle::find(const char* key, ValueTag tag) const {
    if (!usableKey(key)) {
        return nullptr;
    }
    auto it = mEntries->find(key);
    if (it == mEntries->end() || tagOf(it->second) != tag) {
        return nullptr;
    }
    return it->second;
}

bool DataBundle::putInt(const char* key, int32_t value, bool replace) {
    return put(key, TAG_INT, &value, sizeof(value), replace);
}

int32_t DataBundle::getInt(const char* key, int32_t defaultValue) {
    const Buffer* value = find(key, TAG_INT);
    if (value == nullptr) {
        return defaultValue;
    }
    int32_t result;
    memcpy(&result, payloadOf(value), sizeof(result));
    return result;
}

bool DataBundle::putLong(const char* key, int64_t value, bool replace) {
    return put(key, TAG_LONG, &value, sizeof(value), replace);
}

int64_t DataBundle::getLong(const char* key, int64_t defaultValue) {
    const Buffer* value = find(key, TAG_LONG);
    if (value == nullptr) {
        return defaultValue;
    }
    int64_t result;
    // The payload starts 4 bytes into the data, where an int64_t may be misaligned; memcpy copes
    // with that.
    memcpy(&result, payloadOf(value), sizeof(result));
    return result;
}

bool DataBundle::putString(const char* key, const char* value, bool replace) {
    if (value == nullptr || value[0] == '\0') {
        return false;
    }
    // The terminator is stored too, which lets getString hand out the payload directly as a C
    // string. "abc" takes 4 payload bytes, 8 with the tag.
    return put(key, TAG_STRING, value, strlen(value) + 1, replace);
}

// The result points into the stored buffer and is only lent: replacing or removing the key, or
// destroying the bundle, drops the bundle's hold on it. The default is returned as passed.
const char* DataBundle::getString(const char* key, const char* defaultValue) {
    const Buffer* value = find(key, TAG_STRING);
    return value != nullptr ? payloadOf(value) : defaultValue;
}

bool DataBundle::putBinary(const char* key, const char* data, int32_t length, bool replace) {
    if (data == nullptr || length <= 0) {
        return false;
    }
    return put(key, TAG_BINARY, data, static_cast<size_t>(length), replace);
}

// On failure *length is left as it was. On success it excludes the tag: a 14-byte buffer gives 10.
const char* DataBundle::getBinary(const char* key, int32_t* length) {
    const Buffer* value = find(key, TAG_BINARY);
    if (value == nullptr || length == nullptr) {
        return nullptr;
    }
    *length = static_cast<int32_t>(value->size() - kTagSize);
    return payloadOf(value);
}

}  // namespace xelu
