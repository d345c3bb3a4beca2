/*
 * Draws the mail reading pane for one frame: an open message, the details of a message that is not
 * downloaded, or a short placeholder. It also answers how wide the pane should be. The theme is
 * turned into Metrics and the view model into MessageFlags; open_message settles the widths from
 * them, toolbar_of picks the buttons, and only then are elements opened and closed in nested
 * order. Actions that do not fit the toolbar move into the sender menu. Buttons only hand action
 * codes to the shell, and the one state kept between calls is the sender's avatar record.
 */
#include "gui/screens/reading_pane.h"

#include <cmath>
#include <cstring>

#include "bindings/core_ops_records.h"
#include "gui/screens/reading_body.h"
#include "gui/screens/screen_parts.h"
#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_context.h"
#include "gui/shell/ui_widgets.h"
#include "gui/view_model.h"
#include "render/avatar.h"
#include "render/icon_glyphs.h"
#include "uikit/kit.h"
#include "updates/theme_text.h"

using namespace screen_parts;

namespace {

constexpr const char* kThisSender = "This sender";
constexpr const char* kWorking = "Working...";

// Bulk request types and sender operations of the sender menu.
constexpr int32_t kBulkToggleSenderMenu = 2;
// Has the same value as kBulkToggleSenderMenu but is a different thing: that one is packed into
// the action argument of the sender button, this one is compared with bulk_menu_kind of the view
// model. Changing one does not call for changing the other.
constexpr int32_t kSenderMenuOpen = 2;
// These numbers leave through ui_bulk_menu_item as they are, so they must stay equal to what the
// receiver of bulk actions expects.
constexpr int32_t kOpTrashAll = 5, kOpReadAll = 6, kOpArchiveAll = 7, kOpJoinAll = 8, kOpAllow = 9, kOpBlock = 10,
                  kOpContact = 11;

constexpr float kMenuMaxWidth = 320;
// Floor for the width that names, addresses and chips are shortened to, so that a very narrow pane
// never asks for a zero or negative text width.
constexpr float kMinTextWidth = 40;
// Stands in for a real measurement and is not the length of the label, which has 11 characters. It
// is multiplied by the font size, and characters are usually narrower than that: at size 13 the
// guess is 6 * 13 = 78.
constexpr int32_t kUnmeasuredSenderChars = 6;

// The pane's theme values, read once per frame.
struct Metrics {
  float xs, s, m, l, xl;
  float radius_s, radius_m, radius_l;
  int32_t fs_xs, fs_s, fs_body, fs_m, fs_xl;
  int32_t font_body, font_medium, font_strong;
  float icon, avatar;
  float b;   // bordered toolbar button edge
  float b0;  // measured icon-button width
};

// Starts from zeroed metrics and lets fill_common_metrics set the shared ones; the sizes
// particular to this pane are read afterwards.
Metrics metrics_of(const ThemeRecord* theme) {
  Metrics m{};
  fill_common_metrics(theme, &m);
  m.xl = metricf(theme, THEME_METRIC_SPACE_XL);
  m.fs_xl = metric(theme, THEME_METRIC_FONT_SIZE_XL);
  m.icon = metricf(theme, THEME_METRIC_ICON_SIZE);
  m.avatar = metricf(theme, THEME_METRIC_READING_AVATAR_SIZE);
  // The icon plus its padding on both sides, then 2 more for the bordered edge. With an icon of 18
  // and a medium space of 8, b0 is 34 and b is 36.
  m.b0 = m.icon + 2 * m.m;
  m.b = m.b0 + 2;
  return m;
}

// Red goes into the lowest byte and alpha into the highest, so r 0x11, g 0x22, b 0x33, a 0xFF
// gives 0xFF332211. Each channel is cast before its shift so that an alpha above 127 is not
// shifted into the sign bit of an int.
uint32_t pack(ThemeColour c) {
  return static_cast<uint32_t>(c.r) | static_cast<uint32_t>(c.g) << 8 | static_cast<uint32_t>(c.b) << 16 |
         static_cast<uint32_t>(c.a) << 24;
}
// Replaces the top byte only: 0xFF332211 with alpha 128 becomes 0x80332211. The alpha is masked,
// not clamped, so 256 would wrap to 0.
uint32_t with_alpha(uint32_t c, int32_t alpha) { return (c & 0x00FFFFFFu) | static_cast<uint32_t>(alpha & 0xFF) << 24; }

// Zero, which a missing theme also gives, means that the header has no panel of its own.
// open_message then leaves out the padding, background and rounded corners, and reserves no width
// for them.
int32_t header_alpha(const ThemeRecord* theme) { return theme ? theme->style.reading_header_alpha : 0; }
int32_t panel_alpha(const ThemeRecord* theme) { return theme ? theme->style.reading_panel_alpha : 0; }

// The theme record carries no reading text colours of its own, so the
// reading colours are the plain text colours.
uint32_t reading_text(const ThemeRecord* theme) { return ui_widget_colour(theme, THEME_COLOUR_TEXT); }
uint32_t reading_muted(const ThemeRecord* theme) { return ui_widget_colour(theme, THEME_COLOUR_TEXT_MUTED); }

// Chosen in three steps, each able to override the one before: the surface colour, the theme's
// header background if that is not fully transparent, and last the header alpha if it is above
// zero. The last step replaces the alpha of whichever colour was picked.
uint32_t header_colour(const ThemeRecord* theme) {
  uint32_t c = ui_widget_colour(theme, THEME_COLOUR_SURFACE);
  if (theme && theme->style.reading_header_bg.a != 0) c = pack(theme->style.reading_header_bg);
  if (header_alpha(theme) > 0) c = with_alpha(c, header_alpha(theme));
  return c;
}

uint32_t panel_colour(const ThemeRecord* theme) {
  const uint32_t c = ui_widget_colour(theme, THEME_COLOUR_SURFACE);
  return panel_alpha(theme) > 0 ? with_alpha(c, panel_alpha(theme)) : c;
}

// Used by the two width queries, which accept a missing context or one without a measuring
// function and then fall back to the estimate.
float sender_label_width(const UiContext* ctx, const Metrics& m) {
  if (!ctx || !ctx->measure_fn) return static_cast<float>(kUnmeasuredSenderChars * m.fs_s);
  return ui_measure_text(ctx, kThisSender, static_cast<int32_t>(strlen(kThisSender)), m.font_body, m.fs_s);
}

// The width that everything beside the toolbar needs when both share a row: the pane's padding on
// both sides, the avatar, two gaps and ten body font sizes for text. With paddings of 16, avatar
// 40, gaps of 12 and body size 14 this is 32 + 40 + 24 + 140 = 236. open_message subtracts the
// same parts from the available width, so the two must be changed together.
float header_side(const Metrics& m) { return 2 * m.xl + m.avatar + 2 * m.l + 10 * static_cast<float>(m.fs_body); }

// ---- Toolbar content --------------------------------------------------------------------

enum ItemKind : int32_t {
  ITEM_REPLY,
  ITEM_FORWARD,
  ITEM_STAR,
  ITEM_UNREAD,
  ITEM_CLAIM,
  ITEM_REJECT,
  ITEM_BUSY,
  ITEM_RESTORE,
  ITEM_DELETE,
  ITEM_DELETE_OBJECTS,
  ITEM_ARCHIVE,
  ITEM_TRASH,
  ITEM_SENDER,
};

// The buttons in drawing order. The same list is used for measuring and for drawing, which keeps
// the two in step. The longest list toolbar_of can build has ten entries, and add drops whatever
// would go beyond the array.
struct Toolbar {
  ItemKind items[16];
  int32_t count;
  bool sender_label;
};

struct MessageFlags {
  bool draft, busy, claim, server_delete, confirm, starred, unread;
  int32_t folder;
};

// Turns the integer fields of the view model into plain conditions once, so that measuring,
// toolbar and menu decide from the same values. The view model must not be null; the public
// functions check that first.
MessageFlags flags_of(const ViewModel* vm) {
  MessageFlags f{};
  f.draft = vm->open_draft != 0;
  f.busy = vm->action_busy != 0;
  f.claim = vm->open_payment != 0;
  f.folder = vm->open_folder;
  // Deleting from the servers is offered only in the Sent folder, even if the message is still
  // stored there while it is shown in another folder.
  f.server_delete = vm->reading_on_servers != 0 && f.folder == GUI_FOLDER_SENT;
  f.confirm = vm->reading_server_delete_confirm != 0;
  f.starred = vm->open_starred != 0;
  f.unread = vm->open_unread != 0;
  return f;
}

void add(Toolbar* t, ItemKind kind) {
  if (t->count < 16) t->items[t->count++] = kind;
}

// The folder actions of a message that no action is running on.
void add_folder_actions(Toolbar* t, const MessageFlags& f) {
  // Trash has its own pair of actions and returns early, so archive and move to trash never show
  // up there.
  if (f.folder == GUI_FOLDER_TRASH) {
    add(t, ITEM_RESTORE);
    add(t, ITEM_DELETE);
    return;
  }
  if (f.server_delete) add(t, ITEM_DELETE_OBJECTS);
  if (!f.draft) add(t, ITEM_ARCHIVE);
  add(t, ITEM_TRASH);
}

// Decides which buttons the toolbar holds. A draft gets no reply, star or payment buttons: it
// shows its folder actions, the busy chip, or only the menu button on overflow. Other messages
// always keep reply, forward and the sender button. Overflow takes away the payment, busy and
// folder items, and compact on top of that takes away star and unread. What is dropped here has
// its counterpart in sender_menu, so a new button needs a place in both.
Toolbar toolbar_of(const MessageFlags& f, bool overflow, bool compact) {
  Toolbar t{};
  if (f.draft) {
    if (overflow) {
      add(&t, ITEM_SENDER);
    } else if (f.busy) {
      add(&t, ITEM_BUSY);
    } else {
      add_folder_actions(&t, f);
    }
    return t;
  }
  add(&t, ITEM_REPLY);
  add(&t, ITEM_FORWARD);
  // Compact counts only together with overflow; a toolbar that fits keeps star and unread whatever
  // compact says.
  if (!overflow || !compact) {
    add(&t, ITEM_STAR);
    add(&t, ITEM_UNREAD);
  }
  if (!overflow) {
    if (f.claim && !f.busy) {
      add(&t, ITEM_CLAIM);
      add(&t, ITEM_REJECT);
    }
    // While an action runs, the chip takes the place of the folder actions, so no second one can
    // be started from the toolbar.
    if (f.busy)
      add(&t, ITEM_BUSY);
    else
      add_folder_actions(&t, f);
  }
  add(&t, ITEM_SENDER);
  // On overflow the sender button shrinks to its icon.
  t.sender_label = !overflow;
  return t;
}

// Gives the text that toolbar_width measures, or null for a button with only an icon. toolbar_item
// repeats Claim, Reject, Restore and Delete as its own literals, so a changed wording must be
// changed in both places or the measured width no longer fits the drawn one.
const char* item_label(ItemKind kind, const MessageFlags& f, bool sender_label) {
  switch (kind) {
    case ITEM_CLAIM:
      return "Claim";
    case ITEM_REJECT:
      return "Reject";
    case ITEM_RESTORE:
      return "Restore";
    case ITEM_DELETE:
      return "Delete";
    case ITEM_DELETE_OBJECTS:
      // The longer confirm text changes the measured toolbar width, so asking for confirmation can
      // by itself change the layout.
      return f.confirm ? "Confirm server delete" : "Delete from servers";
    case ITEM_SENDER:
      return sender_label ? kThisSender : nullptr;
    default:
      return nullptr;
  }
}

// Measures the complete toolbar, as if nothing had to be dropped, because open_message decides on
// overflow by comparing this very number with the space it has. For a draft in the trash with a
// gap of 6, b0 of 34 and label widths of 45 and 38, it is (45 + 6 + 34) + 6 + (38 + 6 + 34) = 169.
float toolbar_width(const UiContext* ctx, const Metrics& m, const MessageFlags& f) {
  const Toolbar t = toolbar_of(f, false, false);
  float width = 0;
  for (int32_t i = 0; i < t.count; i++) {
    if (i > 0) width += m.s;
    if (t.items[i] == ITEM_BUSY) {
      // The busy item is a chip and not a button, so it is measured in the smaller font with
      // padding on both sides and no icon.
      width += ui_measure_text(ctx, kWorking, static_cast<int32_t>(strlen(kWorking)), m.font_body, m.fs_xs) + 2 * m.m;
      continue;
    }
    const char* label = item_label(t.items[i], f, t.sender_label);
    if (label)
      width += ui_measure_text(ctx, label, static_cast<int32_t>(strlen(label)), m.font_medium, m.fs_s) + m.s + m.b0;
    else
      width += m.b0;
  }
  return width;
}

// ---- Elements ---------------------------------------------------------------------------------

// The bordered toolbar buttons that are not plain widget buttons.
KitElementDecl bordered_button(const ThemeRecord* theme, const Metrics& m) {
  // The fill depends on kit_hovered(), so this is called after kit_open and before kit_configure,
  // as both callers do.
  KitElementDecl d = button_decl(u16(m.m), u16(m.s), 0, hover_fill(theme, kit_hovered()), m.radius_m);
  d.border = border_all(ui_widget_colour(theme, THEME_COLOUR_DIVIDER));
  return d;
}

void star_button(const ThemeRecord* theme, const Metrics& m, const MessageFlags& f) {
  kit_open(kit_id("act_star"));
  const KitElementDecl d = bordered_button(theme, m);
  kit_configure(&d);
  // The same action is sent whether the message is starred or not; only the mark and the hint
  // follow the current state.
  kit_on_hover(ui_on_hover_action, ui_action_pack(UI_ACTION_ACTION, READING_ACT_STAR));
  ui_check_mark(theme, f.starred ? 1 : 0, ui_widget_colour(theme, THEME_COLOUR_TEXT), static_cast<int32_t>(m.icon));
  ui_hover_hint(theme, f.starred ? "Remove star" : "Star message");
  kit_close();
}

void next_button(const ThemeRecord* theme, const Metrics& m) {
  kit_open(kit_id("act_next"));
  KitElementDecl d = bordered_button(theme, m);
  d.layout.child_gap = u16(m.s);
  kit_configure(&d);
  kit_on_hover(ui_on_hover_action, ui_action_pack(UI_ACTION_ACTION, READING_ACT_NEXT));
  ui_text(theme, "Next", reading_text(theme), m.fs_s, m.font_medium);
  ui_icon_default(theme, ICON_CHEVRON_DOWN, reading_text(theme));
  kit_close();
}

// Draws one entry of the list from toolbar_of. The element ids are fixed strings, so a kind must
// not appear twice in one toolbar.
void toolbar_item(const ThemeRecord* theme, const Metrics& m, const MessageFlags& f, const Toolbar& t, ItemKind kind) {
  const uint32_t text = ui_widget_colour(theme, THEME_COLOUR_TEXT), warn = ui_widget_colour(theme, THEME_COLOUR_WARN);
  const int32_t fs = m.fs_s;
  switch (kind) {
    case ITEM_REPLY:
      ui_button(theme, "act_reply", ICON_REPLY, nullptr, UI_ACTION_ACTION, READING_ACT_REPLY, text, fs);
      break;
    case ITEM_FORWARD:
      ui_button(theme, "act_forward", ICON_FORWARD, nullptr, UI_ACTION_ACTION, READING_ACT_FORWARD, text, fs);
      break;
    case ITEM_STAR:
      star_button(theme, m, f);
      break;
    case ITEM_UNREAD:
      // The icon shows the current state, while the action code is the same for both directions.
      ui_button(theme, "act_unread", f.unread ? ICON_MAIL : ICON_MAIL_OPEN, nullptr, UI_ACTION_ACTION,
                READING_ACT_READ_STATE, text, fs);
      break;
    case ITEM_CLAIM:
      ui_button(theme, "act_claim", ICON_WALLET, "Claim", UI_ACTION_ACTION, READING_ACT_CLAIM,
                ui_widget_colour(theme, THEME_COLOUR_ACCENT), fs);
      break;
    case ITEM_REJECT:
      ui_button(theme, "act_reject", ICON_X, "Reject", UI_ACTION_ACTION, READING_ACT_REJECT, warn, fs);
      break;
    case ITEM_BUSY:
      ui_chip_colored(theme, kWorking, ui_widget_colour(theme, THEME_COLOUR_CHIP_BG),
                      ui_widget_colour(theme, THEME_COLOUR_TEXT_MUTED));
      break;
    case ITEM_RESTORE:
      ui_button(theme, "act_restore", ICON_INBOX, "Restore", UI_ACTION_ACTION, READING_ACT_RESTORE, text, fs);
      break;
    case ITEM_DELETE:
      ui_button(theme, "act_delete", ICON_TRASH_2, "Delete", UI_ACTION_ACTION, READING_ACT_DELETE, warn, fs);
      break;
    case ITEM_DELETE_OBJECTS:
      ui_button(theme, "act_delete_objects", ICON_TRASH_2, item_label(kind, f, false), UI_ACTION_ACTION,
                READING_ACT_SERVER_DELETE, warn, fs);
      break;
    case ITEM_ARCHIVE:
      // In the Archive folder the icon changes to the inbox, but the action sent stays
      // READING_ACT_ARCHIVE.
      ui_button(theme, "act_archive", f.folder == GUI_FOLDER_ARCHIVE ? ICON_INBOX : ICON_ARCHIVE, nullptr,
                UI_ACTION_ACTION, READING_ACT_ARCHIVE, text, fs);
      break;
    case ITEM_TRASH:
      ui_button(theme, "act_trash", ICON_TRASH_2, nullptr, UI_ACTION_ACTION, READING_ACT_TRASH, text, fs);
      break;
    case ITEM_SENDER:
      ui_button(theme, "act_sender", ICON_MENU, t.sender_label ? kThisSender : nullptr, UI_ACTION_BULK,
                ui_pack_bulk_arg(kBulkToggleSenderMenu, 0, 0), text, fs);
      break;
  }
}

// Builds the menu under the toolbar from three groups: the actions that overflow took off the
// toolbar, the bulk actions on the sender, and copying the text. The flags overflow and compact
// must be the ones given to toolbar_of, otherwise an action could appear twice or not at all.
void sender_menu(const ThemeRecord* theme, const Metrics& m, const MessageFlags& f, bool overflow, bool compact,
                 float menu_width) {
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_fixed(menu_width), kit_fit(0, 0)};
  d.layout.padding = KitPadding{u16(m.xs), u16(m.xs), u16(m.xs), u16(m.xs)};
  d.layout.child_gap = 1;
  d.layout.direction = KIT_TOP_TO_BOTTOM;
  d.background_color = ui_color_from_rgba(ui_widget_colour(theme, THEME_COLOUR_SURFACE));
  d.corner_radius = ui_radius_all(m.radius_m);
  d.border = border_all(ui_widget_colour(theme, THEME_COLOUR_DIVIDER));
  open_element(kit_id("sender_bulk_menu"), d);
  // The menu pads its content on both sides, so a row is narrower than the menu: 320 with a
  // padding of 4 leaves 312.
  const float row = menu_width - 2 * m.xs;

