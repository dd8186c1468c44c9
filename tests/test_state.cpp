// State mutexes across processes and atomic state-file replacement.
#include "state.h"

#include "config.h"
#include "diag.h"
#include "history.h"
#include "text.h"

#include "support.h"

#include <gtest/gtest.h>

using namespace qc;
using namespace qc::test;

namespace {
constexpr wchar_t kTestMutex[] = L"Local\\Quillcast.Test.State";
}

// Takes the mutex, signals readiness through a file, then dies without releasing it.
QC_TEST_CHILD(die_holding_mutex) {
    auto h = lock_state_mutex(kTestMutex);
    if (!h) return 2;
    write_text(path_from_utf8(args.at(0)), "held");
    TerminateProcess(GetCurrentProcess(), 7);
    return 0;
}

TEST(StateMutex, AbandonedMutexCountsAsTaken) {
    fs::path flag = fresh_temp_dir("abandoned") / L"flag";
    UniqueHandle child = start_child("die_holding_mutex", {path_utf8(flag)});
    ASSERT_EQ(wait_process(child.get()), 7);
    ASSERT_TRUE(is_file(flag));
    auto h = lock_state_mutex(kTestMutex);
    ASSERT_TRUE(h) << h.error().text();
    EXPECT_TRUE(*h);
}

// Held by its owner for the owner's life: another process takes it only once the owner is gone.
QC_TEST_CHILD(take_mutex_briefly) {
    auto h = lock_state_mutex(kTestMutex);
    return h ? 0 : 2;
}

TEST(StateMutex, TheOwnerReleasesTheMutexWhenItGoes) {
    {
        auto h = lock_state_mutex(kTestMutex);
        ASSERT_TRUE(h) << h.error().text();
        UniqueHandle child = start_child("take_mutex_briefly", {});
        // The child waits for the mutex until the owner lets it go (a mutex only closed
        // would stay this thread's and the child would wait out its time).
        h->reset();
        EXPECT_EQ(wait_process(child.get(), std::chrono::seconds(30)), 0);
    }
    StateLock lock(kTestMutex);
    EXPECT_TRUE(lock.held());
}

// Holds the named mutex, as a Quillcast process that hangs would, until the test ends it.
QC_TEST_CHILD(hold_state_mutex) {
    auto h = lock_state_mutex(to_wide(args.at(0)));
    if (!h) return 2;
    write_text(path_from_utf8(args.at(1)), "held");
    WaitForSingleObject(GetCurrentProcess(), 60'000);
    return 0;
}

// Another process holding a state mutex: the wait ends, says so in words, and nothing is
// written without the lock.
struct HeldElsewhere {
    fs::path flag = fresh_temp_dir("held-elsewhere") / L"held";
    UniqueHandle child;
    explicit HeldElsewhere(std::wstring_view name) : child(start_child("hold_state_mutex", {to_utf8(name), path_utf8(flag)})) {}
    bool holding() const {
        return wait_until([&] { return is_file(flag); }, std::chrono::seconds(20));
    }
    ~HeldElsewhere() {
        // Ended holding it: the next wait finds the mutex abandoned, which counts as taken.
        TerminateProcess(child.get(), 0);
        (void)wait_process(child.get(), std::chrono::seconds(30));
    }
};

TEST(StateMutex, AMutexHeldElsewhereIsWaitedForABoundedTimeAndTheFailureSaidInWords) {
    HeldElsewhere other(kTestMutex);
    ASSERT_TRUE(other.holding());
    const auto t0 = std::chrono::steady_clock::now();
    auto h = lock_state_mutex(kTestMutex, 300);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().text(), "a state file stayed in use by another Quillcast process for 1 s; try again once it is done");
    StateLock lock(kTestMutex, 300);
    EXPECT_FALSE(lock.held());
    ASSERT_FALSE(lock.status());
    EXPECT_NE(lock.status().error().text().find("in use by another Quillcast process"), std::string::npos);
}

