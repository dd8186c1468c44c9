#include "welcome.h"

namespace qc {

// The welcome window comes with the first-run subsystem; until then it cannot open,
// and the resident falls back to its "ready" balloon.
Status open_welcome_window(bool mark_onboarded) {
    (void)mark_onboarded;
    WELCOME_OUTCOME.store(0);
    return fail("the welcome window is not available in this build");
}

}  // namespace qc
