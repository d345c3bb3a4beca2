/*
 * Draws the contacts pane (header, search field, contact cards or directory results) and the
 * overlays that add, edit, delete or offer to save a contact. It keeps no state: each frame is
 * built from the view model, and presses leave as action words for other code to carry out. Most
 * contact presses share one action kind, whose index holds a row in the low byte and an operation
 * above it. Helpers named as opening something leave it open for the caller to close. The pane and
 * the overlay are separate entry points, tied together by contact_form_mode, which decides where a
 * notice appears.
 */
#include "gui/screens/contacts_screen.h"

#include <cstring>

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

// Text-field slots of the pane and the form.
constexpr int32_t kSlotSearch = 5, kSlotFirstName = 6, kSlotAddress = 7, kSlotLastName = 32, kSlotNote = 33;
constexpr float kFieldHeight = 44;

// CONTACT operations, carried in the high byte of the index.
enum : int32_t {
  // What the low byte means depends on the operation: the contact's number for 0 to 3, the
  // position in the directory results for kOpAddFound, and a plain 0 for the two prompt
  // operations.
  kOpSelect = 0,
  kOpFavourite = 1,
  kOpDelete = 2,
  kOpWrite = 3,
  kOpAddFound = 5,
  kOpNeverAsk = 6,
  kOpNamePrompted = 7,
};

constexpr float kIconButtonSide = 30;
constexpr uint16_t kChipGap = 2, kCardLineGap = 3;
constexpr int32_t kCardBadge = 48, kFoundBadge = 40;
// Added to or taken from the theme's icon size, so these icons still scale with the theme.
constexpr int32_t kStarShrink = 2, kEmptyIconGrow = 12;

constexpr float kDialogWidth = 520, kPromptCardWidth = 380;
// Gap to the window's right edge and, on top of the status bar's height, to its bottom edge.
constexpr float kCornerOffset = 20;
// Below the 12 of the confirmation dialogs, which therefore cover this overlay.
constexpr int16_t kOverlayZ = 10;
constexpr float kScrimAlpha = 150;

// Our own example of a mailbox address: serial, dot, number, at sign, class.
constexpr const char* kExampleAddress = "3.7@bit";

KitColor clear() { return ui_color_from_rgba(ui_color_transparent()); }

// Has to name each button that contact_card draws on a card. A press on a button left out here
// would select the card as well.
constexpr const char* kCardButtons[] = {"contact_compose", "contact_edit", "contact_fav", "contact_del"};

// A card's hover word: its action word low, its position in the list high.
intptr_t card_word(int32_t position, int32_t index) {
  // Position 3 puts a 3 in the upper 32 bits and leaves the action word in the lower ones. The
  // cast to uint32_t comes first so that a set top bit cannot be sign-extended over the position.
  // The shift needs an intptr_t of 64 bits.
  return static_cast<intptr_t>(static_cast<uint32_t>(ui_action_pack(UI_ACTION_CONTACT, index))) |
         static_cast<intptr_t>(position) << 32;
}

// The card's callback runs before its buttons' callbacks: a press on one of
// its buttons is that button's alone, so the card selects nothing then.
void card_hover(KitElementId element, KitPointerData pointer, intptr_t word) {
  // Undoes card_word. The position is the index under which this card's buttons were given their
  // ids, so only its own buttons are tested.
  const auto position = static_cast<uint32_t>(static_cast<uint64_t>(word) >> 32);
  for (const char* button : kCardButtons) {
    const KitElementData data = kit_get_element_data(kit_idi(button, position));
    const KitBox& b = data.box;
    // Left and top edges belong to the button, right and bottom do not: a 30 px button at x = 100
    // takes 100 up to but not including 130. A button without a known box is passed over.
    if (data.found && pointer.position.x >= b.x && pointer.position.x < b.x + b.width && pointer.position.y >= b.y &&
        pointer.position.y < b.y + b.height)
      return;
  }
  // Strips the position, since the shared callback expects a bare action word.
  ui_on_hover_action(element, pointer, word & 0xFFFFFFFF);
}

// Row 3 with kOpDelete gives 3 | 2 << 8 = 515. The row keeps 8 bits, so it has to stay below 256:
// row 256 would read as row 0.
int32_t contact_index(int32_t row, int32_t operation) { return (row & 0xFF) | operation << 8; }

// A row whose children are `gap` apart and vertically centred; the caller closes it.
void row_open(const ThemeRecord* theme, int32_t gap_key, bool full_width) {
  open_row(metric16(theme, gap_key), full_width);
}

