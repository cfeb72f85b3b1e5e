// xelu::IDataBundle: the typed key/value bundle an event carries to the application (result texts,
// command-return values); xelu::DataBundle is its one implementation.
//
// Contract:
// - Keys and texts are NUL-terminated; a NULL or empty key is refused by every operation.
// - Each key holds one value of one kind (int, long, string, binary). A put on a present key fails
//   unless replace is set, and fails whatever replace says when the present value is of another kind.
//   Empty strings and binary data of length 0 or less are refused.
// - A get of a missing key, or of a value of another kind, gives the caller's default (the very
//   pointer given, for strings) or NULL for binary data.
// - Pointers from getString and getBinary point into the bundle: valid until that key is removed or
//   replaced, or the bundle is destroyed.
// - The owner disposes of a bundle with destroy(); the destructor alone frees neither the entry map
//   nor the values. No locks: one thread fills a bundle, the listener reads it afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "xelu_buffer.h"
#include "xelu_export.h"

namespace xelu {

class XELU_API IDataBundle {
public:
    virtual ~IDataBundle();
    virtual void destroy() = 0;
    virtual bool remove(const char* key) = 0;
    virtual bool putInt(const char* key, int32_t value, bool replace) = 0;
    virtual int32_t getInt(const char* key, int32_t defaultValue) = 0;
    virtual bool putLong(const char* key, int64_t value, bool replace) = 0;
    virtual int64_t getLong(const char* key, int64_t defaultValue) = 0;
    virtual bool putString(const char* key, const char* value, bool replace) = 0;
    virtual const char* getString(const char* key, const char* defaultValue) = 0;
    virtual bool putBinary(const char* key, const char* data, int32_t length, bool replace) = 0;
    // *length (required) is set only when the data are found.
    virtual const char* getBinary(const char* key, int32_t* length) = 0;
};

class XELU_API DataBundle : public IDataBundle {
public:
    // Each value buffer starts with one of these tags, then the payload.
    enum ValueTag : int32_t { TAG_INT = 1, TAG_LONG = 2, TAG_STRING = 3, TAG_BINARY = 4 };
    using EntryMap = std::map<std::string, Buffer*>;

    DataBundle();
    // Adopts the map: the bundle owns it and a reference of every value in it.
    explicit DataBundle(EntryMap* entries);

    void destroy() override;
    bool remove(const char* key) override;
    bool putInt(const char* key, int32_t value, bool replace) override;
    int32_t getInt(const char* key, int32_t defaultValue) override;
    bool putLong(const char* key, int64_t value, bool replace) override;
    int64_t getLong(const char* key, int64_t defaultValue) override;
    bool putString(const char* key, const char* value, bool replace) override;
    const char* getString(const char* key, const char* defaultValue) override;
    bool putBinary(const char* key, const char* data, int32_t length, bool replace) override;
    const char* getBinary(const char* key, int32_t* length) override;

    // The SDK's own callers: the same with std::string keys and texts.
    bool remove(const std::string& key) { return remove(key.c_str()); }
    bool putInt(const std::string& key, int32_t value, bool replace) { return putInt(key.c_str(), value, replace); }
    int32_t getInt(const std::string& key, int32_t defaultValue) { return getInt(key.c_str(), defaultValue); }
    bool putLong(const std::string& key, int64_t value, bool replace) { return putLong(key.c_str(), value, replace); }
    int64_t getLong(const std::string& key, int64_t defaultValue) { return getLong(key.c_str(), defaultValue); }
    bool putString(const std::string& key, const std::string& value, bool replace) {
        return putString(key.c_str(), value.c_str(), replace);
    }
    // The default's own text when the key is missing.
    const char* getString(const std::string& key, const std::string& defaultValue) {
        return getString(key.c_str(), defaultValue.c_str());
    }
    bool putBinary(const std::string& key, const char* data, int32_t length, bool replace) {
        return putBinary(key.c_str(), data, length, replace);
    }
    const char* getBinary(const std::string& key, int32_t* length) { return getBinary(key.c_str(), length); }

private:
    bool put(const char* key, ValueTag tag, const void* payload, size_t length, bool replace);
    // The value buffer under key when it holds tag, else NULL.
    const Buffer* find(const char* key, ValueTag tag) const;

    EntryMap* mEntries;
};

}  // namespace xelu
