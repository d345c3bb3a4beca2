/*
 * Lays out the wallet pane's action forms from the view model, once per frame. The forms keep no
 * state here: what they show comes from `ViewModel`, and clicks leave as a UI action plus an index
 * that says which picker, method, file or folder was meant. `wallet_busy` runs through them all,
 * taking away pickers or changing buttons while work is under way. Elements nest by open and close
 * calls, so each helper that opens one without closing it leaves that to its caller.
 */
#include "gui/screens/wallet_forms.h"

#include <cstring>

#include "gui/lookup_tables.h"
#include "gui/screens/wallet_parts.h"
#include "gui/screens/wallet_screen.h"
#include "gui/shell/ui_context.h"
#include "gui/shell/ui_frame.h"
#include "gui/shell/ui_text_field.h"
#include "gui/view_model.h"
#include "render/icon_glyphs.h"

using namespace wallet_parts;

namespace {

// Sent as the index of `UI_ACTION_WALLET_PICK`, so one action serves the file picker and the three
// folder pickers. The receiver of the action has to agree on these numbers.
constexpr int32_t kPickFiles = 1, kPickDepositFolder = 2, kPickWithdrawFolder = 3, kPickBackupFolder = 4;
// Compared with `add_method` and sent back as the index of `UI_ACTION_WALLET_METHOD`. The withdraw
// methods below use the same action and also start at 0, so the index alone does not tell which
// form was clicked.
constexpr int32_t kAddFiles = 0, kAddFolder = 1, kAddLocker = 2, kAddOlderPrograms = 3;
constexpr int32_t kWithdrawFile = 0, kWithdrawLocker = 1;
// Each text field passes its own slot number to `ui_text_field` along with its id; two different
// fields must not share one.
constexpr int32_t kSlotAmount = 8, kSlotLockerKey = 9, kSlotMemo = 10;
constexpr int32_t kPayPageLink = 0;  // builtin_link_text index
// Further files are summed up in a "+N more" text instead of getting a chip.
constexpr int32_t kMaxChips = 8;
// The picked files' chips go in rows no wider than the pane at the narrowest
// window; a name longer than a chip's share is cut with an ellipsis.
constexpr float kChipRowWidth = 600;
constexpr float kChipNameWidth = 200;
constexpr float kUnmeasuredCharWidth = 8;  // a byte's width when no measure is set
constexpr float kFieldHeight = 44;
constexpr float kKeyWidth = 320, kMemoWidth = 420, kAmountWidth = 200;
constexpr uint16_t kSelectorGap = 2;
constexpr uint16_t kChipPadY = 4;
constexpr uint16_t kRemovePad = 2;
constexpr uint16_t kColumnGap = 2;

// Zero takes the plural too: "0 files", "1 file", "2 files".
const char* plural(int32_t count) { return count == 1 ? "" : "s"; }

// Opens the strip that holds a method selector's buttons; the caller closes it.
void open_selector(const ThemeRecord* theme) { strip_open(theme, KitSizing{}, kSelectorGap); }

// A single-line field inside a container of exactly `width`.
void field_box(UiContext* ctx, const ThemeRecord* theme, float width, const char* id, int32_t slot,
               const FieldView& field, const char* placeholder, const char* icon) {
  // `ui_text_field` is given a height but no width, so this box is what sets the width.
  kit_open_anonymous();
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_fixed(width), kit_fit(0, 0)};
  kit_configure(&d);
  ui_text_field(ctx, theme, id, slot, field.text, field.caret, kFieldHeight, field.anchor, field.focused, 0,
                placeholder, icon);
  kit_close();
}

// Configures the element just opened as a full-width card row on the surface
// colour, space_m round and between its children.
void card_row(const ThemeRecord* theme) {
  const uint16_t space_m = metric16(theme, THEME_METRIC_SPACE_M);
  box_row(KitSizing{kit_grow(0, 0), kit_fit(0, 0)}, space_m, space_m, colour(theme, THEME_COLOUR_SURFACE),
          metricf(theme, THEME_METRIC_RADIUS_M), colour(theme, THEME_COLOUR_DIVIDER));
}

