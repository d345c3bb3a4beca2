// The message rows of the list pane and the row-sized controls.
#include <cstring>

#include "gui/screens/list_pane.h"
#include "gui/screens/list_pane_parts.h"
#include "gui/shell/ui_context.h"
#include "gui/shell/ui_frame.h"
#include "gui/view_model.h"
#include "render/avatar.h"

using namespace list_parts;

namespace {

// The two controls ahead of the subject take kPickSide + kButtonSide = 18 + 22 = 40, which is
// kTwoControls, so the three change together. kLineMin equals kButtonSide, which leaves a button
// room in the shortest line.
constexpr float kPickSide = 18, kButtonSide = 22, kLineMin = 22;
// kRightPadExtra widens the right padding in ui_mail_row and is subtracted again in each text
// width below.
constexpr float kRightPadExtra = 14, kTwoControls = 40;
// Background alpha for rows that carry a theme texture; such a row at rest gets 0.
constexpr float kRowTextureAlphaSelected = 150, kRowTextureAlphaHover = 90;
constexpr int32_t kPreviewLines = 2;

// What the class badge draws for each row: it must outlive the layout until
// the frame is drawn, which is before the next layout rewrites it.
AvatarSpec g_row_avatars[VIEW_LIST_ROWS];

// Measures "Ag", a capital and a descender, so the result covers the height of ordinary text in
// that font and size. Without a context or a measure function it returns 0, which lets the
// callers' kLineMin floor decide.
float text_height(const UiContext* ctx, const ThemeRecord* theme, int32_t font_key, int32_t size_key) {
  if (!ctx || !ctx->measure_fn) return 0;
  KitTextConfig config{};
  config.font_id = ui_widget_metric16(theme, font_key);
  config.font_size = ui_widget_metric16(theme, size_key);
  return ctx->measure_fn(KitStringSlice{2, "Ag", "Ag"}, &config, ctx->measure_user_data).height;
}

float max3(float a, float b, float c) {
  const float ab = a > b ? a : b;
  return ab > c ? ab : c;
}

// Holds horizontal space only: with no child and a fitted height, the box adds nothing to the
// height of its line.
void empty_box(float width) {
  kit_open_anonymous();
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_fixed(width), kit_fit(0, 0)};
  kit_configure(&d);
  kit_close();
}

// A null text means the row has no tag. line1 tests it twice, once to reserve width and once to
// draw, and the two must agree.
struct TagLook {
  const char* text;
  bool boxed, clickable;
};

// Both clickable tags, the first download and the retry, lead to the same UI_ACTION_ROW_DOWNLOAD
// in state_tag. States not listed get no tag.
TagLook tag_look(int32_t state) {
  switch (state) {
    case MAIL_ROW_STATE_ON_SERVERS:
      return {"ON KALDU", true, true};
    case MAIL_ROW_STATE_DOWNLOADING:
      return {"DOWNLOADING", true, false};
    case MAIL_ROW_STATE_UNAVAILABLE:
      return {"Not available", false, false};
    case MAIL_ROW_STATE_RETRY:
      return {"RETRY", true, true};
    default:
      return {nullptr, false, false};
  }
}