  if (overflow) {
    if (compact) {
      ui_reading_menu_item(theme, "more_star", f.starred ? "Remove star" : "Star message", READING_ACT_STAR, row);
      ui_reading_menu_item(theme, "more_unread", f.unread ? "Mark as read" : "Mark as unread", READING_ACT_READ_STATE,
                           row);
    }
    // The same test as in toolbar_of, so claim and reject disappear from the menu too while an
    // action is running.
    if (f.claim && !f.busy) {
      ui_reading_menu_item(theme, "more_claim", "Claim", READING_ACT_CLAIM, row);
      ui_reading_menu_item(theme, "more_reject", "Reject", READING_ACT_REJECT, row);
    }
    if (!f.busy) {
      if (f.server_delete)
        ui_reading_menu_item(theme, "more_delete_objects", item_label(ITEM_DELETE_OBJECTS, f, false),
                             READING_ACT_SERVER_DELETE, row);
      // In the trash the same two rows change their meaning: archive turns into restore, and
      // delete becomes final. Label and action code are switched by the same flag, so they cannot
      // drift apart.
      const bool trash = f.folder == GUI_FOLDER_TRASH;
      if (!f.draft)
        ui_reading_menu_item(theme, "more_archive", trash ? "Restore" : "Archive",
                             trash ? READING_ACT_RESTORE : READING_ACT_ARCHIVE, row);
      ui_reading_menu_item(theme, "more_trash", trash ? "Delete forever" : "Delete",
                           trash ? READING_ACT_DELETE : READING_ACT_TRASH, row);
    }
  }

