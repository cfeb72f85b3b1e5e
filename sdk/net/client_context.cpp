/*
 * Builds HTTPS sessions whose certificate check is tied to the URL's host, even when the
 * connection goes to another name or address. createHttpsSession joins the other two functions:
 * one supplies a new context, the other the name to check.
 */
#include "client_context.h"

#include <Poco/Net/IPAddress.h>

#include "server_config.h"

namespace xelu {

net::Context::Ptr createClientContext(RztConfig& config) {
    const std::string caPath = config.getString(CA_PATH_SECTION, CA_PATH_KEY, DEFAULT_CA_PATH);
    return net::Context::Ptr(new net::Context(net::Context::CLIENT_USE, "", "", caPath,
                                                          net::Context::VERIFY_STRICT, 9, false,
                                                          "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH"));
}

std::string tlsHostName(const std::string& urlHost) {
    Poco::Net::IPAddress literal;
    std::string host = urlHost;
    // An IPv6 literal stands in brackets in a URL. "[::1]" is cut to "::1", parses as an address
    // and yields the default host; "api.example.com" does not parse and is returned unchanged.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    if (host.empty() || Poco::Net::IPAddress::tryParse(host, literal)) {
        return ServerConfig::DEFAULT_HOST;
    }
    return host;
}

std::unique_ptr<net::HTTPSClientSession> createHttpsSession(const std::string& urlHost,
                                                                  const std::string& connectHost, Poco::UInt16 port,
                                                                  RztConfig& config) {
    net::Context::Ptr context = createClientContext(config);
    net::SecureStreamSocket socket(context);
    // The name is set before the session takes the socket. connectHost may be a resolved address,
    // which is not the name to check the certificate against.
    socket.setPeerHostName(tlsHostName(urlHost));
    auto session = std::make_unique<net::HTTPSClientSession>(socket);
    session->setHost(connectHost);
    session->setPort(port);
    return session;
}

}  // namespace xelu
