/*
 * Pins down the text helpers: trimming, splitting, pattern search, number conversion, JSON, HTTP
 * dumps and the copying of protobuf string maps. Results are mostly compared with exact literals,
 * so a change in key order, spacing or escaping shows up at once. The table-driven tests name the
 * failing row through SCOPED_TRACE. The failing search also needs a log sink, since its outcome is
 * a logged line besides the returned false.
 */
#include <arpa/inet.h>

#include <map>
#include <string>
#include <vector>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <gtest/gtest.h>
#include <json/value.h>

#include "capture_sink.h"
#include "json_util.h"
#include "message_text.h"
#include "string_util.h"

namespace {

using Pieces = std::vector<std::string>;

TEST(StringUtil, TrimAndAffixes) {
    EXPECT_EQ(StringUtil::trim(" \t\r\n\v\fa b\r\n"), "a b");
    EXPECT_EQ(StringUtil::trim("\xA0x\xA0"), "\xA0x\xA0");  // bytes above 0x7F are not white space
    // An empty affix fits any text, and an affix longer than the text is simply false.
    EXPECT_TRUE(StringUtil::startsWith("abc", ""));
    EXPECT_TRUE(StringUtil::startsWith("abc", "ab"));
    EXPECT_FALSE(StringUtil::startsWith("ab", "abc"));
    EXPECT_TRUE(StringUtil::endsWith("abc", ""));
    EXPECT_TRUE(StringUtil::endsWith("dir/", "/"));
    EXPECT_FALSE(StringUtil::endsWith("ab", "abc"));
}

// The three ways differ in what they do with empty pieces. split drops them, so ",a,,b," gives a
// and b. splitFirst cuts at the first delimiter only and drops an empty side, so "k=" and a bare
// "k" both give one piece. splitRegexp keeps them, so "," gives two empty pieces, and it reads the
// delimiter as a pattern.
TEST(StringUtil, SplittingTable) {
    struct Case {
        const char* how;
        std::string text;
        std::string delimiter;
        Pieces expected;
    };
    const Case cases[] = {
        {"split", ",a,,b,", ",", {"a", "b"}},
        {"split", "", ",", {}},
        {"split", "abc", ",", {"abc"}},
        {"split", "a::b", "::", {"a", "b"}},
        {"first", "k=v=w", "=", {"k", "v=w"}},
        {"first", "=v", "=", {"v"}},
        {"first", "k=", "=", {"k"}},
        {"first", "kv", "=", {"kv"}},
        {"first", "", "=", {}},
        {"regexp", "x,", ",", {"x", ""}},
        {"regexp", "x", ",", {"x"}},
        {"regexp", "a, b,c", ",(\\s)*", {"a", "b", "c"}},
        {"regexp", "", ",", {""}},
        {"regexp", ",", ",", {"", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.how) + " \"" + c.text + "\"");
        Pieces out{"kept"};  // every split appends
        // how is a plain char pointer; without the std::string, == would compare addresses.
        if (std::string(c.how) == "split") {
            StringUtil::split(c.text, c.delimiter, out);
        } else if (std::string(c.how) == "first") {
            StringUtil::splitFirst(c.text, c.delimiter, out);
        } else {
            StringUtil::splitRegexp(c.text, c.delimiter, out);
        }
        Pieces expected{"kept"};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(out, expected);
    }
}

// The search is not tied to the whole text, so a caller who wants that has to write ^ and $.
TEST(StringUtil, MatchRegexpFindsThePatternAnywhere) {
    EXPECT_TRUE(StringUtil::matchRegexp("[abc]def", "^\\[(\\w)+\\]"));
    EXPECT_TRUE(StringUtil::matchRegexp("xx abc", "abc"));
    EXPECT_FALSE(StringUtil::matchRegexp("xx abc", "^abc"));
    EXPECT_FALSE(StringUtil::matchRegexp("ABC", "abc"));       // case-sensitive
    EXPECT_FALSE(StringUtil::matchRegexp("\xC3\xA9", "\\w"));  // no UTF-8 mode: é is no word character
    // A malformed pattern throws to the caller, unlike a search that fails while running, which
    // the next test shows is logged and gives false.
    EXPECT_THROW(StringUtil::matchRegexp("x", "(unclosed"), Poco::RegularExpressionException);
}

TEST(StringUtil, AFailingSearchIsLoggedAndGivesFalse) {
    // Has to be in place before the search, or the line would be missed.
    CaptureSink sink;
    // Nested repetition on a near-miss exhausts the matcher's step limit instead of finishing.
    const std::string text = std::string(40, 'a') + "!";
    EXPECT_FALSE(StringUtil::matchRegexp(text, "^(a+)+$"));
    const auto lines = sink.lines();
    // An ASSERT, because lines[0] below must not be touched when nothing was logged.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, "E");
    EXPECT_EQ(lines[0].tag, "StringUtil");
    // rfind from position 0 tests the prefix only; the rest of the message is left open.
    EXPECT_EQ(lines[0].text.rfind("RegularExpressionException in splitRegexp, ", 0), 0u) << lines[0].text;
}

TEST(StringUtil, NumbersFromAndToText) {
    EXPECT_EQ(StringUtil::toInt("  12abc"), 12);
    EXPECT_EQ(StringUtil::toInt("abc"), 0);
    EXPECT_EQ(StringUtil::toInt("-7"), -7);
    // Twenty digits do not fit a 64-bit long, whose largest value has nineteen.
    EXPECT_EQ(StringUtil::toLong("99999999999999999999"), LONG_MAX);  // saturates
    EXPECT_EQ(StringUtil::toInt64("ff", 16), 255);
    EXPECT_FALSE(StringUtil::toBool(""));
    EXPECT_FALSE(StringUtil::toBool("0"));
    EXPECT_TRUE(StringUtil::toBool("1"));
    // The word is not interpreted: of the texts tried here only "" and a lone "0" are false, so
    // "false" and "00" are true.
    EXPECT_TRUE(StringUtil::toBool("false"));
    EXPECT_TRUE(StringUtil::toBool("00"));
    // Written as a subtraction because 2147483648 does not fit an int, so the literal with a minus
    // sign would have a wider type.
    EXPECT_EQ(StringUtil::intToString(-2147483647 - 1), "-2147483648");
    EXPECT_EQ(StringUtil::longToString(1702000000000L), "1702000000000");
    EXPECT_EQ(StringUtil::ulongToString(1844674407370955161UL), "1844674407370955161");
    // 0xAB takes two hex digits and is padded to four; a null format gives an empty text.
    EXPECT_EQ(StringUtil::formatNumber(0xAB, "%04x"), "00ab");
    EXPECT_EQ(StringUtil::formatNumber(0xAB, nullptr), "");
    // 258 is 0x0102. htonl puts the high byte first in memory and int32ToBytes keeps the memory
    // order, so the result is 00 00 01 02 on any host.
    const std::string bytes = int32ToBytes(static_cast<int32_t>(htonl(258)));
    // The length is given because the literal starts with a zero byte, where a string built
    // without it would end.
    EXPECT_EQ(bytes, std::string("\x00\x00\x01\x02", 4));
}

TEST(JsonUtil, CompactSortedWithoutFinalLineFeed) {
    // The members go in as b, a, c and come out sorted by key.
    Json::Value object(Json::objectValue);
    object["b"] = 2;
    object["a"] = "x y";
    object["c"] = Json::Value(Json::arrayValue);
    object["c"].append(1);
    EXPECT_EQ(JsonUtil::toString(object), "{\"a\":\"x y\",\"b\":2,\"c\":[1]}");

    Json::Value parsed;
    ASSERT_TRUE(JsonUtil::parse("// a comment\n{ \"k\" : \"v\" }", parsed));
    EXPECT_TRUE(JsonUtil::hasMember(parsed, "k"));
    EXPECT_FALSE(JsonUtil::hasMember(parsed, "v"));
    // A number or an array has no members, and asking gives false instead of an error.
    EXPECT_FALSE(JsonUtil::hasMember(Json::Value(3), "k"));
    EXPECT_FALSE(JsonUtil::hasMember(Json::Value(Json::arrayValue), "k"));
}

// The depth counts how many levels of objects become strings. Depth 0 is the plain form, depth 1
// turns m into a string, and depth 2 first turns the "in" object inside it into one. Quotes are
// escaped once for each level, so those around x have one backslash at depth 1 and three at depth
// 2.
TEST(JsonUtil, FlattenedNestsObjectsAsStringsDownToTheDepth) {
    Json::Value inner(Json::objectValue);
    inner["x"] = 1;
    Json::Value middle(Json::objectValue);
    middle["in"] = inner;
    Json::Value outer(Json::objectValue);
    outer["m"] = middle;
    outer["list"] = Json::Value(Json::arrayValue);
    outer["list"].append(inner);  // arrays are never entered
    EXPECT_EQ(JsonUtil::toStringFlattened(outer, 0), JsonUtil::toString(outer));
    EXPECT_EQ(JsonUtil::toStringFlattened(outer, 1), "{\"list\":[{\"x\":1}],\"m\":\"{\\\"in\\\":{\\\"x\\\":1}}\"}");
    EXPECT_EQ(JsonUtil::toStringFlattened(outer, 2),
              "{\"list\":[{\"x\":1}],\"m\":\"{\\\"in\\\":\\\"{\\\\\\\"x\\\\\\\":1}\\\"}\"}");
    // A value that is not an object comes out as it is, whatever the depth.
    EXPECT_EQ(JsonUtil::toStringFlattened(Json::Value(5), 3), "5");
}

TEST(JsonUtil, MalformedTextIsRefusedWithoutACrash) {
    // Besides cut-off and misspelt JSON there are 5000 open brackets, for which the parser must
    // give up with false before its nesting uses up the stack.
    const std::string cases[] = {"", "{", "{\"a\":}", "[1,2", "\"unterminated", std::string(5000, '['), "{\"a\" 1}"};
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(0, 20));
        Json::Value value;
        EXPECT_FALSE(JsonUtil::parse(text, value));
    }
}

