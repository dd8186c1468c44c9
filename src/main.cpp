// Process entry: prepares the process, then runs the resident or a one-shot mode.
#include "diag.h"

#include <windows.h>
#include <objbase.h>

int main() {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    qc::diag_log("app start version=" QUILLCAST_VERSION);
    qc::install_fault_hook();
    return 0;
}