// Three elements are nested here: the card, a column of text, and a row with the link and its copy
// button. The closes run from the inside out, so the label after the first close lands in the
// column, below the row.
void buy_box(const ThemeRecord* theme) {
  kit_open_anonymous();
  card_row(theme);
  const uint32_t accent_2 = colour(theme, THEME_COLOUR_ACCENT_2);
  ui_icon_default(theme, ICON_COINS, accent_2);
  open_column(kColumnGap, true);
  text(theme, "Buy coins, or bring coins from an older Tavisk program", colour(theme, THEME_COLOUR_TEXT),
       THEME_METRIC_FONT_SIZE_S, THEME_METRIC_FONT_ID_MEDIUM);
  open_row(metric16(theme, THEME_METRIC_SPACE_S));
  text(theme, builtin_link_text(kPayPageLink), accent_2, THEME_METRIC_FONT_SIZE_S, THEME_METRIC_FONT_ID_BODY);
  // The button carries the link's index, not its text, so the same constant must pick both the
  // address shown and the one copied.
  ui_button(theme, "copy_pay_url", ICON_COPY, "Copy link", UI_ACTION_COPY_TEXT, kPayPageLink,
            colour(theme, THEME_COLOUR_TEXT), metric(theme, THEME_METRIC_FONT_SIZE_XS));
  kit_close();
  label(theme, "Open it in your browser; the coins you get land as files you import here.");
  kit_close();
  kit_close();
}

// `size_metric` names a theme metric, not a size in pixels, and `s` must not be null. Without a
// measure function the width is guessed from the byte count: "+3 more" has 7 bytes and counts as
// 56. A character of several bytes counts once per byte.
float text_width(UiContext* ctx, const ThemeRecord* theme, const char* s, int32_t size_metric) {
  const int32_t length = static_cast<int32_t>(strlen(s));
  if (!ctx->measure_fn) return kUnmeasuredCharWidth * static_cast<float>(length);
  return ui_measure_text(ctx, s, length, metric(theme, THEME_METRIC_FONT_ID_BODY), metric(theme, size_metric));
}

// A chip's width beside its name: its padding, the coin and remove icons and
// the gaps between them.
float chip_frame_width(const ThemeRecord* theme) {
  // Both icons are counted even while busy, when `file_chip` leaves the remove icon out. The row
  // breaks therefore stay where they are when work starts or ends. A change to the chip's padding,
  // gaps or icons has to be carried over here.
  const float icon = metricf(theme, THEME_METRIC_ICON_SIZE);
  return 2 * metricf(theme, THEME_METRIC_SPACE_M) + 2 * metricf(theme, THEME_METRIC_SPACE_S) + 2 * icon +
         2 * kRemovePad;
}

// `index` is the file's place in `picked_file_names`. It makes the element ids unique and is what
// a click on the remove icon reports, so it must not be a position within a row of chips.
void file_chip(const ThemeRecord* theme, const char* name, int32_t index, bool busy) {
  const uint16_t space_m = metric16(theme, THEME_METRIC_SPACE_M), space_s = metric16(theme, THEME_METRIC_SPACE_S);
  kit_open(kit_idi("wallet_file", static_cast<uint32_t>(index)));
  KitElementDecl d{};
  d.layout.padding = KitPadding{space_m, space_s, kChipPadY, kChipPadY};
  d.layout.child_gap = space_s;
  d.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  d.background_color = kcolour(theme, THEME_COLOUR_CHIP_BG);
  d.corner_radius = ui_radius_all(metricf(theme, THEME_METRIC_RADIUS_S));
  d.border = border_all(colour(theme, THEME_COLOUR_DIVIDER));
  kit_configure(&d);
  const uint32_t muted = colour(theme, THEME_COLOUR_TEXT_MUTED);
  ui_icon_default(theme, ICON_COINS, muted);
  text(theme, name, colour(theme, THEME_COLOUR_TEXT), THEME_METRIC_FONT_SIZE_XS, THEME_METRIC_FONT_ID_BODY);
  // While work is running the chip has no remove button, so a file cannot be taken off the list
  // from here.
  if (!busy) {
    kit_open(kit_idi("wallet_file_x", static_cast<uint32_t>(index)));
    // Hover is asked for while the remove element is open and before it is configured, because the
    // fill it selects is part of the declaration.
    const bool hovered = kit_hovered();
    KitElementDecl x{};
    x.layout.padding = KitPadding{kRemovePad, kRemovePad, kRemovePad, kRemovePad};
    x.background_color = hover_fill(theme, hovered);
    kit_configure(&x);
    on_click(UI_ACTION_WALLET_REMOVE, index);
    ui_icon_default(theme, ICON_X, muted);
    kit_close();
  }
  kit_close();
}

