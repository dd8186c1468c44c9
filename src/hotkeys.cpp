#include "hotkeys.h"

#include "config.h"
#include "completion.h"
#include "diag.h"
#include "handle.h"
#include "registry.h"
#include "telemetry.h"
#include "text.h"
#include "window.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace qc {
namespace {

// The one-shot report from the hook thread. `abandoned` is set when start_prtscn_hook
// stopped waiting: a thread that installs its hook after that removes it and ends,
// so no hook is left running that stop_prtscn_takeover cannot reach.
struct HookReport {
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
    bool installed = false;
    bool abandoned = false;
    DWORD thread_id = 0;
};

struct HookThreadRecord {
    Job<void> thread;
    DWORD thread_id = 0;
};

std::atomic<bool> HOOK_DISABLED_FOR_TESTING{false};

std::mutex PRTSCN_HOOK_THREAD_LOCK;
// Guarded by PRTSCN_HOOK_THREAD_LOCK. Never destroyed: a normal exit leaves the
// hook thread running.
HookThreadRecord& hook_thread_record() {
    static auto* record = new HookThreadRecord();
    return *record;
}

void prtscn_hook_thread(DWORD target_thread, std::uint32_t hotkey_id, std::shared_ptr<HookReport> report) {
    MSG msg;
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    PRTSCN_TARGET_THREAD.store(target_thread);
    PRTSCN_TARGET_HOTKEY.store(hotkey_id);
    UniqueHook hook(HOOK_DISABLED_FOR_TESTING.load()
                        ? nullptr
                        : SetWindowsHookExW(WH_KEYBOARD_LL, prtscn_hook_proc, GetModuleHandleW(nullptr), 0));
    {
        std::lock_guard g(report->lock);
        if (report->abandoned) {
            hook.reset();
        } else {
            report->done = true;
            report->installed = bool(hook);
            report->thread_id = GetCurrentThreadId();
            if (hook) PRTSCN_HOOK.store(hook.get());
        }
    }
    report->changed.notify_all();
    if (!hook) return;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    }
    hook.reset();
    PRTSCN_HOOK.store(nullptr);
    PRTSCN_KEY_DOWN.store(0);
}

// Running programs read the keyboard settings anew. Sent from a thread of its own: every
// window may take up to a second to answer, and the caller is often a thread that draws.
// The process waits for it at its end, so a one-shot mode still tells everyone.
void broadcast_keyboard_setting_change() {
    (void)start_job(JobOptions{.name = "keyboard setting broadcast", .at_exit = AtExit::Wait},
                    [](const CancelToken&) -> Status {
                        DWORD_PTR ignored = 0;
                        SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0,
                                            reinterpret_cast<LPARAM>(KEYBOARD_SETTINGS_KEY.data()),
                                            SMTO_ABORTIFHUNG | SMTO_NORMAL, 1000, &ignored);
                        return {};
                    });
}

}  // namespace

bool is_capture_hotkey_message(const MSG& m) noexcept {
    return m.message == WM_HOTKEY && (m.hwnd == nullptr || m.hwnd == HOTKEY_WINDOW.load());
}

bool register_prtscn_hotkey() {
    bool ok = RegisterHotKey(HOTKEY_WINDOW.load(), HOTKEY_ID_PRTSCN, MOD_NOREPEAT, VK_SNAPSHOT) != FALSE;
    PRTSCN_HOTKEY_HELD.store(ok ? 1 : 0);
    return ok;
}

void set_prtscn_hook_disabled_for_testing(bool disabled) noexcept { HOOK_DISABLED_FOR_TESTING.store(disabled); }

PrtscnDown prtscn_note_key_down(std::uint64_t now) noexcept {
    PRTSCN_DOWN_COUNT.fetch_add(1);
    std::uint64_t previous = PRTSCN_LAST_DOWN_TICK.exchange(now);
    bool was_down = PRTSCN_KEY_DOWN.exchange(1) != 0;
    std::uint64_t elapsed = now >= previous ? now - previous : 0;
    return PrtscnDown{elapsed >= PRTSCN_REPEAT_WINDOW_MS, was_down};
}

