/*
 * Declares the shell's small building blocks to the layout kit: text runs, icons, buttons, chips,
 * badges, name lines and navigation rows, with two helpers that shorten text. A widget opens an
 * element, configures it, declares its children and closes it, and every open needs its close.
 * Colours and sizes are read through ui_widget_colour and ui_widget_metric, which turn a null
 * theme into the shared defaults. Clicks leave through register_action as a packed kind and index.
 * Strings put together here come from ui_frame_printf, because the kit's text has to live until
 * the frame is drawn.
 */
#include "gui/shell/ui_widgets.h"

#include <cstring>

#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_context.h"
#include "gui/shell/ui_field.h"
#include "render/avatar.h"
#include "render/icon_glyphs.h"
#include "render/icons.h"
#include "uikit/kit.h"
#include "updates/theme_text.h"

namespace {

// Indexes into the theme style's `textures` array, for the chip and button backgrounds.
constexpr int kTextureChip = 5, kTextureButton = 6;

constexpr float kNavRowHeight = 38;
constexpr float kNameGap = 4;
// A limit in bytes, not characters; the buffer in ui_name_address_text is one byte larger for the
// terminator.
constexpr int32_t kNameMaxBytes = 63;
constexpr int16_t kHintZ = 35;
constexpr uint16_t kCountPadY = 2;
constexpr uint16_t kBulkButtonPad = 2;
constexpr float kBulkButtonRadius = 4;
// This value and the next go into the lowest four bits of a UI_ACTION_BULK argument;
// ui_pack_bulk_arg shows the layout.
constexpr int32_t kBulkToggleFolderMenu = 1;
constexpr int32_t kBulkConfirmAsk = 3;
// Width of an avatar drawing as a share of its height: 100 high gives 72 wide.
constexpr float kAvatarWidthShare = 0.72f;
// Red is the lowest byte, so this is red 0xFA, green 0xCC, blue 0x15 at full alpha. It is fixed
// and does not follow the theme.
constexpr uint32_t kStarGold = 0xFF15CCFAu;

constexpr const char* kEllipsis = "\xE2\x80\xA6";  // "…"
// The ellipsis is one character but three bytes in UTF-8, and measuring takes a byte count. Change
// the two constants together.
constexpr int32_t kEllipsisBytes = 3;

// The default record is filled on the first call without a theme and reused from then on, so the
// returned pointer stays valid for the whole run. The plain flag relies on all calls coming from
// one thread.
const ThemeRecord* theme_or_defaults(const ThemeRecord* theme) {
  if (theme) return theme;
  static ThemeRecord defaults;
  static bool filled = false;
  if (!filled) {
    theme_defaults(&defaults);
    filled = true;
  }
  return &defaults;
}

// For the kit's 16-bit fields. Only the low 16 bits survive, so a metric has to lie within 0 to
// 65535.
uint16_t u16(int32_t v) { return static_cast<uint16_t>(v); }
float f(int32_t v) { return static_cast<float>(v); }

KitBorderConfig border_all(uint32_t c) { return KitBorderConfig{ui_color_from_rgba(c), KitBorderWidth{1, 1, 1, 1}}; }

// Shared end point of all the text widgets. It passes the text on as it is, so callers replace
// null with "" or skip the run, and the characters have to stay alive until the frame is drawn.
void text_run(const char* text, uint32_t c, int32_t font_id, int32_t font_size, KitWrapMode wrap) {
  KitTextConfig config{};
  config.color = ui_color_from_rgba(c);
  config.font_id = u16(font_id);
  config.font_size = u16(font_size);
  config.wrap_mode = wrap;
  kit_text(kit_str(text), &config);
}

// Called after an element is configured and before its children are opened, so that the action
// belongs to the button or row itself and not to something inside it.
void register_action(int32_t kind, int32_t index) { kit_on_hover(ui_on_hover_action, ui_action_pack(kind, index)); }

// Names an action for buttons that show only an icon. Action 8 works both ways, so its text
// depends on the icon: the mail glyph gives "Mark read", any other or a null glyph "Mark unread".
// An index without a name gives null, for which ui_hover_hint shows nothing.
const char* action_tooltip(int32_t index, const char* glyph) {
  switch (index) {
    case 1:
      return "Reply";
    case 2:
      return "Forward";
    case 3:
      return "Archive";
    case 8:
      return glyph && strcmp(glyph, ICON_MAIL) == 0 ? "Mark read" : "Mark unread";
    case 9:
      return "Move to Trash";
    case 10:
      return "Restore to Inbox";
    case 11:
      return "Delete permanently";
    default:
      return nullptr;
  }
}

// `colour` is a palette key to be looked up in the theme, not a colour value.
struct ClassLook {
  int32_t colour;
  const char* letter;
};

// Classes outside 1 to 5 get the plain surface colour and a question mark, so a badge has
// something to show for any number.
ClassLook class_look(int32_t mailbox_class) {
  switch (mailbox_class) {
    case 1:
      return {THEME_COLOUR_AVATAR_BIT, "b"};
    case 2:
      return {THEME_COLOUR_AVATAR_BYTE, "B"};
    case 3:
      return {THEME_COLOUR_AVATAR_KILO, "K"};
    case 4:
      return {THEME_COLOUR_AVATAR_MEGA, "M"};
    case 5:
      return {THEME_COLOUR_AVATAR_GIGA, "G"};
    default:
      return {THEME_COLOUR_SURFACE, "?"};
  }
}

// The selection bar and the icon, label and spacer of a navigation row; the
// content row is left open for the caller's trailing children.
void nav_row_open_content(const ThemeRecord* theme, const char* glyph, const char* label, bool selected) {
  const int32_t bar = ui_widget_metric(theme, THEME_METRIC_ACCENT_BAR_WIDTH);
  // The bar is declared for unselected rows too, only transparent, so that icon and label do not
  // shift sideways when the selection changes.
  kit_open_anonymous();
  KitElementDecl b{};
  b.layout.sizing = KitSizing{kit_fixed(f(bar)), kit_grow(0, 0)};
  b.corner_radius = ui_radius_all(f(bar));
  b.background_color =
      ui_color_from_rgba(selected ? ui_widget_colour(theme, THEME_COLOUR_ACCENT) : ui_color_transparent());
  kit_configure(&b);
  kit_close();

  const uint16_t space_m = u16(ui_widget_metric(theme, THEME_METRIC_SPACE_M));
  kit_open_anonymous();
  KitElementDecl row{};
  row.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  row.layout.padding = KitPadding{space_m, space_m, 0, 0};
  row.layout.child_gap = space_m;
  row.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  kit_configure(&row);
  ui_icon(theme, glyph, ui_widget_colour(theme, selected ? THEME_COLOUR_ACCENT_2 : THEME_COLOUR_TEXT_MUTED),
          ui_widget_metric(theme, THEME_METRIC_ICON_SIZE));
  text_run(label ? label : "", ui_widget_colour(theme, THEME_COLOUR_TEXT),
           ui_widget_metric(theme, selected ? THEME_METRIC_FONT_ID_MEDIUM : THEME_METRIC_FONT_ID_BODY),
           ui_widget_metric(theme, THEME_METRIC_FONT_SIZE_BODY), KIT_WRAP_WORDS);
  // Takes up the free width, so whatever the caller adds next, such as a count, ends up at the
  // right edge. It has to stay the last child declared here.
  ui_spacer();
}

// Opens the row and leaves it open. Together with nav_row_open_content this makes two open
// elements, so the caller closes twice: the content row first, then this one.
void nav_row_outer(const ThemeRecord* theme, KitElementId id, bool selected, int32_t kind, int32_t index) {
  kit_open(id);
  const bool hovered = kit_hovered();
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_grow(0, 0), kit_fixed(kNavRowHeight)};
  d.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  // Selection wins over hover, so the chosen row keeps its colour under the pointer.
  uint32_t bg = ui_color_transparent();
  if (selected)
    bg = ui_widget_colour(theme, THEME_COLOUR_ROW_SELECTED);
  else if (hovered)
    bg = ui_widget_colour(theme, THEME_COLOUR_SURFACE_HOVER);
  d.background_color = ui_color_from_rgba(bg);
  d.corner_radius = ui_radius_all(f(ui_widget_metric(theme, THEME_METRIC_RADIUS_M)));
  kit_configure(&d);
  register_action(kind, index);
}

