/*
 * Declares the whole window as a tree of kit elements, once a frame, and answers questions about
 * the result. ui_frame_layout resets the per-frame storage, lets the screen functions declare
 * themselves between kit_begin_layout and kit_end_layout, copies the view model and reads back the
 * pane boxes, which exist only once the layout has ended. Formatted and wrapped texts live in the
 * context until the next ui_frame_layout, while theme textures sit in one cache shared by all
 * contexts. The scroll functions find containers by element name and make the given context
 * current first.
 */
#include "gui/shell/ui_frame.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "gui/screens/compose_window.h"
#include "gui/screens/confirm_modals.h"
#include "gui/screens/contacts_screen.h"
#include "gui/screens/dest_pane.h"
#include "gui/screens/list_pane.h"
#include "gui/screens/menu_bar.h"
#include "gui/screens/nav_pane.h"
#include "gui/screens/profile_screen.h"
#include "gui/screens/reading_pane.h"
#include "gui/screens/sending_pane.h"
#include "gui/screens/server_panel_screen.h"
#include "gui/screens/setup_screen.h"
#include "gui/screens/status_bar.h"
#include "gui/screens/transactions_screen.h"
#include "gui/shell/ui_scrollbar.h"
#include "gui/shell/ui_split.h"
#include "render/gui_thread.h"
#include "render/theme_registry.h"
#include "updates/theme_text.h"

// ui_frame_snapshot uses memcpy, so an owning member such as a std::string would end up with two
// owners of the same memory.
static_assert(std::is_trivially_copyable_v<ViewModel>, "the snapshot is a byte copy");