// Draws the tag at the right end of line1. Its side padding is part of the width that line1
// reserves, so a change to the padding here needs the same change there.
void state_tag(const ThemeRecord* theme, int32_t index, const TagLook& tag) {
  const uint16_t s = ui_widget_metric16(theme, THEME_METRIC_SPACE_S),
                 xs = ui_widget_metric16(theme, THEME_METRIC_SPACE_XS);
  kit_open(kit_idi("row_kaldu", static_cast<uint32_t>(index)));
  KitElementDecl d{};
  uint32_t ink = colour(theme, THEME_COLOUR_TEXT_DIM);
  if (tag.boxed) {
    d.layout.padding = KitPadding{s, s, xs, xs};
    d.corner_radius = ui_radius_all(metricf(theme, THEME_METRIC_RADIUS_L));
    if (tag.clickable) {
      // kit_hovered takes no id and answers for the element that is open, so it has to be asked
      // between kit_open and kit_close of this tag.
      d.background_color = hover_fill(theme, kit_hovered());
      d.border = border_all(colour(theme, THEME_COLOUR_ACCENT_2));
      ink = colour(theme, THEME_COLOUR_ACCENT_2);
    } else {
      d.border = border_all(colour(theme, THEME_COLOUR_DIVIDER));
    }
  } else {
    // A plain tag needs only a left inset: it has no border to keep away from.
    d.layout.padding = KitPadding{s, 0, 0, 0};
  }
  kit_configure(&d);
  if (tag.clickable) on_click(UI_ACTION_ROW_DOWNLOAD, index);
  text(theme, tag.text, ink, THEME_METRIC_FONT_SIZE_XS, THEME_METRIC_FONT_ID_MEDIUM);
  kit_close();
}

// The width passed in is that of the whole pane, not of this line. The line works out its own text
// room by subtracting what ui_mail_row puts around it.
void line1(UiContext* ctx, const ThemeRecord* theme, const MailListRow& r, int32_t i, float width) {
  const uint16_t s = ui_widget_metric16(theme, THEME_METRIC_SPACE_S);
  const KitElementId id = kit_idi("row_line1", static_cast<uint32_t>(i));
  kit_open(id);
  // Asked by id for the whole line, so the trash icon brightens as soon as the pointer is anywhere
  // on the line, not just on the button.
  const bool over = kit_pointer_over(id);
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_grow(0, 0), kit_fixed(ui_row_line1_height(ctx, theme))};
  d.layout.child_gap = s;
  d.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  kit_configure(&d);
  if (r.draft) {
    // A draft has no pick box or trash button, but its subject still lines up with the others.
    // With a small space of 8, the box is 8 + 40 = 48 and one gap makes 56, the same as 18 + 8 +
    // 22 + 8 for the two controls.
    empty_box(metricf(theme, THEME_METRIC_SPACE_S) + kTwoControls);
  } else {
    ui_pick_box(theme, "row_pick", i, r.picked, UI_ACTION_ROW_PICK, i);
    const int32_t icon = metric(theme, THEME_METRIC_ICON_SIZE) - 2;
    ui_row_icon_button(theme, "row_trash", i, ICON_TRASH_2,
                       colour(theme, over ? THEME_COLOUR_TEXT_MUTED : THEME_COLOUR_TEXT_DIM), icon, UI_ACTION_ROW_TRASH,
                       i);
  }

  const TagLook tag = tag_look(r.state);
  const float space_s = metricf(theme, THEME_METRIC_SPACE_S);
  // Room left after the accent bar, the padding, the two controls and their gaps. With a pane of
  // 400, a bar of 3, a medium space of 12 and a small one of 8, that is 400 - 3 - 24 - 14 - 56 =
  // 303.
  float subject_width = width - metricf(theme, THEME_METRIC_ACCENT_BAR_WIDTH) -
                        2 * metricf(theme, THEME_METRIC_SPACE_M) - kRightPadExtra - (kTwoControls + 2 * space_s);
  // The tag costs its text, two side paddings, the gap before it and 2 px more. In the example
  // above, a text of 60 takes 24 + 2 + 60 = 86 and leaves 217 for the subject.
  if (tag.text)
    subject_width -=
        3 * space_s + 2 + width_of(ctx, theme, tag.text, THEME_METRIC_FONT_ID_MEDIUM, THEME_METRIC_FONT_SIZE_XS);
  uint32_t ink;
  int32_t font_key;
  // A draft is always dim, so only the font weight tells whether it is unread; other rows show
  // unread by both colour and weight.
  if (r.draft) {
    ink = colour(theme, THEME_COLOUR_TEXT_DIM);
    font_key = r.unread ? THEME_METRIC_FONT_ID_MEDIUM : THEME_METRIC_FONT_ID_BODY;
  } else if (r.unread) {
    ink = colour(theme, THEME_COLOUR_TEXT);
    font_key = THEME_METRIC_FONT_ID_MEDIUM;
  } else {
    ink = colour(theme, THEME_COLOUR_TEXT_MUTED);
    font_key = THEME_METRIC_FONT_ID_BODY;
  }
  kit_open(kit_idi("row_subject", static_cast<uint32_t>(i)));
  KitElementDecl subj{};
  subj.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  subj.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  subj.clip.horizontal = true;
  kit_configure(&subj);
  // The text is cut 4 px short of the computed room, so small differences in measuring do not push
  // it against the clip edge.
  const char* subject = ui_ellipsize_to_width(ctx, subject_or_placeholder(r.subject), metric(theme, font_key),
                                              metric(theme, THEME_METRIC_FONT_SIZE_BODY), subject_width - 4);
  text(theme, subject, ink, THEME_METRIC_FONT_SIZE_BODY, font_key);
  kit_close();
  if (tag.text) state_tag(theme, i, tag);
  kit_close();
}

