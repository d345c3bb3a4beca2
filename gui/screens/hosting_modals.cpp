// The hosting install confirmation and the abandon-withdrawal dialog.
#include <cstring>
#include <ctime>

#include "gui/app_state.h"
#include "gui/screens/server_panel_screen.h"
#include "gui/screens/server_screen_parts.h"
#include "gui/server_panel.h"
#include "gui/shell/ui_context.h"
#include "gui/view_model.h"

using namespace server_screen;

namespace {

// Layer numbers for scrim_open. They differ so that the two dialogs do not share a layer if both
// are drawn in one frame.
constexpr int16_t kInstallZ = 13, kDebtZ = 12;
// The threshold is the full width plus kSideMargin, 720 + 40 = 760, so the dialog shrinks without
// a jump: 720 wide in a window of 760, 719 in one of 759. The debt dialog keeps the same relation
// with 740 + 40 = 780. Changing a width or the margin means changing the threshold too.
constexpr float kInstallWidth = 720, kInstallNarrowFrom = 760;
constexpr float kDebtWidth = 740, kDebtNarrowFrom = 780, kSideMargin = 40;
// Column widths shared by the heading row and the rows below it. Both must use the same ones in
// the same order, or the headings no longer stand above their values.
constexpr float kCheckCell = 26, kIdentityCell = 120, kNodesCell = 150, kAttemptsCell = 70, kRetryCell = 150;
constexpr float kResultCell = 150, kButtonWidth = 120;
// A fixed number, independent of kCheckCell and the theme's row gap, so changing either of those
// does not move the detail lines with it.
constexpr uint16_t kDetailIndent = 34;
constexpr int32_t kAuditShown = 6;

constexpr char kDash[] = "\xE2\x80\x93";

// Leaves the dialog open for the caller to fill and close. The height follows the contents up to
// max_height; passing 0 gives kit_fit(0, 0), the sizing used here for plain content height. The
// border comes with the shared dialog style and is blanked when not wanted.
void dialog_open(const ThemeRecord* theme, const char* id, float width, float max_height, bool bordered) {
  kit_open(kit_id(id));
  KitElementDecl d = dialog_decl(theme, KitSizing{kit_fixed(width), kit_fit(0, max_height)});
  if (!bordered) d.border = KitBorderConfig{};
  kit_configure(&d);
}

// "%Y-%m-%d %H:%M" of a Unix time in local time, or the dash for 0.
const char* local_minute(UiContext* ctx, int64_t utc) {
  // Zero stands for no time at all and would otherwise be printed as a date around the start of
  // 1970.
  if (utc == 0) return kDash;
  const time_t t = static_cast<time_t>(utc);
  struct tm local {};
  char out[32];
  // localtime_r returns null for a time it cannot represent, and strftime returns 0 when the
  // result does not fit. Both end in the dash, so out is read only after it holds a complete
  // string.
  if (!localtime_r(&t, &local) || strftime(out, sizeof out, "%Y-%m-%d %H:%M", &local) == 0) return kDash;
  // out lives on this function's stack, so the text is formatted again into frame storage before
  // its pointer is returned.
  return ui_frame_printf(ctx, "%s", out);
}

// A fixed-width cell holding one text at font_size_s.
void cell(const ThemeRecord* theme, float width, const char* run, uint32_t packed, int32_t font_key) {
  kit_open_anonymous();
  KitElementDecl d{};
  // A width of 0 takes the space left in the row, as the result message does; a positive width
  // makes a fixed column.
  d.layout.sizing = KitSizing{width > 0 ? kit_fixed(width) : kit_grow(0, 0), kit_fit(0, 0)};
  // Cuts off text wider than the cell, so that it does not run into the next column.
  d.clip.horizontal = true;
  kit_configure(&d);
  text(theme, run, packed, THEME_METRIC_FONT_SIZE_S, font_key);
  kit_close();
}

// A table row of the dialog: width grow, padding space_xs, gap space_s,
// centred, a 1-px rule below.
void table_row_open(const ThemeRecord* theme, const char* id) {
  // Leaves the row open; the caller adds its cells and then calls kit_close.
  open_id(id);
  screen_parts::ruled_row(theme, metric16(theme, THEME_METRIC_SPACE_XS), KitBorderWidth{0, 0, 0, 1});
}

void heading(const ThemeRecord* theme, const char* run) {
  text_key(theme, run, THEME_COLOUR_TEXT, THEME_METRIC_FONT_SIZE_BODY, THEME_METRIC_FONT_ID_STRONG);
}

// A line indented under a pending row.
void detail_line(const ThemeRecord* theme, const char* id, const char* run, int32_t colour_key, int32_t font_key) {
  open_id(id);
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  d.layout.padding = KitPadding{kDetailIndent, 0, 0, 0};
  kit_configure(&d);
  text_key(theme, run, colour_key, THEME_METRIC_FONT_SIZE_XS, font_key);
  kit_close();
}

// Draws an 18-pixel box inside a holder as wide as the check column, so the cells after it line up
// with the headings. Both elements are closed here, so the caller's row is the open element again
// afterwards.
void check_box(UiContext* ctx, const ThemeRecord* theme, int32_t i, bool checked, bool active) {
  kit_open_anonymous();
  KitElementDecl holder{};
  holder.layout.sizing = KitSizing{kit_fixed(kCheckCell), kit_fit(0, 0)};
  kit_configure(&holder);
  kit_open(kit_id(ui_frame_printf(ctx, "debt_check_%d", i)));
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_fixed(18), kit_fixed(18)};
  d.layout.child_alignment = KitChildAlignment{KIT_ALIGN_X_CENTER, KIT_ALIGN_Y_CENTER};
  d.corner_radius = ui_radius_all(3);
  d.border = border_key(theme, active ? THEME_COLOUR_TEXT : THEME_COLOUR_TEXT_DIM, 2);
  kit_configure(&d);
  // An inactive box gets no press handler. The word carries the row's position in the pending
  // list, not the identity itself, so the receiver has to read it against that same list.
  if (active) kit_on_hover(ui_on_hover_action, server_word(SERVER_ACTION_ABANDON_TOGGLE, i));
  // The mark depends on the selection alone, so a row that is selected but inactive keeps its mark
  // in the dim colour.
  if (checked) {
    kit_open_anonymous();
    KitElementDecl mark{};
    mark.layout.sizing = KitSizing{kit_fixed(10), kit_fixed(10)};
    mark.corner_radius = ui_radius_all(2);
    mark.background_color = kcolour(theme, active ? THEME_COLOUR_WARN : THEME_COLOUR_TEXT_DIM);
    kit_configure(&mark);
    kit_close();
  }
  kit_close();
  kit_close();
}

