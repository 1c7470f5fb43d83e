/*
 * Tests PageQueue and PageBatch. PageQueue gathers callbacks and events from any thread for the
 * loop that feeds the pages, and push returns true only when a delivery must be asked for.
 * PageBatch joins one page's calls into a single script and holds later ones until that script's
 * ticket is passed to done. take_deliverable connects the two, handing items over only while some
 * page can take them. Each script is checked through calls_in.
 */
#include "desktop/page_queue.h"

#include "support/json.h"

#include <gtest/gtest.h>

#include <thread>

namespace pvl::desktop {
namespace {

// The callback calls of one batch, as "id:payload" (the payload written back compact). The batch
// must be one JSON array of [id, payload] pairs, which is what the page's JSON.parse reads.
std::vector<std::string> calls_in(const std::string& batch) {
    std::vector<std::string> calls;
    auto parsed = json::parse(batch);
    EXPECT_TRUE(parsed) << batch;
    if (!parsed || !parsed->is_array())
        return calls;
    for (const json::Value& pair : parsed->as_array()) {
        const json::Array* call = pair.get_array();
        // A member that is not a two-element pair fails the test and is skipped.
        EXPECT_TRUE(call && call->size() == 2 && (*call)[0].is_integer()) << batch;
        if (call && call->size() == 2)
            calls.push_back(json::write_compact((*call)[0]) + ":" +
                            json::write_compact((*call)[1]));
    }
    return calls;
}

// Four threads push 2000 items each at the same time. Exactly one push returns true, because
// nothing is taken before all have finished. Each producer's id is its thread number, and its
// payloads must come out as 0 to 1999 in order however the threads interleave; next holds the
// count expected next for each producer.
TEST(PageQueue, KeepsEachProducersOrderAndAsksForOneDeliveryPerBatch) {
    PageQueue queue;
    constexpr int kThreads = 4, kEach = 2000;
    std::atomic<int> first_pushes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                bool first = queue.push(PageQueue::Callback{"main", 1, std::uint64_t(t),
                                                            std::to_string(i), false});
                if (first)
                    ++first_pushes;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(first_pushes.load(), 1);

    auto items = queue.take();
    ASSERT_EQ(items.size(), std::size_t(kThreads * kEach));
    std::vector<int> next(kThreads, 0);
    for (const auto& item : items) {
        const auto& c = std::get<PageQueue::Callback>(item);
        EXPECT_EQ(c.payload_json, std::to_string(next[c.id]++)) << "producer " << c.id;
    }
    // Taken empty, the next push asks for a delivery again.
    EXPECT_TRUE(queue.take().empty());
    EXPECT_TRUE(queue.push(PageQueue::Event{"e", "null", std::nullopt}));
    EXPECT_FALSE(queue.push(PageQueue::Event{"e", "null", std::nullopt}));
}

// Counts start at 0 for every label. new_document raises one label's count and returns it, leaving
// other labels unchanged.
TEST(PageQueue, CountsDocumentsPerPage) {
    PageQueue queue;
    EXPECT_EQ(queue.document("main"), 0u);
    EXPECT_EQ(queue.new_document("main"), 1u);
    EXPECT_EQ(queue.new_document("main"), 2u);
    EXPECT_EQ(queue.document("main"), 2u);
    EXPECT_EQ(queue.document("other"), 0u);
}

// next gives nothing when empty and sets ticket to mark the script in flight. done with any other
// ticket leaves the page busy. An empty payload is written as null, as in "8:null".
TEST(PageBatch, JoinsCallsIntoOneScriptAndHoldsTheRestWhileThePageIsBusy) {
    PageBatch batch;
    std::uint64_t ticket = 0;
    EXPECT_FALSE(batch.next(ticket));

    for (int i = 0; i < 3; ++i)
        batch.add(7, "{\"n\":" + std::to_string(i) + "}", false);
    auto first = batch.next(ticket);
    ASSERT_TRUE(first);
    EXPECT_EQ(calls_in(*first),
              (std::vector<std::string>{"7:{\"n\":0}", "7:{\"n\":1}", "7:{\"n\":2}"}));

    // Sent while the page runs the first script: they wait, and then all go in one.
    batch.add(7, "{\"n\":3}", false);
    batch.add(8, "", false);
    batch.add(7, "{\"n\":4}", false);
    std::uint64_t busy_ticket = 0;
    EXPECT_FALSE(batch.next(busy_ticket));
    batch.done(ticket + 100);  // not the script in flight
    EXPECT_FALSE(batch.next(busy_ticket));
    batch.done(ticket);
    auto second = batch.next(ticket);
    ASSERT_TRUE(second);
    EXPECT_EQ(calls_in(*second),
              (std::vector<std::string>{"7:{\"n\":3}", "8:null", "7:{\"n\":4}"}));
}

// While both pages are busy, take_deliverable leaves everything queued. The following 48 pushes
// return false, so the first wake-up covers them all. After main.done, all 49 items come out in
// push order.
TEST(PageQueue, HoldsItsItemsWhileEveryPageIsBusySoProducersWakeTheLoopOnce) {
    PageQueue queue;
    PageBatch main, other;
    std::uint64_t ticket = 0, other_ticket = 0;
    main.add(1, "0", false);
    other.add(1, "0", false);
    ASSERT_TRUE(main.next(ticket));
    ASSERT_TRUE(other.next(other_ticket));
    const std::vector<const PageBatch*> pages{&main, &other};

    EXPECT_TRUE(queue.push(PageQueue::Event{"e", "1", std::nullopt}));
    EXPECT_TRUE(take_deliverable(queue, pages).empty());
    // Still queued: later items join the delivery already asked for.
    for (int i = 2; i < 50; ++i)
        EXPECT_FALSE(queue.push(PageQueue::Event{"e", std::to_string(i), std::nullopt}));
    EXPECT_TRUE(take_deliverable(queue, pages).empty());

    // One page free is enough: everything goes, in order.
    main.done(ticket);
    auto items = take_deliverable(queue, pages);
    ASSERT_EQ(items.size(), 49u);
    EXPECT_EQ(std::get<PageQueue::Event>(items.front()).payload_json, "1");
    EXPECT_EQ(std::get<PageQueue::Event>(items.back()).payload_json, "49");
    EXPECT_TRUE(queue.push(PageQueue::Event{"e", "50", std::nullopt}));
    // No page at all (none loaded yet, or all closed): nothing holds the queue.
    EXPECT_EQ(take_deliverable(queue, std::vector<const PageBatch*>{}).size(), 1u);
}

// An entry added with true ends its script, so the expected scripts split right after ids 2 and 3.
// The event after each such entry goes into the next script.
TEST(PageBatch, AnAnswerEndsItsScriptSoWhatFollowsComesAfterItsContinuations) {
    PageBatch batch;
    batch.add(1, "\"event a\"", false);
    batch.add(2, "{\"err\":\"failed\"}", true);
    batch.add(1, "\"event b\"", false);
    batch.add(3, "{\"ok\":1}", true);
    batch.add(4, "{\"ok\":2}", true);

    std::vector<std::vector<std::string>> scripts;
    std::uint64_t ticket = 0;
    while (auto script = batch.next(ticket)) {
        scripts.push_back(calls_in(*script));
        batch.done(ticket);
    }
    EXPECT_EQ(scripts, (std::vector<std::vector<std::string>>{
                           {"1:\"event a\"", "2:{\"err\":\"failed\"}"},
                           {"1:\"event b\"", "3:{\"ok\":1}"},
                           {"4:{\"ok\":2}"},
                       }));
}

// reset drops the waiting item and the busy state. The new document's script gets a fresh ticket,
// and done with the old ticket leaves the page busy.
TEST(PageBatch, ANewDocumentDropsWhatWaitsAndDoesNotWaitForTheOldScript) {
    PageBatch batch;
    batch.add(1, "1", false);
    std::uint64_t old_ticket = 0;
    ASSERT_TRUE(batch.next(old_ticket));
    batch.add(1, "2", false);
    batch.reset();
    EXPECT_FALSE(batch.busy());
    std::uint64_t ticket = 0;
    EXPECT_FALSE(batch.next(ticket));

    batch.add(5, "3", false);
    auto script = batch.next(ticket);
    ASSERT_TRUE(script);
    EXPECT_EQ(calls_in(*script), std::vector<std::string>{"5:3"});
    // The old document's script reporting back late does not free the new one's.
    batch.done(old_ticket);
    EXPECT_TRUE(batch.busy());
}

}  // namespace
}  // namespace pvl::desktop