// Lays out time, dot, name and sender from the left and the controls from the right, with
// ui_spacer taking the slack between them. Only the name is shortened to a computed width;
// whatever still runs over is cut by the clip on this line.
void sender_line(UiContext* ctx, const ThemeRecord* theme, const MailListRow& r, int32_t i, float width) {
  const uint16_t s = ui_widget_metric16(theme, THEME_METRIC_SPACE_S);
  const KitElementId id = kit_idi("row_sender_line", static_cast<uint32_t>(i));
  kit_open(id);
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_grow(0, 0), kit_fixed(ui_row_sender_line_height(ctx, theme))};
  d.layout.child_gap = s;
  d.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  d.clip.horizontal = true;
  d.clip.vertical = true;
  kit_configure(&d);
  const char* time = r.time_label ? r.time_label : "";
  const uint32_t muted = colour(theme, THEME_COLOUR_TEXT_MUTED), dim = colour(theme, THEME_COLOUR_TEXT_DIM);
  text(theme, time, muted, THEME_METRIC_FONT_SIZE_XS, THEME_METRIC_FONT_ID_BODY);
  const char* name = r.display_name ? r.display_name : "";
  // The dot separates the time from the name, so it is left out when the name is null or empty.
  if (name[0]) {
    text(theme, "·", dim, THEME_METRIC_FONT_SIZE_XS, THEME_METRIC_FONT_ID_BODY);
    const float space_s = metricf(theme, THEME_METRIC_SPACE_S);
    // Width of the paperclip, the read and star buttons with a gap each, and two more gaps. An
    // icon size of 16 and a small space of 8 give 14 + 60 + 16 = 90. It is reserved even when a
    // row shows fewer controls, so the name's limit does not depend on them.
    const float controls = metricf(theme, THEME_METRIC_ICON_SIZE) - 2 + 2 * (kButtonSide + space_s) + 2 * space_s;
    // Starts from the pane width like the subject, then also takes off the avatar and its gap, the
    // controls, the measured time and dot, the gaps on both sides of the dot and 4 px of slack.
    const float max = width - metricf(theme, THEME_METRIC_ACCENT_BAR_WIDTH) - 2 * metricf(theme, THEME_METRIC_SPACE_M) -
                      kRightPadExtra - metricf(theme, THEME_METRIC_ROW_AVATAR_SIZE) - space_s - controls -
                      width_of(ctx, theme, time, THEME_METRIC_FONT_ID_BODY, THEME_METRIC_FONT_SIZE_XS) -
                      width_of(ctx, theme, "·", THEME_METRIC_FONT_ID_BODY, THEME_METRIC_FONT_SIZE_XS) - 2 * space_s - 4;
    text(theme,
         ui_ellipsize_to_width(ctx, name, metric(theme, THEME_METRIC_FONT_ID_MEDIUM),
                               metric(theme, THEME_METRIC_FONT_SIZE_XS), max),
         muted, THEME_METRIC_FONT_SIZE_XS, THEME_METRIC_FONT_ID_MEDIUM);
    // A sender equal to the display name is skipped, so the same text is not printed twice.
    if (r.sender && r.sender[0] && strcmp(r.sender, name) != 0)
      text(theme, r.sender, dim, THEME_METRIC_FONT_SIZE_XS, THEME_METRIC_FONT_ID_BODY);
  }
  ui_spacer();
  const int32_t icon = metric(theme, THEME_METRIC_ICON_SIZE) - 2;
  // Only a row that is neither on the server nor a draft gets the read and star buttons. The
  // others show the paperclip and star as plain marks with no action.
  if (!r.on_server && !r.draft) {
    // The glyph also selects the hover hint: ui_row_icon_button compares it with ICON_MAIL to
    // choose between "Mark read" and "Mark unread".
    if (r.unread)
      ui_row_icon_button(theme, "row_read", i, ICON_MAIL, colour(theme, THEME_COLOUR_ACCENT_2), icon,
                         UI_ACTION_ROW_READ, i);
    else
      ui_row_icon_button(theme, "row_read", i, ICON_MAIL_OPEN, dim, icon, UI_ACTION_ROW_READ, i);
    if (r.has_attachment) ui_icon(theme, ICON_PAPERCLIP, muted, icon);
    // Built by hand because ui_row_icon_button draws a glyph, while this control draws
    // ui_check_mark, which takes the starred state. Size and corners match the other buttons.
    kit_open(kit_idi("row_star", static_cast<uint32_t>(i)));
    const bool hovered = kit_hovered();
    KitElementDecl star{};
    star.layout.sizing = KitSizing{kit_fixed(kButtonSide), kit_fixed(kButtonSide)};
    star.layout.child_alignment = KitChildAlignment{KIT_ALIGN_X_CENTER, KIT_ALIGN_Y_CENTER};
    star.corner_radius = ui_radius_all(metricf(theme, THEME_METRIC_RADIUS_S));
    star.background_color = hover_fill(theme, hovered);
    kit_configure(&star);
    on_click(UI_ACTION_ROW_STAR, i);
    ui_check_mark(theme, r.starred, hovered ? muted : dim, icon);
    kit_close();
  } else {
    if (r.has_attachment) ui_icon(theme, ICON_PAPERCLIP, muted, icon);
    if (r.starred) ui_check_mark(theme, 1, muted, icon);
  }
  kit_close();
}

