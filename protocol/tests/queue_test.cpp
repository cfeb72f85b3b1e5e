// The queue's result codes, capacity, sorting, filtering, flushing and closing, alone and with
// several threads at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "queue_simple.h"

namespace {

// A stored value with an identity, so that equal keys can be told apart.
struct Item {
    int key;
    int id;
};

// Ascending by key: keys 1 and 3 give -2, so the 1 sorts first. The keys used here are small, the
// generated ones below 1024, so the subtraction cannot overflow.
int cmp_items(void* a, void* b) { return static_cast<Item*>(a)->key - static_cast<Item*>(b)->key; }

// Filters see the element record, whose first field is the stored pointer.
int filter_key(void* element, void* wanted) {
    // The extra dereference goes from the element record to its first field, the stored Item
    // pointer. As with a comparator, 0 means a match and anything else means keep looking.
    const Item* item = *static_cast<Item**>(element);
    return item->key == *static_cast<int*>(wanted) ? 0 : 1;
}

// Makes a recognisable pointer value out of a number. Nothing may dereference or free it, so it
// goes only into unsorted queues and is compared by value.
void* as_ptr(uintptr_t v) { return reinterpret_cast<void*>(v); }

// Takes elements without waiting until the first result other than Q_OK, so the queue is empty
// afterwards. The queue may hold only Item pointers, and the items must still be alive because
// each key is read after the take.
std::vector<int> drain_keys(queue_t* q) {
    std::vector<int> keys;
    void* e = nullptr;
    while (queue_get(q, &e) == Q_OK) {
        keys.push_back(static_cast<Item*>(e)->key);
    }
    return keys;
}

// Counts calls of count_dispose. A test that uses it has to reset it first, since it is shared by
// the whole program.
int g_disposed = 0;
void count_dispose(void* p) {
    ++g_disposed;
    free(p);
}

}  // namespace

TEST(ProtocolQueue, NullArgumentsGiveTheirCodes) {
    // Starting from a non-null value shows that a failing get really clears the output; with
    // nullptr the later check would pass even if the call never touched it.
    void* e = as_ptr(1);
    EXPECT_EQ(queue_put(nullptr, as_ptr(1)), Q_ERR_INVALID);
    EXPECT_EQ(queue_put_wait(nullptr, as_ptr(1)), Q_ERR_INVALID);
    EXPECT_EQ(queue_get(nullptr, &e), Q_ERR_INVALID);
    EXPECT_EQ(e, nullptr);
    e = as_ptr(1);
    EXPECT_EQ(queue_get_wait(nullptr, &e), Q_ERR_INVALID);
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(queue_get_filtered(nullptr, &e, filter_key, nullptr), Q_ERR_INVALID);
    // 65535 cannot be mistaken for a real count: CapacityLimits shows that even a queue made
    // without a limit refuses its 65535th element.
    EXPECT_EQ(queue_elements(nullptr), 65535);
    EXPECT_EQ(queue_empty(nullptr), -1);
    EXPECT_EQ(queue_get_new_data(nullptr), 0);
    EXPECT_EQ(queue_set_new_data(nullptr, 0), Q_ERR_INVALID);
    EXPECT_EQ(queue_flush(nullptr), Q_ERR_INVALID);
    EXPECT_EQ(queue_destroy(nullptr), -1);
    EXPECT_EQ(queue_destroy_complete(nullptr, nullptr), -1);
    // A sorted queue cannot be made without a comparator; both constructors answer with no queue
    // at all.
    EXPECT_EQ(queue_create_sorted(1, nullptr), nullptr);
    EXPECT_EQ(queue_create_limited_sorted(10, 0, nullptr), nullptr);

    queue_t* q = queue_create();
    EXPECT_EQ(queue_get(q, nullptr), Q_ERR_INVALID);
    EXPECT_EQ(queue_destroy(q), 0);
}

