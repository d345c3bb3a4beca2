// The contacts pane (destination 1) and the contact prompt overlay.
//
// Main thread only, between the frame's layout begin and end.
#pragma once

struct ThemeRecord;  // updates/theme_text.h
struct UiContext;    // gui/shell/ui_context.h
struct ViewModel;    // gui/view_model.h

void ui_contacts_pane(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme);
void ui_contact_prompt(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme);
