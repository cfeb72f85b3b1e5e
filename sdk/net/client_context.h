// The client context of every TLS link the SDK opens: the peer is verified (chain and host name), with
// the CA certificates of rzt.cfg section "xelu" key "ca_path" (a file or a folder; "/etc/ssl/certs" by
// default). Each link gets a fresh context: the context holds the link's TLS state.
#pragma once

#include <memory>
#include <string>

#include "https_client_session.h"
#include "rzt_config.h"

namespace xelu {

constexpr const char* CA_PATH_SECTION = "xelu";
constexpr const char* CA_PATH_KEY = "ca_path";
constexpr const char* DEFAULT_CA_PATH = "/etc/ssl/certs";

net::Context::Ptr createClientContext(RztConfig& config = RztConfig::getInstance());

// The name a link to the URL's host checks the certificate against and sends for SNI: the host
// itself, or the default service host when the URL holds a literal address.
std::string tlsHostName(const std::string& urlHost);

// An HTTPS session to connectHost (the URL's host, or an address the caller resolved it to) that
// checks the server certificate for urlHost (callers give their requests urlHost as Host).
std::unique_ptr<net::HTTPSClientSession> createHttpsSession(const std::string& urlHost,
                                                                  const std::string& connectHost, Poco::UInt16 port,
                                                                  RztConfig& config = RztConfig::getInstance());

}  // namespace xelu
