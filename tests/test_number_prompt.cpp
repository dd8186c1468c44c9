// The output-size prompt: the number rule, the prefill, the layout and its button
// edges, and the modal run under Wine driven from a second thread (Enter, Apply,
// Cancel, Esc, the close box, an invalid value, the owner's state, a WM_QUIT).
#include "number_prompt.h"

#include "config.h"
#include "resident_harness.h"
#include "support.h"
#include "text.h"
#include "window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

using namespace qc;
using namespace std::chrono_literals;

namespace {

// The cases take each limit with its neighbour: 320 and 10000 pass, 319 and 10001 do not. One
// leading plus and leading zeros are accepted; spaces, separators, exponents, a minus sign and
// non-ASCII bytes make the whole text invalid instead of being skipped.
TEST(OutputSizeNumber, AcceptedRangeAndStrictDigits) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> want;
    } cases[] = {
        {"320", 320u},       {"10000", 10000u},  {"+500", 500u},     {"2000", 2000u},     {"00800", 800u},
        {"319", std::nullopt}, {"10001", std::nullopt}, {"", std::nullopt}, {" 500", std::nullopt},
        {"500 ", std::nullopt}, {"4294967296", std::nullopt}, {"-500", std::nullopt}, {"++500", std::nullopt},
        {"+", std::nullopt}, {"1,000", std::nullopt}, {"5e3", std::nullopt}, {"\xEF\xBC\x95\xEF\xBC\x90\xEF\xBC\x90", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_output_size(c.text), c.want) << '"' << c.text << '"';
    // The number itself is any unsigned 32-bit value; the range is checked on top.
    EXPECT_EQ(parse_prompt_number("4294967295"), 4294967295u);
    // Wrapping to 32 bits would turn this text into 0, which the range check refuses anyway, so
    // only this direct call tells an overflow from a number outside the range.
    EXPECT_EQ(parse_prompt_number("4294967296"), std::nullopt);
    EXPECT_EQ(parse_prompt_number("0"), 0u);
}

// A value outside the range is replaced by 1600, not moved to the nearest limit: 319 opens as 1600
// rather than 320, and 15000 as 1600 rather than 10000.
TEST(OutputSizeNumber, PrefillKeepsAnInRangeValueElse1600) {
    struct Case {
        std::uint32_t current;
        const wchar_t* want;
    } cases[] = {{0, L"1600"}, {15000, L"1600"}, {2000, L"2000"}, {320, L"320"}, {10000, L"10000"}, {319, L"1600"}};
    for (const auto& c : cases) EXPECT_EQ(output_size_prefill(c.current), c.want) << c.current;
}

