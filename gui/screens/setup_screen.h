// The setup wizard: the whole window while the setup stage is non-zero.
//
// It only reads the view model: every press is a SETUP action (or COPY_TEXT
// for the purchase link) that the setup controller acts on.
//
// Main thread only, between the frame's layout begin and end.
#pragma once

#include <cstdint>

struct ThemeRecord;  // updates/theme_text.h
struct UiContext;    // gui/shell/ui_context.h
struct ViewModel;    // gui/view_model.h

void ui_setup_wizard(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme);

// The installation-check block: title, percentage, bar and the running check.
void ui_setup_checking(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme);
// The error and success lines. The error line is left out while the context's
// text-field error line shows the same text.
void ui_setup_notices(UiContext* ctx, const ThemeRecord* theme, const ViewModel* view);
// A full-width box holding `text` word-wrapped in the body font.
void ui_setup_paragraph(const ThemeRecord* theme, const char* text, uint32_t colour, int32_t font_size);
// The primary button "setup_password_go" (SETUP 3); `glyph` may be null.
// Busy: dimmed and registering nothing.
void ui_setup_password_row(const ThemeRecord* theme, const char* glyph, const char* label, int32_t busy);
