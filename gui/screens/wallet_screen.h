// The wallet pane (destination 2): header, tabs and the scrolling body.
//
// Main thread only, between the frame's layout begin and end.
#pragma once

#include <cstddef>

struct ThemeRecord;  // updates/theme_text.h
struct UiContext;    // gui/shell/ui_context.h
struct ViewModel;    // gui/view_model.h

void ui_wallet_pane(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme);

// The outcome of the last wallet action (heading, detail, per-wallet table,
// new locker key or receipt link); nothing while the view model has none.
void ui_wallet_result_panel(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme);

// A coin denomination in TK as the register shows it: whole values grouped
// by commas ("1,000"), fractions with just the decimals they need ("0.01"),
// "0" for zero or less. Always terminated; nothing for a null buffer or size 0.
void ui_wallet_denomination_text(double value, char* buffer, size_t size);