TEST(ProtocolQueue, EmptyAndClosedResults) {
    queue_t* q = queue_create();
    void* e = as_ptr(1);
    EXPECT_EQ(queue_empty(q), 1);
    // The get that does not wait reports an empty open queue through the same code a full queue
    // gives to a put, and clears the output.
    EXPECT_EQ(queue_get(q, &e), Q_ERR_NUM_ELEMENTS);
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(queue_get_new_data(q), 1);

    ASSERT_EQ(queue_put(q, as_ptr(10)), Q_OK);
    ASSERT_EQ(queue_put(q, as_ptr(11)), Q_OK);
    EXPECT_EQ(queue_empty(q), 0);

    // Closed: no new data even with room, but what is held still comes out in order.
    EXPECT_EQ(queue_set_new_data(q, 0), Q_OK);
    EXPECT_EQ(queue_get_new_data(q), 0);
    EXPECT_EQ(queue_put(q, as_ptr(12)), Q_ERR_NONEWDATA);
    EXPECT_EQ(queue_put_wait(q, as_ptr(12)), Q_ERR_NONEWDATA);
    EXPECT_EQ(queue_get_wait(q, &e), Q_OK);
    EXPECT_EQ(e, as_ptr(10));
    EXPECT_EQ(queue_get(q, &e), Q_OK);
    EXPECT_EQ(e, as_ptr(11));
    e = as_ptr(1);
    // Once closed and drained, the waiting get returns at once instead of blocking, which is what
    // lets consumer threads end. The output is cleared here too.
    EXPECT_EQ(queue_get_wait(q, &e), Q_ERR_NONEWDATA);
    EXPECT_EQ(e, nullptr);

    // Closing is reversible: the same queue takes elements again after the flag is set back to 1.
    EXPECT_EQ(queue_set_new_data(q, 1), Q_OK);
    EXPECT_EQ(queue_put(q, as_ptr(13)), Q_OK);
    EXPECT_EQ(queue_elements(q), 1);
    EXPECT_EQ(queue_destroy(q), 0);
}

TEST(ProtocolQueue, CapacityLimits) {
    queue_t* unbounded = queue_create();
    // Counting starts at 1 because as_ptr(0) would be a null element. After 65534 puts the next
    // one must be refused, which keeps the count below the 65535 error value.
    for (uintptr_t i = 1; i <= 65534; ++i) {
        ASSERT_EQ(queue_put(unbounded, as_ptr(i)), Q_OK) << i;
    }
    EXPECT_EQ(queue_put(unbounded, as_ptr(1)), Q_ERR_NUM_ELEMENTS);
    EXPECT_EQ(queue_elements(unbounded), 65534);
    EXPECT_EQ(queue_destroy(unbounded), 0);

    queue_t* limited = queue_create_limited(100);
    for (uintptr_t i = 1; i <= 100; ++i) {
        ASSERT_EQ(queue_put(limited, as_ptr(i)), Q_OK) << i;
    }
    EXPECT_EQ(queue_put(limited, as_ptr(101)), Q_ERR_NUM_ELEMENTS);
    void* e = nullptr;
    // One get frees exactly one place: the count goes from 100 to 99, the put that was just
    // refused now succeeds, and the count is 100 again.
    ASSERT_EQ(queue_get(limited, &e), Q_OK);
    EXPECT_EQ(e, as_ptr(1));
    EXPECT_EQ(queue_put(limited, as_ptr(101)), Q_OK);
    EXPECT_EQ(queue_elements(limited), 100);
    EXPECT_EQ(queue_destroy(limited), 0);
}

