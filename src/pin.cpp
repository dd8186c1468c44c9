#include "pin.h"

namespace qc {

Status open_pin_window(const RgbaImage&, HMONITOR) { return fail("open pin window: not implemented yet"); }
LRESULT CALLBACK pin_wnd_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    return DefWindowProcW(hwnd, msg, wparam, lparam);
}
std::vector<HWND> open_pins() { return {}; }
void close_all_pins() {}

}  // namespace qc
