/*
 * Builds the navigation column from kit elements, once per call, reading nothing but the view
 * model and the theme. ui_nav_pane runs the helpers in screen order, top to bottom, so moving a
 * call moves the block. A helper opens an element, configures it, declares its children and closes
 * it before the next helper starts; an unbalanced open or close would nest later rows inside an
 * earlier one. Clicks are attached as an action code plus an index while their element is open.
 * The one piece of data kept between calls is g_identity_avatar, whose address goes to the badge.
 */
#include "gui/screens/nav_pane.h"

#include <cstdint>

#include "gui/screens/screen_parts.h"
#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_context.h"
#include "gui/shell/ui_frame.h"
#include "gui/shell/ui_widgets.h"
#include "gui/view_model.h"
#include "render/avatar.h"
#include "render/icon_glyphs.h"
#include "uikit/kit.h"
#include "updates/theme_text.h"

using namespace screen_parts;

namespace {

// Icon glyphs: the icon's private-use code point in UTF-8.

constexpr int32_t kFolders = 6;
// Indexed by folder number, the same k that indexes view->folder_rows, so the order here must
// follow that of the view model.
constexpr const char* kFolderGlyphs[kFolders] = {ICON_INBOX,     ICON_STAR,    ICON_SEND,
                                                 ICON_FILE_TEXT, ICON_ARCHIVE, ICON_TRASH_2};
// Positions in kFolderGlyphs and folder_rows; they decide which rows get a menu and which items
// the menu holds.
constexpr int32_t kFolderDrafts = 3, kFolderTrash = 5;
// One past the last real folder. The Sending row shares the "folder" element name and
// UI_ACTION_FOLDER with the six folders, so its number must stay outside 0 to 5.
constexpr int32_t kSendingRow = 6;

constexpr int32_t kDestinations = 8;
// Indexed by the destination number that UI_ACTION_DEST carries. Entries 0, 4 and 7 are
// placeholders here: the pane draws no button for them, and 4 is reached through the profile card.
constexpr const char* kDestLabels[kDestinations] = {"Mail",    "Contacts", "Wallet",   "Transactions",
                                                    "Profile", "Help",     "Settings", ""};
constexpr const char* kDestGlyphs[kDestinations] = {nullptr, ICON_USERS,       ICON_WALLET, ICON_RECEIPT,
                                                    nullptr, ICON_CIRCLE_HELP, ICON_MENU,   nullptr};
constexpr int32_t kDestProfile = 4, kDestHelp = 5, kDestSettings = 6;

// PROFILE_SYMBOL index of the avatar: open the symbol editor.
constexpr int32_t kOpenSymbolEditor = 512;

// BulkOps of the folder menus (each item asks for a confirmation first).
constexpr int32_t kBulkEmptyTrash = 1, kBulkTrashAll = 2, kBulkMarkAllRead = 3, kBulkRestoreAll = 4;
// The menu shows on the folder whose number equals bulk_menu_index, and only while the kind has
// this value.
constexpr int32_t kFolderMenuOpen = 1;  // ViewModel.bulk_menu_kind of a folder menu

constexpr uint16_t kCopyPad = 2;
constexpr float kCopyRadius = 4;
constexpr uint16_t kAvatarPad = 3;
constexpr uint16_t kProfileTextGap = 2;
constexpr float kMenuMinWidth = 180, kMenuMaxWidth = 280;
constexpr uint16_t kMenuGap = 1;
constexpr int16_t kMenuZ = 28;
// The inset is negative because it is added to an x position: it moves the dot left, away from the
// button's right edge.
constexpr float kDotSize = 8, kDotRadius = 4, kDotInset = -12;
constexpr int16_t kDotZ = 5;

// True when `text` is a plain decimal (digits with at most one point, blanks
// around it allowed) with a non-zero digit. Read by hand so that the locale's
// decimal mark plays no part.
bool fee_positive(const char* text) {
  if (!text) return false;
  const char* p = text;
  while (*p == ' ' || *p == '\t') p++;
  // Counted rather than rejected on the spot, so the scan runs over the whole number and the last
  // line can judge it.
  int32_t digits = 0, points = 0;
  bool non_zero = false;
  for (; (*p >= '0' && *p <= '9') || *p == '.'; p++) {
    if (*p == '.') {
      points++;
    } else {
      digits++;
      if (*p != '0') non_zero = true;
    }
  }
  while (*p == ' ' || *p == '\t') p++;
  // Each condition turns away a different input: "0.5abc" leaves text behind, "." has no digit,
  // "1.2.3" has two points and "0.000" has no non-zero digit. A sign ends the scan at once, so
  // "-2" fails too, while ".50" and "007" pass.
  return *p == '\0' && digits > 0 && points <= 1 && non_zero;
}

// The identity's avatar as the badge draws it. It must outlive the layout
// until the frame is drawn, so it lives here and is rewritten every frame.
AvatarSpec g_identity_avatar;

void identity_row(const ViewModel* view, const ThemeRecord* theme) {
  kit_open(kit_id("identity"));
  const uint16_t space_s = metric16(theme, THEME_METRIC_SPACE_S);
  KitElementDecl d = button_decl(metric16(theme, THEME_METRIC_SPACE_M), space_s, space_s,
                                 kcolour(theme, THEME_COLOUR_SURFACE), metricf(theme, THEME_METRIC_RADIUS_M));
  // Replaces the sizing from button_decl: the row takes the full column width at the theme's
  // control height.
  d.layout.sizing = KitSizing{kit_grow(0, 0), kit_fixed(metricf(theme, THEME_METRIC_CONTROL_HEIGHT))};
  d.border = border_key(theme, THEME_COLOUR_DIVIDER);
  kit_configure(&d);
  ui_text(theme, or_empty(view->identity_address), colour(theme, THEME_COLOUR_TEXT),
          ui_widget_metric(theme, THEME_METRIC_FONT_SIZE_S), ui_widget_metric(theme, THEME_METRIC_FONT_ID_MEDIUM));
  ui_spacer();

  flat_button_open(theme, "identity_copy", kCopyPad, kCopyRadius);
  on_click(UI_ACTION_COPY, 0);
  // Two pixels smaller than the theme's icon size and never below 1: a size of 20 gives 18, a size
  // of 2 would give 0 and is raised to 1.
  const int32_t icon = ui_widget_metric(theme, THEME_METRIC_ICON_SIZE) - 2;
  ui_icon(theme, ICON_COPY, colour(theme, THEME_COLOUR_TEXT_MUTED), icon > 1 ? icon : 1);
  kit_close();

  kit_close();
}

void avatar_block(const ViewModel* view, const ThemeRecord* theme) {
  kit_open_anonymous();
  KitElementDecl d{};
  const uint16_t space_s = ui_widget_metric16(theme, THEME_METRIC_SPACE_S);
  d.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  d.layout.padding = KitPadding{0, 0, ui_widget_metric16(theme, THEME_METRIC_SPACE_M), space_s};
  d.layout.child_gap = space_s;
  d.layout.child_alignment.x = KIT_ALIGN_X_CENTER;
  d.layout.direction = KIT_TOP_TO_BOTTOM;
  kit_configure(&d);

  const float radius_l = metricf(theme, THEME_METRIC_RADIUS_L);
  // The button wraps the badge with kAvatarPad on all sides, so it stands 2 x 3 = 6 px taller than
  // the avatar size.
  flat_button_open(theme, "nav_avatar", kAvatarPad, radius_l);
  on_click(UI_ACTION_PROFILE_SYMBOL, kOpenSymbolEditor);
  const AvatarKey& key = view->identity_avatar;
  g_identity_avatar = AvatarSpec{static_cast<uint32_t>(key.serial), key.denomination, key.avatar_a, key.avatar_b};
  ui_class_badge(theme, view->class_code, ui_widget_metric(theme, THEME_METRIC_AVATAR_SIZE),
                 ui_widget_metric(theme, THEME_METRIC_RADIUS_L), &g_identity_avatar);
  kit_close();

  ui_text(theme, or_empty(view->class_badge), colour(theme, THEME_COLOUR_TEXT_MUTED),
          ui_widget_metric(theme, THEME_METRIC_FONT_SIZE_XS), ui_widget_metric(theme, THEME_METRIC_FONT_ID_MEDIUM));
  kit_close();
}

// The whole card is one click target. It sends the same action as the destination buttons, with
// number 4, which is why no Profile button appears further down.
void profile_card(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  kit_open(kit_id("profile"));
  const uint16_t space_m = metric16(theme, THEME_METRIC_SPACE_M);
  box_row(KitSizing{kit_grow(0, 0), kit_fit(0, 0)}, space_m, space_m, colour(theme, THEME_COLOUR_SURFACE),
          metricf(theme, THEME_METRIC_RADIUS_M), colour(theme, THEME_COLOUR_DIVIDER));
  on_click(UI_ACTION_DEST, kDestProfile);
  const uint32_t muted = colour(theme, THEME_COLOUR_TEXT_MUTED);
  const int32_t icon = ui_widget_metric(theme, THEME_METRIC_ICON_SIZE);
  ui_icon(theme, ICON_USER, muted, icon + 4);

  open_column(kProfileTextGap, true);
  ui_text(theme, "Your profile", colour(theme, THEME_COLOUR_TEXT), ui_widget_metric(theme, THEME_METRIC_FONT_SIZE_BODY),
          ui_widget_metric(theme, THEME_METRIC_FONT_ID_MEDIUM));
  // The fee goes in as typed, never reformatted.
  const char* fee = view->profile_inbox_fee.text;
  // The check comes first so that a null fee never reaches %s. Blanks around the number pass the
  // check and are printed as well.
  const char* line = fee_positive(fee) ? ui_frame_printf(ctx, "Inbox fee %s TK", fee) : "Inbox fee not set";
  ui_text(theme, line, muted, ui_widget_metric(theme, THEME_METRIC_FONT_SIZE_XS),
          ui_widget_metric(theme, THEME_METRIC_FONT_ID_BODY));
  kit_close();

  ui_icon(theme, ICON_CHEVRON_RIGHT, muted, icon);
  kit_close();
}

void compose_button(const ViewModel* view, const ThemeRecord* theme) {
  kit_open(kit_id("compose"));
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_grow(0, 0), kit_fixed(metricf(theme, THEME_METRIC_BUTTON_HEIGHT))};
  d.layout.child_alignment = KitChildAlignment{KIT_ALIGN_X_CENTER, KIT_ALIGN_Y_CENTER};
  d.corner_radius = ui_radius_all(metricf(theme, THEME_METRIC_RADIUS_M));
  d.border = border_key(theme, THEME_COLOUR_ACCENT);
  // The active fill wins over the hover fill while a message is being composed. kit_hovered is
  // asked while the button is the open element, before the inner row is opened.
  d.background_color = view->compose_open ? kcolour(theme, THEME_COLOUR_ACCENT_DIM) : hover_fill(theme, kit_hovered());
  kit_configure(&d);
  on_click(UI_ACTION_COMPOSE, 0);

