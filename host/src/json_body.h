/* Internal: turning cJSON objects into frame bodies, queueing them, and reading integers out
 * of the board's answers. */
#ifndef CORVANE_MICBRIDGE_JSON_BODY_H
#define CORVANE_MICBRIDGE_JSON_BODY_H

#include <stddef.h>
#include <stdint.h>

#include <cjson/cJSON.h>

namespace micbridge {

/* Module 4 (resource files and upgrade packages) has no named ids. */
constexpr uint8_t kPackageModule = 4;
constexpr uint8_t kMsgResourceFile = 1;
constexpr uint8_t kMsgPackageBlock = 2;
constexpr uint8_t kMsgTransferDone = 3;
constexpr uint8_t kMsgUpgradeReport = 4;
constexpr uint8_t kMsgPackageRequest = 5;

/* Prints obj formatted into out and deletes it. 0; -1 when obj is null or the text was not
 * produced; -2 when the text with its terminator does not fit size bytes. */
int print_body(cJSON* obj, char* out, size_t size);

/* Queues one frame on audioService whose body is text with its terminator (no body for a null
 * text). 0 when queued, -1 otherwise. */
int queue_text(uint8_t opcode, uint8_t mod, uint8_t msg, const char* text);

/* print_body into a local MICBRIDGE_BODY_SIZE buffer, then queue_text. */
int send_json(uint8_t opcode, uint8_t mod, uint8_t msg, cJSON* obj);

/* The integer at key of the JSON text data. false when data is null or no JSON, or the key is
 * missing or not a number. */
bool read_int(const char* data, const char* key, int* value);

}  // namespace micbridge

#endif