TEST(MessageText, HttpDumpsAreTheWireFormFollowedByTheBody) {
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, "/reg?x=1", Poco::Net::HTTPMessage::HTTP_1_1);
    request.setHost("example.invalid");
    // The dump prints the headers that were set and adds none: the length line is there because of
    // this call, and the response below, which sets no length, has none.
    request.setContentLength(2);
    EXPECT_EQ(dumpHttpRequest(request, "{}"),
              "POST /reg?x=1 HTTP/1.1\r\nHost: example.invalid\r\nContent-Length: 2\r\n\r\n{}");
    Poco::Net::HTTPResponse response(Poco::Net::HTTPResponse::HTTP_OK);
    // No version was given for the response, and Poco then uses HTTP/1.0.
    EXPECT_EQ(dumpHttpResponse(response, "ok"), "HTTP/1.0 200 OK\r\n\r\nok");
}

TEST(MessageText, ProtoMapPairsOverrideExistingKeys) {
    google::protobuf::Map<std::string, std::string> from;
    from["a"] = "1";
    from["b"] = "2";
    // Covers the three cases: "a" is in both and takes the new value, "b" is added, and "c" is
    // only in the target and stays.
    std::map<std::string, std::string> to{{"a", "old"}, {"c", "3"}};
    copyProtoStringMap(from, to);
    const std::map<std::string, std::string> expected{{"a", "1"}, {"b", "2"}, {"c", "3"}};
    EXPECT_EQ(to, expected);
}

}  // namespace