// Puts the class badge beside a column that holds the sender line above the preview.
void line2(UiContext* ctx, const ThemeRecord* theme, const MailListRow& r, int32_t i, float width) {
  const uint16_t s = ui_widget_metric16(theme, THEME_METRIC_SPACE_S);
  kit_open(kit_idi("row_line2", static_cast<uint32_t>(i)));
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  d.layout.child_gap = s;
  d.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  kit_configure(&d);
  // Each row writes its own slot, since the badge is handed a pointer to it. ui_mail_row has
  // already checked that the index is below VIEW_LIST_ROWS, the size of the array.
  AvatarSpec& avatar = g_row_avatars[i];
  avatar =
      AvatarSpec{static_cast<uint32_t>(r.avatar.serial), r.avatar.denomination, r.avatar.avatar_a, r.avatar.avatar_b};
  ui_class_badge(theme, r.sender_class, metric(theme, THEME_METRIC_ROW_AVATAR_SIZE),
                 metric(theme, THEME_METRIC_RADIUS_S), &avatar);

  kit_open_anonymous();
  KitElementDecl col{};
  col.layout.sizing = KitSizing{kit_grow(0, 0), kit_grow(0, 0)};
  col.layout.child_gap = 2;
  col.layout.direction = KIT_TOP_TO_BOTTOM;
  kit_configure(&col);
  sender_line(ctx, theme, r, i, width);

  const int32_t size_s = metric(theme, THEME_METRIC_FONT_SIZE_S);
  // Line height is 1.4 times the font size, cut to whole pixels: size 13 gives 18.2, so 18, and a
  // preview box of 36.
  const auto line = static_cast<int32_t>(static_cast<float>(size_s) * 1.4f);
  kit_open(kit_idi("row_preview", static_cast<uint32_t>(i)));
  KitElementDecl p{};
  // The height is fixed at two lines whatever the text, so a short or missing preview leaves the
  // layout unchanged. The 2 goes with kPreviewLines and must change with it.
  p.layout.sizing = KitSizing{kit_grow(0, 0), kit_fixed(static_cast<float>(2 * line))};
  p.clip.horizontal = true;
  p.clip.vertical = true;
  kit_configure(&p);
  // The preview shares its row with the avatar and one gap but with no controls, so it gets more
  // room than the name.
  const float preview_width = width - metricf(theme, THEME_METRIC_ACCENT_BAR_WIDTH) -
                              2 * metricf(theme, THEME_METRIC_SPACE_M) - kRightPadExtra -
                              metricf(theme, THEME_METRIC_ROW_AVATAR_SIZE) - metricf(theme, THEME_METRIC_SPACE_S);
  const char* preview =
      ui_wrap_ellipsized(ctx, r.preview ? r.preview : "", ui_widget_metric16(theme, THEME_METRIC_FONT_ID_BODY),
                         static_cast<uint16_t>(size_s), kPreviewLines, preview_width);
  KitTextConfig config{};
  config.color = kcolour(theme, r.draft ? THEME_COLOUR_TEXT_DIM : THEME_COLOUR_TEXT_MUTED);
  config.font_id = ui_widget_metric16(theme, THEME_METRIC_FONT_ID_BODY);
  config.font_size = static_cast<uint16_t>(size_s);
  config.line_height = static_cast<uint16_t>(line);
  // ui_wrap_ellipsized has already broken the text to the width; wrapping at newlines alone keeps
  // the kit from adding breaks of its own and a third line.
  config.wrap_mode = KIT_WRAP_NEWLINES;
  kit_text(kit_str(preview), &config);
  kit_close();
  kit_close();  // column
  kit_close();  // row_line2
}

}  // namespace