  // For a draft the bulk actions on the sender are left out, and the menu ends with the copy entry
  // alone.
  if (!f.draft) {
    ui_bulk_menu_item(theme, "bulk_sender_trash", "Trash all from this user", kOpTrashAll, 0);
    ui_bulk_menu_item(theme, "bulk_sender_read", "Mark all from this user as read", kOpReadAll, 0);
    ui_bulk_menu_item(theme, "bulk_sender_archive", "Archive all from this user", kOpArchiveAll, 0);
    ui_bulk_menu_item(theme, "bulk_sender_join", "Join all from this user", kOpJoinAll, 0);
    KitElementDecl sep{};
    sep.layout.sizing = KitSizing{kit_grow(0, 0), kit_fixed(1)};
    sep.layout.padding = KitPadding{0, 0, 2, 2};
    open_anonymous(sep);
    KitElementDecl bar{};
    bar.layout.sizing = KitSizing{kit_grow(0, 0), kit_fixed(1)};
    bar.background_color = ui_color_from_rgba(ui_widget_colour(theme, THEME_COLOUR_DIVIDER));
    open_anonymous(bar);
    kit_close();
    kit_close();
    ui_bulk_menu_item(theme, "bulk_sender_allow", "Add to allow list", kOpAllow, 0);
    ui_bulk_menu_item(theme, "bulk_sender_block", "Add to block list", kOpBlock, 0);
    ui_bulk_menu_item(theme, "bulk_sender_contact", "Add or edit as contact", kOpContact, 0);
  }
  ui_reading_menu_item(theme, "more_copy_message", "Copy message text", READING_ACT_COPY_MESSAGE, row);
  kit_close();
}