// Start of the UTF-8 character that holds byte `at`.
int32_t char_start(const char* text, int32_t at) {
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  // UTF-8 continuation bytes have the form 10xxxxxx, and the loop steps back over them. For a
  // two-byte character at 0, `at` = 1 becomes 0. When `at` is the text's length it stands on the
  // terminator and stays there, so a full-length cut is kept.
  return at;
}

}  // namespace

// ---- Theme values ---------------------------------------------------------------

uint32_t ui_widget_colour(const ThemeRecord* theme, int32_t key) {
  // A key outside the palette gives 0, a fully transparent colour, and the array is not read.
  if (key < 0 || key >= THEME_PALETTE_COLOURS) return 0;
  const ThemeColour c = theme_or_defaults(theme)->style.palette[key];
  return static_cast<uint32_t>(c.r) | static_cast<uint32_t>(c.g) << 8 | static_cast<uint32_t>(c.b) << 16 |
         static_cast<uint32_t>(c.a) << 24;
}

int32_t ui_widget_metric(const ThemeRecord* theme, int32_t key) {
  // A key outside the metrics gives 0, which as a size or padding takes up no room.
  if (key < 0 || key >= THEME_METRICS) return 0;
  return theme_or_defaults(theme)->style.metrics[key];
}

// ---- Text runs, icons, spacer, divider --------------------------------------------

