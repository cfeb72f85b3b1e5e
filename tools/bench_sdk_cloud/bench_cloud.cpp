/*
 * Sets up a loopback TLS server and points the process-wide configuration, DNS cache and logger at
 * it; agentConfig then builds the URLs that lead an agent there. The server must exist before the
 * cache entry and the URLs are made, because both carry its port.
 */
#include "bench_cloud.h"

#include <string>

#include "dns_cache.h"
#include "logger.h"
#include "rzt_config.h"
#include "xelu_setting.h"

namespace benchcloud {

// The certificates are written under dir, so dir must stay declared before certs: members are
// initialised in declaration order.
LoopbackCloud::LoopbackCloud() : certs(testcerts::generate(dir.path())) {
    cloudsim::ServerOptions options;
    options.certFile = certs.serverCert;
    options.keyFile = certs.serverKey;
    options.frameHandler = up.handler();
    // One fixed reply serves whatever HTTP request arrives, so the path of the registration URL is
    // not checked here.
    options.httpScript = [](const cloudsim::HttpRequest&) {
        cloudsim::HttpReply reply;
        reply.body = R"({"ret":0,"chid":"c1","uid":"u1"})";
        return reply;
    };
    server = std::make_unique<cloudsim::TlsServer>(options);
    RztConfig::getInstance().setDir(dir.path());
    RztConfig::getInstance().loadFromText("[xelu]\nca_path = " + certs.caCert + "\n[host]\ncloud.test = 127.0.0.1\n");
    DnsCache::setCachedAddress(
        testcerts::SERVER_NAME,
        HostAddress(Poco::Net::SocketAddress("127.0.0.1", server->listenPort()), DnsCache::SOURCE_CONFIGURED, 0, false));
    xelu::XELUSetting::setXELUDir(dir.path().c_str());
    xelu::XELUSetting::initLogger("");
    xelu::Logger::setLogLevel(xelu::Logger::LEVEL_ERROR);
}

Json::Value LoopbackCloud::agentConfig() const {
    const std::string base = "cloud.test:" + std::to_string(server->listenPort());
    Json::Value config(Json::objectValue);
    config["login"]["appid"] = "a1";
    config["login"]["uid"] = "u1";
    config["xelu_ssb"]["xelu_up_url"] = "wss://" + base + cloudsim::UpChannel::PATH;
    config["xelu_ssb"]["xelu_chid_url"] = "https://" + base + "/v1.1/server/register";
    return config;
}

}  // namespace benchcloud