void pending_rows(UiContext* ctx, const ThemeRecord* theme, const AbandonWithdrawalState& a) {
  const uint32_t muted = colour(theme, THEME_COLOUR_TEXT_MUTED), plain = colour(theme, THEME_COLOUR_TEXT);
  const int32_t strong = ui_widget_metric(theme, THEME_METRIC_FONT_ID_STRONG),
                body_font = ui_widget_metric(theme, THEME_METRIC_FONT_ID_BODY);
  table_row_open(theme, nullptr);
  // An empty cell over the check boxes; without it each heading would stand one column too far to
  // the left.
  cell(theme, kCheckCell, "", muted, strong);
  cell(theme, kIdentityCell, "Identity", muted, strong);
  cell(theme, kNodesCell, "Nodes not yet confirmed", muted, strong);
  cell(theme, kAttemptsCell, "Attempts", muted, strong);
  cell(theme, kRetryCell, "Next automatic retry", muted, strong);
  kit_close();
  const uint16_t space_xs = metric16(theme, THEME_METRIC_SPACE_XS);
  // Bounded by the count and by ABANDON_WITHDRAWALS_MAX, so a count above the maximum does not
  // lead to reads beyond it.
  for (int32_t i = 0; i < a.count && i < ABANDON_WITHDRAWALS_MAX; i++) {
    const AbandonRow& row = a.pending[i];
    const bool locked = a.coin_present[i] != 0;
    kit_open(kit_id(ui_frame_printf(ctx, "debt_item_%d", i)));
    KitElementDecl item{};
    item.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
    item.layout.direction = KIT_TOP_TO_BOTTOM;
    item.layout.padding = KitPadding{space_xs, space_xs, space_xs, space_xs};
    item.layout.child_gap = 2;
    item.border = KitBorderConfig{kcolour(theme, THEME_COLOUR_DIVIDER), KitBorderWidth{0, 0, 0, 1}};
    kit_configure(&item);
    open_row(metric16(theme, THEME_METRIC_SPACE_S));
    // The box can be pressed only while no abandonment is running and the row is not locked, which
    // keeps the selection from being changed here during a run.
    check_box(ctx, theme, i, a.selected[i] != 0, !a.abandoning && !locked);
    cell(theme, kIdentityCell, ui_frame_printf(ctx, "%d.%u", row.dn, row.sn), plain, strong);
    // Counts the nodes still outstanding: nodes_pending of 3 reads "3 of 25" and means that 22
    // have confirmed. The total is written into the text and has to follow if the number of nodes
    // changes.
    cell(theme, kNodesCell, ui_frame_printf(ctx, "%d of 25", row.nodes_pending), plain, body_font);
    cell(theme, kAttemptsCell, ui_frame_printf(ctx, "%d", row.attempts), plain, body_font);
    cell(theme, kRetryCell, local_minute(ctx, row.retry_at), plain, body_font);
    kit_close();
    if (locked)
      detail_line(theme, ui_frame_printf(ctx, "debt_locked_%d", i), row.lock_reason, THEME_COLOUR_WARN,
                  THEME_METRIC_FONT_ID_MEDIUM);
    // The folder label and the folder names appear together or not at all. With last_error
    // "timeout" and wallets "Default" the line reads "Last result: timeout   Wallet folder:
    // Default"; with both empty it reads "Last result: none recorded".
    detail_line(theme, nullptr,
                ui_frame_printf(ctx, "Last result: %s%s%s", row.last_error[0] ? row.last_error : "none recorded",
                                row.wallets[0] ? "   Wallet folder: " : "", row.wallets),
                THEME_COLOUR_TEXT_MUTED, THEME_METRIC_FONT_ID_BODY);
    kit_close();
  }
  if (a.truncated)
    text_key(theme,
             ui_frame_printf(ctx, "Only the first %d are shown; abandon these, then open this window again.",
                             static_cast<int>(ABANDON_WITHDRAWALS_MAX)),
             THEME_COLOUR_TEXT_MUTED, THEME_METRIC_FONT_SIZE_XS, THEME_METRIC_FONT_ID_BODY);
}