TEST(OutputSizeLayout, DesignLengthsAtTwoScalesAndInclusiveButtons) {
    EXPECT_EQ(number_prompt_client_size(1.0f).cx, 360);
    EXPECT_EQ(number_prompt_client_size(1.0f).cy, 196);
    EXPECT_EQ(number_prompt_client_size(1.25f).cx, 450);
    EXPECT_EQ(number_prompt_client_size(1.25f).cy, 245);

    // The second argument is the client width, from which the buttons are measured leftwards:
    // Apply runs from 360 - 190 = 170 to 360 - 104 = 256.
    const NumberPromptLayout l = number_prompt_layout(1.0f, 360);
    // The temporary array lives until the end of the full expression, so the pointer from data()
    // is still valid while EqualRect reads it.
    EXPECT_TRUE(EqualRect(&l.apply, std::array{RECT{170, 145, 256, 179}}.data()));
    EXPECT_TRUE(EqualRect(&l.cancel, std::array{RECT{264, 145, 338, 179}}.data()));
    EXPECT_TRUE(EqualRect(&l.edit, std::array{RECT{22, 72, 338, 106}}.data()));
    EXPECT_TRUE(EqualRect(&l.hint, std::array{RECT{22, 108, 338, 132}}.data()));
    // 1.25: each length truncated on its own (T(22) = 27, T(190) = 237, T(104) = 130).
    const NumberPromptLayout m = number_prompt_layout(1.25f, 450);
    // From the width of 450, Apply gets 450 - 237 = 213 and 450 - 130 = 320. Its bottom, 179 *
    // 1.25 = 223.75, is cut to 223; rounding to the nearest pixel would fail here.
    EXPECT_TRUE(EqualRect(&m.apply, std::array{RECT{213, 181, 320, 223}}.data()));
    EXPECT_TRUE(EqualRect(&m.edit, std::array{RECT{27, 90, 422, 132}}.data()));

    // Right and bottom edges belong to the buttons, unlike with PtInRect: (256, 179) is still
    // Apply and (338, 179) still Cancel, while x = 339 or y = 180 hits nothing. The gap between
    // the two buttons, tried at x = 260, belongs to neither.
    struct Case {
        int x, y;
        PromptButton want;
    } cases[] = {
        {170, 145, PromptButton::Apply},  {256, 179, PromptButton::Apply},  {213, 160, PromptButton::Apply},
        {264, 145, PromptButton::Cancel}, {338, 179, PromptButton::Cancel}, {260, 160, PromptButton::None},
        {169, 160, PromptButton::None},   {339, 160, PromptButton::None},   {200, 144, PromptButton::None},
        {200, 180, PromptButton::None},
    };
    for (const auto& c : cases) EXPECT_EQ(number_prompt_hit(l, c.x, c.y), c.want) << c.x << "," << c.y;
}

// ---- The prompt under Wine ----

LRESULT CALLBACK plain_proc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcW(h, m, w, l); }

// A visible top-level window of this thread to own the prompt.
struct OwnerWindow {
    HWND hwnd = nullptr;
    OwnerWindow() {
        WNDCLASSW wc{};
        wc.lpfnWndProc = plain_proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"qc_test_prompt_owner";
        // Each test with an owner registers the class again. The result is not looked at, because
        // a repeated call only fails while the class from the first one stays usable.
        RegisterClassW(&wc);
        hwnd = CreateWindowExW(0, wc.lpszClassName, L"owner", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 200, 150, 700, 500,
                               nullptr, nullptr, wc.hInstance, nullptr);
    }
    ~OwnerWindow() {
        // A test may have closed its owner already, as TheOwnersDestructionCancelsIt does.
        if (IsWindow(hwnd)) DestroyWindow(hwnd);
    }
};

// What the driver thread saw while the prompt was open.
struct Seen {
    // The driver thread writes these fields without a lock. The tests read them only after
    // run_driven has joined that thread.
    HWND prompt = nullptr;
    HWND edit = nullptr;
    std::wstring title;
    std::wstring prefill;
    SIZE client{};
    RECT window{};
    // Keeps this value when run_driven gets no owner.
    bool owner_enabled = true;
    bool error_after_invalid = false;
    bool open_after_invalid = false;
    DWORD selection = 0;  // EM_GETSEL after an invalid value
    bool stuck = false;   // still open long after the driver acted: closed by force
};


std::wstring text_of(HWND w) {
    wchar_t buf[64] = {};
    // From the driver thread this returns only once the prompt's thread has handled the message,
    // so the prompt must be running its loop. Text beyond 63 characters is cut.
    SendMessageW(w, WM_GETTEXT, 64, reinterpret_cast<LPARAM>(buf));
    return buf;
}

