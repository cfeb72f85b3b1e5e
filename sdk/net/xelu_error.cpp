/*
 * Records connection failures and keeps the unresolved ones in a bounded list shared by the
 * process. A record is fixed once built except for its time, which is atomic because the list
 * refreshes it while other threads may hold the same record. The list's mutex guards membership
 * only; getByType hands out references that outlive the lock.
 */
#include "xelu_error.h"

#include <iterator>

#include "clocks.h"

XELUError::XELUError(const std::string& tag, int32_t type, int32_t code, const std::string& description)
    : XELUError(tag, type, code, description, std::string()) {}

XELUError::XELUError(const std::string& tag, int32_t type, int32_t code, const std::string& description,
                     const std::string& extra)
    : tag(tag), type(type), code(code), description(description), time(systemTimeMillis(0)), extra(extra) {}

bool XELUError::equals(const android::StrongRef<XELUError>& other) const {
    return other && other->tag == tag && other->code == code && other->description == description;
}

void XELUError::toJson(Json::Value& json) const {
    json["error"] = code;
    json["des"] = description;
    json["time"] = static_cast<Json::Int64>(getTime());
}

ErrorList& ErrorList::getInstance() {
    // Never destroyed: connection threads of an agent the application did not release may still add
    // or drop errors while the process runs its exit handlers.
    static ErrorList* const list = new ErrorList();
    return *list;
}

void ErrorList::add(const android::StrongRef<XELUError>& error) {
    if (!error) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& listed : errors) {
        if (listed->equals(error)) {
            // The record keeps its place and its first type and extra. Eviction therefore follows
            // the order of first insertion, not the refreshed time.
            listed->setTime(error->getTime());
            return;
        }
    }
    if (errors.size() >= CAPACITY) {
        errors.pop_front();
    }
    errors.push_back(error);
}

void ErrorList::removeByTag(const std::string& tag) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = errors.cbegin(); it != errors.cend();) {
        it = (*it)->getTag() == tag ? errors.erase(it) : std::next(it);
    }
}

std::vector<android::StrongRef<XELUError>> ErrorList::getByType(int32_t mask) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<android::StrongRef<XELUError>> found;
    for (const auto& e : errors) {
        // The mask is a set of type bits: 6 (2 | 4) finds refused registrations and network
        // failures alike, 0 finds nothing.
        if ((e->getType() & mask) != 0) {
            found.push_back(e);
        }
    }
    return found;
}

size_t ErrorList::size() {
    std::lock_guard<std::mutex> lock(mutex);
    return errors.size();
}

void ErrorList::clear() {
    std::lock_guard<std::mutex> lock(mutex);
    errors.clear();
}
