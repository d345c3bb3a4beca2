/*
 * Declares the profile pane afresh from a ViewModel on each call: a header, a scrolling body with
 * an identity card and a mail card, and the allow and block lists dialog when the view asks for
 * it. The view is only read. Buttons register an action code with an argument and text fields
 * register a slot, so a press leaves as an event and the pane changes once the view does. Helpers
 * open kit elements and either close them or leave that to the caller, so opens and closes must
 * stay paired and nested. The avatar spec is the one piece of state kept between calls.
 */
#include "gui/screens/profile_screen.h"

#include <cstring>

#include "gui/screens/screen_parts.h"
#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_context.h"
#include "gui/shell/ui_frame.h"
#include "gui/shell/ui_scrollbar.h"
#include "gui/shell/ui_text_field.h"
#include "gui/shell/ui_widgets.h"
#include "gui/view_model.h"
#include "render/avatar.h"
#include "render/icon_glyphs.h"
#include "uikit/kit.h"
#include "updates/theme_text.h"

using namespace screen_parts;

namespace {

constexpr float kCardMin = 260, kCardMax = 460;
constexpr float kListsNarrowBelow = 980, kListsWide = 920, kListsMargin = 32;
constexpr float kListsHeightShare = 0.6f;
constexpr uint16_t kListsPad = 16, kListsGap = 12;
constexpr int16_t kListsZ = 30;
constexpr int32_t kListsScrimAlpha = 180;
constexpr uint16_t kTightGap = 2, kFieldGap = 4, kChipGap = 4;
constexpr uint16_t kAvatarPad = 2, kCopyPad = 4;
constexpr float kAvatarSize = 72;
constexpr float kFieldHeight = 44, kDescriptionHeight = 108;

// Field slots and action indexes.
constexpr int32_t kSlotFirst = 11, kSlotLast = 12, kSlotDescription = 13, kSlotFee = 14;
// The slot is what a press on a text field reports, so each field needs its own. The dialog's two
// fields have slots apart from the four form fields.
constexpr int32_t kSlotAllow = 19, kSlotBlock = 22;
constexpr int32_t kOpenSymbols = 512;
// First argument of the save action. It alone tells the two save buttons apart, since both send
// UI_ACTION_PROFILE_SAVE.
constexpr int32_t kSaveNames = 1, kSaveMail = 2;
constexpr int32_t kClassCount = 6;
// Operations of UI_ACTION_LIST, held in the low four bits of its argument. The list number is
// shifted up by 4 and the entry index by 8, so an operation must stay below 16 or it would run
// into the list number.
constexpr int32_t kListAdd = 0, kListRemove = 1, kListOpen = 3, kListClose = 4;
// These numbers also serve as the index in the column's element id and are compared with the
// view's list_change_target, so all three must keep the same numbering.
constexpr int32_t kListAllow = 0, kListBlock = 1;

constexpr const char* kSaving = "Saving...";
constexpr const char* kExampleAddress = "3.7@bit";

// One choice of the lowest accepted class. Its position in kClassChips is the value compared with
// lowest_class.
struct ClassChip {
  const char* id;
  const char* label;
  const char* refusal;  // the line under the chips; null for "Any"
};

// Order matters: entry i is chosen when lowest_class is i, so moving a row changes which class it
// stands for. Entry 0 has no refusal line and must not be read for one.
constexpr ClassChip kClassChips[kClassCount] = {
    {"class_0", "Any", nullptr},
    {"class_1", "bit", "Refuse senders below bit"},
    {"class_2", "byte", "Refuse senders below byte"},
    {"class_3", "kilo", "Refuse senders below kilo"},
    {"class_4", "mega", "Refuse senders below mega"},
    {"class_5", "giga", "Refuse senders below giga"},
};

// A column of fit height, children top to bottom `gap` apart; the caller
// closes it.
void column_open(float width, uint16_t gap) {
  // A width of 0 or less means the column fits its content; a positive width is fixed.
  kit_open_anonymous();
  KitElementDecl d{};
  d.layout.sizing = KitSizing{width > 0 ? kit_fixed(width) : kit_fit(0, 0), kit_fit(0, 0)};
  d.layout.direction = KIT_TOP_TO_BOTTOM;
  d.layout.child_gap = gap;
  kit_configure(&d);
}

// Puts a small label above a text field in a column of fixed width, which is how the field gets
// its width. The text, caret, anchor and focus all come from the view's FieldView, so nothing
// about the edit is kept here.
void field_column(UiContext* ctx, const Look& k, float width, const char* label, const char* id, int32_t slot,
                  const FieldView& field, float height, int32_t multiline, const char* placeholder) {
  column_open(width, kFieldGap);
  ui_text_body(k.theme, label, k.muted, k.fs_xs);
  ui_text_field(ctx, k.theme, id, slot, field.text, field.caret, height, field.anchor, field.focused, multiline,
                placeholder, nullptr);
  kit_close();
}

// ---- Header ---------------------------------------------------------------------

void header_row(const ViewModel* view, const Look& k) {
  kit_open(kit_id("profile_header"));
  header_box(k.theme);

  column_open(0, kTightGap);
  ui_text(k.theme, "Your profile", k.text, k.fs_l, k.font_strong);
  const char* subtitle = nullptr;
  // Loading is tested first, so the listed flag matters only when nothing is loading. The saving
  // flag changes the subtitle only while loading is set as well; on its own it just relabels the
  // save buttons.
  if (view->profile_loading)
    subtitle = view->profile_saving ? "Updating..." : "Reading the directory...";
  else if (view->profile_listed)
    subtitle = "Directory record on the KALDU (HYL): what other people see";
  else
    subtitle = "Not in the directory yet: fill it in and save";
  ui_text_body(k.theme, subtitle, k.muted, k.fs_xs);
  kit_close();

  ui_spacer();
  if (view->profile_loading) ui_chip_colored(k.theme, "Loading...", k.chip_bg, k.muted);
  // A notice turns the label into "Retry", but the action and its argument stay the same.
  ui_button(k.theme, "profile_refresh", ICON_REFRESH_CW, empty(view->profile_notice) ? "Refresh" : "Retry",
            UI_ACTION_REFRESH, 0, k.text, k.fs_s);
  ui_button(k.theme, "profile_close", ICON_X, nullptr, UI_ACTION_DEST, 0, k.muted, k.fs_s);
  kit_close();
}

// ---- Identity card ------------------------------------------------------------------

// The identity's avatar as the badge draws it; it must outlive the layout
// until the frame is drawn, so it is rewritten here every frame.
AvatarSpec g_profile_avatar;

// Opens a card and leaves it open for the caller to close. The k.l padding given here is what both
// cards subtract twice to get their inner width, so the two must change together.
void card_open(const char* id, const Look& k, float width) {
  kit_open(kit_id(id));
  box_column(KitSizing{kit_fixed(width), kit_fit(0, 0)}, k.l, k.m, k.surface, k.radius_m, k.divider);
}

// Opens button `id` with a divider border and its children space_s apart,
// vertically centred; the caller closes it.
void bordered_button_open(const Look& k, const char* id, KitSizing sizing, uint16_t pad_x, uint16_t pad_y,
                          float radius) {
  // The element is opened before kit_hovered() is asked, so that the answer concerns this button.
  // The sizing and border are then written over what button_decl returned, before the declaration
  // is applied.
  kit_open(kit_id(id));
  KitElementDecl d =
      button_decl(pad_x, pad_y, k.s, ui_color_from_rgba(kit_hovered() ? k.hover : ui_color_transparent()), radius);
  d.layout.sizing = sizing;
  d.border = border_all(k.divider);
  kit_configure(&d);
}

// profile_saving doesn't say which section is being saved, so both buttons show "Saving..." in the
// muted colour at once. The action is still registered meanwhile, so a press during a save still
// queues its event.
void save_button(const ViewModel* view, const Look& k, const char* id, const char* label, int32_t section) {
  const bool saving = view->profile_saving != 0;
  ui_button(k.theme, id, ICON_CHECK, saving ? kSaving : label, UI_ACTION_PROFILE_SAVE, section,
            saving ? k.muted : k.accent_2, k.fs_s);
}

void identity_head(const ViewModel* view, const Look& k) {
  open_row(k.m, false);

  flat_button_open(k.theme, "profile_avatar_btn", kAvatarPad, k.radius_m);
  // The same action and argument as the "Edit symbols..." button, so the avatar is a second way
  // into the symbol editor.
  on_click(UI_ACTION_PROFILE_SYMBOL, kOpenSymbols);
  const AvatarKey& key = view->identity_avatar;
  // The badge is given a pointer to this global rather than to a local, which would be gone once
  // this function returns, before the frame is drawn.
  g_profile_avatar = AvatarSpec{static_cast<uint32_t>(key.serial), key.denomination, key.avatar_a, key.avatar_b};
  ui_class_badge(k.theme, view->class_code, static_cast<int32_t>(kAvatarSize), static_cast<int32_t>(k.radius_l),
                 &g_profile_avatar);
  kit_close();

  column_open(0, kFieldGap);
  open_row(k.s, false);
  ui_text(k.theme, or_empty(view->identity_address), k.text, k.fs_m, k.font_strong);
  flat_button_open(k.theme, "profile_copy", kCopyPad, k.radius_s);
  on_click(UI_ACTION_COPY, 0);
  ui_icon_default(k.theme, ICON_COPY, k.muted);
  kit_close();
  kit_close();  // address row
  ui_text_body(k.theme, or_empty(view->class_badge), k.muted, k.fs_xs);
  kit_close();  // column

  kit_close();  // row
}

void symbols_button(const Look& k) {
  bordered_button_open(k, "profile_symbols_btn", KitSizing{kit_grow(0, 0), kit_fit(0, 0)}, k.s, k.s, k.radius_s);
  on_click(UI_ACTION_PROFILE_SYMBOL, kOpenSymbols);
  ui_icon_default(k.theme, ICON_PENCIL, k.text);
  ui_text(k.theme, "Edit symbols...", k.text, k.fs_s, k.font_medium);
  kit_close();
}

// Placeholder of the description field; the organisation is made up.
constexpr const char* kDescriptionPlaceholder = "e.g. Treasury, Larkspur Mill Cooperative";

void identity_card(UiContext* ctx, const ViewModel* view, const Look& k, float width) {
  // The card's width less its padding on both sides: with k.l at 16, a card of 460 leaves fields
  // of 428.
  const float inner = width - 2 * static_cast<float>(k.l);
  card_open("profile_identity_card", k, width);
  ui_text(k.theme, "Identity", k.text, k.fs_m, k.font_strong);
  identity_head(view, k);
  symbols_button(k);
  ui_divider(k.theme);
  column_open(0, k.m);
  field_column(ctx, k, inner, "First name", "profile_first", kSlotFirst, view->profile_first_name, kFieldHeight, 0,
               "First");
  field_column(ctx, k, inner, "Last name", "profile_last", kSlotLast, view->profile_last_name, kFieldHeight, 0,
               "Last");
  field_column(ctx, k, inner, "Description (shown to people who look you up)", "profile_desc", kSlotDescription,
               view->profile_description, kDescriptionHeight, 1, kDescriptionPlaceholder);
  kit_close();
  save_button(view, k, "profile_save_identity", "Set identity preferences in the HYL", kSaveNames);
  kit_close();
}

// ---- Mail-preferences card ------------------------------------------------------------

void class_chip(const Look& k, int32_t number, bool chosen) {
  // The index isn't checked here, so number must lie in 0..kClassCount - 1, as the loop in
  // class_picker ensures.
  const ClassChip& chip = kClassChips[number];
  kit_open(kit_id(chip.id));
  KitElementDecl d{};
  d.layout.padding = KitPadding{k.s, k.s, k.xs, k.xs};
  d.corner_radius = ui_radius_all(k.radius_s);
  uint32_t fill = ui_color_transparent();
  // Chosen is tested before hover, so the chosen chip keeps its accent fill under the pointer.
  if (chosen)
    fill = k.accent_dim;
  else if (kit_hovered())
    fill = k.hover;
  d.background_color = ui_color_from_rgba(fill);
  d.border = border_all(chosen ? k.accent : k.divider);
  kit_configure(&d);
  // The argument is one above the numbering of lowest_class: "Any" sends 1 and "giga" sends 6.
  on_click(UI_ACTION_PROFILE_CLASS, number + 1);
  ui_text_body(k.theme, chip.label, chosen ? k.text : k.muted, k.fs_xs);
  kit_close();
}

void class_picker(const ViewModel* view, const Look& k) {
  column_open(0, kFieldGap);
  ui_text_body(k.theme, "Lowest accepted class (refuse senders below)", k.muted, k.fs_xs);
  open_row(kChipGap, false);
  for (int32_t i = 0; i < kClassCount; i++) class_chip(k, i, view->lowest_class == i);
  kit_close();
  // Starts at 1 because entry 0 has a null refusal. Values outside the table, such as -1 or 6,
  // also fall back to "Accept every class", and the loop above then marks no chip as chosen.
  const bool known = view->lowest_class >= 1 && view->lowest_class < kClassCount;
  ui_text_body(k.theme, known ? kClassChips[view->lowest_class].refusal : "Accept every class", k.dim, k.fs_xs);
  kit_close();
}

void mail_card(UiContext* ctx, const ViewModel* view, const Look& k, float width) {
  const float inner = width - 2 * static_cast<float>(k.l);
  card_open("profile_policy_card", k, width);
  ui_text(k.theme, "Incoming mail", k.text, k.fs_m, k.font_strong);
  ui_text_body(k.theme, "Who may reach you and what a stranger pays.", k.muted, k.fs_xs);
  field_column(ctx, k, inner, "Inbox fee (TK a stranger pays to reach you)", "profile_fee", kSlotFee,
               view->profile_inbox_fee, kFieldHeight, 0, "25");
  class_picker(view, k);
  ui_divider(k.theme);
  ui_text_body(k.theme, "Allow list addresses skip the fee; block list addresses are refused. These save on their own.",
               k.muted, k.fs_xs);
  // Only queues the open operation; the dialog appears once the view has lists_open set.
  ui_button(k.theme, "profile_lists_open", ICON_SHIELD_CHECK, "Allow and block lists...", UI_ACTION_LIST, kListOpen,
            k.text, k.fs_s);
  save_button(view, k, "profile_save_mail", "Save Mail Preferences", kSaveMail);
  kit_close();
}

// ---- Body -------------------------------------------------------------------------------

void error_box(const ViewModel* view, const Look& k) {
  kit_open(kit_id("profile_error"));
  warn_box(k.theme);
  ui_text_body(k.theme, view->profile_notice, k.warn, k.fs_s);
  kit_close();
}

void body(UiContext* ctx, const ViewModel* view, const Look& k) {
  kit_open(kit_id("profile_body"));
  // The element id opened just above is also the one ui_profile_pane hands to ui_scrollbar, so
  // both strings must change together.
  scroll_column(KitSizing{kit_grow(0, 0), kit_grow(0, 0)}, KitPadding{k.l, k.l, 0, k.m}, k.m);

  if (!empty(view->profile_notice)) error_box(view, k);
  // Tested apart from the notice, so a warning and a success line can both show in one frame.
  if (!empty(view->profile_result)) {
    open_row(k.s, false);
    ui_icon_default(k.theme, ICON_CHECK, k.ok);
    ui_text_body(k.theme, view->profile_result, k.ok, k.fs_s);
    kit_close();
  }

  // Takes the whole layout width; the function itself subtracts the navigation column. Both cards
  // get the same result.
  const float width = ui_profile_card_width(k.theme, ctx->layout_dims[0]);
  // The cards differ in height; both start at the row's top.
  kit_open_anonymous();
  KitElementDecl cards{};
  cards.layout.sizing = KitSizing{kit_fit(0, 0), kit_fit(0, 0)};
  cards.layout.child_gap = k.l;
  cards.layout.child_alignment.y = KIT_ALIGN_Y_TOP;
  kit_configure(&cards);
  identity_card(ctx, view, k, width);
  mail_card(ctx, view, k, width);
  kit_close();

  ui_text_body(k.theme,
               "Save identity and mail preferences separately. Symbols save from their dialog; allow and block "
               "lists apply immediately.",
               k.dim, k.fs_xs);
  kit_close();
}

// ---- Lists dialog -----------------------------------------------------------------------

bool is_block(const ListEntry& entry) { return entry.list_type[0] == 'B' || entry.list_type[0] == 'b'; }

// The list notice shows under its list unless a field's error line already
// says the same.
bool notice_shown(const UiContext* ctx, const ViewModel* view, int32_t list) {
  // Since one target is compared with the list number, a notice shows under one column at most.
  return view->list_change_target == list && notice_wanted(ctx, view->lists_notice);
}

// Builds one of the dialog's two columns: title, hint, entry field with its Add button, notice,
// then the rows. It runs once per list over the same shared array and picks out the entries that
// belong to its list.
void list_column(UiContext* ctx, const ViewModel* view, const Look& k, int32_t list, float width) {
  const bool block = list == kListBlock;
  kit_open(kit_idi("list_column", static_cast<uint32_t>(list)));
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_fixed(width), kit_fit(0, 0)};
  d.layout.direction = KIT_TOP_TO_BOTTOM;
  d.layout.child_gap = k.s;
  kit_configure(&d);

