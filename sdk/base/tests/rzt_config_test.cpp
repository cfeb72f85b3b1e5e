/*
 * Exercises the configuration store and the key-value cache on disk, each test in a throwaway
 * folder. The configuration tests build their own RztConfig, point it at the folder with setDir
 * and feed it from a file or a text; the first load that succeeds shuts out all later ones. The
 * cache tests go through the process-wide RztConfig instead, because LocalCache places its folder
 * under that instance's directory. So the directory has to be set before LocalCache::init, which
 * in turn comes before any put or get.
 */
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "file_util.h"
#include "obscure.h"
#include "rzt_config.h"
#include "temp_dir.h"

namespace {

// Runs the body in dir as working folder and comes back.
template <typename Body>
void inFolder(const std::string& dir, Body body) {
    // A failed ASSERT returns from this helper only, so the calling test goes on with its next
    // statement.
    char previous[PATH_MAX];
    ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    body();
    // The working folder belongs to the whole process. Without the way back, later tests would
    // resolve relative paths inside a folder that TempDir is about to delete.
    ASSERT_EQ(chdir(previous), 0);
}

TEST(RztConfig, DirectoryDefaultsToRztAndNeedsItsFinalSlash) {
    TempDir dir;
    // The default directory is relative, so it is tried inside the temp folder to keep "rzt" out
    // of the place the tests were started from.
    inFolder(dir.path(), [] {
        RztConfig config;
        EXPECT_EQ(config.getDir(), "rzt/");
        EXPECT_TRUE(FileUtil::isDirectory("rzt"));
        EXPECT_EQ(config.getConfigPath(), "rzt/rzt.cfg");
    });
    RztConfig config;
    // path() ends with a slash, so this names "<temp>/conf". It is refused for its missing final
    // slash alone; the same name with the slash is accepted, and the folder then exists although
    // the test never made it.
    EXPECT_FALSE(config.setDir(dir.path() + "conf"));
    EXPECT_TRUE(config.setDir(dir.path() + "conf/"));
    EXPECT_EQ(config.getConfigPath(), dir.path() + "conf/rzt.cfg");
    EXPECT_TRUE(FileUtil::isDirectory(dir.path() + "conf"));
}

TEST(RztConfig, LoadsOnceEitherWay) {
    TempDir dir;
    {
        RztConfig config;
        ASSERT_TRUE(config.setDir(dir.path()));
        // Before anything is loaded a read gives the caller's default.
        EXPECT_EQ(config.getInt("logger", "xelu-level", 4), 4);
        EXPECT_FALSE(config.load());  // no file yet; may be tried again
        dir.write("rzt.cfg", "[logger]\nxelu-level = 1\nxelu-file = a.log\n[host]\nh1 = 1.2.3.4,5.6.7.8\n");
        EXPECT_TRUE(config.load());
        EXPECT_EQ(config.getInt("logger", "xelu-level", 4), 1);
        EXPECT_EQ(config.getString("logger", "xelu-file", "xelu.log"), "a.log");
        // The section is loaded but lacks this key, so the default still applies key by key.
        EXPECT_EQ(config.getLong("logger", "xelu-maxsize", 104857600L), 104857600L);
        // A comma does not split a value; the list of addresses comes back as one string.
        EXPECT_EQ(config.getSection("host").getValue("h1", ""), "1.2.3.4,5.6.7.8");
        EXPECT_FALSE(config.load());
        // After one success both ways in are closed: level 3 from this text is dropped and the
        // file's 1 stays.
        EXPECT_FALSE(config.loadFromText("[logger]\nxelu-level = 3\n"));
        EXPECT_EQ(config.getInt("logger", "xelu-level", 4), 1);
    }
    {
        RztConfig config;
        ASSERT_TRUE(config.setDir(dir.path()));
        // An empty text counts as a failed load and does not use up the single success, so the
        // next text is still taken.
        EXPECT_FALSE(config.loadFromText(""));
        EXPECT_TRUE(config.loadFromText("[logger]\nxelu-level = 3\n"));
        EXPECT_FALSE(config.load());  // the file is there, but a text came first
        // The file left by the first block says level 1 and a.log. Getting 3 and the default
        // xelu.log shows that nothing of the file was mixed in.
        EXPECT_EQ(config.getInt("logger", "xelu-level", 4), 3);
        EXPECT_EQ(config.getString("logger", "xelu-file", "xelu.log"), "xelu.log");
    }
}

// Long values (a CA path, a key table) and a byte-order mark, from the file and from the text, on a
// thread with a small stack: a classifier whose depth grew with the line ran off the stack here.
TEST(RztConfig, LongLinesAndAByteOrderMarkLoadOnASmallStack) {
    const std::string caPath = "/" + std::string(20000, 'c');
    const std::string table(40000, 'f');
    // The mark sits directly before the first section header, so the values are found under "xelu"
    // only if it is skipped.
    const std::string text = "\xEF\xBB\xBF[xelu]\nca_path = " + caPath + "\naes_key_table=" + table + "\n";
    TempDir dir;
    dir.write("rzt.cfg", text);
    // Carries the inputs and results through the single void* argument. It points at locals of
    // this test, which stay alive because the thread is joined before the test returns.
    struct Run {
        const std::string* dir;
        const std::string* text;
        const std::string* caPath;
        const std::string* table;
        bool fromFile = false;
        bool fromText = false;
    } run{&dir.path(), &text, &caPath, &table};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // 512 * 1024 is 524288 bytes, so recursion that goes one level deeper for each of the 40000
    // characters would have about 13 bytes a level.
    pthread_attr_setstacksize(&attributes, 512 * 1024);
    pthread_t small;
    ASSERT_EQ(pthread_create(
                  &small, &attributes,
                  [](void* argument) -> void* {
                      Run& r = *static_cast<Run*>(argument);
                      RztConfig file;
                      file.setDir(*r.dir);
                      // The results are gathered into plain flags and checked by the test's own
                      // thread after the join.
                      r.fromFile = file.load() && file.getString("xelu", "ca_path", "") == *r.caPath &&
                                   file.getString("xelu", "aes_key_table", "") == *r.table &&
                                   file.takeLoadError().empty();
                      RztConfig given;
                      r.fromText = given.loadFromText(*r.text) && given.getString("xelu", "ca_path", "") == *r.caPath;
                      return nullptr;
                  },
                  &run),
              0);
    // The join also orders the memory: the flags are not atomic and may be read only after it.
    pthread_join(small, nullptr);
    pthread_attr_destroy(&attributes);
    EXPECT_TRUE(run.fromFile);
    EXPECT_TRUE(run.fromText);
}

TEST(RztConfig, ALoadOverlappingReadersOnOtherThreads) {
    // Readers poll while the configuration is loaded; the thread sanitizer build checks the sharing.
    RztConfig config;
    std::atomic<int> sawIt{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&config, &sawIt] {
            // The default 1500 differs from the loaded 900, so a reader can leave only after it
            // has seen the loaded value and the loaded section.
            while (config.getInt("xelu", "up_ack_timeout", 1500) != 900 || config.getSection("host").name != "host") {
                std::this_thread::yield();
            }
            ++sawIt;
        });
    }
    // The readers have no other way out: if this load did not take effect, the joins below would
    // never return.
    EXPECT_TRUE(config.loadFromText("[xelu]\nup_ack_timeout = 900\n[host]\nh = 1.1.1.1\n"));
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(sawIt.load(), 3);
}

