/*
 * Turns Poco HTTP messages into text: their own write method fills a string stream, and the body
 * is appended unchanged. The protobuf map copy is separate and leaves other keys of the target
 * alone.
 */
#include "message_text.h"

#include <sstream>

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>

std::string dumpHttpRequest(const Poco::Net::HTTPRequest& request, const std::string& body) {
    std::ostringstream text;
    request.write(text);
    text << body;
    return text.str();
}

std::string dumpHttpResponse(const Poco::Net::HTTPResponse& response, const std::string& body) {
    std::ostringstream text;
    response.write(text);
    text << body;
    return text.str();
}

void copyProtoStringMap(const google::protobuf::Map<std::string, std::string>& from,
                        std::map<std::string, std::string>& to) {
    for (const auto& pair : from) {
        to[pair.first] = pair.second;
    }
}