  ui_text(k.theme, block ? "Block list" : "Allow list", k.text, k.fs_body, k.font_medium);
  ui_text_body(k.theme,
               ui_frame_printf(ctx, "%s%s.",
                               block ? "Mail from these addresses is refused. For example "
                                     : "These addresses skip the inbox fee. For example ",
                               kExampleAddress),
               k.muted, k.fs_xs);

  open_row(k.s, true);
  // Each list has its own entry text, caret, anchor, focus and slot, so a half-typed address in
  // one field doesn't show in the other.
  if (block)
    ui_text_field(ctx, k.theme, "list_block", kSlotBlock, view->block_entry, view->block_entry_caret, kFieldHeight,
                  view->block_entry_anchor, view->block_entry_focused, 0, nullptr, nullptr);
  else
    ui_text_field(ctx, k.theme, "list_addr", kSlotAllow, view->allow_entry, view->allow_entry_caret, kFieldHeight,
                  view->allow_entry_anchor, view->allow_entry_focused, 0, nullptr, nullptr);
  const bool busy = view->list_change_busy != 0;
  // A running change dims both Add buttons, but only the one of the targeted list says
  // "Saving...". The argument is 0 for the allow list and 16 for the block list, that is 1 << 4
  // with operation 0.
  ui_button(k.theme, block ? "list_add_b" : "list_add_w", ICON_CHECK,
            busy && view->list_change_target == list ? kSaving : "Add", UI_ACTION_LIST, list << 4 | kListAdd,
            busy ? k.muted : k.text, k.fs_s);
  kit_close();