// Runs the prompt on this thread while `drive` acts on it from another one.
std::optional<std::uint32_t> run_driven(HWND owner, std::uint32_t current, Seen& seen,
                                        const std::function<void(Seen&)>& drive) {
    std::atomic<bool> found{false};
    // The prompt is modal and holds the calling thread until it closes. The driver therefore has
    // to be started first and can reach the prompt only through messages.
    std::thread driver([&] {
        // Ready once it is shown with its edit field.
        qc::test::wait_without_pumping([&] {
            // The search goes by class over all top-level windows, so a prompt left open by an
            // earlier run would be taken for this one.
            seen.prompt = FindWindowW(OUTPUT_SIZE_PROMPT_CLASS, nullptr);
            seen.edit = seen.prompt ? FindWindowExW(seen.prompt, nullptr, L"EDIT", nullptr) : nullptr;
            return seen.edit && IsWindowVisible(seen.prompt);
        }, 20s);
        // Leaves `found` false, which is reported after the join.
        if (!seen.edit) return;
        found = true;
        seen.title = text_of(seen.prompt);
        seen.prefill = text_of(seen.edit);
        RECT rc{};
        GetClientRect(seen.prompt, &rc);
        seen.client = SIZE{rc.right, rc.bottom};
        GetWindowRect(seen.prompt, &seen.window);
        // Has to be read before `drive` closes the prompt, because the owner is enabled again by
        // then.
        if (owner) seen.owner_enabled = IsWindowEnabled(owner) != FALSE;
        drive(seen);
        // `drive` mostly posts its input, so the prompt may close some time after it returns. If
        // it never does, the forced close lets the modal call on the other thread return and the
        // test fail instead of hanging.
        if (!qc::test::wait_without_pumping([&] { return !IsWindow(seen.prompt); })) {
            seen.stuck = true;
            PostMessageW(seen.prompt, WM_CLOSE, 0, 0);
        }
    });
    auto result = run_output_size_prompt(owner, current);
    // The driver refers to `seen`, `found` and `drive`, so it must have ended before this function
    // returns.
    driver.join();
    EXPECT_TRUE(found.load()) << "the prompt never appeared";
    EXPECT_FALSE(seen.stuck) << "the prompt did not close";
    return result;
}

// Sent, not posted: the text is in the field before the caller goes on to post a key or a click.
void set_text(HWND edit, const wchar_t* text) { SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)); }
// Posted, so that the key passes through the prompt's message loop. A sent one would go straight
// to the edit control's window procedure and miss whatever the loop does with Enter and Esc.
void key_down(HWND target, WPARAM vk) { PostMessageW(target, WM_KEYDOWN, vk, 1); }

NumberPromptState* state_of(HWND prompt) {
    return window_state<NumberPromptState>(prompt);
}

TEST(OutputSizePrompt, EnterAcceptsTheTypedValueWhileTheOwnerIsDisabled) {
    OwnerWindow owner;
    ASSERT_TRUE(owner.hwnd);
    Seen seen;
    // The current size 0 is out of range, so the field opens with 1600, and a result of 2000 can
    // only come from the typed text.
    auto r = run_driven(owner.hwnd, 0, seen, [](Seen& s) {
        set_text(s.edit, L"2000");
        key_down(s.edit, VK_RETURN);
    });
    EXPECT_EQ(r, 2000u);
    EXPECT_EQ(seen.title, L"Output size");
    EXPECT_EQ(seen.prefill, L"1600");
    EXPECT_EQ(seen.client.cx, 360);
    EXPECT_EQ(seen.client.cy, 196);
    EXPECT_FALSE(seen.owner_enabled);
    EXPECT_TRUE(IsWindowEnabled(owner.hwnd));
    EXPECT_EQ(FindWindowW(OUTPUT_SIZE_PROMPT_CLASS, nullptr), nullptr);
    // Centred on its owner.
    RECT o{};
    GetWindowRect(owner.hwnd, &o);
    // The outer size includes caption and frame, so it is measured here instead of being taken
    // from the 360 x 196 client area.
    const SIZE outer{seen.window.right - seen.window.left, seen.window.bottom - seen.window.top};
    EXPECT_EQ(seen.window.left, o.left + ((o.right - o.left) - outer.cx) / 2);
    EXPECT_EQ(seen.window.top, o.top + ((o.bottom - o.top) - outer.cy) / 2);
}