// Builds the scrolling middle of the dialog: the explanation, the results of a run, the records
// still pending and the audit log. The title, message and buttons are added by ui_debt_modal
// outside this column, so they stay in view while it scrolls.
void debt_body(UiContext* ctx, const ThemeRecord* theme, const AbandonWithdrawalState& a) {
  kit_open(kit_id("debt_body"));
  scroll_column(KitSizing{kit_grow(0, 0), kit_grow(0, 0)}, KitPadding{}, metric16(theme, THEME_METRIC_SPACE_M));
  text_key(theme,
           "When this computer lists its Ombrix server in the HYL (the directory of Ombrix servers) and later stops "
           "using that server identity, Ombrix keeps a withdrawal record for the identity. It asks the 25 directory "
           "nodes to remove the listing, signing each request with the identity coin, and retries on its own "
           "(hourly at first, then up to once a day) until every node confirms. While a record is pending, the "
           "background server supervisor keeps running, even with hosting turned off.",
           THEME_COLOUR_TEXT_MUTED, THEME_METRIC_FONT_SIZE_S, THEME_METRIC_FONT_ID_BODY);
  text_key(theme,
           "If that identity coin is permanently lost, the withdrawal can never be completed and the retries never "
           "end. Abandoning deletes the withdrawal record for each identity you select, so Ombrix stops retrying it.",
           THEME_COLOUR_TEXT_MUTED, THEME_METRIC_FONT_SIZE_S, THEME_METRIC_FONT_ID_BODY);
  text_key(theme,
           "It does not remove the listing from the directory (remote entries may remain) and does not move or "
           "change any coin. It does not start, stop or reconfigure hosting; it only updates the hosting status "
           "record and its message. Each abandonment is written to an audit log in hosting.sqlite (identity, time, "
           "origin). It cannot be undone. An identity whose coin is still in your wallet cannot be selected.",
           THEME_COLOUR_WARN, THEME_METRIC_FONT_SIZE_S, THEME_METRIC_FONT_ID_MEDIUM);

  // Results come from their own list, apart from the pending one, so a finished run can be
  // reported above whatever is still left.
  if (a.result_count > 0) {
    heading(theme, "Result");
    const int32_t strong = ui_widget_metric(theme, THEME_METRIC_FONT_ID_STRONG),
                  body_font = ui_widget_metric(theme, THEME_METRIC_FONT_ID_BODY);
    for (int32_t r = 0; r < a.result_count && r < ABANDON_WITHDRAWALS_MAX; r++) {
      const AbandonRow& row = a.results[r];
      table_row_open(theme, ui_frame_printf(ctx, "debt_done_%d", r));
      cell(theme, kIdentityCell, ui_frame_printf(ctx, "%d.%u", row.dn, row.sn), colour(theme, THEME_COLOUR_TEXT),
           strong);
      // Only status 1 counts as abandoned. Any other value is shown as not abandoned, with
      // result_message beside it in the growing last cell.
      const bool done = row.result_status == 1;
      cell(theme, kResultCell, done ? "Abandoned" : "Not abandoned",
           colour(theme, done ? THEME_COLOUR_OK : THEME_COLOUR_WARN), strong);
      cell(theme, 0, row.result_message, colour(theme, THEME_COLOUR_TEXT_MUTED), body_font);
      kit_close();
    }
  }
  heading(theme, a.result_count > 0 ? "Still pending" : "Pending withdrawals");
  // Tested before the count, because a count of 0 means "None" only after the records have been
  // read. Until then the text tells a failed read from one still under way, and a failed read
  // prefers the state's own message to the general one.
  if (!a.loaded) {
    const char* why = a.read_error ? (a.message[0] ? a.message : "The withdrawal records could not be read.")
                                   : "Reading the withdrawal records...";
    text_key(theme, why, THEME_COLOUR_TEXT_MUTED, THEME_METRIC_FONT_SIZE_S, THEME_METRIC_FONT_ID_BODY);
  } else if (a.count <= 0) {
    text_key(theme, "None. There is nothing to abandon.", THEME_COLOUR_TEXT_MUTED, THEME_METRIC_FONT_SIZE_S,
             THEME_METRIC_FONT_ID_BODY);
  } else {
    pending_rows(ctx, theme, a);
  }
  // Stands outside the choice above, so the audit log is shown whether records are pending, absent
  // or not loaded.
  if (a.audit_count > 0) {
    heading(theme, "Earlier abandonments (audit log)");
    for (int32_t i = 0; i < a.audit_count && i < kAuditShown; i++) {
      const AbandonAuditEntry& e = a.audit[i];
      text_key(theme,
               ui_frame_printf(ctx, "%d.%u   %s   from %s", e.dn, e.sn, local_minute(ctx, e.utc),
                               e.origin[0] ? e.origin : "?"),
               THEME_COLOUR_TEXT_MUTED, THEME_METRIC_FONT_SIZE_XS, THEME_METRIC_FONT_ID_BODY);
    }
  }
  kit_close();
}

