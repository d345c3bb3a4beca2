/*
 * Lays out two modal dialogs, one confirming the encryption or decryption of coin files and one
 * confirming a bulk mail operation, from a view model that is only read here. Each entry point
 * returns at once when its dialog is not wanted; otherwise it opens a scrim, a box inside it, then
 * texts and a button row, and closes them innermost first. The opening helpers leave their element
 * open, so their callers must balance them with kit_close. A press decides nothing here: each live
 * button carries a packed action word that goes out through the hover callback.
 */
#include "gui/screens/confirm_modals.h"

#include <cstring>

#include "gui/screens/screen_parts.h"
#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_context.h"
#include "gui/shell/ui_frame.h"
#include "gui/shell/ui_text_field.h"
#include "gui/shell/ui_widgets.h"
#include "gui/view_model.h"
#include "render/icon_glyphs.h"
#include "uikit/kit.h"
#include "updates/theme_text.h"

using namespace screen_parts;

namespace {

// Higher than the z index of 10 used by the contact overlays, so these dialogs lie above them.
constexpr int16_t kScrimZ = 12;
constexpr float kScrimAlpha = 150;
// Below 940 the dialog is the window's width less 32, from 940 on it is 900 flat: a 939 window
// gives 907, a 940 window gives 900.
constexpr float kSecurityWideFrom = 940, kSecurityWideWidth = 900, kSecuritySideMargin = 32;
constexpr float kBulkWidth = 480;
constexpr float kFieldHeight = 44;
// Text-field slots. A press on a field reports its slot, and a field's error line is matched by
// it, so the two must differ.
constexpr int32_t kPasswordSlot = 15, kConfirmSlot = 16;
// Values of bulk_focus; with anything else neither button gets the focus border.
constexpr int32_t kFocusCancel = 30, kFocusConfirm = 31;
constexpr uint16_t kFocusBorder = 2;

// SECURITY indices and BULK request types of this dialog pair.
constexpr int32_t kSecurityCancel = 0, kSecurityConfirm = 1, kSecurityPassphrase = 4;
// Requests sent by the buttons, not operations: request 4 confirms, while an operation numbered 4
// is just one of the ordinary bulk jobs.
constexpr int32_t kBulkCancel = 0, kBulkConfirm = 4;
// Values of bulk_confirm that get the delete wording; other nonzero values get the neutral one.
constexpr int32_t kBulkEmptyTrash = 1, kBulkDeletePicked = 16;

// The dimming scrim over the window with the dialog centred in it. It
// registers nothing: a press beside the dialog changes nothing.
void scrim_open(const UiContext* ctx, const char* id) {
  window_scrim_open(ctx, id, KIT_ATTACH_TO_PARENT, kScrimZ, kScrimAlpha);
}

// Leaves the box open so that the caller's next elements become its children.
void dialog_open(const ThemeRecord* theme, const char* id, float width) {
  kit_open(kit_id(id));
  dialog_box(theme, KitSizing{kit_fixed(width), kit_fit(0, 0)});
}

// The row under the dialog's texts that holds its two buttons.
void button_row_open(const ThemeRecord* theme, bool centred) {
  kit_open_anonymous();
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  d.layout.child_gap = ui_widget_metric16(theme, THEME_METRIC_SPACE_S);
  if (centred) d.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  kit_configure(&d);
}

// A dialog button: `fill_key` is its background (-1 for the hover colour only)
// and `word` its action (0 for none).
void dialog_button(const ThemeRecord* theme, const char* id, const char* label, int32_t fill_key, int32_t label_key,
                   int32_t font_key, KitBorderConfig edge, intptr_t word) {
  // The hover state is asked of the element that is open, and the fill depends on it, so this
  // order of open, ask, configure has to stay.
  kit_open(kit_id(id));
  const bool hovered = kit_hovered();
  const uint16_t space_l = ui_widget_metric16(theme, THEME_METRIC_SPACE_L),
                 space_s = ui_widget_metric16(theme, THEME_METRIC_SPACE_S);
  KitElementDecl d =
      button_decl(space_l, space_s, 0, fill_key >= 0 ? kcolour(theme, fill_key) : hover_fill(theme, hovered),
                  metricf(theme, THEME_METRIC_RADIUS_M));
  d.border = edge;
  kit_configure(&d);
  // Without a callback the button is still drawn but takes no click, which is how a running job
  // disables it. Cancel's index is 0 too, yet its packed word is not 0 because the action kind is
  // in it.
  if (word != 0) kit_on_hover(ui_on_hover_action, word);
  text_key(theme, label, label_key, THEME_METRIC_FONT_SIZE_BODY, font_key);
  kit_close();
}

void password_field(UiContext* ctx, const ThemeRecord* theme, const char* label, const char* id, int32_t slot,
                    const FieldView& field, const char* placeholder) {
  text_key(theme, label, THEME_COLOUR_TEXT_MUTED, THEME_METRIC_FONT_SIZE_XS, THEME_METRIC_FONT_ID_BODY);
  ui_text_field(ctx, theme, id, slot, field.text, field.caret, kFieldHeight, field.anchor, field.focused, 0,
                placeholder, ICON_LOCK);
}

// The message unless a field's error line already reads the same.
bool message_shown(const UiContext* ctx, const char* message) { return notice_wanted(ctx, message); }

}  // namespace

