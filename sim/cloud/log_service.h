// Stand-in for the cloud's session-log service "/log", for tests: plugged into TlsServer as its HTTP
// script. It checks the query, opens normal bodies (mask, gzip) and heartbeat bodies (RSA with the
// private half of the test's key pair, then AES-ECB and gunzip) with its own decoding, records what
// arrived and answers as the test sets it. Never linked into a product.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "tls_server.h"

namespace cloudsim {

class LogService {
public:
    enum class Answer { Ok, OtherCode, NoRsp, Status500, Down };

    // privateKeyPem: opens heartbeat keys; may be empty when no heartbeat is expected.
    explicit LogService(const std::string& privateKeyPem = std::string());

    // The HTTP script for ServerOptions::httpScript.
    HttpReply handle(const HttpRequest& request);

    void setAnswer(Answer answer);
    void setDelayMs(int delayMs);

    // Records (the JSON text of each "log" entry) of normal uploads that were answered Ok.
    std::vector<std::string> acceptedRecords();
    // Every normal upload's envelope text, answered or not.
    std::vector<std::string> envelopes();
    // Heartbeat texts opened.
    std::vector<std::string> heartbeats();
    // Requests whose query or body did not check out, with why.
    std::vector<std::string> problems();
    bool waitAccepted(size_t count, int timeoutMs);
    bool waitRequests(size_t count, int timeoutMs);

    // The decoding, for tests that look at bodies themselves.
    static bool openNormalBody(const std::string& body, std::string& envelope);
    bool openHeartBody(const std::string& body, std::string& text, std::string& why);

private:
    std::string mPrivateKey;
    std::mutex mMutex;
    std::condition_variable mChanged;
    Answer mAnswer = Answer::Ok;  // guarded by mMutex, with everything below
    int mDelayMs = 0;
    size_t mRequests = 0;
    std::vector<std::string> mAccepted;
    std::vector<std::string> mEnvelopes;
    std::vector<std::string> mHeartbeats;
    std::vector<std::string> mProblems;
};

}  // namespace cloudsim