// The label row of "To" or "Cc".
void address_row(UiContext* ctx, const ThemeRecord* theme, const Metrics& m, const char* id, const char* label,
                 const char* text, float text_width) {
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  d.layout.child_gap = u16(m.s);
  d.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  open_element(kit_id(id), d);
  ui_text_body(theme, label, reading_muted(theme), m.fs_xs);
  // text_width limits only the text in the chip; the label in front of it and the chip's padding
  // are already taken off by open_message.
  ui_chip_colored(theme, ui_ellipsize_to_width(ctx, or_empty(text), m.font_body, m.fs_xs, text_width),
                  ui_widget_colour(theme, THEME_COLOUR_CHIP_BG), ui_widget_colour(theme, THEME_COLOUR_TEXT));
  kit_close();
}

// The sender's picture; the badge reads it when the frame is drawn, after
// the layout, so it cannot live on the stack. One window, main thread only.
AvatarSpec g_sender_avatar;

// Overwrites the single shared record and returns a pointer to it. It can serve only one sender
// picture per frame: a second call before drawing would change the first picture as well.
const AvatarSpec* sender_avatar(const ViewModel* vm) {
  const AvatarKey& key = vm->sender_avatar;
  g_sender_avatar.seed = static_cast<uint32_t>(key.serial);
  g_sender_avatar.palette = key.denomination;
  g_sender_avatar.drawing = key.avatar_a;
  g_sender_avatar.drawing2 = key.avatar_b;
  return &g_sender_avatar;
}