// The 30 x 30 framed icon button of the header and the cards.
void icon_button(const ThemeRecord* theme, KitElementId id, const char* glyph, uint32_t icon_colour, int32_t kind,
                 int32_t index) {
  // Takes a finished id because the cards need indexed ids, one per row, while the header's button
  // has a plain one.
  kit_open(id);
  const bool hovered = kit_hovered();
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_fixed(kIconButtonSide), kit_fixed(kIconButtonSide)};
  d.layout.child_alignment = KitChildAlignment{KIT_ALIGN_X_CENTER, KIT_ALIGN_Y_CENTER};
  d.background_color = hover_fill(theme, hovered);
  d.corner_radius = ui_radius_all(metricf(theme, THEME_METRIC_RADIUS_S));
  d.border = border_key(theme, THEME_COLOUR_DIVIDER);
  kit_configure(&d);
  // Attaches to the element that is open, so it must come before kit_close.
  on_click(kind, index);
  ui_icon_default(theme, glyph, icon_colour);
  kit_close();
}

// Adds an icon and a text to whatever is open and opens no row itself; the caller must have one
// open to keep the two side by side.
void warn_line(const ThemeRecord* theme, const char* notice) {
  ui_icon_default(theme, ICON_CIRCLE_HELP, colour(theme, THEME_COLOUR_WARN));
  text_key(theme, notice, THEME_COLOUR_WARN, THEME_METRIC_FONT_SIZE_S, THEME_METRIC_FONT_ID_BODY);
}

// ---- Header, search and notice -------------------------------------------------------

void mode_chip(const ThemeRecord* theme, const char* id, const char* label, int32_t mode, bool selected) {
  kit_open(kit_id(id));
  const bool hovered = kit_hovered();
  // Selection wins over hover, so the active chip does not change under the pointer.
  const KitColor fill = selected  ? kcolour(theme, THEME_COLOUR_ACCENT_DIM)
                        : hovered ? kcolour(theme, THEME_COLOUR_SURFACE_HOVER)
                                  : clear();
  const KitElementDecl d = button_decl(metric16(theme, THEME_METRIC_SPACE_M), metric16(theme, THEME_METRIC_SPACE_XS), 0,
                                       fill, metricf(theme, THEME_METRIC_RADIUS_L));
  kit_configure(&d);
  on_click(UI_ACTION_CONTACT_MODE, mode);
  text_key(theme, label, selected ? THEME_COLOUR_TEXT : THEME_COLOUR_TEXT_MUTED, THEME_METRIC_FONT_SIZE_S,
           THEME_METRIC_FONT_ID_MEDIUM);
  kit_close();
}

void header_row(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  kit_open_anonymous();
  header_box(theme);

  text_key(theme, "Contacts", THEME_COLOUR_TEXT, THEME_METRIC_FONT_SIZE_L, THEME_METRIC_FONT_ID_STRONG);
  if (view->contacts_loading) {
    ui_chip_colored(theme, "Loading...", colour(theme, THEME_COLOUR_CHIP_BG), colour(theme, THEME_COLOUR_TEXT_MUTED));
  } else {
    // With 3 of 3 shown this reads "3 contacts", with 1 of 1 "1 contact", and with a filter that
    // leaves 2 of 7 "2 of 7".
    const int32_t shown = view->contact_row_count, total = view->contact_total;
    const char* count = shown == total ? ui_frame_printf(ctx, "%d contact%s", shown, shown == 1 ? "" : "s")
                                       : ui_frame_printf(ctx, "%d of %d", shown, total);
    text_key(theme, count, THEME_COLOUR_TEXT_MUTED, THEME_METRIC_FONT_SIZE_XS, THEME_METRIC_FONT_ID_BODY);
  }
  // Takes the free width, which pushes the chips and buttons to the right end of the header.
  ui_spacer();

  kit_open_anonymous();
  KitElementDecl chips{};
  chips.layout.child_gap = kChipGap;
  chips.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  kit_configure(&chips);
  // Directory mode outranks the popular filter. Even with both flags set exactly one chip is
  // selected.
  const bool directory = view->directory_mode != 0, popular = view->contacts_popular_only != 0;
  mode_chip(theme, "contacts_all", "All", 0, !directory && !popular);
  mode_chip(theme, "contacts_popular", "Popular", 1, !directory && popular);
  mode_chip(theme, "contacts_lookup", "Directory", 2, directory);
  kit_close();

  ui_button(theme, "contacts_add", ICON_USERS, "Add contact", UI_ACTION_CONTACT_ADD, 0,
            colour(theme, THEME_COLOUR_TEXT), ui_widget_metric(theme, THEME_METRIC_FONT_SIZE_S));
  icon_button(theme, kit_id("contacts_refresh"), ICON_REFRESH_CW, colour(theme, THEME_COLOUR_TEXT_MUTED),
              UI_ACTION_REFRESH, 0);
  kit_close();
}

