// The wallet pane's action forms (Add funds with its older-programs import,
// Withdraw, Authenticate, Backup) and the small widgets they share. Each form
// is laid out inside the pane's scrolling body after its notice, and ends
// with the pane's result panel.
//
// Main thread only, between the frame's layout begin and end.
#pragma once

#include <cstdint>

struct ThemeRecord;  // updates/theme_text.h
struct UiContext;    // gui/shell/ui_context.h
struct ViewModel;    // gui/view_model.h

// The three older programs whose coin folders the scan looks for, as the
// explanations name them.
inline constexpr const char WALLET_LEGACY_PROGRAMS[] = "Tavisk Wallet, Tavisk Desktop and Tavisk Classic";

// One segment of a method selector, registering WALLET_METHOD `method`.
void ui_wallet_method_button(const ThemeRecord* theme, const char* id, const char* label, int32_t method,
                             int32_t selected);
// "wallet_submit": the label and icon registering WALLET_SUBMIT, or, while
// busy, "Working..." dimmed and registering nothing.
void ui_wallet_submit_button(const ThemeRecord* theme, const char* label, const char* icon, int32_t busy);
// A folder picker button (WALLET_PICK `picker`, left out while busy) and the
// chosen path or "No folder chosen yet".
void ui_wallet_folder_row(const ThemeRecord* theme, const char* id, const char* label, const char* path, int32_t picker,
                          int32_t busy);

// The warning that `count` coin files of older programs sit encrypted in
// Vault folders and were skipped: `format` takes the count (%d) and the
// plural "s" (%s), wrapped to the parent's width in the warning colour.
// Nothing when count is 0 or less.
void ui_wallet_vault_notice(UiContext* ctx, const ThemeRecord* theme, int32_t count, const char* format);

// Tab 1; method 3 draws the older-programs form instead.
void ui_wallet_add_funds_form(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme);
// The found folders of older programs with their import buttons.
void ui_wallet_legacy_form(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme);
// Tabs 2, 3 and 4.
void ui_wallet_withdraw_form(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme);
void ui_wallet_authenticate_form(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme);
void ui_wallet_backup_form(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme);