TEST(ProtocolQueue, SortedInsertion) {
    struct Case {
        // 1 puts the smallest key at the head, 0 the largest.
        int8_t asc;
        std::vector<int> put;
        std::vector<int> got;
    };
    const Case cases[] = {
        {1, {3, 1, 2}, {1, 2, 3}}, {1, {5, 4, 3, 2, 1}, {1, 2, 3, 4, 5}}, {1, {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}},
        {0, {1, 3, 2}, {3, 2, 1}}, {0, {2, 7, 7, 1, 9}, {9, 7, 7, 2, 1}},
    };
    for (const Case& c : cases) {
        // A limit of 0 does not mean room for nothing: cases with five elements go in without a
        // refusal.
        queue_t* q = queue_create_limited_sorted(0, c.asc, cmp_items);
        std::vector<Item> items;
        // The queue stores the addresses of these items. Without the reserve, a growing vector
        // would move them and leave the queue with dangling pointers.
        items.reserve(c.put.size());
        for (int k : c.put) {
            items.push_back({k, 0});
            ASSERT_EQ(queue_put(q, &items.back()), Q_OK);
        }
        EXPECT_EQ(drain_keys(q), c.got);
        queue_destroy(q);
    }

    // An equal key goes in front of the first of its equals: the newer 2 comes out first.
    queue_t* q = queue_create_sorted(1, cmp_items);
    Item three{3, 0}, one{1, 0}, two{2, 0}, newer_two{2, 1};
    // The order grows as 3, then 1 3, then 1 2 3, and the second 2 lands between the 1 and the
    // older 2. Comparing addresses below tells the two apart where keys could not.
    for (Item* it : {&three, &one, &two, &newer_two}) {
        ASSERT_EQ(queue_put(q, it), Q_OK);
    }
    void* e = nullptr;
    ASSERT_EQ(queue_get(q, &e), Q_OK);
    EXPECT_EQ(e, &one);
    ASSERT_EQ(queue_get(q, &e), Q_OK);
    EXPECT_EQ(e, &newer_two);
    ASSERT_EQ(queue_get(q, &e), Q_OK);
    EXPECT_EQ(e, &two);
    ASSERT_EQ(queue_get(q, &e), Q_OK);
    EXPECT_EQ(e, &three);
    queue_destroy(q);
}

TEST(ProtocolQueue, FilteredGet) {
    queue_t* q = queue_create();
    Item a{1, 0}, b{2, 0}, c{3, 0}, d{4, 0};
    for (Item* it : {&a, &b, &c}) {
        ASSERT_EQ(queue_put(q, it), Q_OK);
    }
    void* e = as_ptr(1);
    int missing = 9;
    // A search without a match clears the output and leaves all three elements in place, and it
    // has a code of its own, distinct from that of an empty queue.
    EXPECT_EQ(queue_get_filtered(q, &e, filter_key, &missing), Q_ERR_INVALID_ELEMENT);
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(queue_elements(q), 3);

    int middle = 2;
    ASSERT_EQ(queue_get_filtered(q, &e, filter_key, &middle), Q_OK);
    EXPECT_EQ(e, &b);
    // Taking the last by filter must leave a tail that a put appends to.
    int last = 3;
    ASSERT_EQ(queue_get_filtered(q, &e, filter_key, &last), Q_OK);
    EXPECT_EQ(e, &c);
    // By now 2 and 3 have been taken from 1 2 3, so only 1 is left and the 4 must be linked behind
    // it. A stale tail would lose the 4 or write to a released record.
    ASSERT_EQ(queue_put(q, &d), Q_OK);
    EXPECT_EQ(drain_keys(q), (std::vector<int>{1, 4}));

    // The only element taken by filter empties the queue completely.
    ASSERT_EQ(queue_put(q, &a), Q_OK);
    int first = 1;
    ASSERT_EQ(queue_get_filtered(q, &e, filter_key, &first), Q_OK);
    EXPECT_EQ(queue_empty(q), 1);
    ASSERT_EQ(queue_put(q, &b), Q_OK);
    EXPECT_EQ(drain_keys(q), (std::vector<int>{2}));
    queue_destroy(q);
}