void sender_block(UiContext* ctx, const ViewModel* vm, const ThemeRecord* theme, const Metrics& m, float text_width) {
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  d.layout.child_gap = u16(m.s);
  d.layout.direction = KIT_TOP_TO_BOTTOM;
  d.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  open_element(kit_id("reading_sender"), d);
  const char* name = or_empty(vm->reading_sender_name);
  ui_text(theme, ui_ellipsize_to_width(ctx, name, m.font_strong, m.fs_m, text_width), reading_text(theme), m.fs_m,
          m.font_strong);
  const char* address = vm->reading_sender;
  // The address gets its own line only if it differs from the name, so a sender whose name is just
  // the address is not shown twice. The null test must come first because strcmp needs two
  // strings.
  if (address && strcmp(address, name) != 0)
    ui_text_body(theme, ui_ellipsize_to_width(ctx, address, m.font_body, m.fs_s, text_width), reading_muted(theme),
                 m.fs_s);
  kit_close();
}

void chips_block(UiContext* ctx, const ViewModel* vm, const ThemeRecord* theme, const Metrics& m, float text_width) {
  const char* chips[4] = {vm->reading_label, vm->reading_read_label, vm->reading_payment_label,
                          vm->reading_stored_until};
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  d.layout.child_gap = u16(m.s);
  d.layout.direction = KIT_TOP_TO_BOTTOM;
  open_element(kit_id("reading_chips"), d);
  for (int32_t i = 0; i < 4; i++) {
    // A missing or empty text draws no chip at all, so no blank chips or extra gaps appear.
    if (!chips[i] || !*chips[i]) continue;
    const char* text = ui_ellipsize_to_width(ctx, chips[i], m.font_body, m.fs_xs, text_width);
    // The filled colour belongs to the first slot, the message label, and not to the first chip
    // that is drawn. Without a label, all the chips are plain.
    if (i == 0)
      ui_chip_colored(theme, text, ui_widget_colour(theme, THEME_COLOUR_CHIP_FILLED),
                      ui_widget_colour(theme, THEME_COLOUR_TEXT));
    else
      ui_chip(theme, text, reading_muted(theme));
  }
  kit_close();
}

void placeholder(const ViewModel* vm, const ThemeRecord* theme, const Metrics& m) {
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_grow(0, 0), kit_grow(0, 0)};
  d.layout.padding = KitPadding{u16(m.xl), u16(m.xl), u16(m.xl), u16(m.xl)};
  d.layout.child_alignment = KitChildAlignment{KIT_ALIGN_X_CENTER, KIT_ALIGN_Y_CENTER};
  open_element(kit_id("reading_notice"), d);
  const char* text = "Select a message";
  // The first match wins: a notice from the view model hides the loading text, and loading comes
  // before the empty list, since a list that is still loading may have no rows yet.
  if (vm->details_notice_text)
    text = vm->details_notice_text;
  else if (vm->list_loading)
    text = "Loading message...";
  else if (vm->list_row_count < 1)
    text = "Nothing to read yet";
  open_element(kit_id("reading_notice_text"), KitElementDecl{});
  ui_text(theme, text, reading_muted(theme), m.fs_body, m.font_body);
  kit_close();
  kit_close();
}