  // Groups icon and label into a single child, so the button centres the pair as a whole and the
  // gap between them stays fixed.
  kit_open_anonymous();
  KitElementDecl row{};
  row.layout.child_gap = ui_widget_metric16(theme, THEME_METRIC_SPACE_S);
  row.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  kit_configure(&row);
  const uint32_t accent_2 = colour(theme, THEME_COLOUR_ACCENT_2);
  ui_icon(theme, ICON_SQUARE_PEN, accent_2, ui_widget_metric(theme, THEME_METRIC_ICON_SIZE));
  ui_text(theme, "Compose", accent_2, ui_widget_metric(theme, THEME_METRIC_FONT_SIZE_BODY),
          ui_widget_metric(theme, THEME_METRIC_FONT_ID_MEDIUM));
  kit_close();

  kit_close();
}

// An empty element of the given height. The column's own child gap still applies above and below
// it, so the visible distance is larger than `height`.
void fixed_gap(float height) {
  kit_open_anonymous();
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_fit(0, 0), kit_fixed(height)};
  kit_configure(&d);
  kit_close();
}

// One menu line: the kit element name, the text shown and the kBulk code sent along with the
// folder number.
struct BulkItem {
  const char* id;
  const char* label;
  int32_t operation;
};

// Picks the item table by folder; anything other than Trash or Drafts gets the Inbox pair.
void folder_bulk_menu(const ThemeRecord* theme, int32_t folder) {
  static constexpr BulkItem kTrash[] = {{"bulk_empty_trash", "Empty Trash", kBulkEmptyTrash},
                                        {"bulk_restore_all", "Move all back to Inbox", kBulkRestoreAll}};
  // Emptying Drafts and emptying Inbox use the same operation; the folder number passed with it
  // tells them apart. Emptying Trash has a code of its own.
  static constexpr BulkItem kDrafts[] = {{"bulk_empty_drafts", "Empty Drafts", kBulkTrashAll}};
  static constexpr BulkItem kInbox[] = {{"bulk_empty_inbox", "Empty Inbox", kBulkTrashAll},
                                        {"bulk_mark_all", "Mark all as read", kBulkMarkAllRead}};
  const BulkItem* items = kInbox;
  // Must equal the length of the chosen table, since the loop below trusts it. A new entry in a
  // table needs its count changed as well.
  int32_t count = 2;
  if (folder == kFolderTrash) {
    items = kTrash;
  } else if (folder == kFolderDrafts) {
    items = kDrafts;
    count = 1;
  }

  kit_open(kit_idi("folder_bulk_menu", static_cast<uint32_t>(folder)));
  menu_box(theme, kMenuMinWidth, kMenuMaxWidth, kMenuGap, kMenuZ, KIT_ATTACH_RIGHT_TOP);
  for (int32_t i = 0; i < count; i++) ui_bulk_menu_item(theme, items[i].id, items[i].label, items[i].operation, folder);
  kit_close();
}

