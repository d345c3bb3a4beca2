/*
 * Lays out the compose dialog afresh from the view model: ui_compose_modal opens a scrim and a
 * fixed-size box on it, then stacks the form's rows from title to buttons. The helpers only read
 * the view model; clicks leave as packed UI actions, some with a file index, contact or format as
 * argument. Two flags steer the shape: compose_busy takes away the attach, retention and draft
 * buttons, and compose_send_row adds the progress block. Opens and closes must balance within a
 * helper, except in focus_ring_open, whose caller closes the wrapper.
 */
#include "gui/screens/compose_window.h"

#include <cstring>

#include "gui/screens/compose_parts.h"
#include "gui/screens/screen_parts.h"
#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_context.h"
#include "gui/shell/ui_frame.h"
#include "gui/shell/ui_scrollbar.h"
#include "gui/shell/ui_text_field.h"
#include "gui/view_model.h"
#include "render/avatar.h"
#include "render/icon_glyphs.h"
#include "updates/theme_text.h"

using namespace screen_parts;

namespace {

// Layers from back to front: the scrim with the dialog, then the suggestions, then the format
// menu, which covers both.
constexpr int16_t kScrimZ = 10, kSuggestZ = 12, kFormatMenuZ = 40;
constexpr float kMinWidth = 560, kMinHeight = 680;
constexpr int32_t kStepLines = 3;
constexpr float kStepPercentWidth = 40;  // room kept for "100%" beside the step's line
constexpr float kStepBarHeight = 6, kStepBarRadius = 3;
// Shares of the window's width and height, overruled by the minimums above when they come out
// smaller. A 1600 x 1000 window gives 720 x 900, or 720 x 880 while files are being sent.
constexpr float kWidthShare = 0.45f, kHeightShare = 0.9f, kHeightShareFiles = 0.88f;
constexpr float kBodyWithFiles = 110, kBodyWithProgress = 190, kBodyPlain = 260;
constexpr float kFilesMaxHeight = 140;
constexpr float kRetentionSlotWidth = 150;
constexpr float kToFieldHeight = 48;
constexpr float kSuggestMinWidth = 320, kSuggestMaxWidth = 520, kSuggestGap = 2;
constexpr int32_t kBadgeSize = 32;
// The To field's slot number. An address error arrives with the same number, so changing it here
// alone would part the error from its field.
constexpr int32_t kToSlot = 2;
constexpr int32_t kListedFiles = 32;
constexpr uint16_t kChipXPad = 2;
constexpr float kChipNameLeast = 80;  // a chip's name gets at least this much
constexpr float kScrollbarRoom = 12;   // the files' scroll bar beside the chips
constexpr const char* kProgressDetail = "compose_progress_detail";

// Focus numbers of the form's buttons.
constexpr int32_t kFocusFormat = 2, kFocusAttach = 4, kFocusRetention = 5, kFocusSend = 6, kFocusDraft = 7,
                  kFocusClose = 8;

// Indexed by body_format. Entry 0 serves only as a label for the button: the menu offers 1 to 3,
// so the order must match those numbers.
constexpr const char* kFormatNames[] = {"KWIX (legacy)", "Plain text", "MD (Markdown)", "HTML"};
constexpr const char* kToPlaceholder = "To: address, contact name or serial (comma separated)";
constexpr const char* kRetentionDefault = "Keep 5 days";
constexpr const char* kRetentionNoteDefault =
    "Your Ombrix will be kept on the Ombrix servers for this long, then deleted.";

// One suggestion's avatar must outlive the layout, until the frame is drawn.
AvatarSpec g_suggestion_avatars[VIEW_SUGGESTIONS];

bool sending(const ViewModel* vm) { return vm->compose_busy != 0; }
bool has_files(const ViewModel* vm) { return vm->compose_attachment_count > 0; }
// Kept apart from sending(): the dialog can be busy without a progress block, and then the hint
// beside the buttons reads "Working...".
bool progress_shown(const ViewModel* vm) { return vm->compose_send_row != 0; }

// The wrapper that carries a button's focus ring.
void focus_ring_open(const ViewModel* vm, const ThemeRecord* theme, int32_t number) {
  // Left open on return: the caller draws its button inside and then calls kit_close, also when no
  // ring is drawn, since the element is opened either way.
  kit_open_anonymous();
  KitElementDecl d{};
  if (vm->compose_focus_part == number) d.border = border_all(colour(theme, THEME_COLOUR_ACCENT), 2);
  kit_configure(&d);
}

void title_row(const ViewModel* vm, const ThemeRecord* theme, const ComposeMetrics& m) {
  open_row(u16(m.s));
  ui_icon_default(theme, ICON_SQUARE_PEN, colour(theme, THEME_COLOUR_ACCENT_2));
  const char* title = vm->compose_mode == 1 ? "Reply" : vm->compose_mode == 2 ? "Forward" : "New message";
  ui_text(theme, title, colour(theme, THEME_COLOUR_TEXT), m.fs_m, m.font_strong);
  ui_spacer();
  focus_ring_open(vm, theme, kFocusClose);
  ui_button(theme, "modal_close", ICON_X, nullptr, UI_ACTION_MODAL_CLOSE, 0, colour(theme, THEME_COLOUR_TEXT_MUTED),
            m.fs_s);
  kit_close();
  kit_close();
}

void suggestion_row(UiContext* ctx, const ThemeRecord* theme, const ComposeMetrics& m, const SuggestionRow& row,
                    int32_t i) {
  kit_open(kit_idi("to_suggest", static_cast<uint32_t>(i)));
  KitElementDecl d{};
  d.layout.sizing.width = kit_grow(0, 0);
  d.layout.padding = KitPadding{u16(m.m), u16(m.m), u16(m.s), u16(m.s)};
  d.layout.child_gap = u16(m.m);
  d.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  d.background_color = hover_fill(theme, kit_hovered());
  d.corner_radius = ui_radius_all(m.radius_s);
  kit_configure(&d);
  // The click carries the contact, not the row's index, so the handler need not know the order of
  // the rows.
  kit_on_hover(ui_on_hover_action, ui_action_pack(UI_ACTION_TO_PICK, row.contact));

  // The badge gets a pointer to this slot, so the index must stay below VIEW_SUGGESTIONS;
  // suggestions() sees to that by capping its count. The next layout overwrites the slots.
  AvatarSpec& avatar = g_suggestion_avatars[i];
  avatar = AvatarSpec{static_cast<uint32_t>(row.avatar.serial), row.avatar.denomination, row.avatar.avatar_a,
                      row.avatar.avatar_b};
  ui_class_badge(theme, row.class_code, kBadgeSize, static_cast<int32_t>(m.radius_s), &avatar);

  kit_open_anonymous();
  KitElementDecl column{};
  column.layout.sizing.width = kit_grow(0, 0);
  column.layout.child_gap = 1;
  column.layout.direction = KIT_TOP_TO_BOTTOM;
  kit_configure(&column);
  kit_open_anonymous();
  KitElementDecl name_row{};
  name_row.layout.child_gap = u16(m.s);
  name_row.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  kit_configure(&name_row);
  ui_text(theme, or_empty(row.name), colour(theme, THEME_COLOUR_TEXT), m.fs_s, m.font_medium);
  if (row.favorite) ui_icon(theme, ICON_STAR, colour(theme, THEME_COLOUR_ACCENT), m.icon - 4);
  kit_close();
  ui_text_body(theme, or_empty(row.address), colour(theme, THEME_COLOUR_ACCENT_2), m.fs_xs);
  if (row.send_count > 0)
    ui_text_body(theme, ui_frame_printf(ctx, "%d sent", row.send_count), colour(theme, THEME_COLOUR_TEXT_MUTED),
                 m.fs_xs);
  kit_close();
  kit_close();
}

void suggestions(UiContext* ctx, const ViewModel* vm, const ThemeRecord* theme, const ComposeMetrics& m) {
  // Caps the rows at VIEW_SUGGESTIONS, the size of the avatar array. With none, nothing is opened,
  // so no empty panel hangs under the field.
  const int32_t count = vm->suggestion_count < VIEW_SUGGESTIONS ? vm->suggestion_count : VIEW_SUGGESTIONS;
  if (count <= 0) return;
  kit_open(kit_id("compose_to_suggest"));
  KitElementDecl d{};
  d.layout.sizing.width = kit_fit(kSuggestMinWidth, kSuggestMaxWidth);
  d.layout.padding = KitPadding{u16(m.xs), u16(m.xs), u16(m.xs), u16(m.xs)};
  d.layout.child_gap = 1;
  d.layout.direction = KIT_TOP_TO_BOTTOM;
  d.background_color = ui_color_from_rgba(colour(theme, THEME_COLOUR_SURFACE));
  d.corner_radius = ui_radius_all(m.radius_m);
  d.border = border_all(colour(theme, THEME_COLOUR_DIVIDER), 1);
  // Ties the panel's top left corner to the bottom left of the wrapper that to_field has open, 2
  // below it, so suggestions() must be called before that wrapper is closed.
  d.floating.attach_to = KIT_ATTACH_TO_PARENT;
  d.floating.element_point = KIT_ATTACH_LEFT_TOP;
  d.floating.parent_point = KIT_ATTACH_LEFT_BOTTOM;
  d.floating.offset = KitVec2{0, kSuggestGap};
  d.floating.z_index = kSuggestZ;
  kit_configure(&d);
  for (int32_t i = 0; i < count; i++) suggestion_row(ctx, theme, m, vm->suggestions[i], i);
  kit_close();
}

void to_field(UiContext* ctx, const ViewModel* vm, const ThemeRecord* theme, const ComposeMetrics& m) {
  kit_open(kit_id("compose_to_wrap"));
  KitElementDecl d{};
  d.layout.sizing.width = kit_grow(0, 0);
  d.layout.direction = KIT_TOP_TO_BOTTOM;
  kit_configure(&d);
  ui_text_field(ctx, theme, "compose_to", kToSlot, vm->compose_to, vm->compose_to_caret, kToFieldHeight,
                vm->compose_to_anchor, vm->compose_to_focused, 0, kToPlaceholder, ICON_USERS);
  suggestions(ctx, vm, theme, m);
  kit_close();
}

const char* format_label(const ViewModel* vm) {
  // Without an editor, or with a format outside 0 to 3 such as 7, the label falls back to 1,
  // "Plain text", which keeps the index inside kFormatNames.
  int32_t format = vm->compose_editor ? vm->compose_editor->body_format : 1;
  if (format < 0 || format > 3) format = 1;
  return kFormatNames[format];
}

void format_button(const ViewModel* vm, const ThemeRecord* theme, const ComposeMetrics& m) {
  focus_ring_open(vm, theme, kFocusFormat);
  ui_button(theme, "compose_body_format", ICON_CHEVRON_DOWN, format_label(vm), UI_ACTION_BODY_FORMAT, 0,
            colour(theme, THEME_COLOUR_TEXT), m.fs_s);
  // Two values are in play: compose_body_format opens the menu and picks the accented choice,
  // while the button's label comes from the editor's body_format. A non-zero value outside 1 to 3
  // opens the menu with no choice accented.
  if (vm->compose_body_format != 0) {
    kit_open(kit_id("compose_format_choices"));
    KitElementDecl d{};
    d.layout.padding = KitPadding{4, 4, 4, 4};
    d.layout.child_gap = 2;
    d.layout.direction = KIT_TOP_TO_BOTTOM;
    d.background_color = ui_color_from_rgba(colour(theme, THEME_COLOUR_SURFACE));
    // Attached by id because the open parent here is the focus wrapper, not the button. The id
    // must stay the same as the button's above.
    d.floating.attach_to = KIT_ATTACH_TO_ELEMENT;
    d.floating.parent_id = kit_id("compose_body_format").id;
    d.floating.element_point = KIT_ATTACH_LEFT_TOP;
    d.floating.parent_point = KIT_ATTACH_LEFT_BOTTOM;
    d.floating.z_index = kFormatMenuZ;
    kit_configure(&d);
    static constexpr const char* kChoiceIds[] = {"body_plain", "body_md", "body_html"};
    for (int32_t format = 1; format <= 3; format++) {
      const uint32_t c = colour(theme, vm->compose_body_format == format ? THEME_COLOUR_ACCENT : THEME_COLOUR_TEXT);
      // The button above sends this action with 0 and the choices send it with 1 to 3, so 0 is not
      // free to mean the legacy format.
      ui_button(theme, kChoiceIds[format - 1], ICON_FILE_TEXT, kFormatNames[format], UI_ACTION_BODY_FORMAT, format, c,
                m.fs_s);
    }
    kit_close();
  }
  kit_close();
}

float body_height(const ViewModel* vm) {
  // The body gives up height to what is shown below it: 110 while files are sent, 190 for other
  // progress, 260 otherwise. The files case is tested first because a send with files can show
  // progress too and needs the smaller body.
  if (sending(vm) && has_files(vm)) return kBodyWithFiles;
  return progress_shown(vm) ? kBodyWithProgress : kBodyPlain;
}

// Chip `j` with its (already fitted) name.
void file_chip(const ViewModel* vm, const ThemeRecord* theme, const ComposeMetrics& m, int32_t j, const char* name) {
  kit_open(kit_idi("compose_file", static_cast<uint32_t>(j)));
  KitElementDecl d{};
  d.layout.padding = KitPadding{u16(m.m), u16(m.s), 4, 4};
  d.layout.child_gap = u16(m.s);
  d.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  d.background_color = ui_color_from_rgba(colour(theme, THEME_COLOUR_CHIP_BG));
  d.corner_radius = ui_radius_all(m.radius_s);
  d.border = border_all(colour(theme, THEME_COLOUR_DIVIDER), 1);
  kit_configure(&d);
  const uint32_t muted = colour(theme, THEME_COLOUR_TEXT_MUTED);
  ui_icon_default(theme, ICON_FILE_TEXT, muted);
  ui_text_body(theme, name, colour(theme, THEME_COLOUR_TEXT), m.fs_xs);
  // While sending, the chip loses its remove button and gets narrower; chip_frame_width makes the
  // same test, and the two must agree.
  if (!sending(vm)) {
    kit_open(kit_idi("compose_file_x", static_cast<uint32_t>(j)));
    KitElementDecl x{};
    x.layout.padding = KitPadding{kChipXPad, kChipXPad, kChipXPad, kChipXPad};
    x.background_color = hover_fill(theme, kit_hovered());
    x.corner_radius = ui_radius_all(m.radius_s);
    kit_configure(&x);
    kit_on_hover(ui_on_hover_action, ui_action_pack(UI_ACTION_REMOVE_FILE, j));
    ui_icon_default(theme, ICON_X, muted);
    kit_close();
  }
  kit_close();
}

// A chip's width beside its name: paddings, icons, gaps and border.
float chip_frame_width(const ViewModel* vm, const ComposeMetrics& m) {
  // Adds up what file_chip lays out around the name: left and right padding, icon, gap and 2 for
  // the border, then the remove button's gap, icon and padding. With m.m 12, m.s 8 and an icon of
  // 16 that is 46, or 74 with the button. A change to the chip's layout has to be made here too,
  // or rows break at the wrong width.
  float w = m.m + m.s + static_cast<float>(m.icon) + m.s + 2;
  if (!sending(vm)) w += m.s + static_cast<float>(m.icon) + 2 * kChipXPad;
  return w;
}

// The Attach button and the number of attached files stay in view; the chips
// under them run in rows across the dialog's `width` and scroll, so every
// listed file can be reached however many there are, also while a send has
// shrunk the room.
void files(UiContext* ctx, const ViewModel* vm, const ThemeRecord* theme, const ComposeMetrics& m, float width) {
  const int32_t count = vm->compose_attachment_count > 0 ? vm->compose_attachment_count : 0;
  const uint32_t muted = colour(theme, THEME_COLOUR_TEXT_MUTED);
  // Skipped only while sending without files, when the row would have neither button nor count.
  if (!sending(vm) || count > 0) {
    kit_open(kit_id("compose_files_head"));
    KitElementDecl head{};
    head.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
    head.layout.child_gap = u16(m.m);
    head.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
    kit_configure(&head);
    if (!sending(vm)) {
      focus_ring_open(vm, theme, kFocusAttach);
      ui_button(theme, "compose_attach", ICON_PAPERCLIP, "Attach", UI_ACTION_PICK_FILES, 0,
                colour(theme, THEME_COLOUR_TEXT), m.fs_s);
      kit_close();
    }
    if (count > 0) {
      // Above 32 files the line says that the list is cut: 40 files read "40 files attached; the
      // first 32 are listed".
      const char* line = count == 1             ? "1 file attached"
                         : count <= kListedFiles ? ui_frame_printf(ctx, "%d files attached", count)
                                                 : ui_frame_printf(ctx, "%d files attached; the first %d are listed",
                                                                   count, kListedFiles);
      kit_open(kit_id("compose_files_count"));
      KitElementDecl c{};
      kit_configure(&c);
      ui_text_body(theme, line, muted, m.fs_xs);
      kit_close();
    }
    kit_close();
  }
  if (count == 0) return;

  kit_open(kit_id("compose_files"));
  scroll_column(KitSizing{kit_grow(0, 0), kit_fit(0, kFilesMaxHeight)}, KitPadding{}, u16(m.s));
  const float frame = chip_frame_width(vm, m), room = width - kScrollbarRoom;
  // A long name gets what the frame leaves of the row, but at least 80, so a narrow dialog still
  // shows some of it. Room 500 and frame 74 allow 426.
  const float name_most = room - frame > kChipNameLeast ? room - frame : kChipNameLeast;
  float used = 0;
  open_row(u16(m.s), false);
  for (int32_t j = 0; j < count && j < kListedFiles; j++) {
    const char* name = ui_ellipsize_to_width(ctx, or_empty(vm->compose_attachment_names[j]), m.font_body, m.fs_xs,
                                             name_most);
    // Measures the fitted name, in the font and size it was fitted with; the full name would break
    // rows too early.
    const float w = frame + ui_measure_text(ctx, name, static_cast<int32_t>(std::strlen(name)), m.font_body, m.fs_xs);
    // Breaks to a new row when the chip and its gap no longer fit. With room 500, gap 8 and chips
    // of 200, two take 408 and a third would need 616, so it starts the next row. The used > 0
    // test keeps a chip wider than the room from leaving an empty row before it.
    if (used > 0 && used + m.s + w > room) {
      kit_close();
      open_row(u16(m.s), false);
      used = 0;
    }
    used += (used > 0 ? m.s : 0) + w;
    file_chip(vm, theme, m, j, name);
  }
  kit_close();
  kit_close();
  ui_scrollbar(theme, "compose_files");
}

void retention_row(const ViewModel* vm, const ThemeRecord* theme, const ComposeMetrics& m) {
  open_row(u16(m.m));

  kit_open(kit_id("compose_retention_slot"));
  KitElementDecl slot{};
  // The fixed width keeps the note beside it in place when the button gives way to plain text
  // while busy.
  slot.layout.sizing.width = kit_fixed(kRetentionSlotWidth);
  slot.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  kit_configure(&slot);
  const char* label = vm->retention_label ? vm->retention_label : kRetentionDefault;
  if (sending(vm)) {
    ui_text_body(theme, label, colour(theme, THEME_COLOUR_TEXT_MUTED), m.fs_s);
  } else {
    focus_ring_open(vm, theme, kFocusRetention);
    ui_button(theme, "compose_retention", ICON_SERVER, label, UI_ACTION_COMPOSE_RETENTION, 0,
              colour(theme, THEME_COLOUR_TEXT), m.fs_s);
    kit_close();
  }
  kit_close();

  kit_open(kit_id("compose_retention_note"));
  KitElementDecl note{};
  note.layout.sizing.width = kit_grow(0, 0);
  kit_configure(&note);
  ui_text_body(theme, vm->retention_hint ? vm->retention_hint : kRetentionNoteDefault,
               colour(theme, THEME_COLOUR_TEXT_MUTED), m.fs_xs);
  kit_close();
  kit_close();
}

// The notice, unless a field's error line already says the same.
void notice_row(const UiContext* ctx, const ViewModel* vm, const ThemeRecord* theme, const ComposeMetrics& m) {
  const char* notice = vm->compose_status_text;
  if (!notice_wanted(ctx, notice)) return;
  kit_open(kit_id("compose_notice"));
  KitElementDecl d{};
  d.layout.sizing.width = kit_grow(0, 0);
  d.layout.padding = KitPadding{u16(m.s), u16(m.s), u16(m.s), u16(m.s)};
  d.layout.child_gap = u16(m.s);
  d.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  d.corner_radius = ui_radius_all(m.radius_s);
  const uint32_t warn = colour(theme, THEME_COLOUR_WARN);
  d.border = border_all(warn, 1);
  kit_configure(&d);
  ui_icon_default(theme, ICON_CIRCLE_HELP, warn);
  ui_text_body(theme, notice, warn, m.fs_s);
  kit_close();
}

void send_button(const ViewModel* vm, const ThemeRecord* theme, const ComposeMetrics& m) {
  const bool busy = sending(vm);
  kit_open(kit_id("compose_send"));
  KitElementDecl d{};
  d.layout.padding = KitPadding{u16(m.l), u16(m.l), u16(m.s), u16(m.s)};
  d.layout.child_gap = u16(m.s);
  d.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  d.corner_radius = ui_radius_all(m.radius_m);
  d.background_color = ui_color_from_rgba(colour(theme, busy ? THEME_COLOUR_ACCENT_DIM : THEME_COLOUR_ACCENT));
  // Draws its own ring instead of using focus_ring_open, in the text colour, because an accent
  // ring would not show on the accent fill.
  if (vm->compose_focus_part == kFocusSend) d.border = border_all(colour(theme, THEME_COLOUR_TEXT), 2);
  kit_configure(&d);
  if (!busy) kit_on_hover(ui_on_hover_action, ui_action_pack(UI_ACTION_SEND, 0));
  const uint32_t c = colour(theme, busy ? THEME_COLOUR_TEXT_MUTED : THEME_COLOUR_BACKGROUND);
  ui_icon_default(theme, ICON_SEND, c);
  ui_text(theme, !busy ? "Send" : vm->compose_draft_saving ? "Saving draft..." : "Sending...", c, m.fs_body,
          m.font_strong);
  kit_close();
}

void button_row(const ViewModel* vm, const ThemeRecord* theme, const ComposeMetrics& m) {
  kit_open_anonymous();
  KitElementDecl row{};
  row.layout.sizing.width = kit_grow(0, 0);
  row.layout.child_gap = u16(m.s);
  row.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  kit_configure(&row);
  send_button(vm, theme, m);
  const uint32_t muted = colour(theme, THEME_COLOUR_TEXT_MUTED);
  if (sending(vm)) {
    // Three outcomes: a button while the send can be cancelled, otherwise the cancel text if there
    // is one, otherwise nothing.
    if (vm->compose_can_cancel)
      ui_button(theme, "compose_cancel_send", ICON_X, "Cancel send", UI_ACTION_SEND_CANCEL, 0,
                colour(theme, THEME_COLOUR_TEXT), m.fs_s);
    else if (vm->compose_cancel_text && *vm->compose_cancel_text)
      ui_text_body(theme, vm->compose_cancel_text, muted, m.fs_xs);
  } else {
    focus_ring_open(vm, theme, kFocusDraft);
    ui_button(theme, "compose_draft", ICON_FILE_TEXT, "Save draft", UI_ACTION_DRAFT, 0,
              colour(theme, THEME_COLOUR_TEXT), m.fs_s);
    kit_close();
  }
  ui_spacer();
  // The progress test comes first because busy is normally set as well during a send; swapped, the
  // background hint would give way to "Working...".
  const char* hint = progress_shown(vm) ? "You can close this; sending continues in the background."
                     : sending(vm)      ? "Working..."
                                        : "Ctrl+Enter sends. Esc closes.";
  ui_text_body(theme, hint, muted, m.fs_xs);
  kit_close();
}

// The step's line (a wait names its reason and can be long) in whole words
// over at most three lines, ellipsized past them, the percent beside it rather
// than over its end, then the bar. `width` is the block's inner width.
void step_line(UiContext* ctx, const ViewModel* vm, const ThemeRecord* theme, const ComposeMetrics& m, float width) {
  const uint32_t muted = colour(theme, THEME_COLOUR_TEXT_MUTED);
  kit_open(kit_id("compose_step_line"));
  KitElementDecl row{};
  row.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  row.layout.child_gap = u16(m.m);
  kit_configure(&row);
  kit_open(kit_id("compose_step_text"));
  KitElementDecl line{};
  line.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  kit_configure(&line);
  // Leaves 40 for the percent and one gap: a width of 540 with m.m 12 wraps the text at 488.
  // Wrapped at the full width, the lines would be too long for the space beside the percent.
  const float text_width = width - kStepPercentWidth - m.m;
  ui_text_body(theme,
               ui_wrap_ellipsized(ctx, vm->compose_step_text, u16(m.font_body), u16(m.fs_xs), kStepLines, text_width),
               muted, m.fs_xs);
  kit_close();
  ui_text_body(theme, ui_frame_printf(ctx, "%d%%", vm->compose_percent), muted, m.fs_xs);
  kit_close();
  // Clamped for the bar only; the text above shows the number as the view model holds it.
  const int32_t percent = vm->compose_percent < 0 ? 0 : vm->compose_percent > 100 ? 100 : vm->compose_percent;
  track_bar(TrackBar{.id = "compose_step_bar",
                     .height = kStepBarHeight,
                     .radius = kStepBarRadius,
                     .colour = colour(theme, THEME_COLOUR_CHIP_BG),
                     .fill_colour = colour(theme, THEME_COLOUR_ACCENT)},
            static_cast<float>(percent) / 100.0f);
}

void progress_block(UiContext* ctx, const ViewModel* vm, const ThemeRecord* theme, const ComposeMetrics& m,
                    float width) {
  kit_open(kit_id("compose_progress"));
  box_column(KitSizing{kit_grow(0, 0), kit_fit(0, 0)}, u16(m.s), u16(m.s), ui_color_transparent(), m.radius_s,
             colour(theme, THEME_COLOUR_DIVIDER));
  // Takes off the box's padding on both sides, so that step_line wraps to the inner width.
  step_line(ctx, vm, theme, m, width - 2 * m.s);

  open_row(u16(m.m));
  for (int32_t j = 0; j < 4; j++) compose_step(theme, m, j, vm->compose_step);
  kit_close();

  // The per-file and per-server rows scroll in what the dialog has left, so
  // the step line above and the buttons below always stay on screen.
  if (has_files(vm) && vm->compose_progress) {
    kit_open(kit_id(kProgressDetail));
    scroll_column(KitSizing{kit_grow(0, 0), kit_fit(0, 0)}, KitPadding{}, 0);
    ui_compose_progress_steps(ctx, vm, theme);
    kit_close();
    ui_scrollbar(theme, kProgressDetail);
  }
  kit_close();
}

}  // namespace

