// XELUError: one network or registration failure of the cloud connections; ErrorList: the process's
// memory of the failures that stand unresolved (at most 100, one record per distinct failure, the
// oldest forgotten first). A connection removes its records by tag once the same operation succeeds.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "ref_base.h"

class XELUError : public android::RefBase {
public:
    // Kinds of failure, as bits of getType().
    static constexpr int32_t TYPE_REGISTRATION_REFUSED = 2;
    static constexpr int32_t TYPE_NETWORK = 4;

    // Stamped with the wall clock (ms).
    XELUError(const std::string& tag, int32_t type, int32_t code, const std::string& description);
    XELUError(const std::string& tag, int32_t type, int32_t code, const std::string& description,
              const std::string& extra);

    // Same tag, code and description; type, time and extra are not compared.
    bool equals(const android::StrongRef<XELUError>& other) const;
    // Sets "error", "des" and "time" of json.
    void toJson(Json::Value& json) const;

    std::string getTag() const { return tag; }
    int32_t getType() const { return type; }
    int32_t getCode() const { return code; }
    std::string getDescription() const { return description; }
    // A listed record's time is refreshed by a later add of an equal failure, on any thread.
    int64_t getTime() const { return time.load(std::memory_order_relaxed); }
    void setTime(int64_t value) { time.store(value, std::memory_order_relaxed); }
    std::string getExtra() const { return extra; }

private:
    std::string tag;
    int32_t type;
    int32_t code;
    std::string description;
    std::atomic<int64_t> time;
    std::string extra;
};

class ErrorList {
public:
    static constexpr size_t CAPACITY = 100;

    static ErrorList& getInstance();

    // A failure equal to a listed one only refreshes that record's time; null is ignored.
    void add(const android::StrongRef<XELUError>& error);
    void removeByTag(const std::string& tag);
    // Copies of the references to every record sharing a bit with mask, oldest first.
    std::vector<android::StrongRef<XELUError>> getByType(int32_t mask);
    size_t size();
    // Tests only: forgets every record.
    void clear();

private:
    ErrorList() = default;

    std::mutex mutex;
    std::deque<android::StrongRef<XELUError>> errors;  // guarded by mutex; oldest first
};