  if (notice_shown(ctx, view, list)) ui_text_body(k.theme, view->lists_notice, k.warn, k.fs_xs);
  ui_divider(k.theme);

  int32_t shown = 0;
  // A null array counts as empty, whatever the count says.
  const int32_t count = view->list_entries ? view->list_entry_count : 0;
  for (int32_t i = 0; i < count; i++) {
    const ListEntry& entry = view->list_entries[i];
    // Skipped entries still advance i, so i stays the index in the shared array and not the row
    // number in this column.
    if (is_block(entry) != block) continue;
    shown++;
    open_row(k.s, true);
    ui_text_body(k.theme, entry.address, k.text, k.fs_s);
    ui_spacer();
    // The shared index keeps the button ids unique across both columns. The argument packs entry,
    // list and operation: entry 4 on the block list gives 4 << 8 | 1 << 4 | 1 = 0x411.
    ui_button(k.theme, ui_frame_printf(ctx, "list_rm_%d", i), ICON_TRASH_2, nullptr, UI_ACTION_LIST,
              i << 8 | list << 4 | kListRemove, k.warn, k.fs_s);
    kit_close();
  }
  // Counts this list's rows only, so an array holding nothing but allowed addresses still gives
  // "None yet." under the block list.
  if (shown == 0) ui_text_body(k.theme, "None yet.", k.dim, k.fs_xs);
  kit_close();
}