// Lays out one slot of the list. An index outside either the fixed array or the current row count
// draws nothing, and both checks come before the row is read.
void ui_mail_row(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme, int32_t index) {
  if (!ctx || !view || index < 0 || index >= VIEW_LIST_ROWS || index >= view->list_row_count) return;
  const MailListRow& r = view->list_rows[index];
  // Written before the early return for gaps, so an empty slot stores 0 instead of keeping the key
  // of the message it showed before.
  if (index < UI_ROW_KEYS) ctx->row_keys[index] = r.empty ? 0 : r.key;
  const float row_height =
      metric(theme, THEME_METRIC_ROW_HEIGHT) > 0 ? metricf(theme, THEME_METRIC_ROW_HEIGHT) : 104.0f;
  // A gap keeps the full row height, so the rows after it stay in place, but it has no hover look
  // and no action.
  if (r.empty) {
    kit_open(kit_idi("mail_gap", static_cast<uint32_t>(index)));
    KitElementDecl gap{};
    gap.layout.sizing = KitSizing{kit_grow(0, 0), kit_fixed(row_height)};
    kit_configure(&gap);
    kit_close();
    return;
  }
  const float width = pane_width(ctx, theme);
  kit_open(kit_idi("mail_row", static_cast<uint32_t>(index)));
  const bool hovered = kit_hovered();
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_grow(0, 0), kit_fixed(row_height)};
  d.clip.vertical = true;
  d.border = KitBorderConfig{kcolour(theme, THEME_COLOUR_DIVIDER), KitBorderWidth{0, 0, 0, 1}};
  // The open row keeps its selected colour under the pointer, because open is tested before hover.
  KitColor bg = r.open    ? kcolour(theme, THEME_COLOUR_ROW_SELECTED)
                : hovered ? kcolour(theme, THEME_COLOUR_SURFACE_HOVER)
                          : kcolour(theme, THEME_COLOUR_ROW_BG);
  const UiThemeTexture* texture = theme ? ui_theme_image(theme, theme->style.textures[kTextureRow]) : nullptr;
  if (texture) {
    d.image_data = const_cast<UiThemeTexture*>(texture);
    // Over a texture the state colour is made translucent, 150 of 255 for open and 90 for hover.
    // At rest it is fully transparent.
    bg.a = r.open ? kRowTextureAlphaSelected : hovered ? kRowTextureAlphaHover : 0;
  }
  d.background_color = bg;
  kit_configure(&d);
  on_click(UI_ACTION_ROW, index);

  kit_open_anonymous();
  KitElementDecl bar{};
  bar.layout.sizing = KitSizing{kit_fixed(metricf(theme, THEME_METRIC_ACCENT_BAR_WIDTH)), kit_grow(0, 0)};
  // The bar takes up its width in every message row and is merely transparent when the row is not
  // open, so opening a message does not shift the content sideways.
  bar.background_color = r.open ? kcolour(theme, THEME_COLOUR_ACCENT) : ui_color_from_rgba(0);
  kit_configure(&bar);
  kit_close();

  const uint16_t m = ui_widget_metric16(theme, THEME_METRIC_SPACE_M);
  kit_open_anonymous();
  KitElementDecl content{};
  content.layout.sizing = KitSizing{kit_grow(0, 0), kit_grow(0, 0)};
  content.layout.direction = KIT_TOP_TO_BOTTOM;
  content.layout.child_gap = ui_widget_metric16(theme, THEME_METRIC_SPACE_XS);
  // Left and right padding must stay equal to what line1, sender_line and line2 subtract: with a
  // medium space of 12 that is 12 + 26, or 2 * 12 + kRightPadExtra.
  content.layout.padding =
      KitPadding{m, static_cast<uint16_t>(m + kRightPadExtra), m, ui_widget_metric16(theme, THEME_METRIC_SPACE_S)};
  kit_configure(&content);
  line1(ctx, theme, r, index, width);
  line2(ctx, theme, r, index, width);
  kit_close();
  kit_close();  // mail_row
}

