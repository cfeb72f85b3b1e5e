// A loopback TLS service for one test: certificates made now in a temp folder, a sim/cloud server on
// 127.0.0.1 port 0, and a configuration that passes the test CA as "ca_path" and maps "cloud.test" to
// 127.0.0.1 in section "host".
#pragma once

#include <memory>
#include <string>

#include <Poco/Net/SocketAddress.h>

#include "gen_test_certs.h"
#include "rzt_config.h"
#include "temp_dir.h"
#include "tls_server.h"

enum class ServerCert { Good, OtherName, SelfSigned };

class TlsFixture {
public:
    explicit TlsFixture(ServerCert which = ServerCert::Good, cloudsim::ServerOptions options = {},
                        std::string caPath = std::string())
        : certs(testcerts::generate(dir.path())) {
        switch (which) {
        case ServerCert::Good:
            options.certFile = certs.serverCert;
            options.keyFile = certs.serverKey;
            break;
        case ServerCert::OtherName:
            options.certFile = certs.otherCert;
            options.keyFile = certs.otherKey;
            break;
        case ServerCert::SelfSigned:
            options.certFile = certs.selfSignedCert;
            options.keyFile = certs.selfSignedKey;
            break;
        }
        server = std::make_unique<cloudsim::TlsServer>(options);
        if (caPath.empty()) {
            caPath = certs.caCert;
        }
        config.loadFromText("[xelu]\nca_path = " + caPath + "\n[host]\ncloud.test = 127.0.0.1\n");
    }

    // Where "cloud.test" lives by the configuration.
    std::string hostAddress() {
        const std::string listed = config.getSection("host").getValue(testcerts::SERVER_NAME, "");
        return listed.substr(0, listed.find(','));
    }
    Poco::Net::SocketAddress address() { return Poco::Net::SocketAddress(hostAddress(), server->listenPort()); }

    TempDir dir;
    testcerts::Files certs;
    std::unique_ptr<cloudsim::TlsServer> server;
    RztConfig config;
};
