// The data-parallel pool: every item once, concurrent callers, nesting, failures, threads;
// the scratch shelf its items borrow buffers from.
#include "pool.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace qc;

namespace {

// The limit is shared by the whole process, so the destructor puts it back to 0. That also happens
// when an ASSERT or a skip leaves a test early, and the next test does not inherit a limit of 1.
struct LimitGuard {
    ~LimitGuard() { pool_set_thread_limit(0); }
};

}  // namespace

TEST(Pool, RunsEveryItemExactlyOnce) {
    LimitGuard guard;
    for (std::size_t limit : {std::size_t(1), std::size_t(2), std::size_t(0)}) {
        pool_set_thread_limit(limit);
        // With 0 the body must not be called at all; 1000 is more items than the 64 threads the
        // pool may have.
        for (std::size_t count : {0u, 1u, 2u, 7u, 1000u}) {
            std::vector<std::atomic<int>> hits(count);
            parallel_for(count, [&](std::size_t i) { hits[i].fetch_add(1); });
            for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(hits[i].load(), 1) << "limit " << limit << " item " << i;
        }
    }
}

TEST(Pool, ThreadLimit) {
    LimitGuard guard;
    pool_set_thread_limit(0);
    const std::size_t all = pool_thread_count();
    EXPECT_GE(all, 1u);
    EXPECT_LE(all, 64u);
    pool_set_thread_limit(1);
    EXPECT_EQ(pool_thread_count(), 1u);
    pool_set_thread_limit(1000);
    // A limit above what the pool has does not raise the count: 1000 gives the same number as 0.
    EXPECT_EQ(pool_thread_count(), all);
    pool_set_thread_limit(1);
    // Serial: every item runs on the calling thread.
    std::set<DWORD> ids;
    // Guards the set even though one thread is expected, so a second thread would show as an extra
    // id and not corrupt the set.
    std::mutex m;
    parallel_for(500, [&](std::size_t) {
        std::lock_guard lock(m);
        ids.insert(GetCurrentThreadId());
    });
    EXPECT_EQ(ids, std::set<DWORD>{GetCurrentThreadId()});
}

TEST(Pool, HelpersTakeItemsAlongsideTheCaller) {
    LimitGuard guard;
    pool_set_thread_limit(0);
    // With a single thread, the first item would wait out its 10 s alone and the test could not
    // pass.
    if (pool_thread_count() < 2) GTEST_SKIP() << "single processor";
    // Items 0 and 1 each wait (bounded) until two distinct threads are inside at once.
    std::atomic<int> inside{0};
    std::atomic<bool> met{false};
    std::set<DWORD> ids;
    std::mutex m;
    parallel_for(2, [&](std::size_t) {
        {
            // The lock ends with this block. Held through the wait below, it would keep the second
            // item out and the two would not meet.
            std::lock_guard lock(m);
            ids.insert(GetCurrentThreadId());
        }
        inside.fetch_add(1);
        // The deadline turns a pool without helpers into a failed test, not a hang.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (inside.load() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
        if (inside.load() >= 2) met = true;
    });
    EXPECT_TRUE(met.load());
    // Needed besides met: one thread running both items in turn would find inside at 2 on the
    // second and set met, but would leave a single id.
    EXPECT_EQ(ids.size(), 2u);
}

TEST(Pool, SameResultsForOneThreadAndAll) {
    LimitGuard guard;
    auto compute = [] {
        std::vector<double> out(4096);
        parallel_for(out.size(), [&](std::size_t i) {
            double v = 0;
            // The terms are added in a fixed order within one item, so the rounding does not
            // depend on which thread runs it and the results can be compared exactly.
            for (int k = 1; k < 200; ++k) v += std::sin(double(i) * k) / k;
            out[i] = v;
        });
        return out;
    };
    pool_set_thread_limit(1);
    auto one = compute();
    pool_set_thread_limit(0);
    EXPECT_EQ(compute(), one);
}

