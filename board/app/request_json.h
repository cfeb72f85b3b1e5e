/* Request bodies of the host as JSON trees, with no text cut short: the JSON parser ends a text at an
 * escaped NUL ("\u0000"), so that "a\u0000b" would come out as a well-formed "a". */
#ifndef CORVANE_APP_REQUEST_JSON_H
#define CORVANE_APP_REQUEST_JSON_H

#include <cjson/cJSON.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Parses the NUL-terminated JSON text with every escaped NUL read as the control character 0x01,
 * which the commands that take texts refuse: the tree (the caller deletes it), or null when the text
 * is not JSON or is null. */
cJSON* request_json_parse(const char* text);

#ifdef __cplusplus
}
#endif

#endif