void ui_compose_modal(UiContext* ctx, const ViewModel* vm, const ThemeRecord* theme) {
  if (!ctx || !vm || !vm->compose_open) return;
  const ComposeMetrics m = compose_metrics(theme);
  // Opens the scrim and leaves it open; the last kit_close of this function ends it. The dialog is
  // sized from the window size returned here.
  const KitDims window = window_scrim_open(ctx, "modal_scrim", KIT_ATTACH_TO_PARENT, kScrimZ);
  const float window_w = window.width, window_h = window.height;
  on_click(UI_ACTION_SCRIM, 0);

  const float share = sending(vm) && has_files(vm) ? kHeightShareFiles : kHeightShare;
  // The larger of share and minimum wins, so in a 1000 x 700 window the dialog stays 560 x 680
  // rather than shrinking to 450 x 630.
  const float modal_w = kWidthShare * window_w > kMinWidth ? kWidthShare * window_w : kMinWidth;
  const float modal_h = share * window_h > kMinHeight ? share * window_h : kMinHeight;
  kit_open(kit_id("modal"));
  KitElementDecl modal{};
  modal.layout.sizing = KitSizing{kit_fixed(modal_w), kit_fixed(modal_h)};
  modal.layout.padding = KitPadding{u16(m.l), u16(m.l), u16(m.l), u16(m.l)};
  modal.layout.child_gap = u16(m.m);
  modal.layout.direction = KIT_TOP_TO_BOTTOM;
  modal.background_color = ui_color_from_rgba(colour(theme, THEME_COLOUR_NAV_BG));
  modal.corner_radius = ui_radius_all(m.radius_l);
  modal.border = border_all(colour(theme, THEME_COLOUR_DIVIDER), 1);
  kit_configure(&modal);

  title_row(vm, theme, m);
  to_field(ctx, vm, theme, m);
  ui_compose_subject_field(ctx, theme, vm->compose_subject, vm->compose_subject_caret, vm->compose_subject_anchor,
                           vm->compose_subject_focused);
  format_button(vm, theme, m);
  ui_compose_body_field(ctx, theme, vm->compose_body, vm->compose_body_caret, vm->compose_body_anchor,
                        vm->compose_body_focused, body_height(vm));
  // The inner width is handed down because the files and the progress block fit names and wrap
  // text while the layout is still being built.
  files(ctx, vm, theme, m, modal_w - 2 * m.l);
  retention_row(vm, theme, m);
  notice_row(ctx, vm, theme, m);
  if (progress_shown(vm)) progress_block(ctx, vm, theme, m, modal_w - 2 * m.l);
  button_row(vm, theme, m);

  kit_close();  // modal
  kit_close();  // scrim
}
