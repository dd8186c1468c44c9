#include "dispatch.h"

#include "cli.h"
#include "diag.h"


namespace qc {

// The overlay and the capture flow are not wired in yet: each request is logged
// and reported as done, so the routing from hotkeys, tray and welcome can be seen.
Status run_capture_dispatcher(bool after_delay) {
    diag_log(fill("capture dispatcher run after_delay={}", after_delay));
    return {};
}

Status capture_app_window(HWND hwnd) {
    diag_log(fill("capture app window requested hwnd={}", reinterpret_cast<std::uintptr_t>(hwnd)));
    return {};
}

}  // namespace qc
