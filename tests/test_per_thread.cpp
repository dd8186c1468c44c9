// Per-thread objects: one per thread, destroyed as the thread ends; and the work that runs
// on short-lived threads (background save, previews, workers) leaves no `thread_local`
// destructor behind, which this runtime runs on storage it has already freed.
#include "per_thread.h"

#include "capture.h"
#include "capture_flow.h"
#include "compose.h"
#include "matte.h"
#include "pin.h"
#include "png.h"
#include "pool.h"
#include "resample.h"
#include "timer.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

using namespace qc;

// The test executable is linked with --wrap=__cxa_thread_atexit: every thread_local
// object with a destructor passes through here as it is made, with its thread noted.
namespace {
std::mutex g_registered_lock;
std::vector<std::thread::id> g_registered;
}  // namespace

extern "C" int __real___cxa_thread_atexit(void (*dtor)(void*), void* object, void* dso) noexcept;
extern "C" int __wrap___cxa_thread_atexit(void (*dtor)(void*), void* object, void* dso) noexcept {
    {
        std::lock_guard lock(g_registered_lock);
        g_registered.push_back(std::this_thread::get_id());
    }
    return __real___cxa_thread_atexit(dtor, object, dso);
}

namespace {

// Thread ids are reused once a thread has ended: each case starts from a clean list.
void forget_thread_exit_destructors() {
    std::lock_guard lock(g_registered_lock);
    g_registered.clear();
}

std::size_t thread_exit_destructors_of(std::thread::id id) {
    std::lock_guard lock(g_registered_lock);
    return static_cast<std::size_t>(std::count(g_registered.begin(), g_registered.end(), id));
}

// Every thread but `id` (the test's own, which runs no pool items here).
std::size_t thread_exit_destructors_besides(std::thread::id id) {
    std::lock_guard lock(g_registered_lock);
    return static_cast<std::size_t>(std::count_if(g_registered.begin(), g_registered.end(),
                                                  [&](std::thread::id t) { return t != id; }));
}

std::atomic<int> g_alive{0};
std::atomic<int> g_destroyed{0};

struct Counted {
    Counted() { ++g_alive; }
    ~Counted() {
        --g_alive;
        ++g_destroyed;
    }
    int value = 0;
};

PerThread<Counted> COUNTED;

class PerThreadTest : public testing::Test {
protected:
    void SetUp() override {
        COUNTED.reset();
        g_alive = 0;
        g_destroyed = 0;
    }
    void TearDown() override { COUNTED.reset(); }
};

DWORD WINAPI touch_counted(void*) {
    COUNTED.local().value = 7;
    return 0;
}

RgbaImage gradient(std::uint32_t w, std::uint32_t h) {
    RgbaImage img(w, h);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            auto* p = img.at(x, y);
            p[0] = static_cast<std::uint8_t>(x * 7 + y);
            p[1] = static_cast<std::uint8_t>(y * 3);
            p[2] = static_cast<std::uint8_t>(x ^ y);
            p[3] = 255;
        }
    return img;
}

}  // namespace

TEST_F(PerThreadTest, EachThreadHasItsOwnObject) {
    EXPECT_EQ(COUNTED.find(), nullptr);
    COUNTED.local().value = 1;
    Counted* mine = COUNTED.find();
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(&COUNTED.local(), mine);
    Counted* theirs = nullptr;
    int their_value = -1;
    std::thread other([&] {
        their_value = COUNTED.local().value;  // a fresh object, not this thread's
        theirs = &COUNTED.local();
    });
    other.join();
    EXPECT_EQ(their_value, 0);
    EXPECT_NE(theirs, mine);
    EXPECT_EQ(COUNTED.local().value, 1);
}

