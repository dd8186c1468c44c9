// Editing operations on a tab: crop, undo and the end of caption and size typing.
#include "tweak.h"

#include <algorithm>

namespace qc {

void tweak_push_undo(TweakTab& tab) {
    tab.undo_stack.push_back(TweakUndoSnapshot{tab.annotations, tab.crop, tab.next_step});
    if (tab.undo_stack.size() > TWEAK_UNDO_LIMIT) tab.undo_stack.erase(tab.undo_stack.begin());
}

void tweak_drop_last_undo(TweakTab& tab) {
    if (!tab.undo_stack.empty()) tab.undo_stack.pop_back();
}

void tweak_apply_crop(TweakTab& tab, const std::optional<TweakCropRect>& request) {
    const std::uint32_t W = tab.capture.width, H = tab.capture.height;
    const TweakCropRect whole{0, 0, W, H};
    if (!request || *request == whole) {
        if (!tab.crop) return;
        tab.crop.reset();
        tab.cropped.reset();
    } else {
        if (tab.crop && *tab.crop == *request) return;
        tab.crop = *request;
        const std::uint32_t x = std::min(request->x, W), y = std::min(request->y, H);
        const std::uint32_t w = std::min(W - x, request->width), h = std::min(H - y, request->height);
        RgbaImage cut(w, h);
        for (std::uint32_t row = 0; row < h; ++row)
            std::copy_n(tab.capture.at(x, y + row), std::size_t(w) * 4, cut.row(row));
        tab.cropped = std::move(cut);
    }
    tab.needs_render = true;
    tab.render_cache.reset();
}

void tweak_release_mouse_capture(TweakState& s) {
    if (s.drag_target == 255) return;
    s.drag_target = 255;
    s.repaint_pending = true;
    ReleaseCapture();
}

void tweak_commit_crop(TweakState& s) {
    TweakTab* tab = s.active();
    if (!tab || !tab->crop_editing) return;
    tab->crop_editing = false;
    tweak_release_mouse_capture(s);
    const TweakCropRect whole{0, 0, tab->capture.width, tab->capture.height};
    if (tab->crop_edit_rect == whole) {
        if (tab->crop) {
            tweak_push_undo(*tab);
            tweak_apply_crop(*tab, std::nullopt);
        }
    } else if (!tab->crop || *tab->crop != tab->crop_edit_rect) {
        tweak_push_undo(*tab);
        tweak_apply_crop(*tab, tab->crop_edit_rect);
    }
    // The preview goes back from the whole capture to the cropped view.
    if (tab->crop) {
        tab->needs_render = true;
        tab->render_cache.reset();
    }
}

void tweak_commit_caption_edit(TweakState& s) {
    TweakTab* tab = s.active();
    if (!tab || !tab->caption_typing) return;
    tab->caption_typing = false;
    const std::size_t i = tab->caption_index;
    if (i < tab->annotations.size()) {
        const auto* text = std::get_if<Annotation::Text>(&tab->annotations[i].shape);
        if (text && text->text.empty()) {
            tab->annotations.erase(tab->annotations.begin() + std::ptrdiff_t(i));
            tab->has_selection = false;
            tab->has_hover = false;
            // A new caption left empty leaves no undo step; an emptied old one can be undone.
            if (!tab->caption_before_edit) tweak_drop_last_undo(*tab);
            tab->caption_before_edit.reset();
            return;
        }
    }
    tab->caption_before_edit.reset();
    if (s.tool_active) tab->has_selection = false;
}

void tweak_cancel_size_typing(TweakState& s) {
    if (!s.typed_size) return;
    if (TweakTab* tab = s.active()) tab->output_edge = s.size_before_typing;
    s.typed_size.reset();
    s.typed_size_select_all = false;
    s.typed_size_invalid = false;
}

}  // namespace qc