// The row exists for the side padding. Text, caret, selection anchor and focus all come from the
// view, so the field shows whatever the view last held.
void search_row(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  kit_open_anonymous();
  const uint16_t space_l = metric16(theme, THEME_METRIC_SPACE_L);
  KitElementDecl row{};
  row.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  row.layout.padding = KitPadding{space_l, space_l, 0, 0};
  kit_configure(&row);
  ui_text_field(ctx, theme, "contact_search", kSlotSearch, view->contact_search, view->contact_search_caret,
                kFieldHeight, view->contact_search_anchor, view->contact_search_focused, 0,
                "Search contacts by name, address or note...", ICON_SEARCH);
  kit_close();
}

// Called only after the caller has found that the notice is wanted, so the text is not tested
// again.
void pane_notice(const ViewModel* view, const ThemeRecord* theme) {
  kit_open(kit_id("contacts_notice"));
  const uint16_t space_l = metric16(theme, THEME_METRIC_SPACE_L), space_s = metric16(theme, THEME_METRIC_SPACE_S);
  KitElementDecl row{};
  row.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  row.layout.padding = KitPadding{space_l, space_l, space_s, 0};
  row.layout.child_gap = space_s;
  row.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  kit_configure(&row);
  warn_line(theme, view->contacts_notice);
  kit_close();
}

// ---- List ------------------------------------------------------------------------------

void empty_state(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  centred_box_open("contacts_empty", theme, THEME_METRIC_SPACE_S);
  ui_icon(theme, ICON_USERS, colour(theme, THEME_COLOUR_TEXT_DIM),
          ui_widget_metric(theme, THEME_METRIC_ICON_SIZE) + kEmptyIconGrow);
  // The total tells an empty address book from a search without hits: 0 shown of 7 says that
  // nothing matches, 0 of 0 invites the user to add a contact.
  const bool any = view->contact_total > 0;
  text_key(theme, any ? "No contact matches the search" : "No contacts yet", THEME_COLOUR_TEXT_MUTED,
           THEME_METRIC_FONT_SIZE_BODY, THEME_METRIC_FONT_ID_MEDIUM);
  text_key(theme,
           any ? "Try a name, an address or a note."
               : ui_frame_printf(ctx, "Add one with a Ombrix address like %s.", kExampleAddress),
           THEME_COLOUR_TEXT_DIM, THEME_METRIC_FONT_SIZE_S, THEME_METRIC_FONT_ID_BODY);
  kit_close();
}

// A growing column of card lines, 3 px apart; the caller closes it.
void card_lines_open() { open_column(kCardLineGap, true); }