void folder_rows(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  for (int32_t k = 0; k < kFolders; k++) {
    const FolderRow& row = view->folder_rows[k];
    const bool has_menu = k == 0 || k == kFolderDrafts || k == kFolderTrash;
    // This wrapper is the parent the floating menu attaches to, so the menu has to be declared
    // before the wrapper closes.
    kit_open_anonymous();
    KitElementDecl column{};
    column.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
    column.layout.direction = KIT_TOP_TO_BOTTOM;
    kit_configure(&column);
    // k serves as element index and as the action's argument. The last argument is the folder for
    // the menu button, or -1 for a row without one.
    ui_nav_folder_row(ctx, theme, "folder", k, UI_ACTION_FOLDER, k, kFolderGlyphs[k], or_empty(row.name), row.unread,
                      row.selected, has_menu ? k : -1);
    if (view->bulk_menu_kind == kFolderMenuOpen && view->bulk_menu_index == k) folder_bulk_menu(theme, k);
    kit_close();
  }
}

void sending_row(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  if (!view->sending_any) return;
  // The title is a character array inside the view model, so an empty string, not a null pointer,
  // selects the fallback.
  const char* label = view->sending_title[0] != '\0' ? view->sending_title : "Sending";
  ui_nav_folder_row(ctx, theme, "folder", kSendingRow, UI_ACTION_FOLDER, kSendingRow, ICON_SEND, label,
                    view->sending_total, view->sending_selected, -1);
}

