/*
 * Checks the reference counting of xelu::Buffer and the key, kind and replace rules of
 * xelu::DataBundle. The tests work on raw pointers and balance each reference by hand, so a leak
 * checker can expose a reference that the classes fail to drop. The buffer tests share one
 * pattern: take a second reference, call an operation that needs sole ownership, then check that
 * the source has one owner left.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "xelu_buffer.h"
#include "xelu_data_bundle.h"

namespace {

using xelu::Buffer;
using xelu::DataBundle;

// The caller receives the one reference from alloc and must release it. No terminating zero is
// copied, so the content has to be read by length.
Buffer* filled(const std::string& bytes) {
    Buffer* buffer = Buffer::alloc(bytes.size());
    memcpy(buffer->data(), bytes.data(), bytes.size());
    return buffer;
}

// count must not exceed the buffer's size, as the bytes are copied without looking for a
// terminator.
std::string bytesOf(const Buffer* buffer, size_t count) {
    return std::string(static_cast<const char*>(buffer->data()), count);
}

TEST(Buffer, ReleaseCountsOwnersAndKeepsStorageOnlyWhenAsked) {
    Buffer* buffer = Buffer::alloc(8);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->size(), 8u);
    // The data pointer alone is enough to find the owning buffer and its size again.
    EXPECT_EQ(Buffer::bufferFromData(buffer->data()), buffer);
    EXPECT_EQ(Buffer::sizeFromData(buffer->data()), 8u);
    // The count starts at 1 and these calls raise it to 3. The two releases below return 3 and 2,
    // leaving one owner.
    buffer->acquire();
    buffer->acquire();
    EXPECT_EQ(buffer->release(0), 3);  // count before the call
    EXPECT_FALSE(buffer->onlyOwner());
    // With two owners left, attemptEdit refuses and makes no copy, unlike edit().
    EXPECT_EQ(buffer->attemptEdit(), nullptr);
    EXPECT_EQ(buffer->release(0), 2);  // so the first release left 2
    EXPECT_TRUE(buffer->onlyOwner());
    EXPECT_EQ(buffer->attemptEdit(), buffer);

    // Still owned: dealloc refuses and the buffer stays usable.
    EXPECT_EQ(Buffer::dealloc(buffer), -1);
    // Takes the count from 1 to 0 without freeing the storage, which is the state in which dealloc
    // accepts the buffer.
    EXPECT_EQ(buffer->release(Buffer::KEEP_STORAGE), 1);
    EXPECT_EQ(Buffer::dealloc(buffer), 0);

    // A size of zero still gives a real buffer that has to be released, not a null pointer.
    Buffer* empty = Buffer::alloc(0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->size(), 0u);
    EXPECT_EQ(empty->release(0), 1);  // the last owner frees it (LeakSanitizer checks)
    EXPECT_EQ(Buffer::sizeFromData(nullptr), 0u);
}

TEST(Buffer, EditOfASharedBufferCopiesAndGivesUpOneReference) {
    Buffer* shared = filled("0123456789");
    shared->acquire();
    Buffer* edited = shared->edit();
    ASSERT_NE(edited, nullptr);
    EXPECT_NE(edited, shared);
    EXPECT_EQ(bytesOf(edited, 10), "0123456789");
    EXPECT_TRUE(shared->onlyOwner());   // the edit dropped one of its two references
    EXPECT_EQ(shared->edit(), shared);  // a sole owner edits in place
    EXPECT_EQ(edited->release(0), 1);
    EXPECT_EQ(shared->release(0), 1);
}

TEST(Buffer, EditResizeCopiesWhatFitsFromASharedBuffer) {
    struct Case {
        size_t newSize;
        size_t kept;
    };
    // Shrinking to 4 keeps 4 bytes and growing to 20 keeps the 10 there were. The equal size 10
    // shows that a shared buffer is copied even when nothing changes in length.
    for (const Case& c : {Case{4, 4}, Case{20, 10}, Case{10, 10}}) {
        SCOPED_TRACE(c.newSize);
        Buffer* shared = filled("0123456789");
        shared->acquire();
        Buffer* resized = shared->editResize(c.newSize);
        ASSERT_NE(resized, nullptr);
        EXPECT_NE(resized, shared);
        EXPECT_EQ(resized->size(), c.newSize);
        // Only the kept bytes are compared; when growing, the content of the added bytes is left
        // unchecked.
        EXPECT_EQ(bytesOf(resized, c.kept), std::string("0123456789", c.kept));
        EXPECT_TRUE(shared->onlyOwner());
        resized->release(0);
        shared->release(0);
    }
    // A sole owner resizes in place (perhaps moved) and keeps its bytes.
    Buffer* own = filled("abcdef");
    // The storage may move, so own must not be used after this call; from here on grown carries
    // the only reference.
    Buffer* grown = own->editResize(100000);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(grown->size(), 100000u);
    EXPECT_EQ(bytesOf(grown, 6), "abcdef");
    EXPECT_TRUE(grown->onlyOwner());
    grown->release(0);
}

TEST(Buffer, ResetAndCopyMakeNewBuffers) {
    Buffer* shared = filled("abc");
    shared->acquire();
    // Like edit(), reset gives up one of the two references to the shared buffer, but the new
    // buffer is only checked for its size, not for content.
    Buffer* fresh = shared->reset(5);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->size(), 5u);
    EXPECT_TRUE(shared->onlyOwner());
    Buffer* copy = shared->copy();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(bytesOf(copy, 3), "abc");
    EXPECT_TRUE(shared->onlyOwner());  // a copy leaves the source's owners alone
    // Each of the three buffers has exactly one reference left here, so one release apiece frees
    // them all.
    copy->release(0);
    fresh->release(0);
    shared->release(0);
}

TEST(DataBundle, PutsAndGetsFollowKeyKindAndReplace) {
    DataBundle* bundle = new DataBundle();
    EXPECT_TRUE(bundle->putInt("n", 1, false));
    // The last argument allows replacing: with false an existing key is refused and keeps its
    // value, with true it is overwritten.
    EXPECT_FALSE(bundle->putInt("n", 2, false));
    EXPECT_EQ(bundle->getInt("n", -1), 1);
    EXPECT_TRUE(bundle->putInt("n", 2, true));
    EXPECT_EQ(bundle->getInt("n", -1), 2);
    // Another kind is refused even with replace, and the int stays.
    EXPECT_FALSE(bundle->putString("n", "text", true));
    EXPECT_EQ(bundle->getInt("n", -1), 2);
    // An int entry is not widened for getLong; the kinds must match, otherwise the default comes
    // back.
    EXPECT_EQ(bundle->getLong("n", -7), -7);

    // The value lies outside the 32-bit range, so storing it in an int on the way would show.
    EXPECT_TRUE(bundle->putLong("l", INT64_C(-5000000000), false));
    EXPECT_EQ(bundle->getLong("l", 0), INT64_C(-5000000000));

    // Refused values and keys.
    EXPECT_FALSE(bundle->putString("s", "", true));
    EXPECT_FALSE(bundle->putString("s", nullptr, true));
    EXPECT_FALSE(bundle->putBinary("b", "x", 0, true));
    EXPECT_FALSE(bundle->putBinary("b", "x", -1, true));
    EXPECT_FALSE(bundle->putBinary("b", nullptr, 3, true));
    EXPECT_FALSE(bundle->putInt("", 1, true));
    EXPECT_FALSE(bundle->putInt(nullptr, 1, true));

    // Succeeds without replace, which also proves that the refused puts above left no entry under
    // "s". The put to "b" below does the same for the binary ones.
    EXPECT_TRUE(bundle->putString("s", "hello", false));
    EXPECT_STREQ(bundle->getString("s", "default"), "hello");
    // The zero in the middle shows that the given length is used: a copy that stopped at a
    // terminator would hold one byte.
    const char binary[] = {'a', '\0', 'b'};
    EXPECT_TRUE(bundle->putBinary("b", binary, 3, false));
    int32_t length = -1;
    const char* got = bundle->getBinary("b", &length);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(length, 3);
    EXPECT_EQ(std::string(got, 3), std::string(binary, 3));

    // Wrong kind or missing key: the default, the very pointer given; NULL binary, length untouched.
    const char* fallback = "fallback";
    // EXPECT_EQ on two const char* values compares addresses, so an equal text at another address
    // would fail.
    EXPECT_EQ(bundle->getString("missing", fallback), fallback);
    EXPECT_EQ(bundle->getString("b", fallback), fallback);
    EXPECT_EQ(bundle->getString(nullptr, fallback), fallback);
    length = 77;
    EXPECT_EQ(bundle->getBinary("s", &length), nullptr);
    EXPECT_EQ(length, 77);
    // Without a place for the length the call yields null, although "b" exists and is binary.
    EXPECT_EQ(bundle->getBinary("b", nullptr), nullptr);

    // The std::string forms.
    EXPECT_STREQ(bundle->getString(std::string("s"), std::string("d")), "hello");
    // The returned pointer refers into this default, so it needs a named string that outlives the
    // call; a temporary would already be gone when the pointer is used later.
    const std::string stringDefault = "d";
    EXPECT_EQ(bundle->getString(std::string("none"), stringDefault), stringDefault.c_str());

    EXPECT_FALSE(bundle->remove("absent"));
    EXPECT_FALSE(bundle->remove(""));
    EXPECT_TRUE(bundle->remove("s"));
    EXPECT_FALSE(bundle->remove("s"));
    bundle->destroy();  // releases the remaining values (LeakSanitizer checks)
}

TEST(DataBundle, AdoptsTheEntryMapHandedToIt) {
    // The bundle takes over this map, so the test never deletes it and must not touch it after
    // destroy().
    auto* entries = new DataBundle::EntryMap();
    xelu::IDataBundle* bundle = new DataBundle(entries);
    EXPECT_TRUE(bundle->putBinary("result", "{}", 2, false));
    // The new entry shows up in the map that was passed in, so the bundle works on that map itself
    // and not on a copy.
    EXPECT_EQ(entries->size(), 1u);
    bundle->destroy();
}

}  // namespace