namespace {

// The word-width cache of the kit; words past it are measured uncached.
constexpr int32_t kMaxWords = 16384;

// Positions in ThemeStyle's palette, metrics and textures.
constexpr int kTexBar = 0, kTexNav = 1, kTexList = 2, kTexReading = 3;

// Shown in place of a text once the frame has used up its format strings. It is a literal, so the
// pointer stays valid.
constexpr const char* kFmtOverflow = "!fmt-overflow";
// The names have to match the element ids the screens open, or ui_scroll_target_at will not find
// the container. UI_SCROLL_CONTAINERS has to equal the number of names: a larger value would leave
// null names at the end that the search would pass to kit_id.
constexpr const char* kScrollContainers[UI_SCROLL_CONTAINERS] = {
    "nav",           "compose_body_clip",    "help_text_clip", "profile_desc_clip",  "list_clip",        "tx_list",
    "contacts_list", "profile_lists_scroll", "profile_body",   "symbol_grid_scroll", "settings_content", "wallet_body",
    "help_body",     "receipt_body",         "hosting_panel",  "compose_progress_detail"};

// The channels keep their numeric scale; nothing is divided by 255.
KitColor palette_colour(const ThemeRecord* theme, int index) {
  const ThemeColour c = theme->style.palette[index];
  return KitColor{static_cast<float>(c.r), static_cast<float>(c.g), static_cast<float>(c.b), static_cast<float>(c.a)};
}

// Metrics used through this have to lie within 0 to 65535. A larger one wraps around, so 65540
// would become 4.
uint16_t metric16(const ThemeRecord* theme, int index) { return static_cast<uint16_t>(theme->style.metrics[index]); }

// The pane texture of theme texture slot `slot` (one of the first four, which
// carry a fit mode).
void* pane_texture(const ThemeRecord* theme, int slot) {
  // Null when the theme has no folder, the slot has no file name or the cache is full; the pane
  // then shows just its colour. The const_cast is there because image_data takes a plain void
  // pointer.
  const UiThemeTexture* t = ui_theme_image_keyed(theme, theme->style.textures[slot], theme->style.fit[slot]);
  return const_cast<UiThemeTexture*>(t);
}

// A top-to-bottom pane of `sizing` on palette colour `colour` with pane
// texture `slot`.
KitElementDecl pane_decl(const ThemeRecord* theme, KitSizing sizing, int colour, int slot) {
  KitElementDecl pane{};
  pane.layout.sizing = sizing;
  pane.layout.direction = KIT_TOP_TO_BOTTOM;
  pane.background_color = palette_colour(theme, colour);
  pane.image_data = pane_texture(theme, slot);
  return pane;
}

// The same padding on every side and a gap between children, both metrics.
void pane_spacing(KitElementDecl* pane, const ThemeRecord* theme, int padding, int gap) {
  const uint16_t pad = metric16(theme, padding);
  pane->layout.padding = KitPadding{pad, pad, pad, pad};
  pane->layout.child_gap = metric16(theme, gap);
}

// An element that was not declared gives a box of zeros, which ui_pane_rect reports as no pane.
KitBox element_box(const char* name) {
  const KitElementData d = kit_get_element_data(kit_id(name));
  return d.found ? d.box : KitBox{};
}

// Compares addresses as integers, because ordering pointers to unrelated objects has no defined
// result. The end is exclusive, and without a source nothing counts as inside.
bool points_into(const void* p, const ViewModel* source) {
  const auto a = reinterpret_cast<uintptr_t>(p), base = reinterpret_cast<uintptr_t>(source);
  return source && a >= base && a < base + sizeof(ViewModel);
}

// Keeps the offset and swaps the base: a pointer 40 bytes into the source becomes one 40 bytes
// into the snapshot. Null, literals and other outside pointers come back unchanged.
const char* moved_text(const UiContext* ctx, const char* p) {
  if (!points_into(p, ctx->snapshot_source)) return p;
  return reinterpret_cast<const char*>(&ctx->vm_snapshot) + (p - reinterpret_cast<const char*>(ctx->snapshot_source));
}

void declare_mail_view(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme, float window_width,
                       float nav_width) {
  const float content_width = window_width - nav_width;
  // Has to be stored before ui_split_measure receives the split. The widths further down come from
  // ctx->split.content_width, not from the local value.
  ctx->split.min_reading_width = ui_reading_min_width(ctx, theme);
  ui_split_measure(ctx, theme, &ctx->split, content_width, nav_width);
  ctx->nav_width = nav_width;
  const int32_t collapse = ui_reading_pane_empty(view);
  const float list_width = ui_split_list_width(ctx->split, collapse, view->list_split_fraction);
  // Half a pixel of tolerance absorbs float rounding. With a content width of 800 a list of 799.6
  // counts as filling, so the list takes 800 and the reading pane 0; a list of 799 leaves a
  // reading pane of 1.
  const bool list_fills = list_width >= ctx->split.content_width - 0.5f;
  ctx->list_width = list_fills ? ctx->split.content_width : list_width;
  ctx->reading_width = list_fills ? 0 : ctx->split.content_width - list_width;

  kit_open(kit_id("list"));
  KitElementDecl list = pane_decl(theme, KitSizing{list_fills ? kit_grow(0, 0) : kit_fixed(list_width), kit_grow(0, 0)},
                                  THEME_COLOUR_BACKGROUND, kTexList);
  kit_configure(&list);
  ui_list_pane(ctx, view, theme);
  ui_list_splitter(view, theme);
  kit_close();

  // At width 0 the element is not declared at all, and ui_frame_layout repeats the half-pixel test
  // before it asks for the "reading" box.
  if (ctx->reading_width > 0) {
    kit_open(kit_id("reading"));
    KitElementDecl reading = pane_decl(theme, KitSizing{kit_fixed(ctx->reading_width), kit_grow(0, 0)},
                                       THEME_COLOUR_BACKGROUND, kTexReading);
    kit_configure(&reading);
    ui_reading_pane(ctx, view, theme);
    kit_close();
  }
}

// The sending pane takes the place of the list and the reading pane.
void declare_sending_pane(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme, float width) {
  kit_open(kit_id("sending_pane"));
  KitElementDecl pane =
      pane_decl(theme, KitSizing{kit_fixed(width), kit_grow(0, 0)}, THEME_COLOUR_BACKGROUND, kTexReading);
  pane_spacing(&pane, theme, THEME_METRIC_SPACE_L, THEME_METRIC_SPACE_M);
  kit_configure(&pane);
  KitTextConfig heading{};
  heading.color = palette_colour(theme, THEME_COLOUR_TEXT);
  heading.font_size = metric16(theme, THEME_METRIC_FONT_SIZE_M);
  heading.font_id = metric16(theme, THEME_METRIC_FONT_ID_STRONG);
  kit_text(kit_str("Sending"), &heading);
  ui_sending_pane(ctx, view, theme);
  kit_close();
}

// Every overlay decides for itself whether it shows; the order is the
// stacking order, the toast on top.
void declare_overlays(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  ui_compose_modal(ctx, view, theme);
  ui_contact_prompt(ctx, view, theme);
  ui_receipt_modal(ctx, view, theme);
  ui_send_stop_dialog(ctx, view, theme);
  ui_bulk_modal(ctx, view, theme);
  ui_security_modal(ctx, view, theme);
  ui_symbol_modal(ctx, view, theme);
  ui_debt_modal(ctx, view, theme);
  ui_hosting_install_modal(ctx, view, theme);
  ui_closing_notice(ctx, view, theme);
  ui_toast(ctx, view, theme);
}

// Each kit_open needs its kit_close in the right place, since the nesting of these calls is what
// makes the tree. *mail_view tells the caller whether the list and its splitter were declared, so
// that it looks up only boxes that belong to this frame.
void declare_main_tree(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme, float window_width,
                       bool* mail_view) {
  kit_open(kit_id("root"));
  KitElementDecl root{};
  root.layout.sizing = KitSizing{kit_grow(0, 0), kit_grow(0, 0)};
  root.layout.direction = KIT_TOP_TO_BOTTOM;
  root.background_color = palette_colour(theme, THEME_COLOUR_BACKGROUND);
  kit_configure(&root);
  kit_on_hover(ui_on_hover_action, ui_action_pack(UI_ACTION_ROOT, 0));
  ui_menu_bar(ctx, view, theme);
  ui_receiver_banner(ctx, view, theme);

  kit_open(kit_id("body"));
  KitElementDecl body{};
  body.layout.sizing = KitSizing{kit_grow(0, 0), kit_grow(0, 0)};
  body.layout.direction = KIT_LEFT_TO_RIGHT;
  kit_configure(&body);

  const float nav_width = static_cast<float>(theme->style.metrics[THEME_METRIC_NAV_WIDTH]);
  kit_open(kit_id("nav"));
  KitElementDecl nav = pane_decl(theme, KitSizing{kit_fixed(nav_width), kit_grow(0, 0)}, THEME_COLOUR_NAV_BG, kTexNav);
  pane_spacing(&nav, theme, THEME_METRIC_SPACE_M, THEME_METRIC_SPACE_XS);
  nav.clip.vertical = true;
  nav.clip.kit_scroll = true;
  kit_configure(&nav);
  ui_nav_pane(ctx, view, theme);
  kit_close();
  // Called after nav is closed, so the bar is declared under body and not inside the scrolling
  // content.
  ui_scrollbar(theme, "nav");

  // Only the mail view sets these widths. Without the reset the values of the last mail frame
  // would remain while another pane is shown.
  ctx->list_width = 0;
  ctx->reading_width = 0;
  *mail_view = false;
  // A destination wins over a selected sending entry; the mail view is what remains when neither
  // applies.
  if (view->destination != 0) {
    kit_open(kit_id("dest_pane"));
    KitElementDecl dest =
        pane_decl(theme, KitSizing{kit_grow(0, 0), kit_grow(0, 0)}, THEME_COLOUR_BACKGROUND, kTexReading);
    kit_configure(&dest);
    ui_dest_pane(ctx, view, theme);
    kit_close();
  } else if (view->sending_selected) {
    declare_sending_pane(ctx, view, theme, window_width - nav_width);
  } else {
    declare_mail_view(ctx, view, theme, window_width, nav_width);
    *mail_view = true;
  }
  kit_close();  // body

  kit_open(kit_id("status"));
  KitElementDecl status{};
  status.layout.sizing =
      KitSizing{kit_grow(0, 0), kit_fixed(static_cast<float>(theme->style.metrics[THEME_METRIC_STATUS_HEIGHT]))};
  const uint16_t space_m = metric16(theme, THEME_METRIC_SPACE_M);
  const uint16_t space_xs = metric16(theme, THEME_METRIC_SPACE_XS);
  status.layout.padding = KitPadding{space_m, space_m, space_xs, space_xs};
  status.layout.child_gap = metric16(theme, THEME_METRIC_SPACE_S);
  status.layout.direction = KIT_LEFT_TO_RIGHT;
  status.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  status.background_color = palette_colour(theme, THEME_COLOUR_STATUS_BG);
  status.image_data = pane_texture(theme, kTexBar);
  kit_configure(&status);
  ui_status_bar(ctx, view, theme);
  kit_close();

  // Declared last but still inside root, after the panes they cover.
  declare_overlays(ctx, view, theme);

  kit_close();  // root
}

// ---- Theme texture cache ----
struct TextureCache {
  // Pointers to these entries are handed out, so the array must not move. After a reset the same
  // places are filled again, and a pointer kept from an earlier theme then describes another
  // texture.
  UiThemeTexture entries[UI_THEME_TEXTURE_CACHE];
  int32_t count;
  char folder[1024];
  uint64_t generation;
};
TextureCache g_textures;

// ---- Wrapping ----
struct Measurer {
  const UiContext* ctx;
  KitTextConfig config;
  // Measures exactly n bytes, so a prefix can be measured in place without a terminator.
  float width(const char* s, size_t n) const {
    const KitStringSlice slice{static_cast<int32_t>(n), s, s};
    return ctx->measure_fn(slice, &config, ctx->measure_user_data).width;
  }
};

// UTF-8 continuation bytes have the form 10xxxxxx. In the ellipsis E2 80 A6 only E2 passes, so a
// cut is allowed before it but not between its bytes.
bool is_char_start(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

}  // namespace

// ---- Life ---------------------------------------------------------------------------------

int32_t ui_context_create(KitMeasureFn measure, void* measure_user_data, UiContext** out) {
  gui_thread_check();
  if (!out) return UI_CONTEXT_BAD_ARGUMENT;
  *out = nullptr;
  // No constructor runs, so all of UiContext has to be valid as zero bytes. The zeros also make
  // the buffer pointers null, which lets ui_context_free release them whether or not they were
  // ever allocated.
  auto* ctx = static_cast<UiContext*>(calloc(1, sizeof(UiContext)));
  if (!ctx) return UI_CONTEXT_NO_MEMORY;
  ctx->layout_arena_size = kit_min_memory_size(UI_MAX_ELEMENTS, kMaxWords);
  ctx->layout_arena = calloc(1, ctx->layout_arena_size);
  if (!ctx->layout_arena) {
    free(ctx);
    return UI_CONTEXT_NO_MEMORY;
  }
  // The element and word limits have to be the ones the arena size was computed with. The 1 by 1
  // size is a placeholder that ui_frame_layout replaces before each layout.
  ctx->kit = kit_initialize(ctx->layout_arena, ctx->layout_arena_size, UI_MAX_ELEMENTS, kMaxWords, KitDims{1, 1},
                            ui_layout_error, nullptr);
  if (!ctx->kit) {
    free(ctx->layout_arena);
    free(ctx);
    return UI_CONTEXT_NO_MEMORY;
  }
  ctx->measure_fn = measure;
  ctx->measure_user_data = measure_user_data;
  ctx->field_error_text = "";
  kit_set_current(ctx->kit);
  kit_set_measure_text(ui_measure_bridge, ctx);
  kit_set_culling(true);
  *out = ctx;
  return UI_CONTEXT_OK;
}

void ui_context_free(UiContext* ctx) {
  gui_thread_check();
  if (!ctx) return;
  // The kit's current context lives in the arena freed here.
  if (ctx->kit && kit_get_current() == ctx->kit) kit_set_current(nullptr);
  // The global would otherwise go on pointing at freed memory.
  if (ui_current_context == ctx) ui_current_context = nullptr;
  free(ctx->layout_arena);
  free(ctx->scratch);
  free(ctx->reflow_source);
  free(ctx->body_lines);
  free(ctx);
}

// A context created without a measure function is accepted; its texts then measure as zero by
// zero.
KitDims ui_measure_bridge(KitStringSlice text, const KitTextConfig* config, void* user_data) {
  const auto* ctx = static_cast<const UiContext*>(user_data);
  if (!ctx || !ctx->measure_fn || !config) return KitDims{};
  return ctx->measure_fn(text, config, ctx->measure_user_data);
}

void ui_layout_error(KitErrorData error) {
  // The text comes with a length and need not be terminated. A null pointer is replaced by an
  // empty string, which printf stops at whatever the length says.
  fprintf(stderr, "clay: %.*s\n", error.text.length, error.text.chars ? error.text.chars : "");
}

// ---- The frame -------------------------------------------------------------------------------

int32_t ui_frame_layout(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme, const UiFrameInput* input) {
  gui_thread_check();
  if (!ctx || !view || !theme || !input || !ctx->kit) return 1;

  // From here on the strings handed out by ui_frame_printf and ui_wrap_ellipsized during the last
  // frame are overwritten, so nothing may hold on to them across frames.
  ctx->fmt_count = 0;
  ctx->wrap_count = 0;
  ctx->layout_dims[0] = input->width;
  ctx->layout_dims[1] = input->height;
  ctx->field_error_slot = view->field_error_slot;
  ctx->field_error_text = view->field_error_text ? view->field_error_text : "";
  // A pane or field that is not declared this time must not answer with last frame's place, so
  // boxes are emptied and fields marked as not laid out before the screens run.
  for (KitBox& box : ctx->pane_rects) box = KitBox{};
  for (UiFieldSlot& slot : ctx->field_slots) slot.laid_out = 0;

  // Another context may have been current since the last frame, and the measure callback carries
  // the context it measures for, so both are set again.
  kit_set_current(ctx->kit);
  kit_set_measure_text(ui_measure_bridge, ctx);
  kit_set_layout_dimensions(KitDims{input->width, input->height});
  const float dt = input->frame_time > 0 ? input->frame_time : 0.016f;
  // Wheel movement is applied before the layout begins, so this frame is already laid out at the
  // new scroll positions.
  kit_update_scroll_containers(false, KitVec2{input->wheel_x, input->wheel_y}, dt);
  kit_begin_layout();

  const bool setup = view->setup_stage != 0;
  bool mail_view = false;
  if (!setup) declare_main_tree(ctx, view, theme, input->width, &mail_view);
  if (setup) {
    ui_setup_wizard(ctx, view, theme);
    ui_toast(ctx, view, theme);
  }

  ctx->render_commands = kit_end_layout();
  // Has to follow the declarations, during which the fields store their text pointers; those that
  // point into the view model are redirected to the copy.
  ui_frame_snapshot(ctx, view);

  // Set-up declares none of the panes, so their boxes stay empty.
  if (setup) return 0;
  ctx->pane_rects[UI_PANE_NAV] = element_box("nav");
  ctx->splitter_rect = KitBox{};
  if (mail_view) {
    ctx->pane_rects[UI_PANE_LIST] = element_box("list");
    if (ctx->split.content_width - 0.5f > ctx->list_width) ctx->pane_rects[UI_PANE_READING] = element_box("reading");
    ctx->splitter_rect = element_box("list_splitter");
  }
  ctx->pane_rects[UI_PANE_STATUS] = element_box("status");
  return 0;
}

void ui_frame_snapshot(UiContext* ctx, const ViewModel* view) {
  gui_thread_check();
  // A flat copy: pointers held inside the view model keep their old values and may still lead into
  // the source.
  memcpy(static_cast<void*>(&ctx->vm_snapshot), view, sizeof(ViewModel));
  // moved_text compares against this address, so it has to be set before the pointers below are
  // moved.
  ctx->snapshot_source = view;
  ctx->snapshot_rebased = 0;
  ctx->field_error_text = moved_text(ctx, ctx->field_error_text);
  for (UiFieldSlot& slot : ctx->field_slots) slot.text = moved_text(ctx, slot.text);
}

// For a valid pane *out is written even when the result is 0, and then holds an empty box. A bad
// argument leaves it untouched.
int32_t ui_pane_rect(const UiContext* ctx, int32_t pane, KitBox* out) {
  if (!ctx || !out || pane < 0 || pane >= UI_PANES) return 0;
  *out = ctx->pane_rects[pane];
  return out->width > 0 || out->height > 0 ? 1 : 0;
}

// ---- Scroll containers ----------------------------------------------------------------------------

int32_t ui_scroll_container_count() { return UI_SCROLL_CONTAINERS; }

const char* ui_scroll_container_name(int32_t index) {
  return index >= 0 && index < UI_SCROLL_CONTAINERS ? kScrollContainers[index] : nullptr;
}

// Each output may be null, and none is written when the container is not found. The position is 0
// at the top and negative further down, as ui_scroll_set_fraction writes it.
int32_t ui_scroll_get(UiContext* ctx, const char* id, float* position, float* content_height, float* viewport_height) {
  if (!ctx || !ctx->kit || !id) return 0;
  kit_set_current(ctx->kit);
  const KitScrollData data = kit_get_scroll_container_data(kit_id(id));
  if (!data.found) return 0;
  if (position) *position = data.scroll_position ? data.scroll_position->y : 0;
  if (content_height) *content_height = data.content.height;
  if (viewport_height) *viewport_height = data.viewport.height;
  return 1;
}

int32_t ui_scroll_set_fraction(UiContext* ctx, const char* id, float fraction) {
  if (!ctx || !ctx->kit || !id) return 0;
  kit_set_current(ctx->kit);
  const KitScrollData data = kit_get_scroll_container_data(kit_id(id));
  if (!data.found || !data.scroll_position) return 0;
  // With a content of 1000 and a viewport of 400 the range is 600, and a fraction of 0.5 sets the
  // position to -300. Content that fits has nothing to scroll and returns 0.
  const float range = data.content.height - data.viewport.height;
  if (!(range > 0)) return 0;
  // Written as a negation so that a NaN becomes 0 as well.
  if (!(fraction > 0)) fraction = 0;
  if (fraction > 1) fraction = 1;
  data.scroll_position->y = -range * fraction;
  return 1;
}

const char* ui_scroll_target_at(UiContext* ctx, float x, float y) {
  if (!ctx || !ctx->kit) return nullptr;
  kit_set_current(ctx->kit);
  const char* best = nullptr;
  float best_area = 0;
  for (const char* name : kScrollContainers) {
    const KitScrollData data = kit_get_scroll_container_data(kit_id(name));
    // An overflow of up to one pixel does not make a container a scroll target.
    if (!data.found || !(data.content.height - data.viewport.height > 1)) continue;
    const KitElementData e = kit_get_element_data(kit_id(name));
    if (!e.found) continue;
    const KitBox b = e.box;
    if (x < b.x || y < b.y || x >= b.x + b.width || y >= b.y + b.height) continue;
    const float area = b.width * b.height;
    // Containers can nest, and the smallest one under the point wins, so an inner area goes before
    // the one around it. On equal areas the earlier name stays.
    if (!best || area < best_area) {
      best = name;
      best_area = area;
    }
  }
  return best;
}

// Gives the rows to build, *out_end exclusive, with a margin of four above. With rows of 72, a
// viewport of 600 and a scroll position of -720, ten rows lie above, so first is 6, and end is 6 +
// 8 + 8 = 22.
void ui_list_visible_range(int32_t row_count, float row_height, int32_t* out_first, int32_t* out_end,
                           float viewport_height, float scroll_position) {
  const float h = row_height > 0 ? row_height : 72;
  const float viewport = viewport_height >= 1 ? viewport_height : 600;
  if (row_count < 0) row_count = 0;
  const float rows_above = -scroll_position / h;
  // Converting a float beyond the int range is undefined, hence the cap at 1e9. With both terms
  // capped, end reaches at most 2,000,000,004 and still fits an int32_t.
  int32_t first = rows_above > 0 ? static_cast<int32_t>(rows_above > 1e9f ? 1e9f : rows_above) - 4 : -4;
  if (first < 0) first = 0;
  int32_t end = first + static_cast<int32_t>(viewport / h > 1e9f ? 1e9f : viewport / h) + 8;
  // A position past the end of a shortened list gives an empty range at row_count, not one that
  // runs backwards.
  if (first > row_count) first = row_count;
  if (end > row_count) end = row_count;
  if (out_first) *out_first = first;
  if (out_end) *out_end = end;
}

// ---- Per-frame texts ---------------------------------------------------------------------------------

const char* ui_frame_printf(UiContext* ctx, const char* format, ...) {
  if (!ctx) return "";
  if (ctx->fmt_count >= UI_FMT_STRINGS) return kFmtOverflow;
  char* out = ctx->fmt_arena[ctx->fmt_count++];
  out[0] = '\0';
  if (!format) return out;
  va_list args;
  va_start(args, format);
  // Cuts longer texts to the slot size, terminator included.
  vsnprintf(out, UI_FMT_STRING_SIZE, format, args);
  va_end(args);
  return out;
}

// Breaks at blanks and ends the last allowed line with an ellipsis if text is left over. At 8 px a
// character and width 43, 40 px or five characters fit: "ab cd ef" becomes "ab cd", a line feed
// and "ef" on two lines, or "ab c" and the ellipsis on one. The result lies in the context's wrap
// cache.
const char* ui_wrap_ellipsized(UiContext* ctx, const char* text, uint16_t font_id, uint16_t font_size,
                               int32_t max_lines, float width) {
  if (!text || !*text) return "";
  // Here the caller gets its own pointer back, unwrapped, so its lifetime is that of the input and
  // not of the frame.
  if (!ctx || !ctx->measure_fn || !(width - 3 > 0) || ctx->wrap_count >= UI_WRAP_RESULTS) return text;
  constexpr size_t kWorkLimit = 264;
  char work[kWorkLimit + 1];
  size_t len = strlen(text);
  bool cut = false;
  // The cut moves back to the start of a character, so a multi-byte one at the limit is dropped
  // whole.
  if (len > kWorkLimit) {
    len = kWorkLimit;
    while (len > 0 && !is_char_start(text[len])) len--;
    cut = true;
  }
  // One byte replaces one byte, so len stays right, and the line feeds in the result are only
  // those added by the wrapping.
  for (size_t i = 0; i < len; i++) work[i] = (text[i] == '\t' || text[i] == '\n' || text[i] == '\r') ? ' ' : text[i];
  work[len] = '\0';

  char* out = ctx->wrap_cache[ctx->wrap_count++];
  size_t used = 0;
  const auto append = [&](const char* s, size_t n) {
    // Leaves a byte free for the terminator written at the end.
    if (n > UI_WRAP_RESULT_SIZE - 1 - used) n = UI_WRAP_RESULT_SIZE - 1 - used;
    memcpy(out + used, s, n);
    used += n;
  };
  Measurer m{ctx, KitTextConfig{}};
  m.config.font_id = font_id;
  m.config.font_size = font_size;
  const float avail = width - 3;
  const int32_t lines = max_lines > 1 ? max_lines : 1;

  size_t pos = 0;
  for (int32_t line = 0; line < lines; line++) {
    while (pos < len && work[pos] == ' ') pos++;
    if (pos >= len) break;
    const char* rest = work + pos;
    const size_t rest_len = len - pos;
    // This exit adds no ellipsis, so a text that was cut above may not take it even when the rest
    // fits.
    if (!cut && m.width(rest, rest_len) <= avail) {
      append(rest, rest_len);
      break;
    }
    // Character boundaries of the rest, as prefix lengths 1..rest_len.
    size_t bounds[kWorkLimit + 1];
    size_t nb = 0;
    for (size_t i = 1; i <= rest_len; i++)
      if (i == rest_len || is_char_start(rest[i])) bounds[nb++] = i;
    // Binary search over ascending prefix lengths, which relies on a longer prefix not being
    // narrower. For 264 candidates it measures at most nine times. The result is a length in
    // bytes, 0 when not even the shortest fits.
    const auto widest = [&](const size_t* cand, size_t count, float limit) {
      size_t lo = 0, hi = count, best = 0;  // best prefix length, 0 none
      while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (m.width(rest, cand[mid]) <= limit) {
          best = cand[mid];
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      return best;
    };
    if (line == lines - 1) {
      static constexpr char kEllipsis[] = "\xE2\x80\xA6";
      // The ellipsis takes its width off first: with 48 px of room and 8 px a character, five
      // characters stay in front of it. If none fits, the ellipsis stands alone.
      size_t n = widest(bounds, nb, avail - m.width(kEllipsis, 3));
      while (n > 0 && rest[n - 1] == ' ') n--;
      append(rest, n);
      append(kEllipsis, 3);
      break;
    }
    size_t ends[kWorkLimit + 1];
    size_t ne = 0;
    // Collects the ends of words, without the blank: "ab cd ef" gives 2 and 5. The full length is
    // left out, as the whole rest was dealt with above.
    for (size_t i = 1; i < rest_len; i++)
      if (rest[i] == ' ' && rest[i - 1] != ' ') ends[ne++] = i;
    size_t n = widest(ends, ne, avail);
    // A first word wider than the line is broken between characters. If even one character is too
    // wide it is taken anyway, since otherwise pos would not advance.
    if (n == 0) n = widest(bounds, nb, avail);
    if (n == 0) n = nb > 0 ? bounds[0] : rest_len;
    append(rest, n);
    pos += n;
    while (pos < len && work[pos] == ' ') pos++;
    // Blanks were skipped first, so trailing ones do not produce an empty line.
    if (pos < len && line + 1 < lines) append("\n", 1);
  }
  out[used] = '\0';
  return out;
}

// ---- Small conversions ---------------------------------------------------------------------------------

KitString ui_str(const char* text) { return kit_str(text); }

// Red sits in the lowest byte: 0x80402010 gives red 16, green 32, blue 64 and alpha 128.
KitColor ui_color_from_rgba(uint32_t colour) {
  return KitColor{static_cast<float>(colour & 0xFF), static_cast<float>((colour >> 8) & 0xFF),
                  static_cast<float>((colour >> 16) & 0xFF), static_cast<float>((colour >> 24) & 0xFF)};
}

// ---- Theme textures ------------------------------------------------------------------------------------

const UiThemeTexture* ui_theme_image_keyed(const ThemeRecord* theme, const char* file_name, int32_t fit_key) {
  if (!theme || !theme->style.folder || !theme->style.folder[0] || !file_name || !file_name[0]) return nullptr;
  const char* folder = theme->style.folder;
  const uint64_t generation = theme_generation();
  // Entries hold for one folder and one theme generation, so reloading a theme from the same
  // folder empties the cache too. The comparison stops at 1023 bytes because that is all the
  // stored folder can hold.
  if (strncmp(g_textures.folder, folder, sizeof g_textures.folder - 1) != 0 || g_textures.generation != generation) {
    snprintf(g_textures.folder, sizeof g_textures.folder, "%s", folder);
    g_textures.generation = generation;
    g_textures.count = 0;
  }
  // As large as the name field of an entry, so a path that passes the length check also fits the
  // memcpy below with its terminator.
  char path[sizeof(UiThemeTexture{}.name)];
  const int n = snprintf(path, sizeof path, "%s/%s", folder, file_name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) return nullptr;
  for (int32_t i = 0; i < g_textures.count; i++) {
    const UiThemeTexture& e = g_textures.entries[i];
    // The fit is part of the key: one file used with two fit modes takes two entries.
    if (static_cast<int32_t>(e.fit) == fit_key && strcmp(e.name, path) == 0) return &e;
  }
  // Nothing is evicted, because elements declared earlier in the frame may already point at an
  // entry. The caller gets null and draws without the texture.
  if (g_textures.count >= UI_THEME_TEXTURE_CACHE) return nullptr;
  UiThemeTexture& e = g_textures.entries[g_textures.count++];
  e = UiThemeTexture{};
  e.tag = RENDER_IMAGE_TAG;
  memcpy(e.name, path, static_cast<size_t>(n) + 1);
  e.fit = static_cast<uint32_t>(fit_key);
  // The theme record has no placement factors: centred.
  e.align_x = 0.5f;
  e.align_y = 0.5f;
  return &e;
}

const UiThemeTexture* ui_theme_image(const ThemeRecord* theme, const char* file_name) {
  return ui_theme_image_keyed(theme, file_name, 0);
}