// A negative fill_key means no fixed fill: the background then comes from hover_fill. A word of 0
// attaches no press handler, which is how callers draw a disabled button.
void footer_button(const ThemeRecord* theme, const char* id, const char* label, int32_t fill_key,
                   int32_t label_key, bool bordered, intptr_t word) {
  kit_open(kit_id(id));
  // Asked after kit_open because it answers for the element that is currently open.
  const bool hovered = kit_hovered();
  const uint16_t space_s = metric16(theme, THEME_METRIC_SPACE_S);
  const KitColor fill = fill_key >= 0 ? kcolour(theme, fill_key) : screen_parts::hover_fill(theme, hovered);
  KitElementDecl d =
      screen_parts::button_decl(0, space_s, 0, fill, screen_parts::metricf(theme, THEME_METRIC_RADIUS_M));
  // Replaces the sizing from button_decl with a fixed width, so the footer does not shift when a
  // label changes, for example from "Execute" to "Abandoning...".
  d.layout.sizing = KitSizing{kit_fixed(kButtonWidth), kit_fit(0, 0)};
  d.layout.child_alignment.x = KIT_ALIGN_X_CENTER;
  if (bordered) d.border = border_key(theme, THEME_COLOUR_DIVIDER, 1);
  kit_configure(&d);
  if (word) kit_on_hover(ui_on_hover_action, word);
  text_key(theme, label, label_key, THEME_METRIC_FONT_SIZE_BODY, THEME_METRIC_FONT_ID_STRONG);
  kit_close();
}

}  // namespace