// The tallest of the minimum, the subject text and the boxed tag with its padding and 2 px more.
// With an extra-small space of 4 and small text 13 high, the tag needs 8 + 13 + 2 = 23 and wins
// over 22.
float ui_row_line1_height(const UiContext* ctx, const ThemeRecord* theme) {
  const float body = text_height(ctx, theme, THEME_METRIC_FONT_ID_MEDIUM, THEME_METRIC_FONT_SIZE_BODY);
  const float xs = text_height(ctx, theme, THEME_METRIC_FONT_ID_MEDIUM, THEME_METRIC_FONT_SIZE_XS);
  // With nothing to measure by, the tag term would be made of padding alone, so the minimum is
  // returned instead.
  if (!ctx || !ctx->measure_fn) return kLineMin;
  return max3(kLineMin, body, 2 * metricf(theme, THEME_METRIC_SPACE_XS) + xs + 2);
}

// Both fonts are measured because the time and sender use the body font and the name the medium
// one. Without a measure function both heights are 0 and kLineMin remains.
float ui_row_sender_line_height(const UiContext* ctx, const ThemeRecord* theme) {
  return max3(kLineMin, text_height(ctx, theme, THEME_METRIC_FONT_ID_BODY, THEME_METRIC_FONT_SIZE_XS),
              text_height(ctx, theme, THEME_METRIC_FONT_ID_MEDIUM, THEME_METRIC_FONT_SIZE_XS));
}