void ui_text(const ThemeRecord*, const char* text, uint32_t c, int32_t font_size, int32_t font_id) {
  text_run(text ? text : "", c, font_id, font_size, KIT_WRAP_WORDS);
}

void ui_text_body(const ThemeRecord* theme, const char* text, uint32_t c, int32_t font_size) {
  ui_text(theme, text, c, font_size, ui_widget_metric(theme, THEME_METRIC_FONT_ID_BODY));
}

// For text that has to stay on one line; otherwise the same as ui_text, null included.
void ui_text_nowrap(const ThemeRecord*, const char* text, uint32_t c, int32_t font_size, int32_t font_id) {
  text_run(text ? text : "", c, font_id, font_size, KIT_WRAP_NONE);
}

void ui_icon(const ThemeRecord*, const char* glyph, uint32_t c, int32_t size) {
  // Kept at 1 or more, so a zero or negative size still gives an element with a valid side.
  const float side = f(size > 1 ? size : 1);
  const IconHandle* handle = glyph ? render_icon_from_utf8(glyph) : nullptr;
  kit_open_anonymous();
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_fixed(side), kit_fixed(side)};
  // The colour is set only along with an image. An unknown or null glyph therefore leaves an empty
  // square of the same size, and the neighbours keep their places instead of seeing a coloured
  // block.
  if (handle) {
    d.image_data = const_cast<IconHandle*>(handle);
    d.background_color = ui_color_from_rgba(c);
  }
  kit_configure(&d);
  kit_close();
}

void ui_icon_default(const ThemeRecord* theme, const char* glyph, uint32_t c) {
  ui_icon(theme, glyph, c, ui_widget_metric(theme, THEME_METRIC_ICON_SIZE));
}

// Grows in width and has no height of its own, so in a left-to-right row it pushes the later
// children to the right without making the row taller.
void ui_spacer() {
  kit_open_anonymous();
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  kit_configure(&d);
  kit_close();
}

void ui_divider(const ThemeRecord* theme) {
  kit_open_anonymous();
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_grow(0, 0), kit_fixed(1)};
  d.background_color = ui_color_from_rgba(ui_widget_colour(theme, THEME_COLOUR_DIVIDER));
  kit_configure(&d);
  kit_close();
}

uint32_t ui_color_transparent() { return 0; }

// ---- Buttons and menu rows --------------------------------------------------------