void contact_card(UiContext* ctx, const ViewModel* view, const ContactViewRow& r, int32_t n, const ThemeRecord* theme) {
  // A row without a record still gets a card, with an empty address.
  const char* address = r.record ? r.record->address : "";
  kit_open(kit_idi("contact_row", static_cast<uint32_t>(n)));
  const bool hovered = kit_hovered();
  const uint16_t space_m = metric16(theme, THEME_METRIC_SPACE_M);
  KitElementDecl card{};
  card.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  card.layout.padding = KitPadding{space_m, space_m, space_m, space_m};
  card.layout.child_gap = space_m;
  card.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  card.corner_radius = ui_radius_all(metricf(theme, THEME_METRIC_RADIUS_M));
  // As with the mode chips, selection hides the hover colour.
  if (r.selected) {
    card.background_color = kcolour(theme, THEME_COLOUR_ROW_SELECTED);
    card.border = border_key(theme, THEME_COLOUR_ACCENT);
  } else {
    card.background_color = kcolour(theme, hovered ? THEME_COLOUR_SURFACE_HOVER : THEME_COLOUR_ROW_BG);
    card.border = border_key(theme, THEME_COLOUR_DIVIDER);
  }
  kit_configure(&card);
  // Passes the position along with the action so that card_hover can find this card's buttons and
  // leave their presses to them.
  kit_on_hover(card_hover, card_word(n, contact_index(r.contact, kOpSelect)));

  ui_class_badge(theme, r.class_code, kCardBadge, ui_widget_metric(theme, THEME_METRIC_RADIUS_L), nullptr);

  card_lines_open();
  row_open(theme, THEME_METRIC_SPACE_S, false);
  // A contact without a name has its address as the title, and the line below shows the address
  // again.
  text_key(theme, empty(r.name) ? address : r.name, THEME_COLOUR_TEXT, THEME_METRIC_FONT_SIZE_BODY,
           THEME_METRIC_FONT_ID_MEDIUM);
  if (r.favorite)
    ui_icon(theme, ICON_STAR, colour(theme, THEME_COLOUR_ACCENT),
            ui_widget_metric(theme, THEME_METRIC_ICON_SIZE) - kStarShrink);
  if (!empty(r.detail)) ui_chip(theme, r.detail, colour(theme, THEME_COLOUR_TEXT_MUTED));
  kit_close();
  text_key(theme, address, THEME_COLOUR_ACCENT_2, THEME_METRIC_FONT_SIZE_S, THEME_METRIC_FONT_ID_BODY);
  if (!empty(r.description))
    text_key(theme, r.description, THEME_COLOUR_TEXT_MUTED, THEME_METRIC_FONT_SIZE_XS, THEME_METRIC_FONT_ID_BODY);
  // The number of messages sent is shown only under the popular filter.
  if (view->contacts_popular_only)
    text_key(theme, ui_frame_printf(ctx, "%d message%s sent", r.send_count, r.send_count == 1 ? "" : "s"),
             THEME_COLOUR_TEXT_MUTED, THEME_METRIC_FONT_SIZE_XS, THEME_METRIC_FONT_ID_BODY);
  kit_close();

  row_open(theme, THEME_METRIC_SPACE_S, false);
  const uint32_t muted = colour(theme, THEME_COLOUR_TEXT_MUTED);
  const uint32_t id = static_cast<uint32_t>(n);
  icon_button(theme, kit_idi("contact_compose", id), ICON_SQUARE_PEN, colour(theme, THEME_COLOUR_ACCENT_2),
              UI_ACTION_CONTACT, contact_index(r.contact, kOpWrite));
  // Editing has an action kind of its own, so the index is the bare contact number, cut to the
  // same 8 bits as in contact_index.
  icon_button(theme, kit_idi("contact_edit", id), ICON_PENCIL, muted, UI_ACTION_CONTACT_EDIT, r.contact & 0xFF);
  // The star's colour shows the present state; the press sends the same operation whether or not
  // the contact is a favourite.
  icon_button(theme, kit_idi("contact_fav", id), ICON_STAR, r.favorite ? colour(theme, THEME_COLOUR_ACCENT) : muted,
              UI_ACTION_CONTACT, contact_index(r.contact, kOpFavourite));
  icon_button(theme, kit_idi("contact_del", id), ICON_TRASH_2, muted, UI_ACTION_CONTACT,
              contact_index(r.contact, kOpDelete));
  kit_close();

  kit_close();
}

// The class code of a directory record as a badge class: 0..4 are bit..giga.
int32_t found_badge_class(int32_t class_code) { return class_code >= 0 && class_code <= 4 ? class_code + 1 : 0; }

// Unlike a contact card this one has no hover colour and no action of its own; only its add button
// responds.
void found_card(UiContext* ctx, const DirectorySearchRow& d, int32_t r, const ThemeRecord* theme) {
  kit_open(kit_idi("drd_row", static_cast<uint32_t>(r)));
  const uint16_t space_m = metric16(theme, THEME_METRIC_SPACE_M);
  box_row(KitSizing{kit_grow(0, 0), kit_fit(0, 0)}, space_m, space_m, colour(theme, THEME_COLOUR_ROW_BG),
          metricf(theme, THEME_METRIC_RADIUS_M), colour(theme, THEME_COLOUR_DIVIDER));

  // A denomination of 2 becomes badge class 3. Anything outside 0 to 4 becomes class 0.
  ui_class_badge(theme, found_badge_class(d.denomination), kFoundBadge, ui_widget_metric(theme, THEME_METRIC_RADIUS_L),
                 nullptr);
  card_lines_open();
  // The space goes in only between two names, so a record with just one of them has no stray blank
  // at either end.
  const bool both = d.first_name[0] != '\0' && d.last_name[0] != '\0';
  text_key(theme, ui_frame_printf(ctx, "%s%s%s", d.first_name, both ? " " : "", d.last_name), THEME_COLOUR_TEXT,
           THEME_METRIC_FONT_SIZE_BODY, THEME_METRIC_FONT_ID_MEDIUM);
  text_key(theme, d.address, THEME_COLOUR_ACCENT_2, THEME_METRIC_FONT_SIZE_S, THEME_METRIC_FONT_ID_BODY);
  if (d.description[0] != '\0')
    text_key(theme, d.description, THEME_COLOUR_TEXT_MUTED, THEME_METRIC_FONT_SIZE_XS, THEME_METRIC_FONT_ID_BODY);
  // Compares text, not a number: an empty fee and exactly "0" are left out, while "0.0" would be
  // shown.
  if (d.inbox_fee[0] != '\0' && std::strcmp(d.inbox_fee, "0") != 0)
    text_key(theme, ui_frame_printf(ctx, "Inbox fee %s TK", d.inbox_fee), THEME_COLOUR_TEXT_MUTED,
             THEME_METRIC_FONT_SIZE_XS, THEME_METRIC_FONT_ID_BODY);
  kit_close();

  // The record is not a contact yet, so the index carries its position in the results.
  icon_button(theme, kit_idi("drd_add", static_cast<uint32_t>(r)), ICON_USERS, colour(theme, THEME_COLOUR_ACCENT_2),
              UI_ACTION_CONTACT, contact_index(r, kOpAddFound));
  kit_close();
}