// Lays out the whole message view. Two decisions shape it: stacked puts the actions below the
// sender instead of beside it, and overflow moves actions into the sender menu. Both follow from
// the pane width and the full toolbar width alone.
void open_message(UiContext* ctx, const ViewModel* vm, const ThemeRecord* theme, const Metrics& m) {
  const MessageFlags f = flags_of(vm);
  // The whole budget is settled before any element, so the layout takes one pass.
  const float width = ctx->reading_width;
  const float inner = width - 2 * m.xl;
  // What remains for text next to the avatar: the inner width without the avatar, its gap, a
  // medium space on both sides and three small font sizes as allowance for a label such as "To".
  float text_width = inner - m.avatar - m.l - 2 * m.m - 3 * static_cast<float>(m.fs_xs);
  const float h = header_side(m);
  const float t = toolbar_width(ctx, m, f);
  const float full = ui_reading_full_width(ctx, theme);
  const float e = header_alpha(theme) > 0 ? 2 * m.m : 0;
  // The larger of what this message needs and the general full width. With t = 400, h = 236 and e
  // = 0 the sum is 636; if full is 608, need is 636. A short toolbar therefore never lowers the
  // limit below full.
  const float need = t + h + e > full ? t + h + e : full;
  // A width of zero or less does not count as stacked. The available width then turns negative,
  // which makes overflow true.
  const bool stacked = width > 0 && width < need;
  float avail = inner - e;
  if (!stacked) {
    // Takes off the parts of header_side that inner does not already exclude, so avail is now
    // width - h - e. Since an unstacked pane is at least t + h + e wide, its toolbar fits; in
    // practice overflow is a matter of stacked panes.
    avail -= 2 * m.l + m.avatar + 10 * static_cast<float>(m.fs_body);
    text_width -= m.l + t;
  }
  if (text_width < kMinTextWidth) text_width = kMinTextWidth;
  const float menu_width = avail < kMenuMaxWidth ? avail : kMenuMaxWidth;
  const bool overflow = t > avail;
  // The room for the five icon buttons left on overflow: reply, forward, star, unread and sender.
  // A draft has only the sender button then. With a small gap of 4 and b of 36 this is 20 + 36 +
  // 144 = 200, or 56 for a draft. If even that does not fit, star and unread go into the menu.
  const float five = 5 * m.xs + m.b + (f.draft ? 0 : 4 * m.b);
  const bool compact = five > avail;
  const Toolbar toolbar = toolbar_of(f, overflow, compact);

  KitElementDecl clip{};
  clip.layout.sizing = KitSizing{kit_fixed(width), kit_grow(0, 0)};
  clip.layout.padding = KitPadding{u16(m.xl), u16(m.xl), u16(m.xl), u16(m.xl)};
  clip.layout.child_gap = u16(m.m);
  clip.layout.direction = KIT_TOP_TO_BOTTOM;
  // Header and body are both children of this clipped element, so they scroll together and the
  // header does not stay in place.
  clip.clip.vertical = true;
  clip.clip.kit_scroll = true;
  open_element(kit_id("reading_clip"), clip);

  KitElementDecl header{};
  header.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  header.layout.child_gap = u16(m.m);
  header.layout.direction = KIT_TOP_TO_BOTTOM;
  if (header_alpha(theme) > 0) {
    header.layout.padding = KitPadding{u16(m.m), u16(m.m), u16(m.m), u16(m.m)};
    header.background_color = ui_color_from_rgba(header_colour(theme));
    header.corner_radius = ui_radius_all(m.radius_m);
  }
  open_anonymous(header);

  open_element(kit_id("reading_subject"), KitElementDecl{});
  // The width is reduced by the header padding even if no header panel is drawn, so the subject is
  // cut at the same place in both cases.
  ui_text(theme, ui_ellipsize_to_width(ctx, or_empty(vm->reading_subject), m.font_strong, m.fs_xl, inner - 2 * m.m),
          reading_text(theme), m.fs_xl, m.font_strong);
  kit_close();

  KitElementDecl head_row{};
  head_row.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  head_row.layout.child_gap = u16(stacked ? m.m : m.l);
  head_row.layout.direction = stacked ? KIT_TOP_TO_BOTTOM : KIT_LEFT_TO_RIGHT;
  open_element(kit_id("reading_header"), head_row);

  KitElementDecl who{};
  who.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  who.layout.child_gap = u16(m.l);
  open_anonymous(who);
  ui_class_badge(theme, vm->reading_class_code, static_cast<int32_t>(m.avatar), static_cast<int32_t>(m.radius_l),
                 sender_avatar(vm));
  KitElementDecl lines{};
  lines.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  lines.layout.child_gap = u16(m.s);
  lines.layout.direction = KIT_TOP_TO_BOTTOM;
  open_anonymous(lines);
  sender_block(ctx, vm, theme, m, text_width);
  address_row(ctx, theme, m, "reading_to", "To", vm->reading_to, text_width);
  // Cc is left out when there is nothing to show, whereas the To row is always drawn.
  if (vm->reading_cc && *vm->reading_cc) address_row(ctx, theme, m, "reading_cc", "Cc", vm->reading_cc, text_width);
  chips_block(ctx, vm, theme, m, text_width);
  kit_close();  // lines
  kit_close();  // who

  KitElementDecl actions{};
  // Stacked, the column takes the full width and aligns left. Beside the sender it shrinks to its
  // content and aligns right, which leaves the rest of the row to the text.
  actions.layout.sizing = KitSizing{stacked ? kit_grow(0, 0) : kit_fit(0, 0), kit_fit(0, 0)};
  actions.layout.child_gap = u16(m.s);
  actions.layout.direction = KIT_TOP_TO_BOTTOM;
  actions.layout.child_alignment.x = stacked ? KIT_ALIGN_X_LEFT : KIT_ALIGN_X_RIGHT;
  open_element(kit_id("reading_actions"), actions);

  KitElementDecl time{};
  time.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  open_element(kit_id("reading_time"), time);
  ui_text_body(theme, or_empty(vm->reading_time), reading_muted(theme), m.fs_s);
  kit_close();

  // On overflow the toolbar has no busy chip, so this line is what tells the user that an action
  // is running.
  if (f.busy && overflow) ui_text_body(theme, kWorking, ui_widget_colour(theme, THEME_COLOUR_TEXT_MUTED), m.fs_s);

  KitElementDecl bar{};
  bar.layout.sizing = KitSizing{stacked ? kit_grow(0, 0) : kit_fit(0, 0), kit_fit(0, 0)};
  // The tighter gap on overflow is the one counted in five above.
  bar.layout.child_gap = u16(overflow ? m.xs : m.s);
  open_element(kit_id("reading_toolbar"), bar);
  for (int32_t i = 0; i < toolbar.count; i++) toolbar_item(theme, m, f, toolbar, toolbar.items[i]);
  kit_close();

  KitElementDecl paging{};
  paging.layout.child_gap = u16(m.s);
  open_anonymous(paging);
  ui_button(theme, "act_prev", ICON_CHEVRON_UP, "Previous", UI_ACTION_ACTION, READING_ACT_PREV,
            ui_widget_colour(theme, THEME_COLOUR_TEXT_MUTED), m.fs_s);
  next_button(theme, m);
  kit_close();

  // The menu is an ordinary child of the actions column and not a floating layer, so it takes up
  // height there while it is open.
  if (vm->bulk_menu_kind == kSenderMenuOpen) sender_menu(theme, m, f, overflow, compact, menu_width);
  kit_close();  // reading_actions
  kit_close();  // reading_header
  ui_divider(theme);
  kit_close();  // header block

  // The values are set by position, so their order must follow the fields of ReadingFrame.
  const ReadingFrame frame{width, inner, reading_text(theme), reading_muted(theme), panel_colour(theme)};
  ui_reading_body(ctx, vm, theme, &frame);
  kit_close();  // reading_clip
}

}  // namespace