class LocalCacheTest : public ::testing::Test {
protected:
    // The instance outlives each test while dir_ is new for each, so the directory has to be set
    // again every time.
    void SetUp() override { ASSERT_TRUE(RztConfig::getInstance().setDir(dir_.path())); }
    TempDir dir_;
};

TEST_F(LocalCacheTest, PutThenGetThroughAMaskedCompactJsonFile) {
    LocalCache::init("");
    EXPECT_EQ(LocalCache::getDir(), dir_.path() + "3fa94b20c8d71e6b5a02f4c9d83b71ea/");
    EXPECT_EQ(LocalCache::get("uid", "none"), "none");
    LocalCache::put("uid", "u-1");
    EXPECT_EQ(LocalCache::get("uid", "none"), "u-1");
    const std::string file = LocalCache::getDir() + "local/local.cache";
    std::string bytes = TempDir::read(file);
    EXPECT_EQ(bytes.find("uid"), std::string::npos);  // obscured on disk
    // XOR with the same mask undoes itself, so the masking call also restores the text.
    xorBytes(bytes, kObscureMask);
    EXPECT_EQ(bytes, "{\"uid\":\"u-1\"}");

    LocalCache::put("ssb_mt", "1702000000000");
    LocalCache::put("uid", "u-2");
    bytes = TempDir::read(file);
    xorBytes(bytes, kObscureMask);
    // Keys are written in sorted order, so ssb_mt comes first although uid was put earlier. The
    // second put of uid replaced its value, and the digits stay a JSON string.
    EXPECT_EQ(bytes, "{\"ssb_mt\":\"1702000000000\",\"uid\":\"u-2\"}");
    // readFile takes the mask off itself, so it matches the bytes unmasked by hand.
    EXPECT_EQ(LocalCache::readFile(file), bytes);

    // Another application id has a folder of its own, named by its MD5.
    LocalCache::init("myapp");
    EXPECT_EQ(LocalCache::getDir(), dir_.path() + "8358a413eaf73ed74c998b8a083871af/");
    EXPECT_EQ(LocalCache::get("uid", "none"), "none");
}

TEST_F(LocalCacheTest, ADamagedFileGivesDefaultsAndIsRewrittenByAPut) {
    LocalCache::init("damaged");
    const std::string file = LocalCache::getDir() + "local/local.cache";
    // In turn: a cut-off object, an array, a bare string, 3000 unclosed brackets, and a valid
    // object whose uid is not a string. The last one parses, so the type of the value has to be
    // checked as well.
    const std::string damaged[] = {"{\"uid\":", "[1,2]", "\"text\"", std::string(3000, '['), "{\"uid\":{\"x\":1}}"};
    for (const std::string& text : damaged) {
        // Cut to 20 characters so that the run of brackets does not flood a failure report.
        SCOPED_TRACE(text.substr(0, 20));
        // Overwrites what the put of the previous round left in the file.
        LocalCache::writeFile(file, text);
        EXPECT_EQ(LocalCache::get("uid", "dflt"), "dflt");
        LocalCache::put("k", "v");
        EXPECT_EQ(LocalCache::get("k", "dflt"), "v");
    }
}

TEST_F(LocalCacheTest, ConcurrentPutsKeepEveryKey) {
    LocalCache::init("threads");
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < 20; ++i) {
                // 4 writers with 20 keys each give 80 distinct keys, k0_0 to k3_19. All share one
                // JSON object in one file, so reading, changing and writing it must be one step;
                // otherwise two writers could start from the same content and the later one would
                // drop the other's key.
                LocalCache::put("k" + std::to_string(t) + "_" + std::to_string(i), std::to_string(i));
            }
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < 20; ++i) {
            // The default "" equals none of the written numbers, so a lost key cannot pass
            // unnoticed.
            EXPECT_EQ(LocalCache::get("k" + std::to_string(t) + "_" + std::to_string(i), ""), std::to_string(i));
        }
    }
}

}  // namespace