void prtscn_note_posted(bool posted, bool was_down) noexcept {
    if (posted) {
        if (was_down) PRTSCN_SAVED_COUNT.fetch_add(1);
    } else {
        PRTSCN_KEY_DOWN.store(0);
    }
}

void prtscn_note_key_up() noexcept {
    PRTSCN_UP_COUNT.fetch_add(1);
    PRTSCN_KEY_DOWN.store(0);
    PRTSCN_LAST_DOWN_TICK.store(0);
}

void reset_prtscn_state_for_testing() noexcept {
    PRTSCN_KEY_DOWN.store(0);
    PRTSCN_LAST_DOWN_TICK.store(0);
    PRTSCN_DOWN_COUNT.store(0);
    PRTSCN_UP_COUNT.store(0);
    PRTSCN_SAVED_COUNT.store(0);
}

LRESULT CALLBACK prtscn_hook_proc(int code, WPARAM message, LPARAM data) {
    if (code != HC_ACTION) return CallNextHookEx(nullptr, code, message, data);
    const auto* key = reinterpret_cast<const KBDLLHOOKSTRUCT*>(data);
    if (!key || key->vkCode != VK_SNAPSHOT) return CallNextHookEx(nullptr, code, message, data);
    if (message == WM_KEYDOWN || message == WM_SYSKEYDOWN) {
        PrtscnDown down = prtscn_note_key_down(GetTickCount64());
        if (!down.act) return 1;
        const HWND window = HOTKEY_WINDOW.load();
        const WPARAM id = PRTSCN_TARGET_HOTKEY.load();
        bool posted = (window ? PostMessageW(window, WM_HOTKEY, id, 0)
                              : PostThreadMessageW(PRTSCN_TARGET_THREAD.load(), WM_HOTKEY, id, 0)) != FALSE;
        prtscn_note_posted(posted, down.was_down);
        if (posted) return 1;
        return CallNextHookEx(nullptr, code, message, data);
    }
    if (message == WM_KEYUP || message == WM_SYSKEYUP) {
        prtscn_note_key_up();
        return 1;
    }
    return CallNextHookEx(nullptr, code, message, data);
}

bool start_prtscn_hook() {
    std::lock_guard guard(PRTSCN_HOOK_THREAD_LOCK);
    if (hook_thread_record().thread.valid()) return true;

    MSG msg;
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    DWORD self = GetCurrentThreadId();

    auto report = std::make_shared<HookReport>();
    // The end of the process may cut it: the system removes its hook with the process. Its
    // token is not consulted: the thread's message loop ends on the WM_QUIT posted to it.
    Job<void> worker = start_job({.name = "PrintScreen hook", .at_exit = AtExit::Leave},
                                 [self, report](const CancelToken&) -> Status {
                                     prtscn_hook_thread(self, static_cast<std::uint32_t>(HOTKEY_ID_PRTSCN), report);
                                     return {};
                                 });
    if (worker.start_failed()) {
        log_failure_not_acted_on(worker.take(), "start the PrintScreen hook");
        return false;
    }

    bool installed = false;
    bool reported = false;
    DWORD hook_thread_id = 0;
    {
        std::unique_lock g(report->lock);
        reported = report->changed.wait_for(g, std::chrono::seconds(2), [&] { return report->done; });
        if (reported) {
            installed = report->installed;
            hook_thread_id = report->thread_id;
        } else {
            report->abandoned = true;
        }
    }
    if (installed) {
        HookThreadRecord rec;
        rec.thread_id = hook_thread_id;
        rec.thread = std::move(worker);
        hook_thread_record() = std::move(rec);
        return true;
    }
    if (reported) {
        (void)worker.take();  // it reported failure and is ending
    } else {
        worker.release();  // a late thread removes its own hook (see HookReport)
    }
    return false;
}

