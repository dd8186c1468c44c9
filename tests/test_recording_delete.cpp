// Deleting a recording: the question, staging by rename with rollback, removal, what is
// reported when part of it fails, and the clean-up of leftovers at the next start.
#include "recording_delete.h"

#include "partial.h"
#include "resident_harness.h"
#include "support.h"

#include <gtest/gtest.h>

namespace qc {
namespace {

// Asks for the attributes by name, so a file that another handle holds open without delete sharing
// can still be checked. Any failure of the call counts as absent, and a directory counts as
// present.
bool present(const fs::path& p) { return GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Recognises staged files through the program's own parser, whichever process id the name carries,
// and looks at this one directory without descending into subdirectories.
std::vector<fs::path> staged_in(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (parse_staged_deletion_name(path_utf8(e.path().filename()))) out.push_back(e.path());
    return out;
}

TEST(RecordingDelete, PromptNamesTheFiles) {
    EXPECT_EQ(recording_delete_prompt(L"C:\\v\\rec.mp4", std::nullopt),
              "Delete rec.mp4?\n\nThis permanently removes the recording files and cannot be undone.");
    EXPECT_EQ(recording_delete_prompt(L"C:\\v\\rec.mp4", fs::path(L"C:\\v\\rec.gif")),
              "Delete rec.mp4 and rec.gif?\n\nThis permanently removes the recording files and cannot be undone.");
    // An empty path has no file name to show, so the question falls back to "this recording" while
    // the warning below it stays the same.
    EXPECT_EQ(recording_delete_prompt(L"", std::nullopt),
              "Delete this recording?\n\nThis permanently removes the recording files and cannot be undone.");
}

TEST(RecordingDelete, StagedNamesAreTheProgramsOwn) {
    // The staged name is the full original name, extension included, then the marker, the process
    // id and a second number: 1234 and 56 give "rec.mp4.quillcast-delete-1234-56". It stays in the
    // same directory. Parsing gives back only the process id, 1234.
    const fs::path staged = staged_deletion_path(L"C:\\v\\rec.mp4", 1234, 56);
    EXPECT_EQ(staged, fs::path(L"C:\\v\\rec.mp4.quillcast-delete-1234-56"));
    EXPECT_EQ(parse_staged_deletion_name("rec.mp4.quillcast-delete-1234-56"), std::optional<std::uint32_t>(1234));
    // Each name breaks one part of the pattern: no marker, no numbers, no second number, a process
    // id that is not a number, text after the second number, nothing before the marker, and
    // 99999999999, which exceeds the 32-bit maximum of 4294967295. Accepting one of these would
    // let the clean-up take a file the program did not stage.
    for (const char* other : {"rec.mp4", "rec.mp4.quillcast-delete-", "rec.mp4.quillcast-delete-12-", "rec.mp4.quillcast-delete-x-1",
                              "rec.mp4.quillcast-delete-1-2.mp4", ".quillcast-delete-1-2", "rec.quillcast-delete-99999999999-1"})
        EXPECT_FALSE(parse_staged_deletion_name(other)) << other;
}

TEST(RecordingDelete, BothFilesGoAndMissingOnesAreNoError) {
    const fs::path dir = test::fresh_temp_dir("delete-both");
    const fs::path mp4 = dir / L"rec.mp4", gif = dir / L"rec.gif";
    test::write_text(mp4, "video");
    test::write_text(gif, "gif");
    auto done = delete_recording_files(mp4, gif);
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->left_behind.empty());
    EXPECT_FALSE(present(mp4));
    EXPECT_FALSE(present(gif));
    // An empty directory shows more than the two checks above: no staged name remained either.
    EXPECT_TRUE(fs::is_empty(dir));
    // The MP4 already gone, the GIF there: the GIF goes.
    test::write_text(gif, "gif");
    EXPECT_TRUE(delete_recording_files(mp4, gif));
    EXPECT_FALSE(present(gif));
    // Both gone.
    EXPECT_TRUE(delete_recording_files(mp4, gif));
}

TEST(RecordingDelete, AnMp4HeldOpenRollsTheGifBack) {
    const fs::path dir = test::fresh_temp_dir("delete-held");
    const fs::path mp4 = dir / L"rec.mp4", gif = dir / L"rec.gif";
    test::write_text(mp4, "video");
    test::write_text(gif, "gif");
    // Open for reading and writing by another program, without delete sharing.
    UniqueFile held(CreateFileW(mp4.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    // Without this handle the move would succeed and the deletion would go through, so the test
    // stops here if the open failed. The handle must live until the checks are done.
    ASSERT_TRUE(held);
    auto done = delete_recording_files(mp4, gif);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().error.chain.front(), "stage recording for deletion");
    // Nothing stranded means every file that was moved is back under its own name, which is what
    // allows the text below to say "original kept".
    EXPECT_TRUE(done.error().stranded.empty());
    // It names the file that stayed and why.
    EXPECT_EQ(done.error().file, mp4);
    EXPECT_EQ(recording_deletion_failure_text(done.error()),
              "could not delete recording \u00b7 original kept \u00b7 rec.mp4: " + done.error().error.innermost());
    // Renaming needs delete access, which the open handle does not share, so the move itself
    // reports the sharing violation.
    EXPECT_EQ(done.error().error.code, DWORD(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(test::read_text(mp4), "video");
    EXPECT_EQ(test::read_text(gif), "gif");
    EXPECT_TRUE(staged_in(dir).empty());
}

TEST(RecordingDelete, AFailedRollbackSaysWhereTheOriginalIs) {
    const fs::path dir = test::fresh_temp_dir("delete-rollback");
    const fs::path mp4 = dir / L"rec.mp4", gif = dir / L"rec.gif";
    test::write_text(mp4, "video");
    test::write_text(gif, "gif");
    DeletionFileOps ops = system_deletion_ops();
    // Copied before the member is replaced; the lambda calls this copy, since calling ops.move
    // from inside it would recurse without end.
    const auto real_move = ops.move;
    // The GIF is staged before the MP4, so a failure on the MP4 leaves a GIF to move back. Staging
    // the GIF has it as the source and passes through to the real move; only the rollback has it
    // as the target.
    ops.move = [&](const fs::path& from, const fs::path& to, IfTargetExists existing) -> DWORD {
        if (from == mp4) return ERROR_SHARING_VIOLATION;          // staging the MP4 fails
        if (to == gif) return ERROR_ACCESS_DENIED;                // and so does moving the GIF back
        return real_move(from, to, existing);
    };
    auto done = delete_recording_files(mp4, gif, ops);
    ASSERT_FALSE(done);
    ASSERT_EQ(done.error().stranded.size(), 1u);
    // The second member of a stranded entry is the path where the file now lies, so the user can
    // be told the name to look for.
    const fs::path staged = done.error().stranded[0].second;
    EXPECT_TRUE(present(staged));
    EXPECT_FALSE(present(gif));
    EXPECT_EQ(recording_deletion_failure_text(done.error()),
              "could not delete recording \u00b7 rec.gif is now named " + path_utf8(staged.filename()) + " \u00b7 rec.mp4: " +
                  win32_error(ERROR_SHARING_VIOLATION, "").innermost());
    // The log names the failure and its reason.
    const auto logged = test::log_messages();
    // Only the start of the line is compared, so the wording of the reason after the colon is left
    // open.
    EXPECT_NE(logged.end(), std::find_if(logged.begin(), logged.end(), [](const std::string& line) {
                  return line.starts_with("recording delete staging rollback failed: move rec.gif back: ");
              }));
}

TEST(RecordingDelete, AStagedFileThatCannotBeRemovedIsReportedAndRemovedAtTheNextStart) {
    const fs::path dir = test::fresh_temp_dir("delete-leftover");
    const fs::path mp4 = dir / L"rec.mp4";
    test::write_text(mp4, "video");
    DeletionFileOps ops = system_deletion_ops();
    // Moving still works and only removal fails, so the MP4 leaves its original name but stays on
    // disk under the staged one. That counts as a successful deletion with a leftover, not as an
    // error.
    ops.remove = [](const fs::path&) -> DWORD { return ERROR_ACCESS_DENIED; };
    auto done = delete_recording_files(mp4, std::nullopt, ops);
    ASSERT_TRUE(done);
    ASSERT_EQ(done->left_behind.size(), 1u);
    EXPECT_FALSE(present(mp4));
    EXPECT_TRUE(present(done->left_behind[0]));
    EXPECT_EQ(recording_left_behind_text(*done), "recording deleted, but " + path_utf8(done->left_behind[0].filename()) +
                                                     " could not be removed yet \u00b7 it goes at the next start");
    // While its process runs a leftover is that process's own business.
    EXPECT_EQ(remove_stale_deletions(dir), 0u);
    EXPECT_TRUE(present(done->left_behind[0]));

    // A process whose removal failed and which then ended: the next start removes what it left.
    const fs::path other = test::fresh_temp_dir("delete-leftover-child");
    test::write_text(other / L"rec.mp4", "video");
    // The leftover has to carry the id of a process that has ended, which this process cannot
    // produce for itself. The child stages the file under its own id and exits.
    ASSERT_EQ(test::run_child("delete_leaving_leftover", {path_utf8(other / L"rec.mp4")}), 0);
    const auto left = staged_in(other);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(remove_stale_deletions(other), 1u);
    EXPECT_FALSE(present(left[0]));
    EXPECT_TRUE(fs::is_empty(other));
}

// Runs in a separate process with the path of the recording as its first argument. Exit code 0
// means the deletion succeeded and left exactly one staged file; anything else stops the parent
// test before it looks for the leftover.
QC_TEST_CHILD(delete_leaving_leftover) {
    DeletionFileOps ops = system_deletion_ops();
    ops.remove = [](const fs::path&) -> DWORD { return ERROR_ACCESS_DENIED; };
    auto done = delete_recording_files(path_from_utf8(args.at(0)), std::nullopt, ops);
    return done && done->left_behind.size() == 1 ? 0 : 1;
}

TEST(RecordingDelete, LeftoversOfFinishedProcessesGoOthersStay) {
    const fs::path dir = test::fresh_temp_dir("delete-stale");
    // A process that has ended: this test exe's own child, run to its end.
    PROCESS_INFORMATION pi{};
    STARTUPINFOW si{};
    si.cb = sizeof si;
    std::wstring cmd = L"cmd.exe /c exit 0";
    ASSERT_TRUE(test::create_process_retrying(cmd, FALSE, si, pi));
    WaitForSingleObject(pi.hProcess, 30000);
    // The id is read before the handles are closed. Closing them matters too: an open handle keeps
    // the ended process's object, and with it the id, in existence.
    const DWORD dead = pi.dwProcessId;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    const fs::path gone = staged_deletion_path(dir / L"a.mp4", dead, 3);
    const fs::path mine = staged_deletion_path(dir / L"b.mp4", GetCurrentProcessId(), 4);
    // Carries the marker, but "x" is not a process id, so the name does not parse and the file has
    // to stay.
    const fs::path other = dir / L"c.mp4.quillcast-delete-x-1";
    const fs::path recording = dir / L"d.mp4";
    for (const auto& p : {gone, mine, other, recording}) test::write_text(p, "x");
    // Of the four files only the one with the ended process's id is removed, hence 1. The running
    // process's file, the unparsable name and the plain recording remain.
    EXPECT_EQ(remove_stale_deletions(dir), 1u);
    EXPECT_FALSE(present(gone));
    EXPECT_TRUE(present(mine));
    EXPECT_TRUE(present(other));
    EXPECT_TRUE(present(recording));
}

}  // namespace
}  // namespace qc