void files_method(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme, bool busy) {
  explanation(theme,
              "Pick .bin or .stack files. Core authenticates each coin with the KALDU and files it as Bank, Fracked "
              "or Counterfeit.");
  // A negative count is treated as no files, which also keeps it out of the text and the loop
  // below.
  const int32_t count = view->picked_file_count > 0 ? view->picked_file_count : 0;
  const uint16_t space_s = metric16(theme, THEME_METRIC_SPACE_S);
  open_row(space_s);
  if (!busy)
    ui_button(theme, "wallet_pick_files", ICON_PAPERCLIP, "Choose files", UI_ACTION_WALLET_PICK, kPickFiles,
              colour(theme, THEME_COLOUR_TEXT), metric(theme, THEME_METRIC_FONT_SIZE_S));
  label(theme, count == 0 ? "No files chosen yet" : ui_frame_printf(ctx, "%d file%s", count, plural(count)));
  kit_close();
  if (count == 0) return;

  // Rows of chips, each filled while the next chip still fits.
  open_column(space_s, false);
  // The first row is opened here, and `place` may swap it for a new one. One row is therefore open
  // at any time, and the two closes at the end shut the last row and then the column.
  open_row(space_s);
  const int32_t chips = count < kMaxChips ? count : kMaxChips;
  const float frame = chip_frame_width(theme), gap = space_s;
  float used = 0;
  // Reserves `width` in the current row, or starts a new row if it does not fit. With a gap of 8,
  // two chips of 280 give 280 + 8 + 280 = 568 and share a row; a third of 200 would reach 776,
  // over 600, so it opens the next row and `used` becomes 200. The first item of a row is accepted
  // whatever its width, which avoids leaving an empty row behind.
  const auto place = [&](float width) {
    if (used > 0 && used + gap + width > kChipRowWidth) {
      kit_close();
      open_row(space_s);
      used = 0;
    }
    used += (used > 0 ? gap : 0) + width;
  };
  for (int32_t i = 0; i < chips; i++) {
    // The name is cut to one line before it is measured, so the width used for placing belongs to
    // the text that is drawn. A missing name becomes an empty one, as `text_width` takes its
    // length.
    const char* name = ui_wrap_ellipsized(ctx, view->picked_file_names[i] ? view->picked_file_names[i] : "",
                                          metric16(theme, THEME_METRIC_FONT_ID_BODY),
                                          metric16(theme, THEME_METRIC_FONT_SIZE_XS), 1, kChipNameWidth);
    // Placing has to come before drawing, since it may close the current row and open the one this
    // chip belongs in.
    place(frame + text_width(ctx, theme, name, THEME_METRIC_FONT_SIZE_XS));
    file_chip(theme, name, i, busy);
  }
  // With 11 files the first 8 get chips and this reads "+3 more". It is placed like a chip, so it
  // can move to a new row as well.
  if (count > kMaxChips) {
    const char* more = ui_frame_printf(ctx, "+%d more", count - kMaxChips);
    place(text_width(ctx, theme, more, THEME_METRIC_FONT_SIZE_XS));
    label(theme, more);
  }
  kit_close();
  kit_close();
}

// Add funds and Withdraw both come here with the same id, slot and `wallet_memo` text, so they
// show one shared memo; just the caption and placeholder differ.
void memo_field(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme, const char* caption,
                const char* placeholder) {
  label(theme, caption);
  field_box(ctx, theme, kMemoWidth, "wallet_memo", kSlotMemo, view->wallet_memo, placeholder, nullptr);
}

