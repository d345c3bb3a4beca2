/*
 * Builds text fields with their icon, selection, text, caret and error line, and also a progress
 * bar and a row of chips, as kit elements declared anew on each call. ui_text_field takes the
 * field's box from an earlier layout, has ui_field_layout break the text into the context's slot,
 * and leaves its offsets in that slot for the hit test. Selection and caret are floating boxes
 * computed from those offsets while the text is placed by the layout, so padding, inset and
 * offsets must change together.
 */
#include "gui/shell/ui_text_field.h"

#include <cstring>

#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_context.h"
#include "gui/shell/ui_widgets.h"
#include "render/icon_glyphs.h"
#include "uikit/kit.h"

namespace {

// Stands in for the width until an earlier layout can supply one.
constexpr float kUnknownFieldWidth = 400;
// Keeps a very narrow field from handing a zero or negative width to the line breaking.
constexpr float kMinWrapWidth = 40;
constexpr int16_t kFieldOverlayZ = 11;
// On the 0 to 255 scale of the colour channels, so about 38 percent: what lies beneath stays
// visible.
constexpr float kSelectionAlpha = 96;
constexpr float kErrorMaxWidth = 900;
constexpr float kNarrowField = 360;
// The body's number must agree with the compose_body_clip row below, or the body would stop
// following its caret.
constexpr int32_t kSlotComposeBody = 3, kSlotComposeSubject = 4;
constexpr float kSubjectHeight = 48;
constexpr uint16_t kProgressGap = 3;
constexpr float kTrackHeight = 6, kTrackRadius = 3;

// Ties a slot to the fixed id of its clip box. follow_caret looks up the scroll container by that
// id, so a slot without a row here keeps a scroll of 0.
struct ScrollingClip {
  int32_t slot;
  const char* id;
};
constexpr ScrollingClip kScrollingClips[] = {
    {3, "compose_body_clip"}, {13, "profile_desc_clip"}, {20, "help_text_clip"}};

const char* scrolling_clip(int32_t slot) {
  for (const ScrollingClip& c : kScrollingClips)
    if (c.slot == slot) return c.id;
  return nullptr;
}

uint16_t u16(int32_t v) { return static_cast<uint16_t>(v); }
float f(int32_t v) { return static_cast<float>(v); }

// Attaches by the left top corners of overlay and parent, so x and y count from the parent's
// corner. Pointer passthrough lets hovers and presses reach the field beneath the overlay.
KitFloatingConfig overlay_at(float x, float y) {
  KitFloatingConfig fl{};
  fl.attach_to = KIT_ATTACH_TO_PARENT;
  fl.element_point = KIT_ATTACH_LEFT_TOP;
  fl.parent_point = KIT_ATTACH_LEFT_TOP;
  fl.offset = KitVec2{x, y};
  fl.z_index = kFieldOverlayZ;
  fl.pointer_capture = KIT_POINTER_PASSTHROUGH;
  return fl;
}

// Call it while the field is the open element: the box attaches to whatever element encloses it,
// and the offsets are meant from the field's corner.
void overlay_box(float x, float y, float width, float height, KitColor colour) {
  kit_open_anonymous();
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_fixed(width), kit_fixed(height)};
  d.background_color = colour;
  d.floating = overlay_at(x, y);
  kit_configure(&d);
  kit_close();
}

// The default dark palette leaves the placeholder colour fully transparent;
// a hint nobody can see is no hint, so such a theme shows it in its dim text.
uint32_t placeholder_colour(const ThemeRecord* theme) {
  // Red sits in the lowest byte of a packed colour and alpha in the highest, so the shift leaves
  // alpha alone.
  const uint32_t colour = ui_widget_colour(theme, THEME_COLOUR_PLACEHOLDER);
  return (colour >> 24) != 0 ? colour : ui_widget_colour(theme, THEME_COLOUR_TEXT_DIM);
}