// The open message wins over the details view if both flags are set. Without a context or view
// model nothing is drawn.
void ui_reading_pane(UiContext* ctx, const ViewModel* vm, const ThemeRecord* theme) {
  if (!ctx || !vm) return;
  const Metrics m = metrics_of(theme);
  if (vm->open_in_list)
    open_message(ctx, vm, theme, m);
  else if (vm->details_shown)
    ui_reading_tell_notice(ctx, vm, theme);
  else
    placeholder(vm, theme, m);
}

// Shows what is known about a message whose content is not there: a title, an optional notice, a
// table of labels and values, and the actions that its state allows. It checks its arguments
// itself because it can also be called directly.
void ui_reading_tell_notice(UiContext* ctx, const ViewModel* vm, const ThemeRecord* theme) {
  if (!ctx || !vm) return;
  const Metrics m = metrics_of(theme);
  const float width = ctx->reading_width;
  // Limits the count from the view model to the size of its detail arrays; a negative count gives
  // an empty table.
  const int32_t count = vm->detail_count < 0                  ? 0
                        : vm->detail_count > VIEW_DETAIL_ROWS ? VIEW_DETAIL_ROWS
                                                              : vm->detail_count;
  float label_width = 0;
  // All labels are measured before any row is drawn, so that every row gets the same label column
  // and the values line up.
  for (int32_t i = 0; i < count; i++) {
    const char* label = or_empty(vm->detail_labels[i]);
    const float w = ui_measure_text(ctx, label, static_cast<int32_t>(strlen(label)), m.font_body, m.fs_s);
    if (w > label_width) label_width = w;
  }
  // The label column takes at most half of the space left after padding and gap. With width 400,
  // padding 16 and gap 8 there are 360 left: a widest label of 90 gives the values 270, while one
  // of 220 is cut to 180 and leaves 180. In a very narrow pane half is negative, so the width is
  // then raised to zero.
  const float half = (width - 2 * m.xl - m.m) / 2;
  if (label_width > half) label_width = half;
  if (label_width < 0) label_width = 0;
  const float value_width = width - 2 * m.xl - m.m - label_width;

  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_grow(0, 0), kit_grow(0, 0)};
  d.layout.padding = KitPadding{u16(m.xl), u16(m.xl), u16(m.xl), u16(m.xl)};
  d.layout.child_gap = u16(m.m);
  d.layout.direction = KIT_TOP_TO_BOTTOM;
  open_element(kit_id("reading_tell"), d);
  ui_text(theme, vm->details_in_trash ? "Deleted before it was downloaded" : "On the KALDU - not downloaded yet",
          reading_text(theme), m.fs_xl, m.font_strong);
  if (vm->details_notice_text) {
    KitElementDecl n{};
    n.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
    open_element(kit_id("reading_notice_text"), n);
    ui_text(theme, vm->details_notice_text, reading_muted(theme), m.fs_body, m.font_body);
    kit_close();
  }

  KitElementDecl rows{};
  rows.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  rows.layout.child_gap = u16(m.xs);
  rows.layout.direction = KIT_TOP_TO_BOTTOM;
  open_anonymous(rows);
  for (int32_t i = 0; i < count; i++) {
    KitElementDecl row{};
    row.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
    row.layout.child_gap = u16(m.m);
    open_anonymous(row);
    KitElementDecl cell{};
    cell.layout.sizing = KitSizing{kit_fixed(label_width), kit_fit(0, 0)};
    open_anonymous(cell);
    ui_text_body(theme, ui_ellipsize_to_width(ctx, or_empty(vm->detail_labels[i]), m.font_body, m.fs_s, label_width),
                 reading_muted(theme), m.fs_s);
    kit_close();
    KitElementDecl value{};
    value.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
    // The row index is part of the id, so each value cell has an id of its own.
    open_element(kit_idi("reading_tell_value", static_cast<uint32_t>(i)), value);
    ui_text_body(theme, ui_ellipsize_to_width(ctx, vm->detail_values[i], m.font_body, m.fs_s, value_width),
                 reading_text(theme), m.fs_s);
    kit_close();
    kit_close();
  }
  kit_close();

  KitElementDecl actions{};
  actions.layout.child_gap = u16(m.s);
  actions.layout.direction = KIT_TOP_TO_BOTTOM;
  actions.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  open_anonymous(actions);
  const int32_t fs = m.fs_s;
  ui_button(theme, "act_copy_id", ICON_COPY, "Copy ID", UI_ACTION_ACTION, READING_ACT_COPY_ID,
            ui_widget_colour(theme, THEME_COLOUR_TEXT_MUTED), fs);
  // The ids act_restore, act_delete and act_trash are also used by the message toolbar. They do
  // not clash within ui_reading_pane because it draws either the message or this notice in a
  // frame.
  if (vm->details_in_trash) {
    ui_button(theme, "act_restore", ICON_INBOX, "Restore", UI_ACTION_ACTION, READING_ACT_RESTORE,
              ui_widget_colour(theme, THEME_COLOUR_TEXT), fs);
    ui_button(theme, "act_delete", ICON_TRASH_2, "Delete forever", UI_ACTION_ACTION, READING_ACT_DELETE,
              ui_widget_colour(theme, THEME_COLOUR_WARN), fs);
  } else {
    // Waiting on the servers and retrying both offer a download under the same action and differ
    // in the label only. A running download shows a chip without an action, and any other state
    // shows neither.
    const int32_t state = vm->details_state;
    if (state == MAIL_ROW_STATE_ON_SERVERS || state == MAIL_ROW_STATE_RETRY)
      ui_menu_item(theme, "act_download_now", state == MAIL_ROW_STATE_RETRY ? "Retry download" : "Download now",
                   UI_ACTION_ACTION, READING_ACT_DOWNLOAD, ui_widget_colour(theme, THEME_COLOUR_ACCENT_2), fs);
    else if (state == MAIL_ROW_STATE_DOWNLOADING)
      ui_chip_colored(theme, "Downloading...", ui_widget_colour(theme, THEME_COLOUR_CHIP_BG),
                      ui_widget_colour(theme, THEME_COLOUR_TEXT_MUTED));
    ui_button(theme, "act_trash", ICON_TRASH_2, "Delete", UI_ACTION_ACTION, READING_ACT_TRASH,
              ui_widget_colour(theme, THEME_COLOUR_TEXT), fs);
  }
  kit_close();
  kit_close();  // reading_tell
}