void ui_button(const ThemeRecord* theme, const char* id, const char* glyph, const char* label, int32_t kind,
               int32_t index, uint32_t c, int32_t font_size) {
  // Resolved here because `textures` is read straight from the record; the colour and metric
  // lookups below handle a null theme themselves.
  const ThemeRecord* t = theme_or_defaults(theme);
  kit_open(kit_id(id));
  // Asked while the button is the open element and before it is configured, since background and
  // border depend on the answer.
  const bool hovered = kit_hovered();
  const UiThemeTexture* texture = ui_theme_image(theme, t->style.textures[kTextureButton]);
  const uint16_t space_m = u16(ui_widget_metric(theme, THEME_METRIC_SPACE_M)),
                 space_s = u16(ui_widget_metric(theme, THEME_METRIC_SPACE_S));
  KitElementDecl d{};
  d.layout.padding = KitPadding{space_m, space_m, space_s, space_s};
  d.layout.child_gap = space_s;
  d.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  d.background_color =
      ui_color_from_rgba(hovered ? ui_widget_colour(theme, THEME_COLOUR_SURFACE_HOVER) : ui_color_transparent());
  d.corner_radius = ui_radius_all(f(ui_widget_metric(theme, THEME_METRIC_RADIUS_M)));
  d.image_data = const_cast<UiThemeTexture*>(texture);  // the kit only reads it
  // On a button with a texture, hovering also turns the border to the accent colour; without a
  // texture only the background changes.
  d.border = border_all(ui_widget_colour(theme, hovered && texture ? THEME_COLOUR_ACCENT : THEME_COLOUR_DIVIDER));
  kit_configure(&d);
  register_action(kind, index);
  if (glyph && *glyph) ui_icon(theme, glyph, c, ui_widget_metric(theme, THEME_METRIC_ICON_SIZE));
  // A button without a label explains itself through a tooltip, but only for UI_ACTION_ACTION,
  // whose indexes action_tooltip knows. This has to happen before the close, because the hint
  // tests and attaches to the element that is open.
  if (label && *label)
    text_run(label, c, ui_widget_metric(theme, THEME_METRIC_FONT_ID_MEDIUM), font_size, KIT_WRAP_WORDS);
  else if (kind == UI_ACTION_ACTION)
    ui_hover_hint(theme, action_tooltip(index, glyph));
  kit_close();
}

// A bordered row with a label alone: no icon, texture or tooltip. A null label still gives a row
// that can be clicked.
void ui_menu_item(const ThemeRecord* theme, const char* id, const char* label, int32_t kind, int32_t index, uint32_t c,
                  int32_t font_size) {
  kit_open(kit_id(id));
  const bool hovered = kit_hovered();
  const uint16_t space_m = u16(ui_widget_metric(theme, THEME_METRIC_SPACE_M)),
                 space_s = u16(ui_widget_metric(theme, THEME_METRIC_SPACE_S));
  KitElementDecl d{};
  d.layout.padding = KitPadding{space_m, space_m, space_s, space_s};
  d.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  d.background_color =
      ui_color_from_rgba(hovered ? ui_widget_colour(theme, THEME_COLOUR_SURFACE_HOVER) : ui_color_transparent());
  d.corner_radius = ui_radius_all(f(ui_widget_metric(theme, THEME_METRIC_RADIUS_M)));
  d.border = border_all(ui_widget_colour(theme, THEME_COLOUR_DIVIDER));
  kit_configure(&d);
  register_action(kind, index);
  text_run(label ? label : "", c, ui_widget_metric(theme, THEME_METRIC_FONT_ID_MEDIUM), font_size, KIT_WRAP_WORDS);
  kit_close();
}

// The row stretches to the width of its menu. A click does not ask for the operation itself but
// for its confirmation step, with the operation and its second value carried along.
void ui_bulk_menu_item(const ThemeRecord* theme, const char* id, const char* label, int32_t operation, int32_t second) {
  kit_open(kit_id(id));
  const bool hovered = kit_hovered();
  const uint16_t space_m = u16(ui_widget_metric(theme, THEME_METRIC_SPACE_M)),
                 space_s = u16(ui_widget_metric(theme, THEME_METRIC_SPACE_S));
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  d.layout.padding = KitPadding{space_m, space_m, space_s, space_s};
  d.background_color =
      ui_color_from_rgba(hovered ? ui_widget_colour(theme, THEME_COLOUR_SURFACE_HOVER) : ui_color_transparent());
  d.corner_radius = ui_radius_all(f(ui_widget_metric(theme, THEME_METRIC_RADIUS_S)));
  kit_configure(&d);
  // Operation 2 with second value 5 gives 3 | 2 << 4 | 5 << 8 = 0x523.
  register_action(UI_ACTION_BULK, ui_pack_bulk_arg(kBulkConfirmAsk, operation, second));
  text_run(label ? label : "", ui_widget_colour(theme, THEME_COLOUR_TEXT),
           ui_widget_metric(theme, THEME_METRIC_FONT_ID_BODY), ui_widget_metric(theme, THEME_METRIC_FONT_SIZE_S),
           KIT_WRAP_WORDS);
  kit_close();
}

