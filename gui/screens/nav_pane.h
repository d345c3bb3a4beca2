// The navigation pane: the contents of the "nav" column on the left of the
// main window. Top to bottom: the signed-in address with its copy button, the
// avatar (opens the profile symbol editor) with the class label, the profile
// card with the inbox fee, the Compose button, the six mail folders with their
// unread counts and bulk menus, the Sending entry while sends are under way,
// the Contacts, Wallet and Transactions buttons and, at the bottom, Settings
// (with a dot when an update is offered) and Help.
//
// Laid out once per frame from the view model only; every click is a packed
// action word on the hover callback, for the controllers to act on. Keeps no
// state. Main thread only.
#pragma once

struct ThemeRecord;  // updates/theme_text.h
struct UiContext;    // gui/shell/ui_context.h
struct ViewModel;    // gui/view_model.h

// Declares the pane's elements into the open "nav" element. Nothing when an
// argument is missing; a null theme reads as the built-in defaults.
void ui_nav_pane(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme);
