// The status strip at the bottom of the main window and the toast above
// everything. Both only read the view model; the status items register their
// clicks through the action words (settings' Network section, the sending
// pane, the coin-file security dialog, the wallet, Refresh).
//
// Main thread only, between the frame's layout begin and end.
#pragma once

#include <cstdint>

struct ThemeRecord;  // updates/theme_text.h
struct UiContext;    // gui/shell/ui_context.h
struct ViewModel;    // gui/view_model.h

// Fills the open "status" element. Compact (fewer items, a short Refresh
// label) when the layout is narrower than 1500, or 2200 with node bars wider
// than 5.
void ui_status_bar(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme);

// One health bar per node or server, at most 32: bar i is good when bit i of
// `mask` is set, or, with no mask, when i < `good`. Nothing for a count of 0
// or less.
void ui_status_node_bars(const ThemeRecord* theme, uint32_t mask, int32_t count, int32_t good);

// The full-width warning row under the menu bar while this window does not
// receive (ViewModel.receiver_refused_text); nothing while that text is empty.
void ui_receiver_banner(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme);

// The transient notice floating near the top of the window; nothing while the
// toast text is null or empty.
void ui_toast(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme);
