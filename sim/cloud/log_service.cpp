/*
 * Answers log uploads for tests. A request's target and query are checked first, then its pv
 * decides how the body is opened: a masked gzip text, or a heartbeat whose AES key is sealed to
 * the service's private key. The outcome is stored under mMutex and the reply follows the
 * configured Answer. Tests set that answer beforehand, wait on mChanged for progress and then read
 * copies of what was stored.
 */
#include "log_service.h"

#include <mbedtls/aes.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <zlib.h>

#include <chrono>
#include <map>

namespace cloudsim {

namespace {

// The obscuring byte the SDK and the service agree on.
const unsigned char kMask = 0x5A;

// Inflates a gzip stream in 4096-byte steps, appending to out. True only once the stream's own end
// is reached: truncated or empty input stops with Z_BUF_ERROR, and out may then hold partial text.
bool gunzip(const std::string& in, std::string& out) {
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) {
        return false;
    }
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    stream.avail_in = static_cast<uInt>(in.size());
    char buffer[4096];
    int rc = Z_OK;
    while (rc == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof(buffer);
        rc = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof(buffer) - stream.avail_out);
    }
    inflateEnd(&stream);
    return rc == Z_STREAM_END;
}

// Fills order with the names as they came, repeats included, which the map would lose. Values stay
// as written, without percent-decoding.
std::map<std::string, std::string> queryOf(const std::string& target, std::vector<std::string>& order) {
    std::map<std::string, std::string> query;
    const size_t mark = target.find('?');
    if (mark == std::string::npos) {
        return query;
    }
    std::string rest = target.substr(mark + 1);
    size_t start = 0;
    // The <= lets a trailing '&' yield one more, empty name: for "a=1&" start reaches 4, the size,
    // and order becomes "a", "". After the last piece start is past the size.
    while (start <= rest.size()) {
        size_t end = rest.find('&', start);
        if (end == std::string::npos) {
            end = rest.size();
        }
        const std::string piece = rest.substr(start, end - start);
        const size_t eq = piece.find('=');
        const std::string name = piece.substr(0, eq);
        query[name] = eq == std::string::npos ? std::string() : piece.substr(eq + 1);
        order.push_back(name);
        start = end + 1;
    }
    return query;
}

// The "log" entries of an envelope {"body":[{"log":[...]}]}, as raw JSON texts: the service only
// checks the shape here; tests parse the records themselves.
bool splitRecords(const std::string& envelope, std::vector<std::string>& records) {
    const std::string head = "{\"body\":[{\"log\":[";
    const std::string tail = "]}]}";
    // The length test must precede the tail compare, whose start would wrap below zero on a very
    // short envelope. From {"body":[{"log":[{"a":1}]}]} the inner text is {"a":1}.
    if (envelope.compare(0, head.size(), head) != 0 || envelope.size() < head.size() + tail.size() ||
        envelope.compare(envelope.size() - tail.size(), tail.size(), tail) != 0) {
        return false;
    }
    const std::string inner = envelope.substr(head.size(), envelope.size() - head.size() - tail.size());
    // One record per upload: the whole inner text is the record.
    records.push_back(inner);
    return true;
}

}  // namespace

LogService::LogService(const std::string& privateKeyPem) : mPrivateKey(privateKeyPem) {}

void LogService::setAnswer(Answer answer) {
    std::lock_guard<std::mutex> lock(mMutex);
    mAnswer = answer;
}

void LogService::setDelayMs(int delayMs) {
    std::lock_guard<std::mutex> lock(mMutex);
    mDelayMs = delayMs;
}

// XOR is its own inverse, so applying kMask again restores the gzip bytes: 0x1F travels as 0x45.
bool LogService::openNormalBody(const std::string& body, std::string& envelope) {
    std::string unmasked = body;
    for (char& c : unmasked) {
        c = static_cast<char>(static_cast<unsigned char>(c) ^ kMask);
    }
    return gunzip(unmasked, envelope);
}