// The older-programs card of found folder `n`.
void legacy_row(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme, int32_t n, bool busy) {
  // `n` indexes the view's `legacy_` arrays unchecked; `ui_wallet_legacy_form` clamps the count
  // before it loops.
  kit_open(kit_idi("legacy_row", static_cast<uint32_t>(n)));
  card_row(theme);
  ui_icon_default(theme, ICON_FOLDER_OPEN, colour(theme, THEME_COLOUR_ACCENT_2));
  open_column(kColumnGap, true);
  const auto or_empty = [](const char* s) { return s ? s : ""; };
  text(theme,
       ui_frame_printf(ctx, "%s  %s / %s", or_empty(view->legacy_title[n]), or_empty(view->legacy_subtitle[n]),
                       or_empty(view->legacy_tag[n])),
       colour(theme, THEME_COLOUR_TEXT), THEME_METRIC_FONT_SIZE_BODY, THEME_METRIC_FONT_ID_MEDIUM);
  text(theme, view->legacy_path[n], colour(theme, THEME_COLOUR_TEXT_DIM), THEME_METRIC_FONT_SIZE_XS,
       THEME_METRIC_FONT_ID_BODY);
  kit_close();
  const int32_t files = view->legacy_file_count[n];
  explanation(theme, ui_frame_printf(ctx, "%d file%s", files, plural(files)));
  // Any wallet work mutes the buttons of all rows, but just the row being imported changes its
  // caption. With `legacy_importing` at 1 while busy, row 1 says "Importing..." and rows 0 and 2
  // keep "Import". Testing `busy` as well makes a leftover index harmless once the work is done.
  const bool importing = busy && n == view->legacy_importing;
  // The row number is built into the id, as in "legacy_import_2", to keep the buttons apart, and
  // is also the action's index.
  ui_button(theme, ui_frame_printf(ctx, "legacy_import_%d", n), ICON_DOWNLOAD, importing ? "Importing..." : "Import",
            UI_ACTION_LEGACY_IMPORT, n, colour(theme, busy ? THEME_COLOUR_TEXT_MUTED : THEME_COLOUR_ACCENT_2),
            metric(theme, THEME_METRIC_FONT_SIZE_S));
  kit_close();
}

}  // namespace

// ---- Shared widgets ---------------------------------------------------------------------

void ui_wallet_method_button(const ThemeRecord* theme, const char* id, const char* label_text, int32_t method,
                             int32_t selected) {
  const uint16_t space_m = metric16(theme, THEME_METRIC_SPACE_M), space_s = metric16(theme, THEME_METRIC_SPACE_S);
  // The same `selected` value must go to `open_tab` and `close_tab`, as both depend on it.
  open_tab(theme, kit_id(id), KitPadding{space_m, space_m, space_s, space_s}, 0, selected != 0, UI_ACTION_WALLET_METHOD,
           method);
  text(theme, label_text, colour(theme, selected ? THEME_COLOUR_TEXT : THEME_COLOUR_TEXT_MUTED),
       THEME_METRIC_FONT_SIZE_S, THEME_METRIC_FONT_ID_MEDIUM);
  close_tab(selected != 0);
}

void ui_wallet_submit_button(const ThemeRecord* theme, const char* label_text, const char* icon, int32_t busy) {
  // The action has index 0 whichever form draws the button, so the receiver must learn from
  // elsewhere whether a deposit, withdrawal, check or backup is meant.
  screen_parts::accent_button(theme, "wallet_submit", icon, busy ? "Working..." : label_text, UI_ACTION_WALLET_SUBMIT,
                              0, busy != 0);
}

void ui_wallet_folder_row(const ThemeRecord* theme, const char* id, const char* label_text, const char* path,
                          int32_t picker, int32_t busy) {
  open_row(metric16(theme, THEME_METRIC_SPACE_M));
  if (!busy)
    ui_button(theme, id, ICON_FOLDER_OPEN, label_text, UI_ACTION_WALLET_PICK, picker, colour(theme, THEME_COLOUR_TEXT),
              metric(theme, THEME_METRIC_FONT_SIZE_S));
  // The path stays visible while busy; it is the picker button that goes away, so the folder in
  // use can still be read.
  if (empty(path))
    text(theme, "No folder chosen yet", colour(theme, THEME_COLOUR_TEXT_DIM), THEME_METRIC_FONT_SIZE_S,
         THEME_METRIC_FONT_ID_BODY);
  else
    text(theme, path, colour(theme, THEME_COLOUR_TEXT), THEME_METRIC_FONT_SIZE_S, THEME_METRIC_FONT_ID_BODY);
  kit_close();
}

// ---- Forms --------------------------------------------------------------------------------