TEST(StateMutex, NoStateIsWrittenWithoutItsLock) {
    reset_app_data();
    set_state_mutex_wait_for_testing(300);
    ScopeExit restore([] {
        set_state_mutex_wait_for_testing(std::nullopt);
        reset_app_data();
    });
    ASSERT_TRUE(update_config([](Config& c) { c.capture_delay_secs = 3; }));
    ASSERT_TRUE(append_history_entry(Entry{"C:\\x\\first.png", 1, 2, 2, "Deep", {}}));
    const std::string config_before = *read_file_if_exists(*config_file_path()).value();
    const std::string history_before = *read_file_if_exists(*history_file_path()).value();
    {
        HeldElsewhere settings(CONFIG_STATE_MUTEX);
        ASSERT_TRUE(settings.holding());
        auto changed = update_config([](Config& c) { c.capture_delay_secs = 10; });
        ASSERT_FALSE(changed);
        EXPECT_EQ(changed.error().text(),
                  "the settings stayed in use by another Quillcast process for 1 s; try again once it is done");
        EXPECT_EQ(*read_file_if_exists(*config_file_path()).value(), config_before);
    }
    {
        HeldElsewhere history(HISTORY_STATE_MUTEX);
        ASSERT_TRUE(history.holding());
        auto added = append_history_entry(Entry{"C:\\x\\second.png", 3, 2, 2, "Deep", {}});
        ASSERT_FALSE(added);
        EXPECT_NE(added.error().text().find("the capture history stayed in use"), std::string::npos);
        EXPECT_EQ(*read_file_if_exists(*history_file_path()).value(), history_before);
    }
    {
        HeldElsewhere log(DIAGNOSTICS_LOG_MUTEX);
        ASSERT_TRUE(log.holding());
        const std::string log_before = read_file_if_exists(*diag_log_path()).value().value_or("");
        diag_log("a line while the log is held elsewhere");
        EXPECT_EQ(read_file_if_exists(*diag_log_path()).value().value_or(""), log_before);
    }
    // Once it is free again, the change goes in.
    EXPECT_TRUE(update_config([](Config& c) { c.capture_delay_secs = 10; }));
}

TEST(StateMutex, InvalidNameFailsWithContext) {
    // A backslash-separated name in an unknown namespace cannot be created.
    auto h = lock_state_mutex(L"NoSuchNamespace\\x");
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().chain.front(), "create state mutex");
    EXPECT_EQ(h.error().source, ErrorSource::Win32);
}

TEST(StateFile, ReplacesWholeAndLeavesNoTemporary) {
    fs::path dir = fresh_temp_dir("atomic");
    fs::path target = dir / L"config.json";
    write_text(target, "old");
    write_text(state_temp_path(target), "stale temporary from a failed write");
    ASSERT_TRUE(write_state_file_atomic(target, "new content"));
    EXPECT_EQ(read_text(target), "new content");
    EXPECT_FALSE(is_file(dir / L"config.json.tmp"));
    EXPECT_EQ(state_temp_path(dir / L"history.json").filename(), L"history.json.tmp");
    EXPECT_EQ(state_temp_path(dir / L"noext").filename(), L"noext.json.tmp");
}

TEST(StateFile, LockedTargetFailsAndKeepsTargetAndNoTemporary) {
    fs::path dir = fresh_temp_dir("locked");
    fs::path target = dir / L"config.json";
    write_text(target, "keep me");
    // Another program holding the file open without sharing blocks the replacement.
    UniqueFile holder(CreateFileW(target.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(holder);
    auto r = write_state_file_atomic(target, "replacement");
    holder.reset();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain.front(), "replace state file");
    EXPECT_EQ(read_text(target), "keep me");
    EXPECT_FALSE(is_file(dir / L"config.json.tmp"));
}

TEST(StateFile, UnwritableTemporaryFailsWithContext) {
    fs::path dir = fresh_temp_dir("missingdir");
    auto r = write_state_file_atomic(dir / L"nope" / L"config.json", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain.front(), "write temporary state");
}
