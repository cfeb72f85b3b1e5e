/* Resource files and upgrade packages to the board (module 4): the file in 512-byte blocks or
 * as one request, the answer to the board's package request, the upgrade acknowledgement. */
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "json_body.h"
#include "micbridge.h"
#include "status_lines.h"

using namespace micbridge;

namespace {

constexpr int kBlockSize = 512;
constexpr int kAckBodySize = 128;

/* The whole file in one heap block; -1 when it cannot be opened or read. */
long read_whole_file(const char* path, unsigned char** data) {
    FILE* f = path ? fopen(path, "rb") : nullptr;
    if (f == nullptr) return -1;
    long size = -1;
    if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
    if (size < 0 || size > INT_MAX || fseek(f, 0, SEEK_SET) != 0) {
        fclose(f);
        return -1;
    }
    *data = (unsigned char*)malloc(size > 0 ? (size_t)size : 1);
    if (*data == nullptr) {
        fclose(f);
        return -1;
    }
    /* A file that shrank meanwhile is sent as far as it could be read. */
    const size_t got = fread(*data, 1, (size_t)size, f);
    fclose(f);
    return (long)got;
}

}  // namespace

extern "C" {

int send_file(const char* path, int mode) {
    unsigned char* data = nullptr;
    const long size = read_whole_file(path, &data);
    if (size < 0) {
        say("open file error");
        return MICBRIDGE_ERR_OTHER;
    }
    /* Every byte goes out, the last block shorter when the size is no multiple of 512; the
     * result counts the bytes actually queued, so a refused block shows in it. */
    int sent = 0;
    if (mode == 1) {
        for (long off = 0; off < size; off += kBlockSize) {
            const int n = (int)std::min<long>(kBlockSize, size - off);
            if (send_indication_message(kPackageModule, kMsgPackageBlock, data + off, n, &audioService) != 0) break;
            sent += n;
        }
    } else if (send_request_message(kPackageModule, kMsgResourceFile, data, (int)size, &audioService) == 0) {
        sent = (int)size;
    }
    free(data);
    return sent;
}

void send_resource_info(const char* path, int mode) { (void)send_file(path, mode); }

void send_resource(char* request, const char* path, int mode) {
    if (request == nullptr) return;
    queue_text(OPCODE_RESPONSE, kPackageModule, kMsgPackageRequest, request);
    send_file(path, mode);
    queue_text(OPCODE_REQUEST, kPackageModule, kMsgTransferDone, nullptr);
}

void whether_upgrade_succeed(const char* report) {
    (void)report; /* acknowledged as "ok" whatever the report holds */
    cJSON* obj = cJSON_CreateObject();
    if (obj != nullptr && (cJSON_AddNumberToObject(obj, PROTO_KEY_ERRCODE, 0) == nullptr ||
                           cJSON_AddStringToObject(obj, PROTO_KEY_ERRSTRING, ACKFLAG_TEXT_OK) == nullptr)) {
        cJSON_Delete(obj);
        obj = nullptr;
    }
    char text[kAckBodySize];
    if (print_body(obj, text, sizeof text) == MICBRIDGE_OK)
        queue_text(OPCODE_RESPONSE, kPackageModule, kMsgUpgradeReport, text);
}

}  // extern "C"