// Adds its parts straight to the open list column, so they scroll together with the results.
void directory_section(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  row_open(theme, THEME_METRIC_SPACE_M, true);
  ui_button(theme, "contacts_lookup_go", ICON_SEARCH,
            view->directory_search_busy ? "Searching..." : "Search the directory", UI_ACTION_CONTACT_LOOKUP, 0,
            colour(theme, THEME_COLOUR_TEXT), ui_widget_metric(theme, THEME_METRIC_FONT_SIZE_S));
  text_key(theme, "Self-published in the directory - not verified. Search by first name, or first and last name.",
           THEME_COLOUR_TEXT_MUTED, THEME_METRIC_FONT_SIZE_XS, THEME_METRIC_FONT_ID_BODY);
  kit_close();

  // Kept apart from notice_wanted below: a notice that is not repeated here still counts as an
  // answer and holds back "No results yet."
  const bool notice = !empty(view->directory_notice);
  if (notice_wanted(ctx, view->directory_notice)) {
    row_open(theme, THEME_METRIC_SPACE_S, true);
    warn_line(theme, view->directory_notice);
    kit_close();
  }

  // Without a result array the count is taken as 0, whatever the view says. A negative count draws
  // no card either and is treated as empty below.
  const int32_t count = view->directory_results ? view->directory_result_count : 0;
  for (int32_t r = 0; r < count; r++) found_card(ctx, view->directory_results[r], r, theme);
  // Said only when there is really nothing to report: no card, no search under way and no notice.
  if (count <= 0 && !view->directory_search_busy && !notice)
    text_key(theme, "No results yet.", THEME_COLOUR_TEXT_DIM, THEME_METRIC_FONT_SIZE_S, THEME_METRIC_FONT_ID_BODY);
}

// The list takes the height that is left and scrolls inside it; its children are either contact
// cards or the directory part.
void contact_list(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  kit_open(kit_id("contacts_list"));
  scroll_column(KitSizing{kit_grow(0, 0), kit_grow(0, 0)}, pad_all(metric16(theme, THEME_METRIC_SPACE_L)),
                metric16(theme, THEME_METRIC_SPACE_S));

  // Held between 0 and VIEW_CONTACT_ROWS before it limits the loop over contact_rows, so a wrong
  // count in the view cannot lead past that bound.
  const int32_t shown = view->contact_row_count < 0                   ? 0
                        : view->contact_row_count > VIEW_CONTACT_ROWS ? VIEW_CONTACT_ROWS
                                                                      : view->contact_row_count;
  // Nothing is said while contacts load, since "No contacts yet" would be premature and the header
  // already shows its loading chip.
  if (shown == 0 && !view->contacts_loading) empty_state(ctx, view, theme);
  if (view->directory_mode)
    directory_section(ctx, view, theme);
  else
    for (int32_t n = 0; n < shown; n++) contact_card(ctx, view, view->contact_rows[n], n, theme);
  kit_close();
  // Comes after the list is closed, as a sibling, and finds it by id. The string must match the
  // one given to kit_open above.
  ui_scrollbar(theme, "contacts_list");
}

// ---- Contact dialog and prompt card ----------------------------------------------------

// How far above the window's bottom edge the prompt's corner sits: clear of
// the status bar, whose Refresh and counts stay in reach behind the prompt.
float corner_above_status_bar(const ThemeRecord* theme) {
  return kCornerOffset + metricf(theme, THEME_METRIC_STATUS_HEIGHT);
}