TEST(OutputSizePrompt, ApplyAndCancelCountTheirEdges) {
    OwnerWindow owner;
    Seen seen;
    auto applied = run_driven(owner.hwnd, 2500, seen, [](Seen& s) {
        // The Apply button's right edge (R - T(104)) on its top row (T(145)).
        PostMessageW(s.prompt, WM_LBUTTONUP, 0, MAKELPARAM(256, 145));
    });
    EXPECT_EQ(seen.prefill, L"2500");
    EXPECT_EQ(applied, 2500u);

    // A fresh record for each run, since run_driven does not clear one; a `stuck` left over from
    // before would fail the next run too.
    Seen cancel_seen;
    auto cancelled = run_driven(owner.hwnd, 2500, cancel_seen, [](Seen& s) {
        // Differs from the prefill, so a click taken for Apply would show up as 3000.
        set_text(s.edit, L"3000");
        PostMessageW(s.prompt, WM_LBUTTONUP, 0, MAKELPARAM(338, 179));  // Cancel's bottom-right corner
    });
    EXPECT_EQ(cancelled, std::nullopt);

    Seen outside_seen;
    auto outside = run_driven(owner.hwnd, 2500, outside_seen, [](Seen& s) {
        // Between the buttons nothing happens: the Enter behind it still finds the prompt open.
        PostMessageW(s.prompt, WM_LBUTTONUP, 0, MAKELPARAM(260, 160));
        key_down(s.edit, VK_RETURN);
    });
    EXPECT_EQ(outside, 2500u);
}

TEST(OutputSizePrompt, EscapeAndTheCloseBoxReturnNothing) {
    OwnerWindow owner;
    // Both ways type a valid 2000 over the prefilled 1200 first, so neither number may come back.
    struct Case {
        const char* name;
        std::function<void(Seen&)> drive;
    } cases[] = {
        {"escape", [](Seen& s) { set_text(s.edit, L"2000"); key_down(s.edit, VK_ESCAPE); }},
        {"close box", [](Seen& s) { set_text(s.edit, L"2000"); PostMessageW(s.prompt, WM_CLOSE, 0, 0); }},
    };
    for (const auto& c : cases) {
        Seen seen;
        EXPECT_EQ(run_driven(owner.hwnd, 1200, seen, c.drive), std::nullopt) << c.name;
        EXPECT_TRUE(IsWindowEnabled(owner.hwnd)) << c.name;
        EXPECT_EQ(FindWindowW(OUTPUT_SIZE_PROMPT_CLASS, nullptr), nullptr) << c.name;
    }
}

TEST(OutputSizePrompt, AnInvalidValueKeepsItOpenWithTheErrorThenAValidOneCloses) {
    OwnerWindow owner;
    Seen seen;
    auto r = run_driven(owner.hwnd, 0, seen, [](Seen& s) {
        set_text(s.edit, L"10001");
        key_down(s.edit, VK_RETURN);
        // Enter was only posted. Without waiting for the error flag, the window and the selection
        // could be looked at before the value had been refused.
        s.error_after_invalid = qc::test::wait_without_pumping([&] {
            NumberPromptState* st = state_of(s.prompt);
            return st && st->error;
        });
        s.open_after_invalid = IsWindow(s.prompt) != FALSE;
        // With null pointers EM_GETSEL returns both ends packed in its result, the start in the
        // low word and the end in the high word.
        s.selection = static_cast<DWORD>(SendMessageW(s.edit, EM_GETSEL, 0, 0));
        set_text(s.edit, L"+640");
        PostMessageW(s.prompt, WM_LBUTTONUP, 0, MAKELPARAM(200, 160));  // Apply
    });
    EXPECT_TRUE(seen.open_after_invalid);
    EXPECT_TRUE(seen.error_after_invalid);
    EXPECT_EQ(LOWORD(seen.selection), 0);
    EXPECT_EQ(HIWORD(seen.selection), 5);  // the whole "10001" selected for correction
    EXPECT_EQ(r, 640u);
}

TEST(OutputSizePrompt, WithoutAnOwnerItStillRuns) {
    Seen seen;
    auto r = run_driven(nullptr, 15000, seen, [](Seen& s) { key_down(s.edit, VK_RETURN); });
    EXPECT_EQ(seen.prefill, L"1600");
    EXPECT_EQ(r, 1600u);
}