// Wrapping is off because the lines are already broken when they get here; a second wrap would
// move text away from the lines that caret and selection are computed for.
void field_text(KitString text, uint32_t colour, int32_t font_id, int32_t font_size, float line_height) {
  KitTextConfig config{};
  config.color = ui_color_from_rgba(colour);
  config.font_id = u16(font_id);
  config.font_size = u16(font_size);
  config.line_height = static_cast<uint16_t>(line_height);
  config.wrap_mode = KIT_WRAP_NONE;
  kit_text(text, &config);
}

// Geometry of the field as laid out this frame.
struct FieldGeometry {
  // text_x and text_y lead from the field's left top corner to the first line before scrolling;
  // scroll is the distance the text has moved up, never negative.
  float line_height;
  float text_x, text_y, scroll;
};

// Keeps the caret line of a scrolling field inside its container when the
// field gains focus or the caret moves; the position is clamped every frame.
float follow_caret(UiFieldSlot* s, const char* clip, int32_t caret, int32_t focused, const FieldGeometry& g,
                   int32_t caret_line) {
  // Nothing is found before the clip box has been laid out once; the field then starts unscrolled.
  KitScrollData data = kit_get_scroll_container_data(kit_id(clip));
  if (!data.found || !data.scroll_position) return 0;
  // The kit stores the scrolled position as a negative y; here it is a positive distance from the
  // top, and it is negated again when written back.
  float pos = -data.scroll_position->y;
  const float view = data.viewport.height;
  float max = data.content.height - view;
  if (max < 0) max = 0;
  // Only a new focus or a moved caret pulls the view along, so a user can scroll away from a caret
  // that stays put.
  if (focused && (!s->last_focused || caret != s->last_caret)) {
    const float top = static_cast<float>(caret_line) * g.line_height + g.text_y;
    if (top < pos) pos = top;
    if (top + g.line_height > pos + view) pos = top + g.line_height - view;
  }
  // Text that has become shorter would otherwise leave the view past its end.
  if (pos > max) pos = max;
  if (pos < 0) pos = 0;
  data.scroll_position->y = -pos;
  return pos;
}

// Where a field's error line goes: right of a narrow field when the window
// has room there, else inside the field's right end when it fits right of
// the typed text; a wider line goes under the field, where it covers neither
// the text nor what lies left of the field.
struct ErrorPlace {
  // Decides the layout as well as the place: a line under the field takes up room in the caller's
  // column, while the other two float and take none.
  bool under;
  float x;  // from the field's left edge, for a line over or beside it
};

// Tries beside, inside and under in that order. Say space_s is 8 and space_m 12: a 300 px field at
// x 100 with a 200 px line would end at 408 + 200 = 608, which fits a 1000 px window, so x is 308.
ErrorPlace error_place(UiContext* ctx, const ThemeRecord* theme, float field_x, float field_width, float text_end) {
  const char* message = ctx->field_error_text;
  const int32_t space_xs = ui_widget_metric(theme, THEME_METRIC_SPACE_XS);
  const int32_t space_s = ui_widget_metric(theme, THEME_METRIC_SPACE_S);
  const int32_t space_m = ui_widget_metric(theme, THEME_METRIC_SPACE_M);
  const int32_t icon = ui_widget_metric(theme, THEME_METRIC_ICON_SIZE);
  const int32_t font_id = ui_widget_metric(theme, THEME_METRIC_FONT_ID_BODY);
  const int32_t font_size = ui_widget_metric(theme, THEME_METRIC_FONT_SIZE_S);
  const float text_width = ui_field_measure(ctx, font_id, font_size, message, static_cast<int32_t>(strlen(message)));
  // Two of the four spaces are the line's side padding; the other two leave room for the gap
  // between icon and text.
  const float box_width = f(icon) + text_width + 4 * f(space_s);
  const float window_width = kit_layout_dimensions().width;
  const float right_of_field = field_x + field_width + f(space_s);
  if (field_width < kNarrowField && right_of_field + box_width <= window_width - f(space_m))
    return ErrorPlace{false, field_width + f(space_s)};
  // For a 600 px field, a 200 px line and space_xs 4 this is 396; with space_s 8 the line goes
  // there as long as the text ends by 388.
  const float inside = field_width - box_width - f(space_xs);
  if (inside >= text_end + f(space_s)) return ErrorPlace{false, inside};
  return ErrorPlace{true, 0};
}