// Mode 0 means closed and 1 means encrypt; any other mode gets the decrypt texts and colour.
void ui_security_modal(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  if (!view || view->security_mode == 0) return;
  const bool encrypt = view->security_mode == 1;
  const bool running = view->security_busy != 0;
  const bool password = view->security_password_shown != 0;
  float window_width = 0, window_height = 0;
  window_size(ctx, &window_width, &window_height);

  scrim_open(ctx, "sec_scrim");
  dialog_open(theme, "sec_modal",
              window_width < kSecurityWideFrom ? window_width - kSecuritySideMargin : kSecurityWideWidth);
  text_key(theme, encrypt ? "Encrypt coin files" : "Decrypt coin files", THEME_COLOUR_TEXT, THEME_METRIC_FONT_SIZE_M,
           THEME_METRIC_FONT_ID_STRONG);
  text_key(theme,
           encrypt ? "Coins are not encrypted automatically. Keep the password; without it the files cannot be "
                     "opened."
                   : "Permanently decrypt all wallets? Anyone with these files can use your coins.",
           THEME_COLOUR_TEXT_MUTED, THEME_METRIC_FONT_SIZE_S, THEME_METRIC_FONT_ID_BODY);
  if (password) {
    password_field(ctx, theme, "Password", "sec_password", kPasswordSlot, view->security_password_field,
                   "coin-file password");
    // Nested under the password check, so the confirm flag alone draws no field.
    if (view->security_confirm_shown)
      password_field(ctx, theme, "Confirm password", "sec_confirm", kConfirmSlot, view->security_confirm_field,
                     "again");
  } else {
    text_key(theme, "The encryption key is already loaded for this session.", THEME_COLOUR_TEXT_DIM,
             THEME_METRIC_FONT_SIZE_XS, THEME_METRIC_FONT_ID_BODY);
  }
  // security_hint serves two purposes: beside an idle encrypt form it is the warning line under
  // this button, during a job it is the progress chip below. The tests on `running` exclude each
  // other, so it is never drawn twice.
  if (encrypt && password && !running) {
    ui_button(theme, "sec_generate", ICON_LOCK, "Generate passphrase", UI_ACTION_SECURITY, kSecurityPassphrase,
              colour(theme, THEME_COLOUR_TEXT), ui_widget_metric(theme, THEME_METRIC_FONT_SIZE_S));
    if (!empty(view->security_hint))
      text_key(theme, view->security_hint, THEME_COLOUR_WARN, THEME_METRIC_FONT_SIZE_XS, THEME_METRIC_FONT_ID_BODY);
  }
  if (message_shown(ctx, view->security_message))
    text_key(theme, view->security_message, THEME_COLOUR_WARN, THEME_METRIC_FONT_SIZE_S, THEME_METRIC_FONT_ID_BODY);
  // The job's progress; nothing to show before the first reading arrives.
  if (running && !empty(view->security_hint))
    ui_chip_colored(theme, view->security_hint, colour(theme, THEME_COLOUR_CHIP_BG),
                    colour(theme, THEME_COLOUR_TEXT_MUTED));

  button_row_open(theme, false);
  const char* yes = running ? "Working..." : encrypt ? "Encrypt - I understand" : "Decrypt permanently";
  dialog_button(theme, "sec_yes", yes, encrypt ? THEME_COLOUR_ACCENT : THEME_COLOUR_WARN, THEME_COLOUR_BACKGROUND,
                THEME_METRIC_FONT_ID_STRONG, KitBorderConfig{},
                running ? 0 : ui_action_pack(UI_ACTION_SECURITY, kSecurityConfirm));
  // Keeps its action while a job runs, unlike the confirm button, so the dialog can still be
  // answered.
  dialog_button(theme, "sec_no", "Cancel", -1, THEME_COLOUR_TEXT, THEME_METRIC_FONT_ID_MEDIUM,
                border_key(theme, THEME_COLOUR_DIVIDER, 1), ui_action_pack(UI_ACTION_SECURITY, kSecurityCancel));
  kit_close();  // buttons

  kit_close();  // sec_modal
  kit_close();  // sec_scrim
}