// Making room: nothing is taken out up to `soft`; past it the first match goes and the new element
// takes the tail; with no match the queue grows to `hard`, where the call without waiting refuses.
TEST(ProtocolQueue, PutMakingRoom) {
    queue_t* q = queue_create();
    Item one{1, 0}, two{2, 0}, two2{2, 1}, three{3, 0}, four{4, 0}, five{5, 0};
    int key2 = 2;
    void* evicted = as_ptr(1);
    EXPECT_EQ(queue_put_making_room(nullptr, &one, 2, 4, filter_key, &key2, &evicted), Q_ERR_INVALID);
    EXPECT_EQ(queue_put_making_room(q, &one, 2, 4, filter_key, &key2, nullptr), Q_ERR_INVALID);
    EXPECT_EQ(queue_put_making_room_wait(q, &one, 2, 4, filter_key, &key2, nullptr), Q_ERR_INVALID);

    // The puts find 0, 1 and 2 elements waiting, none of them more than the soft limit of 2. So
    // even the third put evicts nothing, although a matching 2 is already in the queue.
    for (Item* it : {&one, &two, &two2}) {
        ASSERT_EQ(queue_put_making_room(q, it, 2, 4, filter_key, &key2, &evicted), Q_OK);
        EXPECT_EQ(evicted, nullptr);
    }
    // Three wait, more than two: the first 2 makes room.
    ASSERT_EQ(queue_put_making_room(q, &three, 2, 4, filter_key, &key2, &evicted), Q_OK);
    EXPECT_EQ(evicted, &two);
    // Each eviction is paired with an append, so the length stays at three: 1 2 2 becomes 1 2 3
    // and then 1 3 4. The evicted element is handed back to the caller, not freed.
    ASSERT_EQ(queue_put_making_room(q, &four, 2, 4, filter_key, &key2, &evicted), Q_OK);
    EXPECT_EQ(evicted, &two2);
    // No 2 left: the queue grows to its hard four, then refuses and stays as it was.
    ASSERT_EQ(queue_put_making_room(q, &five, 2, 4, filter_key, &key2, &evicted), Q_OK);
    EXPECT_EQ(evicted, nullptr);
    EXPECT_EQ(queue_put_making_room(q, &two, 2, 4, filter_key, &key2, &evicted), Q_ERR_NUM_ELEMENTS);
    EXPECT_EQ(evicted, nullptr);
    // Without a filter nothing is ever taken out.
    EXPECT_EQ(queue_put_making_room(q, &two, 2, 4, nullptr, nullptr, &evicted), Q_ERR_NUM_ELEMENTS);
    EXPECT_EQ(drain_keys(q), (std::vector<int>{1, 3, 4, 5}));

    queue_set_new_data(q, 0);
    // Being closed counts before any question of room: the queue is empty, yet the waiting call
    // stores nothing and returns instead of blocking.
    EXPECT_EQ(queue_put_making_room_wait(q, &one, 2, 4, filter_key, &key2, &evicted), Q_ERR_NONEWDATA);
    EXPECT_EQ(queue_elements(q), 0);
    queue_destroy(q);
}

// Leaks and double frees show under the address sanitizer.
TEST(ProtocolQueue, FlushAndDestroyOwnership) {
    // A limit of 2 means every pair of puts below fills the queue, so the next pair only succeeds
    // if the flush before it really gave the room back.
    queue_t* q = queue_create_limited(2);
    int kept[2] = {1, 2};
    ASSERT_EQ(queue_put(q, &kept[0]), Q_OK);
    ASSERT_EQ(queue_put(q, &kept[1]), Q_OK);
    EXPECT_EQ(queue_flush(q), Q_OK);  // the stack data is left alone
    EXPECT_EQ(queue_elements(q), 0);
    EXPECT_EQ(queue_empty(q), 1);

    ASSERT_EQ(queue_put(q, malloc(8)), Q_OK);
    ASSERT_EQ(queue_put(q, malloc(8)), Q_OK);
    EXPECT_EQ(queue_flush_complete(q, nullptr), Q_OK);  // freed with free()

    g_disposed = 0;
    ASSERT_EQ(queue_put(q, malloc(8)), Q_OK);
    ASSERT_EQ(queue_put(q, malloc(8)), Q_OK);
    // The queue is full here, so the new element fits only because the flush comes first. Both old
    // blocks go through the callback, and the new one, which is stack data, must not.
    EXPECT_EQ(queue_flush_complete_put(q, count_dispose, &kept[0]), Q_OK);
    EXPECT_EQ(g_disposed, 2);
    // The element removed here is kept[0], which lives on the stack. The count staying at 2 shows
    // that this variant drops held data without passing it to the callback, where free() would be
    // wrong.
    EXPECT_EQ(queue_flush_put(q, count_dispose, &kept[1]), Q_OK);
    EXPECT_EQ(g_disposed, 2);
    void* e = nullptr;
    ASSERT_EQ(queue_get(q, &e), Q_OK);
    EXPECT_EQ(e, &kept[1]);

    ASSERT_EQ(queue_put(q, malloc(8)), Q_OK);
    ASSERT_EQ(queue_put(q, malloc(8)), Q_OK);
    EXPECT_EQ(queue_destroy_complete(q, count_dispose), 0);
    // Two from the earlier flush and two from the destroy.
    EXPECT_EQ(g_disposed, 4);
}