// Packs three numbers of four bits each: a in bits 0 to 3, b in 4 to 7, c in 8 to 11. Only c is
// masked, so a and b have to be within 0 to 15 or they spill into the next field. A c of -1 is
// stored as 15.
int32_t ui_pack_bulk_arg(int32_t a, int32_t b, int32_t c) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b) << 4 |
                              (static_cast<uint32_t>(c) << 8 & 0xF00u));
}

// ---- Chips, hints, badges ----------------------------------------------------------

void ui_chip(const ThemeRecord* theme, const char* text, uint32_t text_colour) {
  const uint16_t space_m = u16(ui_widget_metric(theme, THEME_METRIC_SPACE_M)),
                 space_xs = u16(ui_widget_metric(theme, THEME_METRIC_SPACE_XS));
  kit_open_anonymous();
  KitElementDecl d{};
  d.layout.padding = KitPadding{space_m, space_m, space_xs, space_xs};
  d.corner_radius = ui_radius_all(f(ui_widget_metric(theme, THEME_METRIC_RADIUS_L)));
  // This chip is an outline without a fill; ui_chip_colored is the filled kind without a border.
  d.border = border_all(ui_widget_colour(theme, THEME_COLOUR_DIVIDER));
  kit_configure(&d);
  text_run(text ? text : "", text_colour, ui_widget_metric(theme, THEME_METRIC_FONT_ID_BODY),
           ui_widget_metric(theme, THEME_METRIC_FONT_SIZE_XS), KIT_WRAP_WORDS);
  kit_close();
}

// The text colour comes from the caller, as it has to be readable on the given fill. If the theme
// has a chip texture, it is set together with the fill colour.
void ui_chip_colored(const ThemeRecord* theme, const char* text, uint32_t fill_colour, uint32_t text_colour) {
  const ThemeRecord* t = theme_or_defaults(theme);
  const uint16_t space_m = u16(ui_widget_metric(theme, THEME_METRIC_SPACE_M)),
                 space_xs = u16(ui_widget_metric(theme, THEME_METRIC_SPACE_XS));
  kit_open_anonymous();
  KitElementDecl d{};
  d.layout.padding = KitPadding{space_m, space_m, space_xs, space_xs};
  d.background_color = ui_color_from_rgba(fill_colour);
  d.corner_radius = ui_radius_all(f(ui_widget_metric(theme, THEME_METRIC_RADIUS_L)));
  d.image_data = const_cast<UiThemeTexture*>(ui_theme_image(theme, t->style.textures[kTextureChip]));
  kit_configure(&d);
  text_run(text ? text : "", text_colour, ui_widget_metric(theme, THEME_METRIC_FONT_ID_BODY),
           ui_widget_metric(theme, THEME_METRIC_FONT_SIZE_XS), KIT_WRAP_WORDS);
  kit_close();
}

void ui_hover_hint(const ThemeRecord* theme, const char* text) {
  // The question concerns the element the caller has open, so it has to come before the hint opens
  // its own. A null text ends the call at once, which lets callers pass action_tooltip's result
  // unchecked.
  if (!text || !kit_hovered()) return;
  const uint16_t space_s = u16(ui_widget_metric(theme, THEME_METRIC_SPACE_S));
  kit_open_anonymous();
  KitElementDecl d{};
  d.layout.padding = KitPadding{space_s, space_s, space_s, space_s};
  d.background_color = ui_color_from_rgba(ui_widget_colour(theme, THEME_COLOUR_SURFACE));
  d.corner_radius = ui_radius_all(f(ui_widget_metric(theme, THEME_METRIC_RADIUS_S)));
  d.border = border_all(ui_widget_colour(theme, THEME_COLOUR_DIVIDER));
  // Floating takes the hint out of the normal flow, so showing it does not resize the parent. Its
  // top left corner is pinned to the parent's bottom left corner, just below the button.
  d.floating.attach_to = KIT_ATTACH_TO_PARENT;
  d.floating.element_point = KIT_ATTACH_LEFT_TOP;
  d.floating.parent_point = KIT_ATTACH_LEFT_BOTTOM;
  d.floating.z_index = kHintZ;
  d.floating.pointer_capture = KIT_POINTER_CAPTURE;
  kit_configure(&d);
  text_run(text, ui_widget_colour(theme, THEME_COLOUR_TEXT), ui_widget_metric(theme, THEME_METRIC_FONT_ID_BODY),
           ui_widget_metric(theme, THEME_METRIC_FONT_SIZE_XS), KIT_WRAP_WORDS);
  kit_close();
}

