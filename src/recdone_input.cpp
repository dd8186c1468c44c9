// The video editor's keys, typed text and mouse.
#include "recdone.h"

namespace qc {

std::optional<LRESULT> recdone_handle_input(HWND hwnd, VideoEditorState& s, UINT msg, WPARAM wparam, LPARAM lparam) {
    (void)hwnd;
    (void)s;
    (void)lparam;
    switch (msg) {
        case WM_UNICHAR:
            return wparam == UNICODE_NOCHAR ? 1 : 0;
        case WM_KEYDOWN:
        case WM_CHAR:
        case WM_MOUSEMOVE:
        case WM_LBUTTONDOWN:
        case WM_LBUTTONUP:
        case WM_LBUTTONDBLCLK:
        case WM_RBUTTONDOWN:
        case WM_CAPTURECHANGED:
            return 0;
        default:
            return std::nullopt;
    }
}

}  // namespace qc
