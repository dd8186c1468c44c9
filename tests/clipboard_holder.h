// Another thread holding the clipboard open, as a clipboard manager or a remote desktop
// client may: every copy meanwhile finds it busy.
#pragma once

#include "support.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace qc::test {

class ClipboardHolder {
public:
    ClipboardHolder() {
        thread_ = std::thread([this] {
            // Held for a window: Wine lets another opener in while the holder has none.
            HWND owner = CreateWindowExW(0, L"STATIC", L"qc clipboard holder", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                                         nullptr, nullptr);
            if (OpenClipboard(owner)) {
                holding_ = true;
                while (!release_) Sleep(5);
                CloseClipboard();
            }
            DestroyWindow(owner);
            ended_ = true;
        });
    }
    ~ClipboardHolder() { release(); }
    ClipboardHolder(const ClipboardHolder&) = delete;
    ClipboardHolder& operator=(const ClipboardHolder&) = delete;

    // True once the clipboard is held (false when it could not be taken).
    [[nodiscard]] bool holding() {
        using namespace std::chrono_literals;
        return wait_until([this] { return holding_.load() || ended_.load(); }, 10s) && holding_.load();
    }
    void release() {
        release_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool> holding_{false}, release_{false}, ended_{false};
    std::thread thread_;
};

}  // namespace qc::test
