// ParamsManager: the SDK's process-wide configuration store (JSON sections of key to text, filled from
// the application's configuration text) with typed reads for every thread, and the builders that
// complete the parameters of the data blocks sent to the cloud and the registration request body.
// Every store access takes one leaf mutex: nothing else is locked or called while it is held. Callers
// get copies, never references into the store.
#pragma once

#include <map>
#include <string>

#include <json/value.h>

#include "json_params.h"

namespace ParamsManager {

// Merges configuration text into the store. False, and the store unchanged, for empty or unparsable
// text, a top level that is not an object, or a section that is neither an object nor empty.
// "userparams" is replaced whole; a section given as null, {} or [] is emptied; other sections are
// merged member by member (an object member replaces the old value whole).
bool setParams(const std::string& text);
// False when nothing was configured yet; otherwise merges value's members into the section.
bool mergeSection(const std::string& section, const Json::Value& value);
// Copies; null when absent.
Json::Value getSection(const std::string& section);
// The section, removed from the store; null when absent.
Json::Value takeSection(const std::string& section);
// Compact JSON text; "null" when absent.
std::string getSectionJson(const std::string& section);
xelu::JsonParams getSectionParams(const std::string& section);

// An absent, null or empty section or key gives the default; so does a value without a text form.
std::string getString(const std::string& section, const std::string& key, const std::string& defaultValue);
void putString(const std::string& section, const std::string& key, const std::string& value);
// Base-10 strtol of the text form ("12abc" 12).
int getInt(const std::string& section, const std::string& key, int defaultValue);
// True unless the text form is empty or "0" (so "false" is true).
bool getBool(const std::string& section, const std::string& key, bool defaultValue);

// The following take no lock: they work on the caller's values.
// Copies every member of source into destination, replacing same-named members.
void mergeInto(const Json::Value& source, Json::Value& destination);
// "k=v" pieces split at separator (a regular expression when useRegexp); a piece counts only when it
// has a non-empty key and value around its first "="; keys are trimmed, values kept as they are.
xelu::JsonParams parseKeyValues(const std::string& text, const std::string& separator, bool useRegexp);
// The members whose value is a JSON string.
std::map<std::string, std::string> toStringMap(const Json::Value& value);
// 0 "intelligent_hdw", 1 "mobile_phone", 2 "desktop_pc", else "unknown".
std::string getVersionTypeName(int versionType);
std::string getAsrResultTemplate();

std::string getAppId();
std::string getEncryptKey();
// "login"/"uid", else the system information "uid", else the local cache's "uid".
std::string getUid();
// Sets "os_sys", "dev_lang", "sdk_ver", "prot_type" and "ver_type", replacing them.
void fillSdkInfo(Json::Value& value);
void fillSdkInfo(xelu::JsonParams& params);

// Request building: the kind's fill function, then buildRequestParams into a fresh params object.
std::string getUserParamsBase64();
Json::Value buildSdkSupport();
void fillTextParams(xelu::JsonParams& params);
void fillSyncParams(xelu::JsonParams& params);
// Takes "tmp_audioparams" out of the store: only the next audio block gets them.
void fillAudioParams(xelu::JsonParams& params);
void applyCloudVadParams(Json::Value& attach);
void fillPersParams(xelu::JsonParams& params);
// Consumes source; writes the request parameters into destination without replacing its members.
void buildRequestParams(xelu::JsonParams& source, xelu::JsonParams& destination);
// The body that registers the device for a channel id. It holds credentials: never log it.
std::string buildRegisterParams();

}  // namespace ParamsManager