void declare_error_line(UiContext* ctx, const ThemeRecord* theme, int32_t slot, const FieldGeometry& g,
                        const ErrorPlace& place, float field_width) {
  const char* message = ctx->field_error_text;
  const int32_t space_xs = ui_widget_metric(theme, THEME_METRIC_SPACE_XS);
  const int32_t space_s = ui_widget_metric(theme, THEME_METRIC_SPACE_S);
  const int32_t icon = ui_widget_metric(theme, THEME_METRIC_ICON_SIZE);
  const int32_t font_size = ui_widget_metric(theme, THEME_METRIC_FONT_SIZE_S);
  const uint32_t warn = ui_widget_colour(theme, THEME_COLOUR_WARN);
  // One text line with space_xs above and below, plus 2 px for the top and bottom border.
  const float line_box = 2 * f(space_xs) + g.line_height + 2;

  if (place.under) {
    // The gap above the line, in the caller's column.
    kit_open_anonymous();
    KitElementDecl gap{};
    gap.layout.sizing = KitSizing{kit_fixed(1), kit_fixed(f(space_xs))};
    kit_configure(&gap);
    kit_close();
  }
  kit_open(kit_idi("field_error", static_cast<uint32_t>(slot)));
  KitElementDecl d{};
  if (place.under) {
    // As wide as its text, never wider than the field; a longer text wraps.
    const float widest = field_width < kErrorMaxWidth ? field_width : kErrorMaxWidth;
    d.layout.sizing = KitSizing{kit_fit(0, widest), kit_fit(line_box, 0)};
    d.layout.padding = KitPadding{u16(space_s), u16(space_s), u16(space_xs), u16(space_xs)};
  } else {
    // The fixed height already includes the vertical space, so only the sides get padding and the
    // centre alignment does the rest.
    d.layout.sizing = KitSizing{kit_fit(0, kErrorMaxWidth), kit_fixed(line_box)};
    d.layout.padding = KitPadding{u16(space_s), u16(space_s), 0, 0};
  }
  d.layout.child_gap = u16(space_xs);
  d.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  d.background_color = ui_color_from_rgba(ui_widget_colour(theme, THEME_COLOUR_NAV_BG));
  d.corner_radius = ui_radius_all(f(ui_widget_metric(theme, THEME_METRIC_RADIUS_S)));
  d.border = KitBorderConfig{ui_color_from_rgba(warn), KitBorderWidth{1, 1, 1, 1}};
  if (!place.under) {
    // overlay_at joins the left top corners; switching both points to the left centre makes a y of
    // 0 centre the line on the field's height.
    d.floating = overlay_at(place.x, 0);
    d.floating.element_point = KIT_ATTACH_LEFT_CENTER;
    d.floating.parent_point = KIT_ATTACH_LEFT_CENTER;
  }
  kit_configure(&d);
  ui_icon(theme, ICON_CIRCLE_HELP, warn, icon);
  ui_text_body(theme, message, warn, font_size);
  kit_close();
}

// Where the field's text ends, from the field's left edge: its widest line.
float typed_text_end(const UiContext* ctx, const UiFieldSlot& s, bool in_range, int32_t slot, bool live,
                     const FieldGeometry& g) {
  // Stays 0 for a field that is not live, so an error line may cover the placeholder.
  float widest = 0;
  if (live && in_range) {
    for (int32_t i = 0; i < s.line_count; i++) {
      // Asking for the position just after the line's last character yields the width of the whole
      // line.
      const float w = ui_field_line_width(ctx, slot, i, s.lines[i].start + s.lines[i].length);
      if (w > widest) widest = w;
    }
  } else if (live) {
    // The scratch slot is not in the context, so the line functions cannot look it up by number
    // and its text is measured directly.
    widest = ui_field_measure(ctx, s.font_id, s.font_size, s.text, s.length);
  }
  return g.text_x + widest;
}