void ui_class_badge(const ThemeRecord* theme, int32_t mailbox_class, int32_t size, int32_t radius,
                    const AvatarSpec* avatar) {
  kit_open_anonymous();
  KitElementDecl d{};
  // Both drawing numbers have to be 0 or more; otherwise the lettered badge below is used. The kit
  // gets the caller's pointer and no copy, so the spec has to stay alive until the frame is drawn.
  // `radius` and the class play no part in this branch.
  if (avatar && avatar->drawing >= 0 && avatar->drawing2 >= 0) {
    d.layout.sizing = KitSizing{kit_fixed(kAvatarWidthShare * f(size)), kit_fixed(f(size))};
    d.image_data = const_cast<AvatarSpec*>(avatar);
    kit_configure(&d);
    kit_close();
    return;
  }
  const ClassLook look = class_look(mailbox_class);
  d.layout.sizing = KitSizing{kit_fixed(f(size)), kit_fixed(f(size))};
  d.layout.child_alignment = KitChildAlignment{KIT_ALIGN_X_CENTER, KIT_ALIGN_Y_CENTER};
  d.corner_radius = ui_radius_all(f(radius));
  d.background_color = ui_color_from_rgba(ui_widget_colour(theme, look.colour));
  kit_configure(&d);
  // The letter is four ninths of the badge's size, rounded down: 36 gives 16, and 40 gives 160 / 9
  // = 17.
  text_run(look.letter, ui_widget_colour(theme, THEME_COLOUR_AVATAR_TEXT),
           ui_widget_metric(theme, THEME_METRIC_FONT_ID_STRONG), (4 * size) / 9, KIT_WRAP_WORDS);
  kit_close();
}

// The colour `c` applies only to the empty star; a checked one has its own fixed gold.
void ui_check_mark(const ThemeRecord* theme, int32_t checked, uint32_t c, int32_t size) {
  if (checked)
    ui_icon(theme, ICON_STAR_FILLED, kStarGold, size);
  else
    ui_icon(theme, ICON_STAR, c, size);
}

// ---- Name and address ----------------------------------------------------------------

void ui_name_address_text(const ThemeRecord* theme, UiContext* ctx, const char* text, uint32_t address_colour) {
  const int32_t font_size = ui_widget_metric(theme, THEME_METRIC_FONT_SIZE_S);
  // Byte offset where the address starts, or -1. The first digit or '@' decides: in "Ann Lee
  // 12@bit" that is offset 8. Without either, the part after the last blank is taken, so "Ann Lee
  // bit" also splits at 8.
  int32_t split = -1;
  if (text) {
    int32_t last_blank = -1;
    for (int32_t i = 0; text[i]; i++) {
      if ((text[i] >= '0' && text[i] <= '9') || text[i] == '@') {
        split = i;
        break;
      }
      if (text[i] == ' ') last_blank = i;
    }
    if (split < 0 && last_blank >= 0) split = last_blank + 1;
  }
  // Nothing to split: the text is null or empty, is a single word, or begins with the address. It
  // is drawn as one run in the normal text colour, and address_colour is not used.
  if (split <= 0) {
    text_run(text ? text : "", ui_widget_colour(theme, THEME_COLOUR_TEXT),
             ui_widget_metric(theme, THEME_METRIC_FONT_ID_BODY), font_size, KIT_WRAP_WORDS);
    return;
  }
  // Goes back over the blanks before the address, since the fixed gap below stands in for them.
  int32_t name_end = split;
  while (name_end > 0 && text[name_end - 1] == ' ') --name_end;
  if (name_end > kNameMaxBytes) name_end = kNameMaxBytes;
  char name[kNameMaxBytes + 1];
  memcpy(name, text, static_cast<size_t>(name_end));
  name[name_end] = '\0';
  // `name` is a local buffer that is gone when the function returns, while the text is needed
  // until drawing, so the run gets a copy in frame memory.
  text_run(ui_frame_printf(ctx, "%s", name), ui_widget_colour(theme, THEME_COLOUR_TEXT_MUTED),
           ui_widget_metric(theme, THEME_METRIC_FONT_ID_BODY), font_size, KIT_WRAP_WORDS);
  kit_open_anonymous();
  KitElementDecl gap{};
  gap.layout.sizing = KitSizing{kit_fixed(kNameGap), kit_fit(0, 0)};
  kit_configure(&gap);
  kit_close();
  // Points into the caller's string without a copy, so that string has to outlive the frame.
  text_run(text + split, address_colour, ui_widget_metric(theme, THEME_METRIC_FONT_ID_MEDIUM), font_size,
           KIT_WRAP_WORDS);
}