void ui_wallet_add_funds_form(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  // Returning before anything is opened keeps the open and close calls balanced.
  if (!ctx || !view) return;
  const int32_t method = view->add_method;
  const bool busy = view->wallet_busy != 0;
  open_selector(theme);
  ui_wallet_method_button(theme, "add_files", "Files", kAddFiles, method == kAddFiles);
  ui_wallet_method_button(theme, "add_folder", "Folder", kAddFolder, method == kAddFolder);
  ui_wallet_method_button(theme, "add_locker", "Locker key", kAddLocker, method == kAddLocker);
  ui_wallet_method_button(theme, "add_legacy", "Old programs", kAddOlderPrograms, method == kAddOlderPrograms);
  kit_close();
  // The older-programs form brings its own buttons and result panel. Returning here keeps the
  // memo, the submit button and a second result panel from being added below it.
  if (method == kAddOlderPrograms) {
    ui_wallet_legacy_form(ctx, view, theme);
    return;
  }

  buy_box(theme);
  // A method outside the known ones draws no input of its own, but the memo, submit button and
  // result panel still follow.
  switch (method) {
    case kAddFiles:
      files_method(ctx, view, theme, busy);
      break;
    case kAddFolder:
      explanation(theme, "Every coin file in the folder is deposited.");
      ui_wallet_folder_row(theme, "wallet_pick_folder", "Choose folder", view->add_folder_path, kPickDepositFolder,
                           busy);
      break;
    case kAddLocker:
      explanation(theme, "Coins parked in a KALDU locker are moved into this wallet. The key looks like ABC-DEFG.");
      label(theme, "Locker key");
      field_box(ctx, theme, kKeyWidth, "wallet_key", kSlotLockerKey, view->wallet_locker_key, "ABC-DEFG",
                ICON_LOCK_OPEN);
      break;
    default:
      break;
  }
  memo_field(ctx, view, theme, "Memo (optional, goes into the transaction log)", "e.g. Payment from the audit");
  ui_wallet_submit_button(theme, "Add funds", ICON_DOWNLOAD, busy);
  ui_wallet_result_panel(ctx, view, theme);
}

// `format` is filled in with the count first and the plural ending second, so a new wording must
// keep `%d` before `%s`.
void ui_wallet_vault_notice(UiContext* ctx, const ThemeRecord* theme, int32_t count, const char* format) {
  if (!ctx || count <= 0) return;
  kit_open_anonymous();
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  kit_configure(&d);
  screen_parts::note(theme, ui_frame_printf(ctx, format, count, plural(count)), THEME_COLOUR_WARN);
  kit_close();
}

// Repeats the null check because it can be called directly as well as from the Add funds form.
void ui_wallet_legacy_form(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  if (!ctx || !view) return;
  const bool busy = view->wallet_busy != 0;
  explanation(theme, ui_frame_printf(ctx,
                                     "The scan looks in your home folder for the Bank and Fracked coin folders of %s. "
                                     "Each folder is deposited into the Default wallet.",
                                     WALLET_LEGACY_PROGRAMS));

  open_row(metric16(theme, THEME_METRIC_SPACE_S));
  // Shares its action with the rows' import buttons. `UI_ACTION_INDEX_NONE` in place of a row
  // number is what marks the click as a new scan.
  ui_button(theme, "legacy_rescan", ICON_REFRESH_CW, view->legacy_scanning ? "Looking..." : "Look again",
            UI_ACTION_LEGACY_IMPORT, UI_ACTION_INDEX_NONE, colour(theme, THEME_COLOUR_TEXT),
            metric(theme, THEME_METRIC_FONT_SIZE_S));
  const int32_t programs = view->legacy_program_count;
  int32_t folders = view->legacy_folder_count;
  // The clamped count limits the row loop below and is also the number given in the summary, so
  // the text agrees with the rows drawn.
  if (folders < 0) folders = 0;
  if (folders > VIEW_LEGACY_ROWS) folders = VIEW_LEGACY_ROWS;
  // Before a scan has been made, a count of zero does not mean that nothing was found, so the
  // summary waits for `legacy_scanned`. Two programs and one folder read "2 programs found, 1
  // folder with coins."
  if (view->legacy_scanned) {
    label(theme, programs == 0 ? "No older Tavisk program was found on this computer."
                               : ui_frame_printf(ctx, "%d program%s found, %d folder%s with coins.", programs,
                                                 plural(programs), folders, plural(folders)));
  }
  kit_close();

  // Kept in a variable because it decides two things: whether the notice appears, and whether the
  // "folders are empty" text further down may.
  const int32_t vault = view->legacy_skipped_encrypted;
  ui_wallet_vault_notice(ctx, theme, vault,
                         "%d coin file%s in Vault folders are encrypted and skipped. Decrypt them in the old program "
                         "first (move them out of the Vault), then look again.");

  for (int32_t n = 0; n < folders; n++) legacy_row(ctx, view, theme, n, busy);

  // Said just when a scan found programs, but neither folders with coins nor skipped Vault files.
  // With no programs the summary has already said so, and with skipped files the notice explains
  // the missing rows.
  if (view->legacy_scanned && folders == 0 && programs > 0 && vault <= 0)
    explanation(theme, "The old programs are installed but their Bank and Fracked folders are empty.");
  ui_wallet_result_panel(ctx, view, theme);
}