void lists_close_button(const Look& k) {
  bordered_button_open(k, "profile_lists_close", KitSizing{}, k.m, k.s, k.radius_m);
  on_click(UI_ACTION_LIST, kListClose);
  ui_text(k.theme, "Close lists", k.text, k.fs_s, k.font_medium);
  ui_icon_default(k.theme, ICON_X, k.text);
  kit_close();
}

void lists_dialog(UiContext* ctx, const ViewModel* view, const Look& k) {
  const float width = ctx->layout_dims[0], height = ctx->layout_dims[1];
  // The scrim spans the whole layout, so presses beside the dialog don't reach the pane's buttons
  // beneath it.
  scrim_open("profile_lists_overlay", width, height, KIT_ATTACH_TO_ROOT, kListsZ, kListsScrimAlpha);

  const float dialog_width = ui_profile_lists_width(width);
  kit_open(kit_id("profile_lists_dialog"));
  // The height is fixed at 0.6 of the layout, for example 480 of 800, so long lists scroll inside
  // the dialog instead of stretching it.
  box_column(KitSizing{kit_fixed(dialog_width), kit_fixed(height * kListsHeightShare)}, kListsPad, kListsGap, k.surface,
             k.radius_l, k.divider);

  open_row(0, true);
  column_open(0, kTightGap);
  ui_text(k.theme, "Allow and block lists", k.text, k.fs_m, k.font_strong);
  ui_text_body(k.theme, "An address can be on one list only. Changes save as you make them.", k.muted, k.fs_xs);
  kit_close();
  ui_spacer();
  lists_close_button(k);
  kit_close();

  kit_open(kit_id("profile_lists_scroll"));
  scroll_column(KitSizing{kit_grow(0, 0), kit_grow(0, 0)}, KitPadding{}, 0);
  open_row(k.l, false);
  // Takes off the dialog's padding on both sides and the gap between the columns, then halves:
  // (920 - 32 - 16) / 2 = 436.
  const float column_width = (dialog_width - 2 * kListsPad - static_cast<float>(k.l)) / 2;
  list_column(ctx, view, k, kListAllow, column_width);
  list_column(ctx, view, k, kListBlock, column_width);
  kit_close();
  kit_close();  // scroll
  ui_scrollbar(k.theme, "profile_lists_scroll");

  kit_close();  // dialog
  kit_close();  // overlay
}

}  // namespace

