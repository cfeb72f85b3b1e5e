// Request bodies as JSON trees, escaped NULs kept visible.
#include "request_json.h"

#include <string>

extern "C" cJSON* request_json_parse(const char* text) {
    if (text == nullptr) return nullptr;
    // A backslash escapes the next character when an odd run of backslashes ends before it; in JSON
    // that is only ever inside a text, so no tracking of quotes is needed.
    std::string copy(text);
    size_t run = 0;
    for (size_t i = 0; i < copy.size(); ++i) {
        if (copy[i] == '\\') {
            ++run;
            continue;
        }
        if (run % 2 == 1 && copy.compare(i, 5, "u0000") == 0) copy[i + 4] = '1';
        run = 0;
    }
    return cJSON_Parse(copy.c_str());
}