void declare_lines(const UiFieldSlot& s, uint32_t colour, int32_t font_id, int32_t font_size) {
  for (int32_t i = 0; i < s.line_count; i++) {
    const UiFieldLine& line = s.lines[i];
    // A line's length can include its newline, which counts for caret positions but must not be
    // drawn.
    int32_t length = line.length;
    while (length > 0 && s.text[line.start + length - 1] == '\n') --length;
    // An empty line still needs an element of full line height, or the lines after it would move
    // up while caret and selection stay where they were computed.
    if (length == 0) {
      kit_open_anonymous();
      KitElementDecl d{};
      d.layout.sizing = KitSizing{kit_fit(0, 0), kit_fixed(s.line_height)};
      kit_configure(&d);
      kit_close();
      continue;
    }
    // The string points into the slot's text and nothing is copied here, so that text has to
    // outlive the kit's use of it.
    field_text(KitString{length, s.text + line.start}, colour, font_id, font_size, s.line_height);
  }
}

}  // namespace

// caret and anchor are byte offsets into text, and equal values mean no selection. The id must
// stay the same from frame to frame, because the field's previous box is found by it. A missing
// text counts as empty, and without a context nothing is declared.
void ui_text_field(UiContext* ctx, const ThemeRecord* theme, const char* id, int32_t slot, const char* text,
                   int32_t caret, float height, int32_t anchor, int32_t focused, int32_t multiline,
                   const char* placeholder, const char* icon_glyph) {
  if (!ctx) return;
  const char* value = text ? text : "";
  const int32_t n = static_cast<int32_t>(strlen(value));
  // Focus alone makes an empty field live, so the placeholder disappears before anything is typed.
  const bool live = focused || n > 0;
  const bool show_placeholder = placeholder && *placeholder && !live;
  if (caret < 0) caret = 0;
  if (caret > n) caret = n;
  // The selection runs from the smaller to the larger offset: caret 2 with anchor 7 gives 2 to 7.
  // As the caret is already within 0 to n, the smaller end can only be too low and the larger only
  // too high.
  int32_t sel_start = caret < anchor ? caret : anchor, sel_end = caret > anchor ? caret : anchor;
  if (sel_start < 0) sel_start = 0;
  if (sel_end > n) sel_end = n;
  if (sel_end < sel_start) sel_end = sel_start;

  const int32_t space_s = ui_widget_metric(theme, THEME_METRIC_SPACE_S);
  const int32_t space_m = ui_widget_metric(theme, THEME_METRIC_SPACE_M);
  const int32_t icon_size = ui_widget_metric(theme, THEME_METRIC_ICON_SIZE);
  const int32_t font_id = ui_widget_metric(theme, THEME_METRIC_FONT_ID_BODY);
  const int32_t font_size = ui_widget_metric(theme, THEME_METRIC_FONT_SIZE_S);
  const bool has_icon = icon_glyph && *icon_glyph;
  const float inset = has_icon ? f(icon_size + space_s) : 0;

  const KitElementId field_id = kit_id(id);
  // This is the box of an earlier layout, since the field is not open yet; a new width therefore
  // reaches the wrapping one frame late.
  const KitElementData last = kit_get_element_data(field_id);
  const float width = last.found ? last.box.width : kUnknownFieldWidth;
  // Takes off both side paddings, the icon's room and 2 px for the borders: 400 px with space_m 12
  // and no icon leaves 374.
  float wrap = width - 2 * f(space_m) - inset - 2;
  if (wrap < kMinWrapWidth) wrap = kMinWrapWidth;

  // A slot outside 1..35 is drawn from a scratch slot that no hit test reads.
  const bool in_range = slot >= 1 && slot < UI_FIELD_SLOTS;
  // Shared by all fields outside the range and refilled on each such call, so its contents hold
  // only until the next one.
  static UiFieldSlot scratch;
  UiFieldSlot* s = in_range ? &ctx->field_slots[slot] : &scratch;
  if (in_range) {
    ui_field_layout(ctx, slot, value, n, multiline, font_id, wrap, font_size);
  } else {
    // Without ui_field_layout nothing is wrapped: the whole text becomes a single line, in a
    // multiline field too.
    memset(&scratch, 0, sizeof scratch);
    scratch.text = value;
    scratch.length = n;
    scratch.font_id = font_id;
    scratch.font_size = font_size;
    scratch.line_height = f(font_size + 6);
    scratch.line_count = 1;
    scratch.lines[0] = UiFieldLine{0, n, 0};
  }

  FieldGeometry g{};
  g.line_height = s->line_height;
  // Before the first layout the origin is 0 and the requested height stands in for the real one.
  s->clip_x = last.found ? last.box.x : 0;
  s->clip_y = last.found ? last.box.y : 0;
  s->clip_height = last.found ? last.box.height : height;
  float element_height = height;
  g.text_x = f(space_m) + inset;
  const int32_t caret_line = in_range ? ui_field_caret_line(ctx, slot, caret) : 0;
  if (!multiline) {
    // The field grows if its line would not fit: with space_s 8 and line height 20 it is at least
    // 38 px high. At a height of 48 the text starts at (48 - 20) / 2 = 14.
    const float least = 2 * f(space_s) + g.line_height + 2;
    if (element_height < least) element_height = least;
    g.text_y = (element_height - g.line_height) / 2;
  } else {
    g.text_y = f(space_s);
    const char* clip = scrolling_clip(slot);
    if (clip) g.scroll = follow_caret(s, clip, caret, focused, g, caret_line);
    // Must follow follow_caret, which compares these with the new values; stored earlier, they
    // would hide every caret move and focus change.
    s->last_caret = caret;
    s->last_focused = focused ? 1 : 0;
  }
  s->text_x = g.text_x;
  s->text_y = g.text_y;
  s->scroll = g.scroll;

  const uint32_t accent = ui_widget_colour(theme, THEME_COLOUR_ACCENT);
  kit_open(field_id);
  KitElementDecl d{};
  d.layout.sizing.width = kit_grow(0, 0);
  // For the compose body the height is a lower bound and the field fills its column; other fields
  // keep exactly the computed height.
  d.layout.sizing.height = slot == kSlotComposeBody ? kit_grow(height, 0) : kit_fixed(element_height);
  d.layout.padding = KitPadding{u16(space_m), u16(space_m), u16(space_s), u16(space_s)};
  d.layout.child_alignment.y = multiline ? KIT_ALIGN_Y_TOP : KIT_ALIGN_Y_CENTER;
  d.background_color = ui_color_from_rgba(ui_widget_colour(theme, THEME_COLOUR_SURFACE));
  d.corner_radius = ui_radius_all(f(ui_widget_metric(theme, THEME_METRIC_RADIUS_M)));
  d.border = KitBorderConfig{ui_color_from_rgba(focused ? accent : ui_widget_colour(theme, THEME_COLOUR_DIVIDER)),
                             KitBorderWidth{1, 1, 1, 1}};
  kit_configure(&d);
  // Registered while the field is still the open element, before a child is opened. The packed
  // slot tells the action which field is meant.
  kit_on_hover(ui_on_hover_action, ui_action_pack(UI_ACTION_FIELD, slot));

  if (has_icon) {
    kit_open_anonymous();
    KitElementDecl box{};
    // Icon plus this padding add up to inset, so the text laid out after it begins at the text_x
    // used for the overlays.
    box.layout.padding.right = u16(space_s);
    kit_configure(&box);
    ui_icon(theme, icon_glyph, ui_widget_colour(theme, THEME_COLOUR_TEXT_MUTED), icon_size);
    kit_close();
  }

  // Needs a context slot, because the line lookups below go by slot number.
  if (in_range && focused && sel_end > sel_start) {
    const KitColor shade = KitColor{f(static_cast<int32_t>(accent & 0xFF)), f(static_cast<int32_t>(accent >> 8 & 0xFF)),
                                    f(static_cast<int32_t>(accent >> 16 & 0xFF)), kSelectionAlpha};
    const int32_t last_line = ui_field_caret_line(ctx, slot, sel_end);
    // Draws one box per touched line. With lines starting at 0 and 10, each 10 long, a selection
    // of 5 to 15 becomes 5 to 10 on the first and 10 to 15 on the second.
    for (int32_t line = ui_field_caret_line(ctx, slot, sel_start); line <= last_line; line++) {
      const UiFieldLine& l = s->lines[line];
      const int32_t from = sel_start > l.start ? sel_start : l.start;
      const int32_t to = sel_end < l.start + l.length ? sel_end : l.start + l.length;
      // Happens when the selection ends exactly where a line starts.
      if (to <= from) continue;
      const float x0 = ui_field_line_width(ctx, slot, line, from), x1 = ui_field_line_width(ctx, slot, line, to);
      if (!(x1 > x0 + 0.5f)) continue;
      // The box hangs on the field and not on the scrolling clip box, so the scroll has to be
      // subtracted by hand.
      overlay_box(x0 + g.text_x, static_cast<float>(line) * g.line_height + g.text_y - g.scroll, x1 - x0, g.line_height,
                  shade);
    }
  }

  // A single line longer than the field is cut at the field's inner edge:
  // without this box the text would widen the field past the room its
  // parent gives it and cover what lies beside it. The box does not scroll,
  // so the caret and the hit test keep their offsets.
  if (!multiline) {
    kit_open_anonymous();
    KitElementDecl cut{};
    cut.layout.sizing = KitSizing{kit_grow(0, 0), kit_grow(0, 0)};
    cut.clip.horizontal = true;
    kit_configure(&cut);
  }
  const char* clip = scrolling_clip(slot);
  // A scrolling field must use the very id that follow_caret looks up; the others get the slot
  // number in theirs to keep them apart.
  kit_open(clip ? kit_id(clip) : kit_idi("field_text_clip", static_cast<uint32_t>(slot)));
  KitElementDecl c{};
  c.layout.sizing = KitSizing{kit_grow(0, 0), kit_grow(0, 0)};
  c.layout.direction = KIT_TOP_TO_BOTTOM;
  // A single line sits at text_y = (height - line height) / 2, where the
  // caret and the hit test expect it; the grown clip box alone would put it
  // at the top padding.
  if (!multiline) c.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  c.clip.vertical = true;
  c.clip.kit_scroll = true;
  kit_configure(&c);
  if (!live)
    field_text(kit_str(show_placeholder ? placeholder : ""), placeholder_colour(theme), font_id,
               font_size, g.line_height);
  else
    declare_lines(*s, ui_widget_colour(theme, THEME_COLOUR_TEXT), font_id, font_size);
  kit_close();
  if (!multiline) kit_close();  // the cut

  // The context holds one error text and one slot number, so the line appears at the field drawn
  // with that slot.
  const bool error_shown = ctx->field_error_slot == slot && ctx->field_error_text && *ctx->field_error_text;
  ErrorPlace error{};
  if (error_shown) {
    error = error_place(ctx, theme, last.found ? last.box.x : 0, width,
                        typed_text_end(ctx, *s, in_range, slot, live, g));
    // A floating line has to be declared while the field is open, as that makes the field its
    // parent. A line under the field waits until the field is closed, so that it follows as a
    // sibling.
    if (!error.under) declare_error_line(ctx, theme, slot, g, error, width);
  }

  if (focused) {
    // For a scratch field, the width of the first caret bytes gives the same position on its
    // single line.
    const float x = in_range ? ui_field_line_width(ctx, slot, caret_line, caret)
                             : ui_measure_text(ctx, value, caret, font_id, font_size);
    // 1 px wide and 1 px short of the line at both ends; like the selection, it subtracts the
    // scroll itself.
    overlay_box(g.text_x + x, static_cast<float>(caret_line) * g.line_height + g.text_y + 1 - g.scroll, 1,
                g.line_height - 2, ui_color_from_rgba(accent));
  }
  kit_close();
  if (error_shown && error.under) declare_error_line(ctx, theme, slot, g, error, width);
}