// The overlay's scrim and the open dialog box inside it; the caller closes both.
void dialog_open(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  // The window size is needed in both branches: as the scrim's own size and as the limit for the
  // prompt form's height.
  float width = 0, height = 0;
  window_size(ctx, &width, &height);

  kit_open(kit_id("modal_scrim"));
  KitElementDecl scrim{};
  scrim.layout.child_alignment = KitChildAlignment{KIT_ALIGN_X_CENTER, KIT_ALIGN_Y_CENTER};
  scrim.floating.z_index = kOverlayZ;
  if (view->contact_prompt_active) {
    // Saving a recipient right after a send keeps the window readable behind it.
    const float above = corner_above_status_bar(theme);
    // The box may grow to the window's height less the corner distance: with a window of 600 and a
    // distance of 50 that is 550. The test keeps a very low window from giving a negative maximum.
    scrim.layout.sizing = KitSizing{kit_fixed(kDialogWidth), kit_fit(0, height > above ? height - above : 0)};
    scrim.floating.attach_to = KIT_ATTACH_TO_PARENT;
    scrim.floating.element_point = KIT_ATTACH_RIGHT_BOTTOM;
    scrim.floating.parent_point = KIT_ATTACH_RIGHT_BOTTOM;
    scrim.floating.offset = KitVec2{-kCornerOffset, -above};
  } else {
    // Covers the whole window and hangs from the root, so the size and place of the pane do not
    // matter.
    scrim.layout.sizing = KitSizing{kit_fixed(width), kit_fixed(height)};
    scrim.background_color = KitColor{0, 0, 0, kScrimAlpha};
    scrim.floating.attach_to = KIT_ATTACH_TO_ROOT;
  }
  kit_configure(&scrim);
  // Registered in both branches, but the element differs: the full scrim takes presses anywhere in
  // the window, while the prompt's is just its 520 px corner box and leaves the rest of the window
  // usable.
  on_click(UI_ACTION_SCRIM, 0);

  kit_open(kit_id("modal"));
  dialog_box(theme, KitSizing{kit_fixed(kDialogWidth), kit_fit(0, 0)});
}

void field_label(const ThemeRecord* theme, const char* label) {
  text_key(theme, label, THEME_COLOUR_TEXT_MUTED, THEME_METRIC_FONT_SIZE_XS, THEME_METRIC_FONT_ID_BODY);
}

// Gives the form's fields one height and no icon. The id names the element and the slot tells the
// fields apart, so each call needs its own pair.
void form_field(UiContext* ctx, const ThemeRecord* theme, const char* id, int32_t slot, const FieldView& field,
                const char* placeholder) {
  ui_text_field(ctx, theme, id, slot, field.text, field.caret, kFieldHeight, field.anchor, field.focused, 0,
                placeholder, nullptr);
}

// A filled dialog button (save or delete); registers nothing for a kind of 0.
void filled_button(const ThemeRecord* theme, const char* id, const char* glyph, const char* label, int32_t fill_key,
                   int32_t label_key, int32_t kind, int32_t index) {
  kit_open(kit_id(id));
  const uint16_t space_s = metric16(theme, THEME_METRIC_SPACE_S);
  const KitElementDecl d = button_decl(metric16(theme, THEME_METRIC_SPACE_L), space_s, space_s,
                                       kcolour(theme, fill_key), metricf(theme, THEME_METRIC_RADIUS_M));
  kit_configure(&d);
  if (kind != 0) on_click(kind, index);
  ui_icon_default(theme, glyph, colour(theme, label_key));
  text_key(theme, label, label_key, THEME_METRIC_FONT_SIZE_BODY, THEME_METRIC_FONT_ID_STRONG);
  kit_close();
}

// Without `closable` the header has no close button, which leaves the dialog's own two buttons as
// its visible answers.
void dialog_header(const ThemeRecord* theme, const char* glyph, int32_t glyph_key, const char* title, bool closable) {
  row_open(theme, THEME_METRIC_SPACE_S, true);
  ui_icon_default(theme, glyph, colour(theme, glyph_key));
  text_key(theme, title, THEME_COLOUR_TEXT, THEME_METRIC_FONT_SIZE_M, THEME_METRIC_FONT_ID_STRONG);
  if (closable) {
    ui_spacer();
    ui_button(theme, "modal_close", ICON_X, nullptr, UI_ACTION_MODAL_CLOSE, 0, colour(theme, THEME_COLOUR_TEXT_MUTED),
              ui_widget_metric(theme, THEME_METRIC_FONT_SIZE_S));
  }
  kit_close();
}

