// Request bodies parsed with escaped NULs kept visible as 0x01, so that no text comes out cut short.
#include "request_json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(RequestJsonTest, AnEscapedNulBecomesAControlCharacterAndNothingElseChanges) {
    struct Case {
        const char* sBody;
        std::string sKeyword;  // the parsed "keyword" text, NULs as 0x01
    } cases[] = {
        {R"({"keyword":"a\u0000b"})", std::string("a\x01"
                                                  "b")},
        {R"({"keyword":"\u0000"})", "\x01"},
        {R"({"keyword":"x\u0000\u0000"})", "x\x01\x01"},
        // An escaped backslash followed by the letters u0000 is text, not an escape.
        {R"({"keyword":"a\\u0000"})", "a\\u0000"},
        {R"({"keyword":"a\\\u0000"})", std::string("a\\\x01")},
        {R"({"keyword":"\u0001\u00001"})", std::string("\x01\x01"
                                                       "1")},
        {R"({"keyword":"\u00e9\u4f60"})", "\xC3\xA9\xE4\xBD\xA0"},
        {R"({"other":"\u0000","keyword":"kept"})", "kept"},
        {R"({"keyword":"plain;nCM:600"})", "plain;nCM:600"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sBody);
        cJSON* root = request_json_parse(c.sBody);
        ASSERT_NE(root, nullptr);
        const cJSON* keyword = cJSON_GetObjectItemCaseSensitive(root, "keyword");
        ASSERT_TRUE(cJSON_IsString(keyword));
        EXPECT_EQ(std::string(keyword->valuestring), c.sKeyword);
        cJSON_Delete(root);
    }
    EXPECT_EQ(request_json_parse(nullptr), nullptr);
    EXPECT_EQ(request_json_parse("{\"keyword\":"), nullptr);
}

}  // namespace