void ui_wallet_withdraw_form(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  if (!ctx || !view) return;
  const bool busy = view->wallet_busy != 0;
  // Any method other than the locker one is laid out as a withdrawal to a file. For a value that
  // is neither, no button is marked as selected, yet the folder row is shown.
  const bool locker = view->withdraw_method == kWithdrawLocker;
  open_selector(theme);
  ui_wallet_method_button(theme, "wd_bin", ".bin file", kWithdrawFile, view->withdraw_method == kWithdrawFile);
  ui_wallet_method_button(theme, "wd_locker", "Locker key", kWithdrawLocker, locker);
  kit_close();

  label(theme, "Amount (TK)");
  // A whole amount: a withdrawal takes whole TK only.
  field_box(ctx, theme, kAmountWidth, "wallet_amount", kSlotAmount, view->wallet_amount, "100", ICON_COINS);
  // A locker needs no destination on disk, so the folder picker belongs to the file branch alone.
  if (locker) {
    explanation(theme, "The coins are parked in a KALDU locker under a new key that you hand to the receiver.");
  } else {
    explanation(theme,
                "Core writes one .bin file holding the coins into the folder you choose and records the destination.");
    ui_wallet_folder_row(theme, "wallet_pick_dest", "Choose destination", view->withdraw_folder_path,
                         kPickWithdrawFolder, busy);
  }
  memo_field(ctx, view, theme, "Memo (optional)", "e.g. Rent");
  ui_wallet_submit_button(theme, locker ? "Create locker" : "Withdraw to file", ICON_SEND, busy);
  ui_wallet_result_panel(ctx, view, theme);
}

// Takes no input, so nothing but the submit button reacts to busy here.
void ui_wallet_authenticate_form(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  if (!ctx || !view) return;
  explanation(theme,
              "Every coin in the Default and Mail wallets is checked against the KALDU. Authentic coins stay in Bank, "
              "damaged ones are repaired or moved to Fracked, fakes to Counterfeit. This can take a while on a large "
              "wallet.");
  ui_wallet_submit_button(theme, "Authenticate all coins", ICON_SHIELD_CHECK, view->wallet_busy != 0);
  ui_wallet_result_panel(ctx, view, theme);
}

// Both explanations call the backup unencrypted; `coin_files_encrypted` changes just what is said
// about the live wallet. While busy the folder picker is left out, but the chosen path remains.
void ui_wallet_backup_form(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  if (!ctx || !view) return;
  const bool busy = view->wallet_busy != 0;
  // Only a wallet whose coin files are all encrypted stays so.
  explanation(theme, view->coin_files_encrypted != 0
                         ? "This backs up the payment wallet only, unencrypted. The Mail identity wallet is not "
                           "included. Keep it safe. The live wallet stays encrypted. Choose a new, empty destination "
                           "folder."
                         : "This backs up the payment wallet only, unencrypted. The Mail identity wallet is not "
                           "included. Keep it safe. The live wallet is not encrypted either. Choose a new, empty "
                           "destination folder.");
  ui_wallet_folder_row(theme, "wallet_pick_backup", "Choose destination", view->backup_folder_path, kPickBackupFolder,
                       busy);
  ui_wallet_submit_button(theme, "Back up wallet", ICON_FILE_ARCHIVE, busy);
  ui_wallet_result_panel(ctx, view, theme);
}