void ui_name_address_text_default(const ThemeRecord* theme, UiContext* ctx, const char* text) {
  ui_name_address_text(theme, ctx, text, ui_widget_colour(theme, THEME_COLOUR_TEXT));
}

// ---- Navigation rows -------------------------------------------------------------------

void ui_nav_dest_button(UiContext*, const ThemeRecord* theme, int32_t id_index, int32_t action_index, const char* glyph,
                        const char* label, int32_t selected) {
  // id_index only tells the elements apart; action_index is what a click reports. The two may
  // differ.
  nav_row_outer(theme, kit_idi("dest", static_cast<uint32_t>(id_index)), selected != 0, UI_ACTION_DEST, action_index);
  nav_row_open_content(theme, glyph, label, selected != 0);
  kit_close();  // content row
  kit_close();
}

void ui_nav_folder_row(UiContext* ctx, const ThemeRecord* theme, const char* id_name, int32_t id_index, int32_t kind,
                       int32_t action_index, const char* glyph, const char* label, int32_t count, int32_t selected,
                       int32_t bulk_index) {
  // The id name is the caller's, so several lists can number their rows from the same start
  // without sharing element ids.
  nav_row_outer(theme, kit_idi(id_name, static_cast<uint32_t>(id_index)), selected != 0, kind, action_index);
  nav_row_open_content(theme, glyph, label, selected != 0);
  // Zero and negative counts show nothing. A selected row puts the number in a filled badge, other
  // rows show it as plain muted text.
  if (count > 0) {
    const char* number = ui_frame_printf(ctx, "%d", count);
    if (selected) {
      const uint16_t space_s = u16(ui_widget_metric(theme, THEME_METRIC_SPACE_S));
      kit_open_anonymous();
      KitElementDecl b{};
      b.layout.padding = KitPadding{space_s, space_s, kCountPadY, kCountPadY};
      b.background_color = ui_color_from_rgba(ui_widget_colour(theme, THEME_COLOUR_BADGE_BG));
      b.corner_radius = ui_radius_all(f(ui_widget_metric(theme, THEME_METRIC_RADIUS_L)));
      kit_configure(&b);
      text_run(number, ui_widget_colour(theme, THEME_COLOUR_TEXT), ui_widget_metric(theme, THEME_METRIC_FONT_ID_MEDIUM),
               ui_widget_metric(theme, THEME_METRIC_FONT_SIZE_XS), KIT_WRAP_WORDS);
      kit_close();
    } else {
      text_run(number, ui_widget_colour(theme, THEME_COLOUR_TEXT_MUTED),
               ui_widget_metric(theme, THEME_METRIC_FONT_ID_BODY), ui_widget_metric(theme, THEME_METRIC_FONT_SIZE_XS),
               KIT_WRAP_WORDS);
    }
  }
  // Only -1 means no menu button; index 0 is a real one.
  if (bulk_index != -1) {
    kit_open(kit_id(ui_frame_printf(ctx, "folder_bulk_%d", bulk_index)));
    const bool hovered = kit_hovered();
    KitElementDecl d{};
    d.layout.padding = KitPadding{kBulkButtonPad, kBulkButtonPad, kBulkButtonPad, kBulkButtonPad};
    d.background_color =
        ui_color_from_rgba(hovered ? ui_widget_colour(theme, THEME_COLOUR_SURFACE_HOVER) : ui_color_transparent());
    d.corner_radius = ui_radius_all(kBulkButtonRadius);
    kit_configure(&d);
    // Same layout as ui_pack_bulk_arg with the middle field at 0, except that the index is not cut
    // to four bits: index 3 gives 0x301.
    register_action(UI_ACTION_BULK, kBulkToggleFolderMenu | bulk_index << 8);
    // Four pixels smaller than the row's main icon, but at least 1 should the theme's icon size be
    // very small.
    const int32_t icon = ui_widget_metric(theme, THEME_METRIC_ICON_SIZE) - 4;
    ui_icon(theme, ICON_MENU, ui_widget_colour(theme, THEME_COLOUR_TEXT_MUTED), icon > 1 ? icon : 1);
    kit_close();
  }
  kit_close();  // content row
  kit_close();
}