TEST(Pool, ConcurrentCallersEachGetTheirOwnItems) {
    LimitGuard guard;
    pool_set_thread_limit(0);
    constexpr int CALLERS = 4;
    constexpr int ROUNDS = 60;
    constexpr std::size_t COUNT = 777;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < CALLERS; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < ROUNDS; ++r) {
                std::vector<std::size_t> out(COUNT, 0);
                // Adding to a zeroed slot exposes an item run twice: for t = 1, r = 5, item 10
                // gives 25 once but 50 twice.
                parallel_for(COUNT, [&](std::size_t i) { out[i] += i * (t + 1) + r; });
                for (std::size_t i = 0; i < COUNT; ++i)
                    if (out[i] != i * (t + 1) + r) wrong.fetch_add(1);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(Pool, NestedCallsComplete) {
    LimitGuard guard;
    pool_set_thread_limit(0);
    std::vector<std::atomic<int>> hits(64 * 32);
    parallel_for(64, [&](std::size_t outer) {
        // The inner call is made from inside an item, so it must finish even when the other
        // threads are busy with outer items. Outer 3 and inner 5 count in slot 101.
        parallel_for(32, [&](std::size_t inner) { hits[outer * 32 + inner].fetch_add(1); });
    });
    for (auto& h : hits) ASSERT_EQ(h.load(), 1);
}

TEST(Pool, ItemFailureReachesTheCallerAndThePoolStaysUsable) {
    LimitGuard guard;
    for (std::size_t limit : {std::size_t(1), std::size_t(0)}) {
        pool_set_thread_limit(limit);
        // Limit 1 checks the failure with the caller working alone, limit 0 with helpers that have
        // to hand the exception over to it.
        EXPECT_THROW(parallel_for(1000,
                                  [](std::size_t i) {
                                      if (i == 500) throw std::runtime_error("item failed");
                                  }),
                     std::runtime_error);
        std::atomic<std::size_t> sum{0};
        parallel_for(100, [&](std::size_t i) { sum += i; });
        EXPECT_EQ(sum.load(), 4950u);
    }
}

namespace {

// The holder count is atomic because a scratch wrongly leased twice would be touched by two
// threads at once. The plain uses counter relies on the lease being exclusive.
struct Scratch {
    std::atomic<int> holders{0};
    std::vector<std::uint8_t> bytes;
    int uses = 0;
};

}  // namespace

TEST(ScratchShelf, EachLeaseIsItsHoldersAloneAndComesBackForTheNext) {
    LimitGuard guard;
    pool_set_thread_limit(0);
    ScratchShelf<Scratch> shelf;
    {
        auto a = shelf.take();
        auto b = shelf.take();
        EXPECT_NE(&*a, &*b);
    }

    // Items write their whole scratch and read it back: a scratch handed to two
    // holders at once, or a lease returned twice, shows as foreign bytes.
    constexpr std::size_t ITEMS = 3000;
    std::atomic<int> shared{0}, foreign{0};
    std::mutex m;
    std::set<const Scratch*> seen;
    parallel_for(ITEMS, [&](std::size_t i) {
        auto lease = shelf.take();
        if (lease->holders.fetch_add(1) != 0) shared.fetch_add(1);
        // The mark is the item number modulo 256, so item 300 writes 44.
        const auto mark = static_cast<std::uint8_t>(i);
        lease->bytes.assign(4096, mark);
        // Giving up the processor between writing and reading back widens the window in which a
        // second holder could overwrite the bytes.
        std::this_thread::yield();
        for (std::uint8_t v : lease->bytes)
            if (v != mark) {
                foreign.fetch_add(1);
                break;
            }
        ++lease->uses;
        lease->holders.fetch_sub(1);
        // Declared after the lease, the lock is released before the scratch goes back to the
        // shelf.
        std::lock_guard lock(m);
        seen.insert(&*lease);
    });
    EXPECT_EQ(shared.load(), 0);
    EXPECT_EQ(foreign.load(), 0);
    // Scratch is reused between items: never more of it than threads hold at once.
    EXPECT_LE(seen.size(), pool_thread_count());
    int uses = 0;
    std::vector<ScratchShelf<Scratch>::Lease> all;
    // The leases are kept together in the vector, so no scratch can come back and be counted twice
    // in the sum of uses.
    for (std::size_t k = 0; k < seen.size(); ++k) all.push_back(shelf.take());
    for (const auto& lease : all) {
        EXPECT_TRUE(seen.count(&*lease));
        uses += lease->uses;
    }
    EXPECT_EQ(uses, int(ITEMS));
}

TEST(ScratchShelf, ScratchOutlivesTheShortLivedThreadThatUsedIt) {
    ScratchShelf<Scratch> shelf;
    const Scratch* used = nullptr;
    std::thread brief([&] {
        auto lease = shelf.take();
        lease->bytes.assign(1 << 20, 7);
        used = &*lease;
    });
    // The join orders the write to used before the reads below, and by then the lease has ended
    // along with its thread.
    brief.join();
    auto again = shelf.take();
    EXPECT_EQ(&*again, used);
    ASSERT_EQ(again->bytes.size(), std::size_t(1) << 20);
    EXPECT_EQ(again->bytes.front(), 7);
    EXPECT_EQ(again->bytes.back(), 7);
}

TEST(ScratchShelf, TheLastHoldOfALargePictureFreesWhatRestsOnTheShelvesAndNothingInUse) {
    ScratchShelf<Scratch> shelf;
    const auto resting = [&] { return shelf.idle_count(); };
    std::optional<ScratchShelf<Scratch>::Lease> in_use;
    {
        std::optional<ScratchReleaseHold> flow;
        flow.emplace();
        {
            auto a = shelf.take();
            auto b = shelf.take();
            in_use.emplace(shelf.take());
        }
        EXPECT_EQ(resting(), 2u);
        // The optional flow still contains a moved-from hold, so the reset below destroys an
        // object that must not count as a release.
        std::optional<ScratchReleaseHold> save{std::move(flow)};  // handed on: still one hold
        flow.reset();
        EXPECT_EQ(resting(), 2u);
        {
            ScratchReleaseHold pin;
            save.reset();
            EXPECT_EQ(resting(), 2u);  // the pin still holds
        }
        EXPECT_EQ(resting(), 0u);
    }
    // What was in use comes back afterwards and stays for the next call.
    in_use.reset();
    EXPECT_EQ(resting(), 1u);
    // This count is not tied to one shelf, so scratch resting elsewhere may add to it and the test
    // sets just a lower bound.
    EXPECT_GE(idle_scratch_items(), 1u);
}