// One form serves three uses: adding, editing, and naming someone just written to. The fields are
// the same; title, explanation and buttons change.
void contact_form(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  const bool prompt = view->contact_prompt_active != 0;
  // Only with more than one recipient does the text carry a count, such as "(2 of 3)", and the
  // decline button read "Skip".
  const bool several = view->contact_prompt_total > 1;
  dialog_header(theme, ICON_USERS, THEME_COLOUR_ACCENT_2,
                prompt                  ? "Save this recipient?"
                : view->contact_editing ? "Edit contact"
                                        : "Add contact",
                true);
  if (prompt) {
    const char* message =
        several ? ui_frame_printf(
                      ctx, "Your message was sent. Give this address a name to add it to your contacts (%d of %d).",
                      view->contact_prompt_index, view->contact_prompt_total)
                : "Your message was sent. Give this address a name to add it to your contacts.";
    text_key(theme, message, THEME_COLOUR_TEXT_MUTED, THEME_METRIC_FONT_SIZE_S, THEME_METRIC_FONT_ID_BODY);
  }

  field_label(theme, "First name or nickname");
  form_field(ctx, theme, "contact_name", kSlotFirstName, view->contact_first_name, "e.g. Alice");
  field_label(theme, "Last name");
  form_field(ctx, theme, "contact_last", kSlotLastName, view->contact_last_name, "Optional");
  field_label(theme, "Ombrix address");
  // A locked address is drawn as plain text. No field is created for it, so it cannot take focus
  // or typing.
  if (view->contact_address_locked)
    text_key(theme, or_empty(view->contact_address.text), THEME_COLOUR_TEXT, THEME_METRIC_FONT_SIZE_BODY,
             THEME_METRIC_FONT_ID_MEDIUM);
  else
    form_field(ctx, theme, "contact_addr", kSlotAddress, view->contact_address,
               ui_frame_printf(ctx, "e.g. %s", kExampleAddress));
  field_label(theme, "Note (optional)");
  form_field(ctx, theme, "contact_note", kSlotNote, view->contact_note, "Private note");

  // While the form is open this is the place for the contacts notice; ui_contacts_pane leaves out
  // its own row then.
  if (notice_wanted(ctx, view->contacts_notice)) {
    kit_open(kit_id("contact_form_notice"));
    const uint16_t space_s = metric16(theme, THEME_METRIC_SPACE_S);
    KitElementDecl box{};
    box.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
    box.layout.padding = KitPadding{space_s, space_s, space_s, space_s};
    box.layout.child_gap = space_s;
    box.corner_radius = ui_radius_all(metricf(theme, THEME_METRIC_RADIUS_S));
    box.border = border_key(theme, THEME_COLOUR_WARN);
    kit_configure(&box);
    warn_line(theme, view->contacts_notice);
    kit_close();
  }

  row_open(theme, THEME_METRIC_SPACE_S, true);
  const bool busy = view->contact_job_busy != 0;
  // While saving, the button is dimmed and gets kind 0, so no click is registered and the form
  // cannot be submitted twice from here.
  if (busy)
    filled_button(theme, "contact_save", ICON_CHECK, "Saving...", THEME_COLOUR_ACCENT_DIM, THEME_COLOUR_TEXT_MUTED, 0,
                  0);
  else
    filled_button(theme, "contact_save", ICON_CHECK, view->contact_editing ? "Save changes" : "Save contact",
                  THEME_COLOUR_ACCENT, THEME_COLOUR_BACKGROUND, UI_ACTION_CONTACT_SUBMIT, 0);
  // Both ways to decline go away during a save, as there is no longer a question to answer.
  const bool asking = prompt && !busy;
  // "Skip" and "Not now" send the same close action; only the label depends on how many recipients
  // there are.
  if (asking)
    ui_button(theme, "contact_skip", ICON_X, several ? "Skip" : "Not now", UI_ACTION_MODAL_CLOSE, 0,
              colour(theme, THEME_COLOUR_TEXT_MUTED), ui_widget_metric(theme, THEME_METRIC_FONT_SIZE_BODY));
  ui_spacer();
  text_key(theme, "Enter saves. Esc closes.", THEME_COLOUR_TEXT_MUTED, THEME_METRIC_FONT_SIZE_XS,
           THEME_METRIC_FONT_ID_BODY);
  kit_close();
  // One row holds no more than its width: with this button beside the others
  // every label would break inside its button.
  if (asking) {
    row_open(theme, THEME_METRIC_SPACE_S, true);
    // The row is a filler 0, so the index is 6 << 8 = 1536. The address in question is not sent
    // along.
    ui_button(theme, "contact_dont_ask", ICON_X, "Don't ask again for this address", UI_ACTION_CONTACT,
              contact_index(0, kOpNeverAsk), colour(theme, THEME_COLOUR_TEXT_MUTED),
              ui_widget_metric(theme, THEME_METRIC_FONT_SIZE_S));
    kit_close();
  }
}