void stop_prtscn_takeover() {
    {
        std::lock_guard guard(PRTSCN_HOOK_THREAD_LOCK);
        if (hook_thread_record().thread.valid()) {
            PostThreadMessageW(hook_thread_record().thread_id, WM_QUIT, 0, 0);
            (void)hook_thread_record().thread.take();
            hook_thread_record() = HookThreadRecord{};
        }
    }
    PRTSCN_HOOK.store(nullptr);
    PRTSCN_KEY_DOWN.store(0);
    UnregisterHotKey(HOTKEY_WINDOW.load(), HOTKEY_ID_PRTSCN);
    PRTSCN_HOTKEY_HELD.store(0);
    // A new takeover asks again before it switches the setting.
    PRTSCN_SETTING_CONSENT.store(0);
    log_failure_not_acted_on(give_back_snipping_tool_prtscn(), "put back the PrintScreen setting");
}

Status set_snipping_tool_prtscn(bool enabled) {
    UniqueKey key;
    LSTATUS st = RegOpenKeyExW(HKEY_CURRENT_USER, KEYBOARD_SETTINGS_KEY.data(), 0, KEY_SET_VALUE, key.put());
    if (st != ERROR_SUCCESS) return fail(win32_error(static_cast<DWORD>(st), "open HKCU Control Panel\\Keyboard"));
    DWORD value = enabled ? 1 : 0;
    st = RegSetValueExW(key.get(), PRTSCN_SNIPPING_VALUE.data(), 0, REG_DWORD,
                        reinterpret_cast<const BYTE*>(&value), sizeof value);
    key.reset();
    if (st != ERROR_SUCCESS) return fail(win32_error(static_cast<DWORD>(st), "write PrintScreenKeyForSnippingEnabled"));
    broadcast_keyboard_setting_change();
    return {};
}

namespace {

// The setting exactly as stored; none when the value is missing.
Result<std::optional<RegistryValue>> read_snipping_setting_as_stored() {
    UniqueKey key;
    LSTATUS st = RegOpenKeyExW(HKEY_CURRENT_USER, KEYBOARD_SETTINGS_KEY.data(), 0, KEY_READ, key.put());
    if (st != ERROR_SUCCESS) return fail(win32_error(static_cast<DWORD>(st), "open HKCU Control Panel\\Keyboard"));
    auto value = reg_query_value(key.get(), to_utf8(PRTSCN_SNIPPING_VALUE));
    if (value) return std::optional<RegistryValue>(std::move(*value));
    if (value.error().source == ErrorSource::Win32 && value.error().code == ERROR_FILE_NOT_FOUND)
        return std::optional<RegistryValue>();
    return fail(std::move(value).error().context("read PrintScreenKeyForSnippingEnabled"));
}

// The kept value: none when nothing is kept; inside, none when the user's value was missing.
std::optional<std::optional<RegistryValue>> kept_snipping_setting() {
    UniqueKey key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, PRTSCN_BEFORE_KEY.data(), 0, KEY_READ, key.put()) != ERROR_SUCCESS)
        return std::nullopt;
    auto kept = reg_query_value(key.get(), to_utf8(PRTSCN_BEFORE_VALUE));
    if (!kept || kept->type != REG_BINARY) return std::nullopt;
    const auto& b = kept->bytes;
    if (b.empty()) return std::optional<RegistryValue>();
    if (b.size() < 4) return std::nullopt;
    RegistryValue value;
    value.type = std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
    value.bytes.assign(b.begin() + 4, b.end());
    return std::optional<RegistryValue>(std::move(value));
}

