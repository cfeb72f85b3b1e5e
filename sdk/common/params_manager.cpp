/*
 * Keeps the process-wide configuration as one JSON object of sections behind a single mutex, with
 * reads, merges and key=value parsing around it. Configuration text is parsed and checked as a
 * whole, merged into a copy and only then put in place, so a reader sees either the old state or
 * the new one. Single values are copied out as text by readText and turned into numbers or
 * booleans after the lock is released; whole sections are copied out by getSection.
 */
#include "params_manager.h"

#include <cstdlib>
#include <mutex>
#include <vector>

#include <Poco/Exception.h>
#include <Poco/RegularExpression.h>

#include "identifiers.h"
#include "json_util.h"
#include "network_info.h"
#include "rzt_config.h"
#include "string_util.h"
#include "xelu_setting.h"

using xelu::JsonParams;
namespace keys = xelu::keys;

namespace {

struct Store {
    std::mutex mutex;
    Json::Value params;  // guarded by mutex; null until the first successful setParams
};

// The local static is created on first use, by one thread even when several arrive together, so
// calls made during static initialisation work too.
Store& store() {
    static Store* instance = new Store();  // never destroyed: SDK threads may read it while the process exits
    return *instance;
}

// The makeChidSid of the identifiers reads the application id from here.
const bool kAppIdProviderSet = (setAppIdProvider(&ParamsManager::getAppId), true);

// Copies of a section may be anything setParams let through; merging works on objects only.
Json::Value asObject(const Json::Value& value) { return value.isObject() ? value : Json::Value(Json::objectValue); }

// The result points into object; for the store it is valid only while the mutex is held.
const Json::Value* findMember(const Json::Value& object, const std::string& name) {
    return object.isObject() ? object.find(name.data(), name.data() + name.size()) : nullptr;
}

// The text of section.key under the store's mutex; false when there is none to read.
bool readText(const std::string& section, const std::string& key, std::string& text) {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    const Json::Value* sectionValue = findMember(s.params, section);
    if (sectionValue == nullptr || xelu::isEmptyJson(*sectionValue)) {
        return false;
    }
    const Json::Value* value = findMember(*sectionValue, key);
    if (value == nullptr || xelu::isEmptyJson(*value)) {
        return false;
    }
    return xelu::jsonTextForm(*value, text);
}

// Splitting at the whole match would swallow the key that the expression looks for after the
// separator: the match's first character is the separator, the rest (the key and "=") opens the next
// piece.
void splitBeforeKeys(const std::string& text, const std::string& pattern, std::vector<std::string>& pieces) {
    // With the text "a=1,b=2" and the pattern ",[a-z]=" the match is at offset 3, so "a=1" is
    // stored and the search goes on from 4, leaving "b=2" as the last piece.
    try {
        Poco::RegularExpression expression(pattern, 0, true);
        Poco::RegularExpression::Match match;
        std::string::size_type start = 0;
        while (start < text.size() && expression.match(text, start, match) > 0 && match.length > 0 &&
               match.offset != std::string::npos) {
            pieces.push_back(text.substr(start, match.offset - start));
            start = match.offset + 1;
        }
        pieces.push_back(text.substr(start < text.size() ? start : text.size()));
    } catch (const Poco::RegularExpressionException&) {
        // An invalid pattern yields no pieces at all, so the caller ends up with empty params.
        pieces.clear();
    }
}

}  // namespace

namespace ParamsManager {

bool setParams(const std::string& text) {
    if (text.empty()) {
        return false;
    }
    // Parsed and checked before the lock: the store's mutex guards the store alone.
    Json::Value parsed;
    if (!JsonUtil::parse(text, parsed) || !parsed.isObject()) {
        return false;
    }
    // Each section is checked before the first is merged, so one bad section rejects the whole
    // text.
    for (const std::string& name : parsed.getMemberNames()) {
        const Json::Value& value = parsed[name];
        if (!value.isObject() && !xelu::isEmptyJson(value)) {
            return false;
        }
    }
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    Json::Value next = s.params.isObject() ? s.params : Json::Value(Json::objectValue);
    for (const std::string& name : parsed.getMemberNames()) {
        const Json::Value& value = parsed[name];
        if (xelu::isEmptyJson(value)) {
            // Stored as given, so a section can be null or an array from here on; asObject copes
            // with that at the next merge.
            next[name] = value;
            continue;
        }
        // Starting from an empty object drops the old user parameters. Other sections keep the
        // members that the text does not name: a=1, b=2 merged with b=3 gives a=1, b=3.
        Json::Value section = name == keys::SECTION_USERPARAMS ? Json::Value(Json::objectValue) : asObject(next[name]);
        mergeInto(value, section);
        next[name] = std::move(section);
    }
    s.params = std::move(next);
    return true;
}

// A value that is not an object adds nothing, yet the call returns true and leaves the section an
// object.
bool mergeSection(const std::string& section, const Json::Value& value) {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.params.isObject() || s.params.empty()) {
        return false;
    }
    Json::Value merged = asObject(s.params[section]);
    mergeInto(value, merged);
    s.params[section] = std::move(merged);
    return true;
}