// The pane width at which an ordinary message has its toolbar beside the sender: seven bordered
// buttons, the six gaps between them, the sender label with its gap, and the header side. With a
// gap of 6, b of 36, a label of 78 and a side of 236 this is 36 + 216 + 120 + 236 = 608.
float ui_reading_full_width(const UiContext* ctx, const ThemeRecord* theme) {
  const Metrics m = metrics_of(theme);
  const float s = sender_label_width(ctx, m);
  return 6 * m.s + 6 * m.b + (m.s + m.b + s) + header_side(m);
}

// The least width the pane should get: the widest of three blocks that may stand below each other,
// plus the padding on both sides. With body size 14, avatar 40 and gap 12 the sender block needs
// 220, the 22 font sizes of text need 308, and a toolbar of 372 wins; with padding 16 the result
// is 404.
float ui_reading_min_width(const UiContext* ctx, const ThemeRecord* theme) {
  const Metrics m = metrics_of(theme);
  const float s = sender_label_width(ctx, m);
  const float body = static_cast<float>(m.fs_body);
  float widest = m.avatar + m.l + 12 * body;
  if (22 * body > widest) widest = 22 * body;
  const float toolbar = 6 * m.b + 6 * m.s + (m.s + m.b + s);
  if (toolbar > widest) widest = toolbar;
  // Rounds up to a whole number: 404.2 becomes 405, while 404 stays 404. A fraction below about
  // 0.001, such as float error, is dropped instead of adding a full pixel.
  return std::floor(2 * m.xl + widest + 0.999f);
}

// Returns the same number that open_message compares with its space, so a caller can tell
// beforehand how much the current message's toolbar needs.
float ui_reading_toolbar_width(const UiContext* ctx, const ViewModel* vm, const ThemeRecord* theme) {
  if (!vm) return 0;
  return toolbar_width(ctx, metrics_of(theme), flags_of(vm));
}

// Draws one menu row of a fixed width that sends a reading action. The label is not shortened to
// the width, so callers should keep it short or the row wide enough.
void ui_reading_menu_item(const ThemeRecord* theme, const char* id, const char* label, int32_t action_index,
                          float width) {
  const Metrics m = metrics_of(theme);
  // The element is opened before its declaration is built because the background depends on
  // whether this very row is hovered.
  kit_open(kit_id(id));
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_fixed(width), kit_fit(0, 0)};
  d.layout.padding = KitPadding{u16(m.m), u16(m.m), u16(m.s), u16(m.s)};
  d.corner_radius = ui_radius_all(m.radius_s);
  d.background_color = hover_fill(theme, kit_hovered());
  kit_configure(&d);
  kit_on_hover(ui_on_hover_action, ui_action_pack(UI_ACTION_ACTION, action_index));
  ui_text(theme, label, ui_widget_colour(theme, THEME_COLOUR_TEXT), m.fs_s, m.font_body);
  kit_close();
}