TEST_F(PerThreadTest, ObjectIsDestroyedWhenItsThreadEnds) {
    std::thread a([] { COUNTED.local().value = 3; });
    a.join();
    EXPECT_EQ(g_destroyed.load(), 1);
    // A thread made by the system's own call, not through the C++ runtime, too.
    HANDLE b = CreateThread(nullptr, 0, touch_counted, nullptr, 0, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(WaitForSingleObject(b, 20'000), WAIT_OBJECT_0);
    CloseHandle(b);
    EXPECT_EQ(g_destroyed.load(), 2);
    // A thread that never asked for one makes and destroys nothing.
    std::thread c([] { (void)COUNTED.find(); });
    c.join();
    EXPECT_EQ(g_destroyed.load(), 2);
    EXPECT_EQ(g_alive.load(), 0);
}

TEST_F(PerThreadTest, ResetDestroysNowAndTheNextUseMakesAFreshOne) {
    COUNTED.local().value = 5;
    COUNTED.reset();
    EXPECT_EQ(g_destroyed.load(), 1);
    EXPECT_EQ(COUNTED.find(), nullptr);
    EXPECT_EQ(COUNTED.local().value, 0);
    COUNTED.reset();
    COUNTED.reset();  // nothing left to destroy
    EXPECT_EQ(g_destroyed.load(), 2);
}

namespace {

// Holds a request to a worker thread and waits for its answer when destroyed, as a
// Direct3D device does with its own worker.
struct AsksItsWorker {
    HANDLE request = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE answer = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ~AsksItsWorker() {
        SetEvent(request);
        WaitForSingleObject(answer, INFINITE);
    }
};

PerThread<AsksItsWorker> ASKS_ITS_WORKER;

}  // namespace

// The main thread keeps such an object to the end and returns from main.
QC_TEST_CHILD(per_thread_at_exit) {
    AsksItsWorker& mine = ASKS_ITS_WORKER.local();
    std::thread([&mine] {
        for (;;) {
            WaitForSingleObject(mine.request, INFINITE);
            SetEvent(mine.answer);
        }
    }).detach();
    return 0;
}

TEST(PerThreadAtExit, ProcessEndsWithoutDestroyingWhatItsEndedThreadsServed) {
    // The worker is gone when the process ends: destroying the object then would wait forever.
    EXPECT_EQ(test::run_child("per_thread_at_exit", {}, std::chrono::seconds(60)), 0);
}

TEST(ThreadExit, WorkOnShortLivedThreadsLeavesNoThreadLocalDestructor) {
    // The witness works: a thread_local with a destructor is seen. (Its destructor touches
    // nothing, so running it on freed storage is harmless.)
    struct Witness {
        ~Witness() {}
    };
    forget_thread_exit_destructors();
    std::thread witness([] {
        thread_local Witness w;
        (void)&w;
    });
    const auto witness_id = witness.get_id();
    witness.join();
    ASSERT_EQ(thread_exit_destructors_of(witness_id), 1u);

    select_capture_standin(true);
    // Pool items run on the calling thread alone, so its share of the work is all of it.
    pool_set_thread_limit(1);
    const RgbaImage large = gradient(1200, 800);
    const fs::path folder = test::fresh_temp_dir("thread-exit");
    const HMONITOR primary = MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY);
    struct Case {
        const char* name;
        std::function<void()> work;
    } cases[] = {
        {"resize", [&] { EXPECT_EQ(resize_image(large, 500, 333, ResampleFilter::Lanczos3).width, 500u); }},
        {"area thumbnail", [&] { EXPECT_EQ(area_thumbnail(large, 64, 40).width, 64u); }},
        {"matte styles and preview", [&] {
             auto styles = build_matte_styles(large);
             EXPECT_FALSE(render_worker(styles[1], large, 0.4f).empty());
         }},
        {"png", [&] { EXPECT_TRUE(encode_png(large)); }},
        {"screen capture", [&] { EXPECT_TRUE(capture_monitor(primary)); }},
        {"precise sleep", [] { precise_sleep(10'000); }},
        {"pin", [&] {
             EXPECT_TRUE(open_pin_window(gradient(120, 80), primary));
             EXPECT_EQ(open_pins().size(), 1u);
             close_all_pins();
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        forget_thread_exit_destructors();
        std::thread worker(c.work);
        const auto id = worker.get_id();
        worker.join();
        EXPECT_EQ(thread_exit_destructors_of(id), 0u);
    }
    // The capture flow's own background save, as it runs after every screenshot.
    forget_thread_exit_destructors();
    auto slot = std::make_shared<AutoSaveSlot>();
    Job<void> save = start_auto_save({large, folder, "t", build_matte_styles(large)[2], slot, 1, 900});
    join_auto_save(save);
    EXPECT_TRUE(take_auto_save(*slot)) << "the background save wrote nothing";
    EXPECT_EQ(thread_exit_destructors_besides(std::this_thread::get_id()), 0u) << "background save";

    pool_set_thread_limit(0);
    select_capture_standin(false);
}