TEST(ProtocolQueue, ClosingReleasesBlockedTakersAndPutters) {
    queue_t* empty = queue_create();
    queue_t* full = queue_create_limited(1);
    ASSERT_EQ(queue_put(full, as_ptr(1)), Q_OK);

    constexpr int kEach = 3;
    // 99 marks a slot no thread has written. The vectors have their full size before the threads
    // start, so each thread writes its own element and nothing is reallocated under it.
    std::vector<int8_t> taken(kEach, 99), put(kEach, 99);
    std::vector<void*> got(kEach, as_ptr(1));
    std::vector<std::thread> threads;
    for (int i = 0; i < kEach; ++i) {
        // The index is captured by value because the loop changes it while the thread runs;
        // everything else outlives the threads and is captured by reference.
        threads.emplace_back([&, i] { taken[i] = queue_get_wait(empty, &got[i]); });
        threads.emplace_back([&, i] { put[i] = queue_put_wait(full, as_ptr(2)); });
    }
    // Whether a thread is already waiting or arrives after the close, the answer is the same.
    EXPECT_EQ(queue_set_new_data(empty, 0), Q_OK);
    EXPECT_EQ(queue_set_new_data(full, 0), Q_OK);
    for (auto& t : threads) {
        t.join();
    }
    for (int i = 0; i < kEach; ++i) {
        EXPECT_EQ(taken[i], Q_ERR_NONEWDATA);
        EXPECT_EQ(got[i], nullptr);
        EXPECT_EQ(put[i], Q_ERR_NONEWDATA);
    }
    // The refused putters left nothing behind: only the element put at the start is still held.
    EXPECT_EQ(queue_elements(full), 1);
    queue_destroy(empty);
    queue_destroy(full);
}

TEST(ProtocolQueue, BlockedPutterResumesWhenRoomIsMade) {
    queue_t* q = queue_create_limited(1);
    ASSERT_EQ(queue_put(q, as_ptr(1)), Q_OK);
    int8_t result = 99;
    std::thread putter([&] { result = queue_put_wait(q, as_ptr(2)); });
    void* e = nullptr;
    ASSERT_EQ(queue_get(q, &e), Q_OK);
    EXPECT_EQ(e, as_ptr(1));
    // This get has to wait, because the putter may not have stored its element yet. Both orders
    // work: the putter either is woken by the first get or arrives later and finds room.
    ASSERT_EQ(queue_get_wait(q, &e), Q_OK);
    EXPECT_EQ(e, as_ptr(2));
    putter.join();
    // The result is a plain variable, so it may be read only after the join.
    EXPECT_EQ(result, Q_OK);
    queue_destroy(q);
}