// id_index only makes the element id unique, and a negative one uses the bare id for a control
// that exists once. index is what the action carries, and a kind of 0 draws the box without any
// action.
void ui_pick_box(const ThemeRecord* theme, const char* id, int32_t id_index, int32_t picked, int32_t kind,
                 int32_t index) {
  kit_open(id_index >= 0 ? kit_idi(id, static_cast<uint32_t>(id_index)) : kit_id(id));
  const bool hovered = kit_hovered();
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_fixed(kPickSide), kit_fixed(kPickSide)};
  d.layout.child_alignment = KitChildAlignment{KIT_ALIGN_X_CENTER, KIT_ALIGN_Y_CENTER};
  d.corner_radius = ui_radius_all(metricf(theme, THEME_METRIC_RADIUS_S));
  // A picked box looks the same with or without the pointer on it; hover shows only on an unpicked
  // one.
  if (picked) {
    d.background_color = kcolour(theme, THEME_COLOUR_ACCENT);
    d.border = border_all(colour(theme, THEME_COLOUR_ACCENT));
  } else {
    d.background_color = kcolour(theme, hovered ? THEME_COLOUR_SURFACE_HOVER : THEME_COLOUR_SURFACE);
    d.border = border_all(colour(theme, THEME_COLOUR_TEXT_DIM));
  }
  kit_configure(&d);
  if (kind != 0) on_click(kind, index);
  if (picked)
    ui_icon(theme, ICON_CHECK, colour(theme, THEME_COLOUR_BACKGROUND), metric(theme, THEME_METRIC_ICON_SIZE) - 4);
  kit_close();
}

// id_index and kind follow the same rules as in ui_pick_box: negative for a bare id, 0 for no
// action.
void ui_row_icon_button(const ThemeRecord* theme, const char* id, int32_t id_index, const char* glyph, uint32_t ink,
                        int32_t size, int32_t kind, int32_t index) {
  kit_open(id_index >= 0 ? kit_idi(id, static_cast<uint32_t>(id_index)) : kit_id(id));
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_fixed(kButtonSide), kit_fixed(kButtonSide)};
  d.layout.child_alignment = KitChildAlignment{KIT_ALIGN_X_CENTER, KIT_ALIGN_Y_CENTER};
  d.corner_radius = ui_radius_all(metricf(theme, THEME_METRIC_RADIUS_S));
  d.background_color = hover_fill(theme, kit_hovered());
  kit_configure(&d);
  if (kind != 0) on_click(kind, index);
  ui_icon(theme, glyph, ink, size);
  // Added while the button is still open, so the hint belongs to it. The glyph is compared by its
  // text, and one that is null or not ICON_MAIL reads "Mark unread".
  if (kind == UI_ACTION_ROW_READ)
    ui_hover_hint(theme, glyph && strcmp(glyph, ICON_MAIL) == 0 ? "Mark read" : "Mark unread");
  kit_close();
}

// Each of these buttons sends UI_ACTION_PICKED_BULK, and value tells them apart. The id has no
// index, so each button in a frame needs an id of its own.
void ui_select_action_button(const ThemeRecord* theme, const char* id, const char* glyph, int32_t value,
                             int32_t enabled) {
  kit_open(kit_id(id));
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_fixed(kButtonSide), kit_fixed(kButtonSide)};
  d.layout.child_alignment = KitChildAlignment{KIT_ALIGN_X_CENTER, KIT_ALIGN_Y_CENTER};
  d.corner_radius = ui_radius_all(metricf(theme, THEME_METRIC_RADIUS_S));
  // A disabled button is still drawn and keeps its place, but it is dim, ignores the pointer and
  // registers nothing.
  d.background_color = hover_fill(theme, enabled && kit_hovered());
  kit_configure(&d);
  if (enabled) on_click(UI_ACTION_PICKED_BULK, value);
  ui_icon(theme, glyph, colour(theme, enabled ? THEME_COLOUR_TEXT : THEME_COLOUR_TEXT_DIM),
          metric(theme, THEME_METRIC_ICON_SIZE) - 2);
  kit_close();
}