float ui_profile_card_width(const ThemeRecord* theme, float layout_width) {
  const float nav = static_cast<float>(ui_widget_metric(theme, THEME_METRIC_NAV_WIDTH));
  const float space_l = static_cast<float>(ui_widget_metric(theme, THEME_METRIC_SPACE_L));
  // With a navigation width of 240 and a large gap of 16, a layout of 1100 gives (1100 - 240 - 80)
  // / 2 = 390. A layout of 1440 gives 560, which is cut to 460, and 800 gives 240, which is raised
  // to 260.
  const float w = (layout_width - nav - 5 * space_l) / 2;
  return w < kCardMin ? kCardMin : w > kCardMax ? kCardMax : w;
}

float ui_profile_lists_width(float layout_width) {
  // The width steps down at the limit: 979 gives 947, while 980 gives 920.
  return layout_width < kListsNarrowBelow ? layout_width - kListsMargin : kListsWide;
}

void ui_profile_pane(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  // Returns before any element is opened, so a null argument leaves the kit's open and close calls
  // balanced.
  if (!ctx || !view) return;
  const Look k = look_of(theme);
  header_row(view, k);
  body(ctx, view, k);
  ui_scrollbar(theme, "profile_body");
  if (view->lists_open) lists_dialog(ctx, view, k);
}
