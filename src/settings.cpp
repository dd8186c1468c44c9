#include "settings.h"

#include "diag.h"

namespace qc {

// The Settings window comes with its own subsystem. Until then a request is
// logged (so the resident's routing can be seen) and shows nothing.
Status open_settings_window() {
    diag_log("settings window requested; not available in this build");
    return {};
}

void refresh_settings_window() {
    HWND w = SETTINGS_WINDOW.load();
    if (w && IsWindow(w)) InvalidateRect(w, nullptr, FALSE);
}

}  // namespace qc