// Producers and consumers on a small bounded queue: nothing lost or duplicated, each producer's
// items reach every consumer in the order they were put.
TEST(ProtocolQueue, ManyProducersAndConsumersOnABoundedQueue) {
    constexpr int kProducers = 4;
    constexpr int kConsumers = 4;
    constexpr uintptr_t kPerProducer = 5000;
    constexpr int kShift = 20;
    queue_t* q = queue_create_limited(16);

    std::vector<std::vector<uintptr_t>> received(kConsumers);
    std::vector<int8_t> endResult(kConsumers, 99);
    std::vector<std::thread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
        consumers.emplace_back([&, c] {
            for (;;) {
                void* e = nullptr;
                const int8_t rc = queue_get_wait(q, &e);
                if (rc != Q_OK) {
                    endResult[c] = rc;
                    return;
                }
                received[c].push_back(reinterpret_cast<uintptr_t>(e));
            }
        });
    }
    std::atomic<int> putFailures{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (uintptr_t i = 1; i <= kPerProducer; ++i) {
                // The producer number sits above bit 20 and the sequence number below it: producer
                // 3 with item 5 gives 3145728 + 5 = 3145733. 5000 fits easily in 20 bits, so the
                // parts never mix, and starting at 1 keeps producer 0 from storing a null pointer.
                if (queue_put_wait(q, as_ptr((static_cast<uintptr_t>(p) << kShift) | i)) != Q_OK) {
                    ++putFailures;
                }
                // The bound has to hold at every moment, also while other threads put and take,
                // not just at the end.
                if (queue_elements(q) > 16) {
                    ++putFailures;
                }
            }
        });
    }
    // All producers must finish before the close, because a put still waiting would then be
    // refused and counted as a failure.
    for (auto& t : producers) {
        t.join();
    }
    queue_set_new_data(q, 0);  // consumers drain what is left, then see the close
    for (auto& t : consumers) {
        t.join();
    }

    EXPECT_EQ(putFailures.load(), 0);
    std::vector<uintptr_t> all;
    for (int c = 0; c < kConsumers; ++c) {
        EXPECT_EQ(endResult[c], Q_ERR_NONEWDATA);
        // Starts at 0, below the first sequence number. A consumer sees only some of a producer's
        // items, so the numbers may skip but must keep rising.
        std::vector<uintptr_t> lastSeq(kProducers, 0);
        for (uintptr_t v : received[c]) {
            const uintptr_t p = v >> kShift;
            const uintptr_t seq = v & ((uintptr_t{1} << kShift) - 1);
            ASSERT_LT(p, static_cast<uintptr_t>(kProducers));
            EXPECT_GT(seq, lastSeq[p]) << "consumer " << c << " producer " << p;
            lastSeq[p] = seq;
        }
        all.insert(all.end(), received[c].begin(), received[c].end());
    }
    // Sorting brings duplicates next to each other. With 4 x 5000 = 20000 values and no two equal,
    // nothing was lost in exchange for a copy.
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), kProducers * kPerProducer);
    EXPECT_TRUE(std::adjacent_find(all.begin(), all.end()) == all.end());
    EXPECT_EQ(queue_elements(q), 0);
    queue_destroy(q);
}

TEST(ProtocolQueue, SortedQueueStaysSortedUnderConcurrentPuts) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 400;
    queue_t* q = queue_create_sorted(1, cmp_items);
    std::vector<std::vector<Item>> items(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        // A different seed per thread gives each its own fixed sequence, so a run always uses the
        // same keys; only the interleaving varies.
        uint32_t x = 12345u + static_cast<uint32_t>(t);
        for (int i = 0; i < kPerThread; ++i) {
            x = x * 1664525u + 1013904223u;
            // The top 10 of 32 bits give keys from 0 to 1023. With 1600 items some keys must
            // repeat, so equal keys are covered as well.
            items[t].push_back({static_cast<int>(x >> 22), t});
        }
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (Item& it : items[t]) {
                // A failed ASSERT here leaves only this thread's lambda; the other threads and the
                // checks after the join still run. The vectors are complete by now, so the stored
                // addresses stay valid.
                ASSERT_EQ(queue_put(q, &it), Q_OK);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    const std::vector<int> keys = drain_keys(q);
    EXPECT_EQ(keys.size(), static_cast<size_t>(kThreads * kPerThread));
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    queue_destroy(q);
}