Json::Value getSection(const std::string& section) {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    const Json::Value* value = findMember(s.params, section);
    return value == nullptr ? Json::Value() : *value;
}

// Reading and removing happen under one lock, so two threads cannot both get the same section.
Json::Value takeSection(const std::string& section) {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    Json::Value taken;
    if (s.params.isObject()) {
        s.params.removeMember(section, &taken);
    }
    return taken;
}

std::string getSectionJson(const std::string& section) { return JsonUtil::toString(getSection(section)); }

JsonParams getSectionParams(const std::string& section) { return JsonParams(getSection(section)); }

std::string getString(const std::string& section, const std::string& key, const std::string& defaultValue) {
    std::string text;
    return readText(section, key, text) ? text : defaultValue;
}

// Unlike mergeSection, this also works before any configuration was set; the store is then no
// longer empty, so later merges succeed.
void putString(const std::string& section, const std::string& key, const std::string& value) {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.params.isObject()) {
        s.params = Json::Value(Json::objectValue);
    }
    Json::Value sectionValue = asObject(s.params[section]);
    sectionValue[key] = value;
    s.params[section] = std::move(sectionValue);
}

// Text that is not a number gives 0, not the default. An empty string counts as a value and gives
// 0 as well, while null, {} and [] give the default.
int getInt(const std::string& section, const std::string& key, int defaultValue) {
    std::string text;
    return readText(section, key, text) ? static_cast<int>(strtol(text.c_str(), nullptr, 10)) : defaultValue;
}

bool getBool(const std::string& section, const std::string& key, bool defaultValue) {
    std::string text;
    return readText(section, key, text) ? StringUtil::toBool(text) : defaultValue;
}

// Members are replaced, not merged in depth: {"x":{"a":1}} over {"x":{"b":2}} leaves
// {"x":{"a":1}}. When source is an object, a destination that is not one loses its content.
void mergeInto(const Json::Value& source, Json::Value& destination) {
    if (!source.isObject()) {
        return;
    }
    if (!destination.isObject()) {
        destination = Json::Value(Json::objectValue);
    }
    for (auto it = source.begin(); it != source.end(); ++it) {
        destination[it.name()] = *it;
    }
}

JsonParams parseKeyValues(const std::string& text, const std::string& separator, bool useRegexp) {
    std::vector<std::string> pieces;
    if (useRegexp) {
        splitBeforeKeys(text, separator, pieces);
    } else {
        StringUtil::split(text, separator, pieces);
    }
    JsonParams result;
    for (const std::string& piece : pieces) {
        std::vector<std::string> parts;
        StringUtil::splitFirst(piece, "=", parts);
        if (parts.size() == 2) {
            // Overwriting means that a repeated key keeps its last value.
            result.putString(StringUtil::trim(parts[0]), parts[1], true);
        }
    }
    return result;
}

// Numbers, booleans and nested values are skipped, not converted.
std::map<std::string, std::string> toStringMap(const Json::Value& value) {
    std::map<std::string, std::string> map;
    if (!value.isObject()) {
        return map;
    }
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (it->isString()) {
            map[it.name()] = it->asString();
        }
    }
    return map;
}

std::string getVersionTypeName(int versionType) {
    switch (versionType) {
    case 0: return "intelligent_hdw";
    case 1: return "mobile_phone";
    case 2: return "desktop_pc";
    default: return "unknown";
    }
}

std::string getAsrResultTemplate() {
    Json::Value envelope;
    JsonUtil::parse(R"({"data":[{"params":{"sub":"asr"},"content":[{"dte":"utf8","dtf":"json","cnt_id":"0"}]}]})",
                    envelope);
    return JsonUtil::toString(envelope);
}

std::string getAppId() { return getString(keys::SECTION_LOGIN, keys::APPID, ""); }

std::string getEncryptKey() { return getString(keys::SECTION_LOGIN, keys::ENCRYPT_KEY, ""); }

// An empty text counts as missing at each step, and the result is empty when no source has one.
// The store's mutex is free again before the other sources are asked.
std::string getUid() {
    std::string uid = getString(keys::SECTION_LOGIN, keys::UID, "");
    if (uid.empty()) {
        uid = getSystemInfo(keys::UID);
    }
    if (uid.empty()) {
        uid = LocalCache::get(keys::UID, "");
    }
    return uid;
}

// A value that is not an object is replaced by one and loses its content.
void fillSdkInfo(Json::Value& value) {
    if (!value.isObject()) {
        value = Json::Value(Json::objectValue);
    }
    value[keys::OS_SYS] = getOsName();
    value[keys::DEV_LANG] = keys::LANG_CPP;
    value[keys::SDK_VER] = xelu::getVersion();
    value[keys::PROT_TYPE] = keys::PROT_PB;
    value[keys::VER_TYPE] = getVersionTypeName(xelu::XELUSetting::getVersionType());
}

// getJson gives a reference, so the params are changed in place.
void fillSdkInfo(JsonParams& params) { fillSdkInfo(params.getJson()); }

}  // namespace ParamsManager
