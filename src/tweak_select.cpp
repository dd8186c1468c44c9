// Select-text mode of the editor: what it shows and how it picks words. These are
// filled in together with text recognition; until then no tab ever holds
// recognised words, so there is nothing to highlight.
#include "tweak.h"

namespace qc {

void paint_tweak_text_selection(HDC dc, const TweakState& s) {
    (void)dc;
    (void)s;
}

}  // namespace qc
