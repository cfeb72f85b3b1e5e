/*
 * Tests the static settings calls of the SDK: version data, key names, directories, configuration
 * text and the start of the process logger. The settings belong to the whole process and not to
 * one test, so the tests rely on running in the order they stand in: two of them expect the
 * initial SDK directory, which the second then replaces without putting it back. The last test
 * takes the longest path: it puts something at the configuration path, starts the logger, which
 * reads it, and then compares the log file, the kept refusal and the loaded value.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <string>

#include <gtest/gtest.h>

#include "data_logger.h"
#include "process_logger.h"
#include "rzt_config.h"
#include "temp_dir.h"
#include "xelu_setting.h"

namespace {

using xelu::XELUConstant;
using xelu::XELUSetting;

TEST(XeluSettingTest, VersionAndPlatform) {
    EXPECT_STREQ(xelu::getVersion(), "5.5.1059.0000");
    EXPECT_EQ(XELUSetting::getVersionType(), 2);
    EXPECT_FALSE(XELUSetting::isMobileVersion());
    EXPECT_STREQ(xelu::getXELUDir(), "XELU/");
}

// The table members holds the real constants, others the expected text for names that break the
// rule. Of the 63 members 13 are such exceptions, which leaves 50 for the rule: KEY_VAD_EOS must
// be "vad_eos", while KEY_IVW_SST is an exception because its value is "sst" and not "ivw_sst".
TEST(XeluSettingTest, EveryKeyIsTheLowerCaseRestOfItsName) {
    const struct {
        const char* name;
        const char* value;
    } members[] = {
        {"KEY_RAW_AUDIO_PATH", XELUConstant::KEY_RAW_AUDIO_PATH},
        {"KEY_DATALOG_SIZE", XELUConstant::KEY_DATALOG_SIZE},
        {"KEY_DATALOG_PATH", XELUConstant::KEY_DATALOG_PATH},
        {"KEY_SAVE_DATALOG", XELUConstant::KEY_SAVE_DATALOG},
        {"KEY_DEBUG_LOG", XELUConstant::KEY_DEBUG_LOG},
        {"EMPTY_STRING", XELUConstant::EMPTY_STRING},
        {"KEY_CARD_SAMPLE_RATE", XELUConstant::KEY_CARD_SAMPLE_RATE},
        {"KEY_SOUND_CARD", XELUConstant::KEY_SOUND_CARD},
        {"KEY_CLEAN_DIALOG_HISTORY", XELUConstant::KEY_CLEAN_DIALOG_HISTORY},
        {"USER", XELUConstant::USER},
        {"AUTO", XELUConstant::AUTO},
        {"INTERACT_MODE_CONTINUOUS", XELUConstant::INTERACT_MODE_CONTINUOUS},
        {"INTERACT_MODE_ONESHOT", XELUConstant::INTERACT_MODE_ONESHOT},
        {"WORK_MODE_INTENT", XELUConstant::WORK_MODE_INTENT},
        {"WORK_MODE_REC_ONLY", XELUConstant::WORK_MODE_REC_ONLY},
        {"ENGINE_TYPE_MIXED", XELUConstant::ENGINE_TYPE_MIXED},
        {"ENGINE_TYPE_LOCAL", XELUConstant::ENGINE_TYPE_LOCAL},
        {"ENGINE_TYPE_CLOUD", XELUConstant::ENGINE_TYPE_CLOUD},
        {"RES_TYPE_ASSETS", XELUConstant::RES_TYPE_ASSETS},
        {"RES_TYPE_PATH", XELUConstant::RES_TYPE_PATH},
        {"KEY_CAE_PARAMS", XELUConstant::KEY_CAE_PARAMS},
        {"KEY_LIB_CAE", XELUConstant::KEY_LIB_CAE},
        {"KEY_LEXICON_ID", XELUConstant::KEY_LEXICON_ID},
        {"KEY_GRAMMAR_ID", XELUConstant::KEY_GRAMMAR_ID},
        {"KEY_BUILD_PATH", XELUConstant::KEY_BUILD_PATH},
        {"KEY_CONTENT", XELUConstant::KEY_CONTENT},
        {"KEY_NAME", XELUConstant::KEY_NAME},
        {"KEY_THRESHOLD", XELUConstant::KEY_THRESHOLD},
        {"KEY_INTERACT_MODE", XELUConstant::KEY_INTERACT_MODE},
        {"KEY_INTENT_ENGINE_TYPE", XELUConstant::KEY_INTENT_ENGINE_TYPE},
        {"KEY_WAKEUP_MODE", XELUConstant::KEY_WAKEUP_MODE},
        {"KEY_WORK_MODE", XELUConstant::KEY_WORK_MODE},
        {"KEY_NLP_USER_DATA", XELUConstant::KEY_NLP_USER_DATA},
        {"KEY_IAT_USER_DATA", XELUConstant::KEY_IAT_USER_DATA},
        {"KEY_SAMPLE_RATE", XELUConstant::KEY_SAMPLE_RATE},
        {"KEY_DATA_SOURCE", XELUConstant::KEY_DATA_SOURCE},
        {"KEY_DATA_TYPE", XELUConstant::KEY_DATA_TYPE},
        {"KEY_SCENE", XELUConstant::KEY_SCENE},
        {"KEY_TAG", XELUConstant::KEY_TAG},
        {"KEY_IVW_SST", XELUConstant::KEY_IVW_SST},
        {"KEY_IVW_THRESHOLD", XELUConstant::KEY_IVW_THRESHOLD},
        {"KEY_RES_PATH", XELUConstant::KEY_RES_PATH},
        {"KEY_RES_TYPE", XELUConstant::KEY_RES_TYPE},
        {"KEY_ENGINE_TYPE", XELUConstant::KEY_ENGINE_TYPE},
        {"KEY_ASR_PTT", XELUConstant::KEY_ASR_PTT},
        {"KEY_ACCENT", XELUConstant::KEY_ACCENT},
        {"KEY_LANGUAGE", XELUConstant::KEY_LANGUAGE},
        {"KEY_CLOUD_VAD_EOS", XELUConstant::KEY_CLOUD_VAD_EOS},
        {"KEY_VAD_EOS", XELUConstant::KEY_VAD_EOS},
        {"KEY_VAD_BOS", XELUConstant::KEY_VAD_BOS},
        {"KEY_VAD_TYPE", XELUConstant::KEY_VAD_TYPE},
        {"KEY_VAD_ENABLE", XELUConstant::KEY_VAD_ENABLE},
        {"KEY_RESULT_TIMEOUT", XELUConstant::KEY_RESULT_TIMEOUT},
        {"KEY_NETWORK_TIMEOUT", XELUConstant::KEY_NETWORK_TIMEOUT},
        {"KEY_INTERACT_TIMEOUT", XELUConstant::KEY_INTERACT_TIMEOUT},
        {"KEY_XELU_CHID_URL", XELUConstant::KEY_XELU_CHID_URL},
        {"KEY_XELU_PUSHNODE_URL", XELUConstant::KEY_XELU_PUSHNODE_URL},
        {"KEY_XELU_UP_URL", XELUConstant::KEY_XELU_UP_URL},
        {"KEY_SERVER_URL", XELUConstant::KEY_SERVER_URL},
        {"KEY_SOURCE", XELUConstant::KEY_SOURCE},
        {"KEY_ENCRYPT_KEY", XELUConstant::KEY_ENCRYPT_KEY},
        {"KEY_UID", XELUConstant::KEY_UID},
        {"KEY_APPID", XELUConstant::KEY_APPID},
    };
    // Pins the number of rows, so a row dropped from members fails here instead of going
    // unchecked. Adding a row means raising this number too.
    ASSERT_EQ(sizeof(members) / sizeof(members[0]), 63u);
    const struct {
        const char* name;
        const char* value;
    } others[] = {{"EMPTY_STRING", ""},
                  {"USER", "user"},
                  {"AUTO", "auto"},
                  {"INTERACT_MODE_CONTINUOUS", "continuous"},
                  {"INTERACT_MODE_ONESHOT", "oneshot"},
                  {"WORK_MODE_INTENT", "intent"},
                  {"WORK_MODE_REC_ONLY", "rec_only"},
                  {"ENGINE_TYPE_MIXED", "mixed"},
                  {"ENGINE_TYPE_LOCAL", "local"},
                  {"ENGINE_TYPE_CLOUD", "cloud"},
                  {"RES_TYPE_ASSETS", "assets"},
                  {"RES_TYPE_PATH", "path"},
                  {"KEY_IVW_SST", "sst"}};
    for (const auto& member : members) {
        std::string expected;
        // A separate flag is needed because an empty expected text does not mean "not listed":
        // EMPTY_STRING is listed and its value is empty.
        bool found = false;
        for (const auto& other : others) {
            if (std::string(other.name) == member.name) {
                expected = other.value;
                found = true;
            }
        }
        if (!found) {
            const std::string name(member.name);
            // rfind with position 0 can match only at the start, so this is a prefix test. It must
            // come before substr(4), which would otherwise cut four characters that are not the
            // prefix.
            ASSERT_EQ(name.rfind("KEY_", 0), 0u) << name;
            for (char c : name.substr(4)) {
                // tolower takes only EOF or values of an unsigned char, so a char that may be
                // negative is cast first. Underscores pass through unchanged.
                expected += static_cast<char>(tolower(static_cast<unsigned char>(c)));
            }
        }
        // One side is a std::string, so the characters are compared and not the addresses of two
        // literals.
        EXPECT_EQ(member.value, expected) << member.name;
    }
}

TEST(XeluSettingTest, DirectoriesNeedTheirFinalSlash) {
    EXPECT_FALSE(XELUSetting::setDataLogDir(nullptr));
    EXPECT_TRUE(XELUSetting::setDataLogDir("logs/data/"));
    EXPECT_FALSE(XELUSetting::setDataLogDir("logs/other"));
    EXPECT_FALSE(XELUSetting::setDataLogDir(""));
    // A refused directory leaves the accepted one in force: neither "logs/other" nor the empty
    // text has replaced "logs/data/".
    EXPECT_EQ(xelu::DataLogger::getDataLogDir(), "logs/data/");
    EXPECT_FALSE(XELUSetting::setRawAudioDir("raw"));
    EXPECT_FALSE(XELUSetting::setRawAudioDir(nullptr));
    EXPECT_TRUE(XELUSetting::setRawAudioDir("raw/"));
}

// Unlike the log directories, this one needs no final slash; only null and the empty text are
// refused. The "%s" in the name must come back as it went in, which shows that the text is not
// used as a format.
TEST(XeluSettingTest, SdkDirectoryIsTakenVerbatim) {
    EXPECT_FALSE(XELUSetting::setXELUDir(nullptr));
    EXPECT_FALSE(XELUSetting::setXELUDir(""));
    EXPECT_STREQ(xelu::getXELUDir(), "XELU/");
    EXPECT_TRUE(XELUSetting::setXELUDir("work%s dir"));
    EXPECT_STREQ(xelu::getXELUDir(), "work%s dir");
}

TEST(XeluSettingTest, ConfigurationTextIsTakenOnce) {
    TempDir dir;
    EXPECT_FALSE(XELUSetting::setRztDir(nullptr));
    EXPECT_FALSE(XELUSetting::setRztDir("no-slash"));
    ASSERT_TRUE(XELUSetting::setRztDir(dir.path().c_str()));
    // Refused texts do not use up the single chance: after the empty text and null, the first real
    // text is still taken, and only the one after it is turned away.
    EXPECT_FALSE(XELUSetting::setRztCfg(""));
    EXPECT_FALSE(XELUSetting::setRztCfg(nullptr));
    EXPECT_TRUE(XELUSetting::setRztCfg("[logger]\nxelu-level=1\n"));
    EXPECT_FALSE(XELUSetting::setRztCfg("[logger]\nxelu-level=2\n"));
}

// An empty directory is a different case: createAgent passes one, and it is accepted.
TEST(XeluSettingTest, InitLoggerRefusesNull) { EXPECT_FALSE(XELUSetting::initLogger(nullptr)); }

// rzt.cfg is read while the process logger starts: a FIFO there neither holds the start nor is
// waited on, a device is not read without end, a file too large is refused whole, and each refusal
// reaches the log once the logger runs. A good file after them is loaded (a refused load may be tried
// again) and logs nothing.
TEST(XeluSettingTest, ARefusedConfigurationFileIsToldInTheLog) {
    const struct {
        const char* name;
        const char* reason;  // null: a good file
    } cases[] = {{"fifo", "not a regular file"},
                 {"zero", "not a regular file"},
                 {"folder", "not a regular file"},
                 {"large", "file too large"},
                 {"good", nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The name is appended directly, so the path of TempDir has to end in a slash, as
        // setRztDir demands as well.
        const std::string path = dir.path() + "rzt.cfg";
        const std::string name = c.name;
        if (name == "fifo") {
            // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang
            // the test here.
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        } else if (name == "zero") {
            // The link leads to a character device whose reads never reach an end, so only a look
            // at the file type can stop the load in time.
            ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0);
        } else if (name == "folder") {
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        } else if (name == "large") {
            dir.write("rzt.cfg", "[logger]\nxelu-level = 1\n");
            // The file begins with valid text and is stretched with zero bytes to 2 << 20, that is
            // 2097152 bytes. A loader that read just the beginning would find level 1, so the
            // fallback 4 expected below shows that nothing of it was used.
            ASSERT_EQ(truncate(path.c_str(), 2 << 20), 0);
        } else {
            dir.write("rzt.cfg", "[logger]\nxelu-level = 1\n");
        }
        // The directory has to be set before initLogger, because the start of the logger is what
        // reads rzt.cfg from it.
        ASSERT_TRUE(XELUSetting::setRztDir(dir.path().c_str()));
        const std::string logDir = dir.path() + "log/";
        ASSERT_TRUE(XELUSetting::initLogger(logDir.c_str()));
        // Logged lines may still be queued, so they are brought to the file before it is read.
        ASSERT_TRUE(xelu::ProcessLogger::sync());
        const std::string log = TempDir::read(logDir + xelu::ProcessLogger::MAP_FILE_NAME);
        xelu::XELUSetting::setNetLogLevel(xelu::LOG_OFF);  // closes the logger for the next case
        // The path is part of the line, so a refusal left from an earlier case, with its own
        // directory, cannot match. By now initLogger has taken the load error for the log, yet
        // getLoadRefusal must still return the text.
        const std::string line = "configuration " + path + " refused: ";
        // What the agent tells the application at its creation: the refusal, until a load succeeds.
        EXPECT_EQ(RztConfig::getInstance().getLoadRefusal().rfind(line, 0) == 0, c.reason != nullptr);
        if (c.reason == nullptr) {
            EXPECT_EQ(log.find(line), std::string::npos);
            // The fallback is 4 and the file says 1, so a result of 1 can only come from the
            // loaded file.
            EXPECT_EQ(RztConfig::getInstance().getInt("logger", "xelu-level", 4), 1);
        } else {
            EXPECT_NE(log.find(line + c.reason), std::string::npos) << log.substr(0, 2000);
            // Getting the fallback also shows that no level from a configuration loaded earlier in
            // the process is still held.
            EXPECT_EQ(RztConfig::getInstance().getInt("logger", "xelu-level", 4), 4);
        }
    }
}

}  // namespace
