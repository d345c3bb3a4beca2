// The reading pane: the open message's header (subject, sender, recipients,
// time and status chips), its toolbar with the overflow and sender menu, and
// below them the body, attachments and document menu (reading_body.h). A row
// that is not downloaded yet shows the tell notice; with nothing open a
// one-line placeholder shows.
//
// Immediate mode: called once per frame inside the frame layout's "reading"
// element, reads the view model and the theme, registers clicks through the
// action words and changes no state. Main thread only; allocates nothing
// beyond the context's reused body buffer.
#pragma once

#include <cstdint>

struct UiContext;    // gui/shell/ui_context.h
struct ViewModel;    // gui/view_model.h
struct ThemeRecord;  // updates/theme_text.h

// Message action indices (ACTION) of the pane's buttons and menu rows.
enum : int32_t {
  READING_ACT_REPLY = 1,
  READING_ACT_FORWARD = 2,
  READING_ACT_ARCHIVE = 3,
  READING_ACT_REJECT = 4,
  READING_ACT_PREV = 5,
  READING_ACT_NEXT = 6,
  READING_ACT_STAR = 7,
  READING_ACT_READ_STATE = 8,
  READING_ACT_TRASH = 9,
  READING_ACT_RESTORE = 10,
  READING_ACT_DELETE = 11,
  READING_ACT_CLAIM = 12,
  READING_ACT_SERVER_DELETE = 13,
  READING_ACT_DOWNLOAD = 14,
  READING_ACT_COPY_ID = 15,
  READING_ACT_COPY_MESSAGE = 16,
  READING_ACT_COPY = 17,
  READING_ACT_SELECT_ALL = 18,
  READING_ACT_COPY_PLAIN = 19,
  READING_ACT_COPY_LINK = 20,
  READING_ACT_COPY_SENDER = 21,
  READING_ACT_COPY_SUBJECT = 22,
};

// Declares the pane inside the open "reading" element; the width is the
// context's reading_width.
void ui_reading_pane(UiContext* ctx, const ViewModel* vm, const ThemeRecord* theme);
// The notice for a selected message that is not downloaded yet.
void ui_reading_tell_notice(UiContext* ctx, const ViewModel* vm, const ThemeRecord* theme);
// The narrowest reading pane the header needs, a whole number of units. A
// null context (or one that cannot measure) counts "This sender" as six
// small-font widths.
float ui_reading_min_width(const UiContext* ctx, const ThemeRecord* theme);
// The width at which the subject block and the whole toolbar share one row.
float ui_reading_full_width(const UiContext* ctx, const ThemeRecord* theme);
// The toolbar's width for the open message when it does not overflow.
float ui_reading_toolbar_width(const UiContext* ctx, const ViewModel* vm, const ThemeRecord* theme);
// One row of the pane's menus: plain id `id`, fixed `width`, ACTION `action_index`.
void ui_reading_menu_item(const ThemeRecord* theme, const char* id, const char* label, int32_t action_index,
                          float width);