// bulk_confirm holds the number of the operation waiting for an answer; 0 means there is none.
void ui_bulk_modal(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  if (!view || view->bulk_confirm == 0) return;
  const bool destructive = view->bulk_confirm == kBulkEmptyTrash || view->bulk_confirm == kBulkDeletePicked;
  const bool running = view->bulk_in_flight != 0;

  scrim_open(ctx, "bulk_scrim");
  dialog_open(theme, "bulk_modal", kBulkWidth);
  text_key(theme, destructive ? "Delete permanently" : "Confirm bulk operation", THEME_COLOUR_TEXT,
           THEME_METRIC_FONT_SIZE_M, THEME_METRIC_FONT_ID_STRONG);
  // A null question becomes an empty text and the dialog still opens with its buttons.
  text_key(theme, view->bulk_confirm_text ? view->bulk_confirm_text : "", THEME_COLOUR_TEXT_MUTED,
           THEME_METRIC_FONT_SIZE_S, THEME_METRIC_FONT_ID_BODY);

  button_row_open(theme, true);
  const char* yes = running ? "Working..." : destructive ? "Delete" : "Confirm";
  // A width of 0 draws no border, so this button has an edge only while focused. Cancel has a 1 px
  // edge anyway, which focus thickens to 2.
  dialog_button(theme, "bulk_yes", yes, THEME_COLOUR_WARN, THEME_COLOUR_BACKGROUND, THEME_METRIC_FONT_ID_STRONG,
                border_key(theme, THEME_COLOUR_TEXT, view->bulk_focus == kFocusConfirm ? kFocusBorder : 0),
                running ? 0 : ui_action_pack(UI_ACTION_BULK, ui_pack_bulk_arg(kBulkConfirm, 0, 0)));
  dialog_button(theme, "bulk_no", "Cancel", -1, THEME_COLOUR_TEXT, THEME_METRIC_FONT_ID_MEDIUM,
                border_key(theme, THEME_COLOUR_DIVIDER, view->bulk_focus == kFocusCancel ? kFocusBorder : 1),
                ui_action_pack(UI_ACTION_BULK, ui_pack_bulk_arg(kBulkCancel, 0, 0)));
  kit_close();  // buttons

  kit_close();  // bulk_modal
  kit_close();  // bulk_scrim
}