// Draws the dialog only while panel->abandon.open is set, so closing it is a matter of clearing
// that flag in the state. The dialog itself changes nothing: its buttons only send action words.
void ui_debt_modal(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  const ServerPanelState* panel = view ? view->server_panel : nullptr;
  if (!panel || !panel->abandon.open) return;
  const AbandonWithdrawalState& a = panel->abandon;
  // Serves as both explanation and switch. A text is shown in the footer and disables Execute;
  // null means that the run may start.
  const char* reason = abandon_withdrawal_status_text(panel);
  float width = 0, height = 0;
  layout_size(ctx, &width, &height);

  scrim_open(ctx, "debt_scrim", kDebtZ);
  // In a narrow window the width is cut to a whole number: 700.5 gives 660.5 and then 660. The
  // height limit leaves the same margin, and the body scrolls when its contents need more.
  dialog_open(theme, "debt_modal",
              width < kDebtNarrowFrom ? static_cast<float>(static_cast<int32_t>(width - kSideMargin)) : kDebtWidth,
              height - kSideMargin, true);
  text_key(theme, "Abandon Lost Identity Withdrawal", THEME_COLOUR_TEXT, THEME_METRIC_FONT_SIZE_M,
           THEME_METRIC_FONT_ID_STRONG);
  debt_body(ctx, theme, a);
  // Shown here only once the records are loaded. After a failed read debt_body already puts the
  // message in place of the table, and it would otherwise appear twice.
  if (a.message[0] && a.loaded)
    text_key(theme, a.message, THEME_COLOUR_WARN, THEME_METRIC_FONT_SIZE_S, THEME_METRIC_FONT_ID_MEDIUM);

  kit_open(kit_id("debt_footer"));
  KitElementDecl f{};
  f.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  f.layout.child_gap = metric16(theme, THEME_METRIC_SPACE_S);
  f.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  kit_configure(&f);
  // Opened even when there is no reason, because this growing box takes up the free space and
  // pushes the two buttons to the right edge.
  kit_open(kit_id("debt_reason"));
  KitElementDecl r{};
  r.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  kit_configure(&r);
  if (reason) text_key(theme, reason, THEME_COLOUR_TEXT_MUTED, THEME_METRIC_FONT_SIZE_S, THEME_METRIC_FONT_ID_BODY);
  kit_close();
  if (reason)
    footer_button(theme, "debt_execute", a.abandoning ? "Abandoning..." : "Execute", THEME_COLOUR_CHIP_BG,
                  THEME_COLOUR_TEXT_DIM, false, 0);
  else
    footer_button(theme, "debt_execute", "Execute", THEME_COLOUR_WARN, THEME_COLOUR_BACKGROUND, false,
                  server_word(SERVER_ACTION_ABANDON_RUN, 0));
  // While an abandonment runs the word is 0, so this button cannot close the dialog. Once there
  // are results it reads "Close", since there is no longer anything to cancel about them.
  footer_button(theme, "debt_cancel", a.result_count > 0 ? "Close" : "Cancel", -1, THEME_COLOUR_TEXT, true,
                a.abandoning ? 0 : server_word(SERVER_ACTION_ABANDON_CLOSE, 0));
  kit_close();  // debt_footer

  kit_close();  // debt_modal
  kit_close();  // debt_scrim
}