// ---- Text helpers -------------------------------------------------------------------------

float ui_measure_text(const UiContext* ctx, const char* text, int32_t length, int32_t font_id, int32_t font_size) {
  // Without a context or a measuring function each width is 0, so callers need no check of their
  // own before layout is ready.
  if (!ctx || !ctx->measure_fn || !text || length <= 0) return 0;
  return ui_field_measure(ctx, font_id, font_size, text, length);
}

// Finds the longest start of the text that fits together with the ellipsis, by binary search over
// byte offsets. If letters and ellipsis were 8 px each, "hello world" in 56 px would leave 48:
// offset 5 fits, 8 does not, 6 fits, 7 does not, so best is 6, and dropping the blank gives
// "hello…".
const char* ui_ellipsize_to_width(UiContext* ctx, const char* text, int32_t font_id, int32_t font_size,
                                  float max_width) {
  if (!text || !*text) return "";
  const int32_t length = static_cast<int32_t>(strlen(text));
  // Text that fits, or cannot be measured, comes back as the caller's own pointer, so the result
  // lives no longer than the input.
  if (!ctx || !ctx->measure_fn || ui_measure_text(ctx, text, length, font_id, font_size) <= max_width) return text;
  // Negative when not even the ellipsis fits. Then no cut is accepted, best stays 0 and the result
  // is the ellipsis alone.
  const float available = max_width - ui_measure_text(ctx, kEllipsis, kEllipsisBytes, font_id, font_size);
  int32_t low = 0, high = length, best = 0;
  while (low <= high) {
    const int32_t mid = (low + high) / 2;
    // `mid` may fall inside a character, so the cut moves back to its start. Neighbouring offsets
    // can give the same cut, which does no harm because `best` only ever grows.
    const int32_t cut = char_start(text, mid);
    const float width = cut == 0 || low + high <= 1 ? 0 : ui_measure_text(ctx, text, cut, font_id, font_size);
    if (width <= available) {
      if (cut > best) best = cut;
      low = mid + 1;
    } else {
      high = mid - 1;
    }
  }
  while (best > 0 && text[best - 1] == ' ') --best;
  // Blanks before the cut are dropped first, so the ellipsis follows the last word directly. The
  // new string is in frame memory and must not be kept for later frames.
  return ui_frame_printf(ctx, "%.*s%s", best, text, kEllipsis);
}

// Counts UTF-8 characters, not bytes: "héllo" with a limit of 2 stops at byte 3 and gives "hé…". A
// limit of 0 turns any non-empty text into the ellipsis, and a negative one is never reached, so
// the text stays whole.
const char* ui_ellipsize_chars(UiContext* ctx, const char* text, int32_t max_chars) {
  if (!text) return "";
  int32_t at = 0;
  for (int32_t chars = 0; text[at]; chars++) {
    // Reached only while another character follows, so a text of exactly max_chars characters is
    // returned unchanged.
    if (chars == max_chars) return ui_frame_printf(ctx, "%.*s%s", at, text, kEllipsis);
    const int32_t step = ui_utf8_length(static_cast<unsigned char>(text[at]));
    // Advances byte by byte and checks for the terminator, so a character cut off at the end of
    // the string cannot carry the loop past it.
    for (int32_t k = 0; k < step && text[at]; k++) at++;
  }
  return text;
}