void ui_compose_body_field(UiContext* ctx, const ThemeRecord* theme, const char* text, int32_t caret, int32_t anchor,
                           int32_t focused, float height) {
  // The 1 selects the multiline path, and for this slot the height passed in is a minimum.
  ui_text_field(ctx, theme, "compose_body", kSlotComposeBody, text, caret, height, anchor, focused, 1,
                "Write your message", nullptr);
}

void ui_compose_subject_field(UiContext* ctx, const ThemeRecord* theme, const char* text, int32_t caret, int32_t anchor,
                              int32_t focused) {
  // The 0 selects the single-line path, so the line is centred in the fixed height and a long
  // subject is cut at the field's edge.
  ui_text_field(ctx, theme, "compose_subject", kSlotComposeSubject, text, caret, kSubjectHeight, anchor, focused, 0,
                "Subject", nullptr);
}

void ui_progress_bar(const ThemeRecord* theme, const char* label, int32_t percent) {
  // Keeps the fill within the track whatever the caller computed.
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  kit_open_anonymous();
  KitElementDecl col{};
  col.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  col.layout.direction = KIT_TOP_TO_BOTTOM;
  col.layout.child_gap = kProgressGap;
  kit_configure(&col);
  ui_text_body(theme, label, ui_widget_colour(theme, THEME_COLOUR_TEXT_MUTED),
               ui_widget_metric(theme, THEME_METRIC_FONT_SIZE_XS));
  kit_open_anonymous();
  KitElementDecl track{};
  track.layout.sizing = KitSizing{kit_grow(0, 0), kit_fixed(kTrackHeight)};
  track.background_color = ui_color_from_rgba(ui_widget_colour(theme, THEME_COLOUR_CHIP_BG));
  track.corner_radius = ui_radius_all(kTrackRadius);
  kit_configure(&track);
  // At 0 only the empty track is declared. Otherwise the fill takes a share of the track's width,
  // 0.45 for 45 percent.
  if (percent > 0) {
    kit_open_anonymous();
    KitElementDecl fill{};
    fill.layout.sizing = KitSizing{kit_percent(static_cast<float>(percent) / 100.0f), kit_grow(0, 0)};
    fill.background_color = ui_color_from_rgba(ui_widget_colour(theme, THEME_COLOUR_ACCENT));
    fill.corner_radius = ui_radius_all(kTrackRadius);
    kit_configure(&fill);
    kit_close();
  }
  kit_close();
  kit_close();
}