// Serves two questions with one frame: using server files already present, or installing files
// that could not be verified. If both are requested, the first is shown. The second also needs a
// verification_text, because its question quotes that text as the explanation.
void ui_hosting_install_modal(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  const ServerPanelState* panel = view ? view->server_panel : nullptr;
  if (!panel) return;
  const bool accept = panel->confirm_accept_current != 0;
  if (!accept && !(panel->confirm_install_anyway && panel->verification_text[0])) return;
  // A request started by the background refresh does not block the confirm button; any other
  // running request does.
  const bool blocked = panel->request_busy && !panel->background_refresh;
  float width = 0, height = 0;
  layout_size(ctx, &width, &height);

  scrim_open(ctx, "hosting_install_scrim", kInstallZ);
  dialog_open(theme, "hosting_install_modal", width < kInstallNarrowFrom ? width - kSideMargin : kInstallWidth, 0,
              false);
  const HostingStatusView& h = panel->hosting_view;
  if (accept) {
    const char* why = "the server files could not be verified";
    // The most specific known cause wins: a failed check first, then the component's own status,
    // then a service message, and the general wording last. The service message is recognised by
    // its exact words, so rewording it where it is written would lose this cause.
    if (panel->hosting.component_check_error)
      why = "the server file check failed";
    else if (h.component.status[0])
      why = h.component.status;
    else if (strstr(h.service_message, "Server components are unverified"))
      why = "the server files changed";
    text_key(theme, "Use current unverified server code?", THEME_COLOUR_WARN, THEME_METRIC_FONT_SIZE_M,
             THEME_METRIC_FONT_ID_STRONG);
    text_key(theme,
             ui_frame_printf(ctx,
                             "The server programs on this computer could not be verified (%s). Use them anyway? "
                             "Only do this if you trust where they came from.",
                             why),
             THEME_COLOUR_TEXT, THEME_METRIC_FONT_SIZE_S, THEME_METRIC_FONT_ID_MEDIUM);
  } else {
    text_key(theme, "Install unverified server files?", THEME_COLOUR_WARN, THEME_METRIC_FONT_SIZE_M,
             THEME_METRIC_FONT_ID_STRONG);
    text_key(theme,
             ui_frame_printf(ctx,
                             "The server files could not be verified against the release published on the KALDU "
                             "(%s). Only install them if you trust where they came from. Install anyway?",
                             panel->verification_text),
             THEME_COLOUR_TEXT, THEME_METRIC_FONT_SIZE_S, THEME_METRIC_FONT_ID_MEDIUM);
  }
  open_row(metric16(theme, THEME_METRIC_SPACE_S));
  if (accept) {
    // Only the confirm button depends on blocked. Cancel is passed true in both branches, so the
    // question can be dismissed while a request is running.
    button_or_text(theme, "hosting_accept_current_confirm", "Use them anyway", SERVER_REQUEST_ACCEPT_PRESENT, 0,
                   !blocked);
    button_or_text(theme, "hosting_accept_current_cancel", "Cancel", SERVER_ACTION_CLOSE_CONFIRMATIONS, 0, true);
  } else {
    button_or_text(theme, "hosting_install_anyway_confirm", "Install anyway", SERVER_REQUEST_INSTALL_LOCAL, 0,
                   !blocked);
    button_or_text(theme, "hosting_install_anyway_cancel", "Cancel", SERVER_ACTION_CLOSE_CONFIRMATIONS, 0, true);
  }
  kit_close();  // buttons
  kit_close();  // hosting_install_modal
  kit_close();  // hosting_install_scrim
}