Status keep_snipping_setting(const std::optional<RegistryValue>& before) {
    std::vector<BYTE> data;
    if (before) {
        for (int i = 0; i < 4; ++i) data.push_back(static_cast<BYTE>(before->type >> (8 * i)));
        data.insert(data.end(), before->bytes.begin(), before->bytes.end());
    }
    UniqueKey key;
    LSTATUS st = RegCreateKeyExW(HKEY_CURRENT_USER, PRTSCN_BEFORE_KEY.data(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                 key.put(), nullptr);
    if (st != ERROR_SUCCESS) return fail(win32_error(static_cast<DWORD>(st), "open HKCU Software\\Quillcast"));
    st = RegSetValueExW(key.get(), PRTSCN_BEFORE_VALUE.data(), 0, REG_BINARY, data.data(),
                        static_cast<DWORD>(data.size()));
    if (st != ERROR_SUCCESS) return fail(win32_error(static_cast<DWORD>(st), "keep the PrintScreen setting"));
    return {};
}

void forget_kept_snipping_setting() {
    UniqueKey key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, PRTSCN_BEFORE_KEY.data(), 0, KEY_SET_VALUE, key.put()) == ERROR_SUCCESS)
        RegDeleteValueW(key.get(), PRTSCN_BEFORE_VALUE.data());
}

bool reads_as_zero(const std::optional<RegistryValue>& value) {
    if (!value || value->bytes.size() != 4) return false;
    if (value->type != REG_DWORD && value->type != REG_DWORD_BIG_ENDIAN) return false;
    return value->bytes[0] == 0 && value->bytes[1] == 0 && value->bytes[2] == 0 && value->bytes[3] == 0;
}

}  // namespace

Status unbind_snipping_tool_prtscn() {
    // Only the first switch keeps a value: later ones find the program's own 0 (or a value
    // the user set since, which the kept one still stands for). A 0 of the user's own is
    // kept too, so that giving back leaves it 0 rather than switching Snipping Tool on.
    if (!kept_snipping_setting()) {
        std::optional<RegistryValue> before = QC_TRY(read_snipping_setting_as_stored());
        QC_CHECK(keep_snipping_setting(before));
    }
    return set_snipping_tool_prtscn(false);
}

Result<bool> give_back_snipping_tool_prtscn() {
    std::optional<std::optional<RegistryValue>> kept = kept_snipping_setting();
    if (!kept) return false;
    std::optional<RegistryValue> now = QC_TRY(read_snipping_setting_as_stored());
    // Anything but the program's own 0 is a choice the user made since: it stays.
    if (reads_as_zero(now)) {
        UniqueKey key;
        LSTATUS st = RegOpenKeyExW(HKEY_CURRENT_USER, KEYBOARD_SETTINGS_KEY.data(), 0, KEY_SET_VALUE, key.put());
        if (st != ERROR_SUCCESS) return fail(win32_error(static_cast<DWORD>(st), "open HKCU Control Panel\\Keyboard"));
        if (*kept)
            st = RegSetValueExW(key.get(), PRTSCN_SNIPPING_VALUE.data(), 0, (*kept)->type, (*kept)->bytes.data(),
                                static_cast<DWORD>((*kept)->bytes.size()));
        else
            st = RegDeleteValueW(key.get(), PRTSCN_SNIPPING_VALUE.data());
        key.reset();
        if (st != ERROR_SUCCESS) return fail(win32_error(static_cast<DWORD>(st), "write PrintScreenKeyForSnippingEnabled"));
        broadcast_keyboard_setting_change();
    }
    forget_kept_snipping_setting();
    return true;
}

std::optional<std::uint32_t> read_snipping_tool_prtscn() {
    UniqueKey key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, KEYBOARD_SETTINGS_KEY.data(), 0, KEY_READ, key.put()) != ERROR_SUCCESS)
        return std::nullopt;
    auto value = reg_query_value(key.get(), to_utf8(PRTSCN_SNIPPING_VALUE));
    if (!value || value->bytes.size() != 4) return std::nullopt;
    const auto& b = value->bytes;
    if (value->type == REG_DWORD)
        return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
    if (value->type == REG_DWORD_BIG_ENDIAN)
        return std::uint32_t(b[3]) | std::uint32_t(b[2]) << 8 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[0]) << 24;
    return std::nullopt;
}

