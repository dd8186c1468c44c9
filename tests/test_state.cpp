// State mutexes across processes and atomic state-file replacement.
#include "state.h"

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