void divider_block(const ThemeRecord* theme) {
  kit_open_anonymous();
  KitElementDecl d{};
  const uint16_t space_m = ui_widget_metric16(theme, THEME_METRIC_SPACE_M), space_s = ui_widget_metric16(theme, THEME_METRIC_SPACE_S);
  d.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  d.layout.padding = KitPadding{space_m, space_m, space_s, space_s};
  kit_configure(&d);
  ui_divider(theme);
  kit_close();
}

// Draws nothing for a destination whose flag is clear, so it leaves no gap.
void dest_button(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme, int32_t dest) {
  // Returns before anything is opened, because even an empty element would take up a child gap.
  // `dest` must lie in 0 to 7: the tables are indexed unchecked.
  if (!view->destinations[dest]) return;
  ui_nav_dest_button(ctx, theme, dest, dest, kDestGlyphs[dest], kDestLabels[dest], view->destination == dest);
}

// The dot on the Settings button. It lets presses through to the button.
void update_dot(const ViewModel* view, const ThemeRecord* theme) {
  // The dot hangs on the Settings button, so it needs that button to be shown. A null offer counts
  // as no update.
  if (!view->destinations[kDestSettings] || !view->update_offer || !view->update_offer->update_available) return;
  kit_open_anonymous();
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_fixed(kDotSize), kit_fixed(kDotSize)};
  d.corner_radius = ui_radius_all(kDotRadius);
  d.background_color = kcolour(theme, THEME_COLOUR_ACCENT);
  d.floating.attach_to = KIT_ATTACH_TO_ELEMENT;
  // Has to be the id under which the Settings button is declared, "dest" with index 6, or the dot
  // has nothing to attach to.
  d.floating.parent_id = kit_idi("dest", static_cast<uint32_t>(kDestSettings)).id;
  d.floating.element_point = KIT_ATTACH_RIGHT_CENTER;
  d.floating.parent_point = KIT_ATTACH_RIGHT_CENTER;
  // With the button's right edge at x = 200 the dot's right edge lands at 188 and its left edge at
  // 180.
  d.floating.offset = KitVec2{kDotInset, 0};
  d.floating.z_index = kDotZ;
  d.floating.pointer_capture = KIT_POINTER_PASSTHROUGH;
  kit_configure(&d);
  kit_close();
}

// Grows in both directions and so takes up the height left over in the column, which pushes what
// follows to the bottom.
void grow_spacer() {
  kit_open_anonymous();
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_grow(0, 0), kit_grow(0, 0)};
  kit_configure(&d);
  kit_close();
}

}  // namespace

void ui_nav_pane(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  if (!ctx || !view) return;
  identity_row(view, theme);
  avatar_block(view, theme);
  profile_card(ctx, view, theme);
  compose_button(view, theme);
  fixed_gap(metricf(theme, THEME_METRIC_SPACE_S));
  folder_rows(ctx, view, theme);
  sending_row(ctx, view, theme);
  divider_block(theme);
  // Contacts, Wallet and Transactions. Number 0, Mail, gets no button, as the folder rows lead
  // there.
  for (int32_t dest = 1; dest <= 3; dest++) dest_button(ctx, view, theme, dest);
  grow_spacer();
  divider_block(theme);
  dest_button(ctx, view, theme, kDestSettings);
  // Declared after its button; it floats over it instead of taking a place in the column.
  update_dot(view, theme);
  dest_button(ctx, view, theme, kDestHelp);
}
