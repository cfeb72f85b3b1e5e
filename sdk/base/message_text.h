// Text forms of outside message types for logs and maps: HTTP requests and responses as the HTTP
// library writes them on the wire, and protobuf string maps copied into ordered maps.
#pragma once

#include <map>
#include <string>

#include <google/protobuf/map.h>

namespace Poco {
namespace Net {
class HTTPRequest;
class HTTPResponse;
}  // namespace Net
}  // namespace Poco

// Request line (status line), header lines, the empty line, then the body as given.
std::string dumpHttpRequest(const Poco::Net::HTTPRequest& request, const std::string& body);
std::string dumpHttpResponse(const Poco::Net::HTTPResponse& response, const std::string& body);

// Sets every pair of from into to; keys already in to take the new value.
void copyProtoStringMap(const google::protobuf::Map<std::string, std::string>& from,
                        std::map<std::string, std::string>& to);