TEST(OutputSizePrompt, TheOwnersDestructionCancelsIt) {
    OwnerWindow owner;
    Seen seen;
    // Disabling a window blocks its mouse and keyboard input but not posted messages. The owner
    // lives on the prompt's thread, so the prompt's own loop delivers the WM_CLOSE, and
    // DefWindowProcW answers it by destroying the owner.
    auto r = run_driven(owner.hwnd, 0, seen, [&](Seen&) { PostMessageW(owner.hwnd, WM_CLOSE, 0, 0); });
    EXPECT_EQ(r, std::nullopt);
    EXPECT_FALSE(IsWindow(owner.hwnd));
    EXPECT_EQ(FindWindowW(OUTPUT_SIZE_PROMPT_CLASS, nullptr), nullptr);
}

// The session ends while the prompt is open: a valid size the user typed is stored as the
// setting (the process ends before Apply could be pressed); an invalid one is named in the
// log and changes nothing; an untouched field changes nothing and says nothing.
TEST(OutputSizePrompt, TheEndOfTheSessionStoresAValidTypedSize) {
    struct Case {
        const wchar_t* typed;  // none: the field as it opened
        std::uint64_t stored;
        // Null where the log may hold no session end message at all.
        const char* logged;
    };
    const Case cases[] = {
        {L"2000", 2000, "session end: the output size typed in its prompt (2000) was stored"},
        {L"12", 0, "session end: the output size typed in its prompt (\"12\") is not a size from 320 to 10,000"},
        {nullptr, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed ? qc::to_utf8(c.typed) : "untouched");
        // Each round starts from an empty configuration and log; otherwise the 2000 stored by the
        // first case would still be there when the second expects 0.
        qc::test::reset_app_data();
        clear_config_cache_for_testing();
        qc::test::clear_log();
        OwnerWindow owner;
        Seen seen;
        auto r = run_driven(owner.hwnd, 0, seen, [&](Seen& s) {
            if (c.typed) set_text(s.edit, c.typed);
            DWORD_PTR ignored = 0;
            // Sent and waited for, so the session end has been dealt with before the WM_CLOSE
            // behind it ends the prompt.
            SendMessageTimeoutW(s.prompt, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, 10000, &ignored);
            PostMessageW(s.prompt, WM_CLOSE, 0, 0);
        });
        // Closing still counts as cancelling: the size reaches the settings through the session
        // end, not through the return value.
        EXPECT_EQ(r, std::nullopt);
        // Makes load_config read the stored file again instead of answering from memory.
        clear_config_cache_for_testing();
        EXPECT_EQ(load_config().output_max_edge, c.stored);
        const std::string log = qc::test::log_text();
        if (c.logged) EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        else EXPECT_EQ(log.find("session end"), std::string::npos) << log;
    }
    qc::test::reset_app_data();
}

TEST(OutputSizePrompt, AQuitEndsItAndIsPostedAgainWithItsCode) {
    OwnerWindow owner;
    // Taken here because the lambda runs on the driver thread, where GetCurrentThreadId would name
    // the wrong thread.
    const DWORD self = GetCurrentThreadId();
    Seen seen;
    auto r = run_driven(owner.hwnd, 0, seen, [&](Seen& s) {
        set_text(s.edit, L"2000");
        PostThreadMessageW(self, WM_QUIT, 7, 0);
    });
    MSG msg{};
    // The prompt's loop takes the WM_QUIT off the queue, so an outer loop would never end unless
    // it were posted again. Removing it here also keeps it from ending the prompt of a later test
    // on this thread.
    const bool quit_waiting = PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != FALSE;
    EXPECT_EQ(r, std::nullopt);
    ASSERT_TRUE(quit_waiting);
    EXPECT_EQ(msg.wParam, 7u);
    // The window is gone with its state, and the owner works again.
    EXPECT_EQ(FindWindowW(OUTPUT_SIZE_PROMPT_CLASS, nullptr), nullptr);
    EXPECT_TRUE(IsWindowEnabled(owner.hwnd));
}

}  // namespace
