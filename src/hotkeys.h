// The capture shortcut, PrintScreen takeover (keyboard hook, hotkey fallback,
// the Windows PrintScreen-for-snipping setting) and the flags that record it.
#pragma once

#include "error.h"
#include "shortcut.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qc {

inline constexpr int HOTKEY_ID_ACTIVE_WINDOW = 1;
inline constexpr int HOTKEY_ID_PRTSCN = 2;
// Key-downs closer together than this are auto-repeat of a held key.
inline constexpr std::uint64_t PRTSCN_REPEAT_WINDOW_MS = 300;

inline constexpr std::wstring_view KEYBOARD_SETTINGS_KEY = L"Control Panel\\Keyboard";
inline constexpr std::wstring_view PRTSCN_SNIPPING_VALUE = L"PrintScreenKeyForSnippingEnabled";
// Where the user's own value of that setting is kept from the first switch until it is given
// back (a later run may give it back): REG_BINARY, empty when the value was missing, else its
// registry type (4 bytes, little-endian) and its data.
inline constexpr std::wstring_view PRTSCN_BEFORE_KEY = L"Software\\Quillcast";
inline constexpr std::wstring_view PRTSCN_BEFORE_VALUE = L"PrintScreenKeyForSnippingBefore";

inline constexpr std::string_view PRTSCN_CONSENT_CAPTION = "Quillcast \u2014 take over PrintScreen?";
inline constexpr std::string_view PRTSCN_CONSENT_TEXT =
    "Windows currently routes the PrtScn key to Snipping Tool.\n\n"
    "Let Quillcast take it over? This flips one Windows setting (undo with quillcast "
    "--restore-printscreen). Win+Shift+S will still open Snipping Tool.\n\n"
    "If PrtScn still opens Snipping Tool afterwards (newer Windows builds ignore this setting), "
    "turn off \"Use the Print screen key to open screen capture\" in Settings > Bluetooth & devices > Keyboard.";
inline constexpr UINT PRTSCN_CONSENT_FLAGS = MB_YESNO | MB_ICONQUESTION | MB_SETFOREGROUND | MB_TOPMOST;

// Process-wide flags (plain atomic loads and stores).
inline std::atomic<std::uint8_t> WANT_PRTSCN{0};
inline std::atomic<std::uint8_t> CAPTURE_SHORTCUT_CONFLICT{0};
inline std::atomic<std::uint8_t> PRTSCN_HOTKEY_HELD{0};
// Set when the user agreed at start-up that the Windows setting may be switched;
// the main loop's retry touches the setting only with it.
inline std::atomic<std::uint8_t> PRTSCN_SETTING_CONSENT{0};
inline std::atomic<HHOOK> PRTSCN_HOOK{nullptr};
inline std::atomic<DWORD> PRTSCN_TARGET_THREAD{0};
inline std::atomic<std::uint32_t> PRTSCN_TARGET_HOTKEY{0};
inline std::atomic<std::uint8_t> PRTSCN_KEY_DOWN{0};
inline std::atomic<std::uint64_t> PRTSCN_LAST_DOWN_TICK{0};
inline std::atomic<std::uint32_t> PRTSCN_DOWN_COUNT{0};
inline std::atomic<std::uint32_t> PRTSCN_UP_COUNT{0};
inline std::atomic<std::uint32_t> PRTSCN_SAVED_COUNT{0};
// The main thread's window that the capture hotkeys and the hook's PrintScreen go to
// (null: the thread itself). Every modal loop (a message box, a menu, a window being
// dragged) dispatches a window's messages, where it would drop the thread's own.
inline std::atomic<HWND> HOTKEY_WINDOW{nullptr};
// The capture shortcut as registered now (modifiers << 16 | key), 0 when none is: what the
// tray menu names, whatever config.json says meanwhile.
inline std::atomic<std::uint32_t> REGISTERED_CAPTURE_SHORTCUT{0};
[[nodiscard]] std::optional<Shortcut> registered_capture_shortcut() noexcept;

// Whether a message is one of the capture hotkeys: WM_HOTKEY to the hotkey window or the thread.
[[nodiscard]] bool is_capture_hotkey_message(const MSG& m) noexcept;
// Registers PrintScreen as hotkey 2 and records whether it is held. Main thread.
bool register_prtscn_hotkey();

// Registers the capture shortcut (id 1) and takes PrintScreen when WANT_PRTSCN is
// set: hook, then hotkey id 2, then (with the user's consent) the hotkey after
// switching the Windows setting. Returns whether PrintScreen is held. Main thread.
bool acquire_capture_hotkeys();
// The same with the configuration the caller has already read (start-up reads it once).
struct Config;
bool acquire_capture_hotkeys(const Config& config);
// Registers the configured shortcut anew (after Settings saved one). Main thread.
void reregister_capture_shortcut();
// Starts the keyboard-hook thread that turns PrintScreen into WM_HOTKEY id 2 for
// HOTKEY_WINDOW (the calling thread when there is none); true when the hook is in place. Main thread.
bool start_prtscn_hook();
// When Snipping Tool may hold PrintScreen: asks the user, switches the Windows
// setting on Yes and registers hotkey id 2. True when PrintScreen is then held.
bool take_prtscn_with_consent();
// Hook, then hotkey id 2, then (asking first) the hotkey after switching the Windows setting.
// True when PrintScreen is then held. Main thread.
bool take_prtscn();
// Ends the hook thread and hotkey id 2, and puts the Windows setting back to the user's own
// value when this program switched it.
void stop_prtscn_takeover();
// Takes PrintScreen (unless it is held already) or gives it back, to match `on`. Main thread.
void apply_prtscn_takeover(bool on);
// Whether PrintScreen is held now, by the hook or hotkey id 2.
[[nodiscard]] bool prtscn_held() noexcept;
// Writes PrintScreenKeyForSnippingEnabled (1 enabled, 0 not) and broadcasts WM_SETTINGCHANGE.
[[nodiscard]] Status set_snipping_tool_prtscn(bool enabled);
// Switches the setting off (0), first keeping the user's own value (a 0 and a missing value
// included) unless one is kept already. Nothing is written when that value cannot be kept.
[[nodiscard]] Status unbind_snipping_tool_prtscn();
// Puts back the value kept by unbind_snipping_tool_prtscn (a missing value is removed again)
// and forgets it; true when there was one. A setting the user changed since is left as it is.
[[nodiscard]] Result<bool> give_back_snipping_tool_prtscn();
// The setting as Windows would read it: 0 or non-zero; none when missing or unusable.
[[nodiscard]] std::optional<std::uint32_t> read_snipping_tool_prtscn();
// The main loop's renewed attempt while PrintScreen is wanted and not held.
// Returns true when it now holds PrintScreen.
bool retry_prtscn_takeover();

LRESULT CALLBACK prtscn_hook_proc(int code, WPARAM message, LPARAM data);

// What the hook decides for one PrintScreen key-down at `now` (ms): whether to act
// (post) on it; updates the key-down flag, the last tick and the counters.
struct PrtscnDown {
    bool act = false;
    bool was_down = false;
};
[[nodiscard]] PrtscnDown prtscn_note_key_down(std::uint64_t now) noexcept;
// After acting on a key-down: the post's outcome.
void prtscn_note_posted(bool posted, bool was_down) noexcept;
void prtscn_note_key_up() noexcept;
void reset_prtscn_state_for_testing() noexcept;
// Test seam: the hook thread reports that no hook could be installed.
void set_prtscn_hook_disabled_for_testing(bool disabled) noexcept;

}  // namespace qc