// Makes one chip per part, so "a, b" gives "a" and "b". Blanks after a comma are skipped and those
// before it stay in the chip; a trailing comma yields one more, empty chip.
void ui_text_list_comma(UiContext* ctx, const ThemeRecord* theme, const char* text) {
  if (!text || !*text) return;
  const uint16_t space_xs = u16(ui_widget_metric(theme, THEME_METRIC_SPACE_XS));
  const uint32_t colour = ui_widget_colour(theme, THEME_COLOUR_TEXT);
  const int32_t font_size = ui_widget_metric(theme, THEME_METRIC_FONT_SIZE_XS);
  const char* part = text;
  for (;;) {
    const char* comma = strchr(part, ',');
    const int32_t length = static_cast<int32_t>(comma ? comma - part : static_cast<long>(strlen(part)));
    kit_open_anonymous();
    KitElementDecl d{};
    d.layout.padding = KitPadding{space_xs, space_xs, space_xs, space_xs};
    d.background_color = ui_color_from_rgba(ui_widget_colour(theme, THEME_COLOUR_CHIP_BG));
    d.corner_radius = ui_radius_all(f(ui_widget_metric(theme, THEME_METRIC_RADIUS_S)));
    kit_configure(&d);
    // A part ends at a comma and not at a terminator, so the precision in "%.*s" limits the copy
    // to its length.
    ui_text_body(theme, ui_frame_printf(ctx, "%.*s", length, part), colour, font_size);
    kit_close();
    // Has to come before the step to the next part, which needs a comma to start from.
    if (!comma) break;
    part = comma + 1;
    while (*part == ' ') ++part;
  }
}