// Reads sections of a tag byte, a four-byte big-endian length and the data, so 01 00 00 00 80
// announces 128 bytes under tag 1. Section 1 holds the key that opens section 3. why is set only
// on failure.
bool LogService::openHeartBody(const std::string& body, std::string& text, std::string& why) {
    std::map<int, std::string> sections;
    size_t at = 0;
    while (at < body.size()) {
        if (body.size() - at < 5) {
            why = "short section head";
            return false;
        }
        const int tag = static_cast<unsigned char>(body[at]);
        const uint32_t length = (static_cast<uint32_t>(static_cast<unsigned char>(body[at + 1])) << 24) |
                                (static_cast<uint32_t>(static_cast<unsigned char>(body[at + 2])) << 16) |
                                (static_cast<uint32_t>(static_cast<unsigned char>(body[at + 3])) << 8) |
                                static_cast<uint32_t>(static_cast<unsigned char>(body[at + 4]));
        at += 5;
        // Comparing with what remains, rather than adding length to at, cannot overflow.
        if (body.size() - at < length) {
            why = "section past the end";
            return false;
        }
        sections[tag] = body.substr(at, length);
        at += length;
    }
    if (sections.count(1) == 0 || sections[1].size() != 128) {
        why = "no 128-byte key section";
        return false;
    }
    mbedtls_pk_context pk;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_pk_init(&pk);
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    unsigned char key[64];
    size_t keyLength = 0;
    // The chain stops at its first failure, but all three contexts are initialised above, so the
    // frees below are valid either way. The PEM parser wants the terminating null counted, hence
    // size() + 1.
    bool ok = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0) == 0 &&
              mbedtls_pk_parse_key(&pk, reinterpret_cast<const unsigned char*>(mPrivateKey.c_str()),
                                   mPrivateKey.size() + 1, nullptr, 0) == 0 &&
              mbedtls_pk_decrypt(&pk, reinterpret_cast<const unsigned char*>(sections[1].data()), sections[1].size(),
                                 key, &keyLength, sizeof(key), mbedtls_ctr_drbg_random, &drbg) == 0;
    mbedtls_pk_free(&pk);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
    if (!ok || keyLength != 16) {
        why = "key does not open";
        return false;
    }
    const std::string& sealed = sections[3];
    if (sections.count(3) == 0 || sealed.empty() || sealed.size() % 16 != 0) {
        why = "text section not whole blocks";
        return false;
    }
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    mbedtls_aes_setkey_dec(&aes, key, 128);
    std::string plain(sealed.size(), '\0');
    for (size_t i = 0; i < sealed.size(); i += 16) {
        mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_DECRYPT, reinterpret_cast<const unsigned char*>(sealed.data() + i),
                              reinterpret_cast<unsigned char*>(&plain[i]));
    }
    mbedtls_aes_free(&aes);
    // The last byte tells how many padding bytes to drop: 32 bytes ending in 5 leave 27 of gzip
    // data. The empty check above makes back() valid.
    const unsigned pad = static_cast<unsigned char>(plain.back());
    if (pad == 0 || pad > 16) {
        why = "bad padding";
        return false;
    }
    plain.resize(plain.size() - pad);
    if (!gunzip(plain, text)) {
        why = "text does not inflate";
        return false;
    }
    return true;
}

// Copies the settings under the lock, opens the body without it so that decoding holds up no
// waiting test, then locks again to store the outcome. The delay is only noted in the reply, not
// slept here.
HttpReply LogService::handle(const HttpRequest& request) {
    Answer answer;
    int delayMs;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        answer = mAnswer;
        delayMs = mDelayMs;
    }
    HttpReply reply;
    reply.delayMs = delayMs;
    // A dropped request still counts for waitRequests, but its target and body are neither checked
    // nor stored.
    if (answer == Answer::Down) {
        reply.drop = true;
        std::lock_guard<std::mutex> lock(mMutex);
        ++mRequests;
        mChanged.notify_all();
        return reply;
    }
    std::vector<std::string> order;
    auto query = queryOf(request.target, order);
    std::string problem;
    const std::vector<std::string> expected = {"product", "appid", "source", "platform", "size", "pv"};
    if (request.target.compare(0, 5, "/log?") != 0) {
        problem = "path " + request.target;
    } else if (order != expected) {
        problem = "query order " + request.target;
    } else if (query["size"] != std::to_string(request.body.size())) {
        problem = "size " + query["size"];
    }
    std::string envelope, heart, why;
    bool normal = query["pv"] == "0.1";
    if (problem.empty()) {
        if (normal) {
            if (!openNormalBody(request.body, envelope)) {
                problem = "normal body does not open";
            }
        } else if (query["pv"] == "1.1") {
            if (!openHeartBody(request.body, heart, why)) {
                problem = "heartbeat: " + why;
            }
        } else {
            problem = "pv " + query["pv"];
        }
    }
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mRequests;
        if (!problem.empty()) {
            mProblems.push_back(problem);
        } else if (normal) {
            // Envelopes are kept under every answer that gets this far, but records count as
            // accepted only under Answer::Ok.
            mEnvelopes.push_back(envelope);
            if (answer == Answer::Ok) {
                std::vector<std::string> records;
                if (splitRecords(envelope, records)) {
                    mAccepted.insert(mAccepted.end(), records.begin(), records.end());
                } else {
                    mProblems.push_back("envelope " + envelope);
                }
            }
        } else {
            mHeartbeats.push_back(heart);
        }
        mChanged.notify_all();
    }
    switch (answer) {
    case Answer::Ok:
        // A problem found before storing turns Ok into code 10001. The other answers ignore it,
        // though mProblems has it.
        reply.body = problem.empty() ? R"({"rsp":{"code":0,"des":"ok"}})" : R"({"rsp":{"code":10001}})";
        break;
    case Answer::OtherCode: reply.body = R"({"rsp":{"code":10001,"des":"busy"}})"; break;
    case Answer::NoRsp: reply.body = R"({"code":0})"; break;
    case Answer::Status500:
        reply.status = 500;
        reply.body = "oops";
        break;
    case Answer::Down: break;
    }
    return reply;
}

// Returns a copy made under the lock, so it stays stable while handle appends; the getters below
// do likewise.
std::vector<std::string> LogService::acceptedRecords() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mAccepted;
}

std::vector<std::string> LogService::envelopes() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mEnvelopes;
}

std::vector<std::string> LogService::heartbeats() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mHeartbeats;
}

std::vector<std::string> LogService::problems() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mProblems;
}

// False on timeout. The count is a running total, so records accepted before the call satisfy it
// at once.
bool LogService::waitAccepted(size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return mAccepted.size() >= count; });
}

// Dropped and faulty requests count too, unlike in waitAccepted. The counter rises in the same
// locked step that stores the outcome, so results can be read on return.
bool LogService::waitRequests(size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return mRequests >= count; });
}

}  // namespace cloudsim
