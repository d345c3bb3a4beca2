/*
 * Lays out the help pane as one scrolling column: a version card, a contact card, a report card
 * and a list of tips. The pane keeps no state of its own and reads busy flags, attachments,
 * notices and errors from the view model on each layout. Its buttons carry an action and a number,
 * and a press comes back as an event with these, so a press shows here only once the view model
 * has changed and the pane is laid out again.
 */
#include "gui/screens/help_screen.h"

#include <cstring>

#include "gui/lookup_tables.h"
#include "gui/screens/screen_parts.h"
#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_context.h"
#include "gui/shell/ui_frame.h"
#include "gui/shell/ui_scrollbar.h"
#include "gui/shell/ui_text_field.h"
#include "gui/shell/ui_widgets.h"
#include "gui/view_model.h"
#include "render/icon_glyphs.h"
#include "uikit/kit.h"
#include "updates/theme_text.h"

using namespace screen_parts;

namespace {

constexpr float kCardWidth = 640;
constexpr float kDescriptionHeight = 160;
// Identifies the description field to the text field code: a press on it arrives as a field event
// with 20, and an error line set for slot 20 belongs to it.
constexpr int32_t kSlotDescription = 20;
// These numbers serve twice, as the key for builtin_link_text and as the value of the copy action,
// so the text shown and the text asked for come from the same number.
constexpr int32_t kSupportEmailLink = 1, kSupportMailboxLink = 2;
// Only selects the explanation under a disabled logs button; whether logs may be sent is decided
// by help_logs_enabled. The limit is also spelled out in that explanation, so the two have to
// change together.
constexpr int32_t kLogsMaxFiles = 3;

// HELP indexes; removing attachment i is i x 256 + kRemove.
constexpr int32_t kAskLogs = 0, kSendLogs = 1, kCancelLogs = 2, kBugReport = 3, kSuggestion = 4, kPickFiles = 5,
                  kRemove = 6;

constexpr const char* kTips[] = {
    "Compose: enter a Ombrix address in To, add your message and files, then Send. Ctrl+Enter also sends.",
    "Save draft keeps your message and attachments locally. Escape closes Compose and saves unfinished work.",
    ("Search: type your query and press Enter. Escape clears it. Trash keeps messages until you confirm permanent "
     "deletion."),
    "Settings > Ombrix servers shows delivery servers. Hosting is optional; use Server > Control Panel to set it up.",
};

void body_text(const Look& k, const char* text, uint32_t colour) { ui_text_body(k.theme, text, colour, k.fs_s); }
void card_title(const Look& k, const char* text) { ui_text(k.theme, text, k.text, k.fs_m, k.font_strong); }

// Leaves the card open so that the caller can add its contents; the caller must end it with
// kit_close. The width is fixed and the height follows the contents.
void card_open(const char* id, const Look& k, uint16_t gap) {
  kit_open(kit_id(id));
  box_column(KitSizing{kit_fixed(kCardWidth), kit_fit(0, 0)}, k.l, gap, k.surface, k.radius_m, k.divider);
}

void row_open(const Look& k, bool full) { open_row(k.s, full); }

void version_card(UiContext* ctx, const ViewModel* view, const Look& k) {
  card_open("help_version_card", k, k.s);
  card_title(k, "Version");
  body_text(k, ui_frame_printf(ctx, "Ombrix %s", or_empty(view->version_text)), k.text);
  kit_close();
}

void copy_row(const Look& k, int32_t link, const char* id) {
  row_open(k, false);
  body_text(k, builtin_link_text(link), k.text);
  ui_button(k.theme, id, ICON_COPY, "Copy", UI_ACTION_COPY_TEXT, link, k.text, k.fs_s);
  kit_close();
}

void contact_card(const Look& k) {
  card_open("help_contact_card", k, k.m);
  card_title(k, "Contact");
  copy_row(k, kSupportEmailLink, "help_copy_email");
  copy_row(k, kSupportMailboxLink, "help_copy_ombrix");
  kit_close();
}

void attachments(UiContext* ctx, const ViewModel* view, const Look& k) {
  // Clamped to the size of help_file_names, so a larger count in the view model cannot index past
  // the array. A count of zero or less draws no rows.
  const int32_t count = view->help_file_count < VIEW_HELP_FILES ? view->help_file_count : VIEW_HELP_FILES;
  for (int32_t i = 0; i < count; i++) {
    row_open(k, true);
    body_text(k, or_empty(view->help_file_names[i]), k.text);
    ui_spacer();
    // The index goes into the element id to keep the buttons apart, and into the action to name
    // the file: attachment 3 sends 3 x 256 + 6 = 774.
    ui_button(k.theme, ui_frame_printf(ctx, "help_rm_%d", i), ICON_X, nullptr, UI_ACTION_HELP, i * 256 + kRemove,
              k.muted, k.fs_s);
    kit_close();
  }
}

void logs_part(const ViewModel* view, const Look& k) {
  const bool sending = view->help_busy != 0, allowed = view->help_logs_enabled != 0;
  ui_divider(k.theme);
  body_text(k, "Or send the description and files above together with your diagnostic logs (main.log, receipts, "
               "transaction logs).",
            k.muted);
  // The label follows help_busy, while the action and colour follow help_logs_enabled. An action
  // of 0 keeps the button visible but makes a press queue nothing.
  ui_button(k.theme, "help_logs", ICON_FILE_ARCHIVE, sending ? "Working..." : "Send logs to support",
            allowed ? UI_ACTION_HELP : 0, allowed ? kAskLogs : 0, allowed ? k.text : k.dim, k.fs_s);
  // While sending, the label already explains the wait, so no reason is added. Otherwise 4 files
  // give the file limit as the reason, and 3 or fewer ask for a description.
  if (!allowed && !sending)
    ui_text_body(k.theme,
                 view->help_file_count <= kLogsMaxFiles
                     ? "Describe the bug or suggestion first."
                     : "Send logs allows at most 3 extra files. Remove files or send them separately.",
                 k.dim, k.fs_xs);
  // The first button only asks; sending takes a second press on this row, which is drawn while
  // help_logs_confirm is set.
  if (view->help_logs_confirm) {
    body_text(k, "This shares logs with support. Continue?", k.warn);
    row_open(k, false);
    ui_button(k.theme, "help_logs_go", ICON_SEND, "Send logs", UI_ACTION_HELP, kSendLogs, k.warn, k.fs_s);
    ui_button(k.theme, "help_logs_no", nullptr, "Cancel", UI_ACTION_HELP, kCancelLogs, k.text, k.fs_s);
    kit_close();
  }
}

// The send error shows once: beside its field when a field's error line
// says the same.
bool error_shown(const UiContext* ctx, const char* error) { return notice_wanted(ctx, error); }

void report_card(UiContext* ctx, const ViewModel* view, const Look& k) {
  card_open("help_report_card", k, k.m);
  card_title(k, "Report a bug or make a suggestion");
  body_text(k, ui_frame_printf(ctx, "To: Ombrix support <%s>", builtin_link_text(kSupportMailboxLink)), k.text);
  body_text(k, ui_frame_printf(ctx, "or email %s", builtin_link_text(kSupportEmailLink)), k.muted);
  if (view->help_is_support) body_text(k, "You are signed in as Ombrix support. This sends to yourself.", k.warn);
  ui_text_field(ctx, k.theme, "help_text", kSlotDescription, view->help_text, view->help_text_caret,
                kDescriptionHeight, view->help_text_anchor, view->help_text_focused, 1,
                "What happened, or what would you like? Include your name or alias.", nullptr);
  ui_button(k.theme, "help_pick", ICON_PAPERCLIP, "Attach files", UI_ACTION_HELP, kPickFiles, k.text, k.fs_s);
  attachments(ctx, view, k);

  const bool sending = view->help_busy != 0;
  row_open(k, false);
  ui_button(k.theme, "help_bug", ICON_CIRCLE_HELP, sending ? "Sending..." : "Send bug report", UI_ACTION_HELP,
            kBugReport, k.text, k.fs_s);
  ui_button(k.theme, "help_idea", ICON_SQUARE_PEN, sending ? "Sending..." : "Send suggestion", UI_ACTION_HELP,
            kSuggestion, k.text, k.fs_s);
  kit_close();

  logs_part(view, k);
  if (!empty(view->help_notice)) body_text(k, view->help_notice, k.ok);
  if (error_shown(ctx, view->help_error)) body_text(k, view->help_error, k.warn);
  kit_close();
}

}  // namespace

void ui_help_pane(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  if (!ctx || !view) return;
  const Look k = look_of(theme);
  kit_open(kit_id("help_body"));
  scroll_column(KitSizing{kit_grow(0, 0), kit_grow(0, 0)}, pad_all(k.l), k.m);

  ui_text(theme, "Help", k.text, k.fs_l, k.font_strong);
  version_card(ctx, view, k);
  contact_card(k);
  report_card(ctx, view, k);
  card_title(k, "Using Ombrix");
  for (const char* tip : kTips) body_text(k, tip, k.muted);

  kit_close();
  // Drawn after the column is closed, so the bar is not part of the scrolled contents. It finds
  // the column by its id, so both strings must stay equal.
  ui_scrollbar(theme, "help_body");
}