namespace {
// Registers hotkey id 1 for the shortcut and records what is registered; false when another
// program holds the chord.
bool register_capture_shortcut(const std::optional<Shortcut>& shortcut) {
    REGISTERED_CAPTURE_SHORTCUT.store(0);
    if (!shortcut) return true;
    if (!RegisterHotKey(HOTKEY_WINDOW.load(), HOTKEY_ID_ACTIVE_WINDOW, shortcut->modifiers, shortcut->key)) return false;
    REGISTERED_CAPTURE_SHORTCUT.store(shortcut->modifiers << 16 | shortcut->key);
    return true;
}
}  // namespace

std::optional<Shortcut> registered_capture_shortcut() noexcept {
    const std::uint32_t packed = REGISTERED_CAPTURE_SHORTCUT.load();
    if (packed == 0) return std::nullopt;
    return Shortcut{packed >> 16, packed & 0xFFFF};
}

bool prtscn_held() noexcept { return PRTSCN_HOOK.load() != nullptr || PRTSCN_HOTKEY_HELD.load() != 0; }

void apply_prtscn_takeover(bool on) {
    if (!on) {
        stop_prtscn_takeover();
        return;
    }
    // Already held one way or the other: registering hotkey 2 again would fail and
    // record it as lost while it is held.
    if (prtscn_held()) return;
    (void)take_prtscn();
}

bool acquire_capture_hotkeys() { return acquire_capture_hotkeys(load_config()); }

bool acquire_capture_hotkeys(const Config& config) {
    std::optional<Shortcut> shortcut = parse_capture_hotkey_setting(config.capture_hotkey);
    std::uint8_t conflict = 0;
    if (!register_capture_shortcut(shortcut)) {
        diag_log("capture shortcut already owned by another app");
        send_failure_event("hotkey", make_error("already in use").context("register capture shortcut"));
        conflict = 1;
    }
    CAPTURE_SHORTCUT_CONFLICT.store(conflict);

    if (WANT_PRTSCN.load() == 0) return false;
    return take_prtscn();
}

bool take_prtscn() {
    if (start_prtscn_hook()) return true;
    if (register_prtscn_hotkey()) return true;
    return take_prtscn_with_consent();
}

bool take_prtscn_with_consent() {
    if (read_snipping_tool_prtscn() == std::optional<std::uint32_t>(0)) return false;
    int answer = show_message_box(nullptr, PRTSCN_CONSENT_TEXT, PRTSCN_CONSENT_CAPTION, PRTSCN_CONSENT_FLAGS);
    // A No stands until the user is asked again: the main loop's retry must not switch it.
    PRTSCN_SETTING_CONSENT.store(answer == IDYES ? 1 : 0);
    if (answer != IDYES) return false;
    if (auto unbound = unbind_snipping_tool_prtscn(); !unbound) {
        log_failure_not_acted_on(std::move(unbound), "take PrintScreen from Snipping Tool");
        return false;
    }
    for (int i = 0; i < 20; ++i) {
        Sleep(100);
        if (register_prtscn_hotkey()) return true;
    }
    return false;
}

void reregister_capture_shortcut() {
    UnregisterHotKey(HOTKEY_WINDOW.load(), HOTKEY_ID_ACTIVE_WINDOW);
    REGISTERED_CAPTURE_SHORTCUT.store(0);
    Config config = load_config();
    std::optional<Shortcut> shortcut = parse_capture_hotkey_setting(config.capture_hotkey);
    std::uint8_t conflict = 0;
    if (!register_capture_shortcut(shortcut)) {
        conflict = 1;
        diag_log("new capture shortcut already owned by another app");
    }
    CAPTURE_SHORTCUT_CONFLICT.store(conflict);
}

bool retry_prtscn_takeover() {
    if (start_prtscn_hook()) return true;
    // The Windows setting is switched only with the consent given at start-up, and
    // only when it is not already off: a rewrite plus a synchronous broadcast after
    // every message would stall this thread while another program holds the key.
    if (PRTSCN_SETTING_CONSENT.load() != 0 && read_snipping_tool_prtscn() != std::optional<std::uint32_t>(0))
        log_failure_not_acted_on(unbind_snipping_tool_prtscn(), "take PrintScreen from Snipping Tool");
    return register_prtscn_hotkey();
}

}  // namespace qc