// Shown for form mode 2. It has no fields, only the name of the contact, so the user can see which
// one is meant.
void delete_confirmation(const ViewModel* view, const ThemeRecord* theme) {
  dialog_header(theme, ICON_TRASH_2, THEME_COLOUR_WARN, "Delete contact?", false);
  text_key(theme, "This removes the contact from your address book. Mail from them stays.", THEME_COLOUR_TEXT_MUTED,
           THEME_METRIC_FONT_SIZE_S, THEME_METRIC_FONT_ID_BODY);
  text_key(theme, or_empty(view->contact_editing_name), THEME_COLOUR_TEXT, THEME_METRIC_FONT_SIZE_BODY,
           THEME_METRIC_FONT_ID_MEDIUM);
  row_open(theme, THEME_METRIC_SPACE_S, true);
  // Both buttons send the same action kind and differ in the index: 1 deletes, 0 keeps.
  filled_button(theme, "contact_delete_yes", ICON_TRASH_2, "Delete", THEME_COLOUR_WARN, THEME_COLOUR_BACKGROUND,
                UI_ACTION_CONTACT_CONFIRM, 1);
  ui_button(theme, "contact_delete_no", nullptr, "Keep", UI_ACTION_CONTACT_CONFIRM, 0, colour(theme, THEME_COLOUR_TEXT),
            ui_widget_metric(theme, THEME_METRIC_FONT_SIZE_S));
  kit_close();
}

// The small first step of the prompt, without a scrim, so the window around it stays usable. "Add
// name" sends index 7 << 8 = 1792.
void prompt_card(const ViewModel* view, const ThemeRecord* theme) {
  kit_open(kit_id("contact_prompt_card"));
  // The declaration is fetched rather than applied, because the floating settings have to be added
  // before kit_configure.
  KitElementDecl card = dialog_decl(theme, KitSizing{kit_fixed(kPromptCardWidth), kit_fit(0, 0)});
  card.floating.attach_to = KIT_ATTACH_TO_PARENT;
  card.floating.element_point = KIT_ATTACH_RIGHT_BOTTOM;
  card.floating.parent_point = KIT_ATTACH_RIGHT_BOTTOM;
  // The same corner and offset as the prompt form in dialog_open, so the form appears where the
  // card was.
  card.floating.offset = KitVec2{-kCornerOffset, -corner_above_status_bar(theme)};
  card.floating.z_index = kOverlayZ;
  kit_configure(&card);
  text_key(theme, "Save this recipient?", THEME_COLOUR_TEXT, THEME_METRIC_FONT_SIZE_M, THEME_METRIC_FONT_ID_STRONG);
  text_key(theme, or_empty(view->contact_address.text), THEME_COLOUR_TEXT_MUTED, THEME_METRIC_FONT_SIZE_S,
           THEME_METRIC_FONT_ID_BODY);
  row_open(theme, THEME_METRIC_SPACE_S, false);
  const int32_t size_s = ui_widget_metric(theme, THEME_METRIC_FONT_SIZE_S);
  ui_button(theme, "prompt_add_name", ICON_USERS, "Add name", UI_ACTION_CONTACT, contact_index(0, kOpNamePrompted),
            colour(theme, THEME_COLOUR_TEXT), size_s);
  ui_button(theme, "prompt_not_now", ICON_X, "Not now", UI_ACTION_MODAL_CLOSE, 0,
            colour(theme, THEME_COLOUR_TEXT_MUTED), size_s);
  kit_close();
  kit_close();
}

}  // namespace

// Adds its parts one below the other to the element the caller has open. The list comes last and
// takes the remaining height.
void ui_contacts_pane(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  if (!ctx || !view) return;
  header_row(ctx, view, theme);
  search_row(ctx, view, theme);
  // Only without an open form; otherwise the same notice could be on screen twice, here and in
  // contact_form.
  if (view->contact_form_mode == 0 && notice_wanted(ctx, view->contacts_notice)) pane_notice(view, theme);
  contact_list(ctx, view, theme);
}

// An open form wins over the card, so the two are never drawn together. With form mode 0 and no
// active prompt nothing is added.
void ui_contact_prompt(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  if (!ctx || !view) return;
  if (view->contact_form_mode != 0) {
    dialog_open(ctx, view, theme);
    // Mode 2 asks about deletion; any other nonzero mode opens the form, which finds its own
    // variant from the view.
    if (view->contact_form_mode == 2)
      delete_confirmation(view, theme);
    else
      contact_form(ctx, view, theme);
    // dialog_open leaves the box and its scrim open; these two calls balance it. prompt_card
    // closes its own element.
    kit_close();  // modal
    kit_close();  // scrim
  } else if (view->contact_prompt_active) {
    prompt_card(view, theme);
  }
}
