/*
 * Turns the engine's block list and pane rectangles into nested element declarations for the
 * layout kit, one pass per frame. KwixLayoutEngine::layout opens the root and the panes, a main
 * pane clamps the scroll position and picks a window of blocks, and blocks declare themselves,
 * with containers recursing into their children. One counter runs through the whole pass and
 * supplies the ids inside the panes, so it is handed on by pointer and must not restart midway.
 * Block heights and their total are only read here and must be measured beforehand.
 */
#include "render/kwix_doc_layout.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "kwix/kwix_status.h"
#include "render/kwix_doc_panes.h"
#include "uikit/kit.h"

namespace {

KitColor rgba(float r, float g, float b, float a = 255) { return KitColor{r, g, b, a}; }
KitColor rgba(const float c[4]) { return KitColor{c[0], c[1], c[2], c[3]}; }

KitPadding pad_all(uint16_t p) { return KitPadding{p, p, p, p}; }
KitBorderConfig border_all(KitColor c, uint16_t w) { return KitBorderConfig{c, KitBorderWidth{w, w, w, w}}; }

// Only points at the characters of s, so generated text has to go through kwix_text_pool_add
// first.
KitString kstr(const std::string& s) { return KitString{(int32_t)s.size(), s.data()}; }

// Needs a matching kit_close. Name and index together form the id, so elements sharing a name need
// different indexes within a frame. Counter indexes depend on what was declared before, so a
// block's id can change when the window moves.
void open(const char* name, uint32_t index, const KitElementDecl& decl) {
  kit_open(kit_idi(name, index));
  kit_configure(&decl);
}

KitElementDecl column(KitSizingAxis w, KitSizingAxis h, uint16_t gap = 0) {
  KitElementDecl d{};
  d.layout.sizing = KitSizing{w, h};
  d.layout.child_gap = gap;
  d.layout.direction = KIT_TOP_TO_BOTTOM;
  return d;
}

void put_text(const std::string& s, KitColor colour, uint16_t size, uint16_t line_height, KitWrapMode wrap) {
  KitTextConfig c{};
  c.color = colour;
  c.font_size = size;
  c.line_height = line_height;
  c.wrap_mode = wrap;
  c.break_long_words = wrap == KIT_WRAP_WORDS;
  kit_text(kstr(s), &c);
}

void declare_spacer(uint32_t id, float extent, float zoom) {
  open("spacer", id, column(kit_grow(0, 0), kit_fixed((extent > 0 ? extent : 10) * zoom)));
  kit_close();
}

void temporary_spacer(uint32_t* counter, float extent, float zoom) {
  KwixBlock s;
  s.kind = KWIX_BLOCK_SPACER;
  s.extent = extent;
  s.layout_spacer(counter, zoom);
}

void layout_children(const KwixBlock& b, uint32_t* counter, float zoom) {
  // Nested blocks are not windowed: a large table inside a flow, list or cell is declared with all
  // its rows.
  for (const auto& c : b.children) c->layout(counter, 0, 0, false, zoom);
}

// The row's own kind and text are ignored: each child is a cell, and only the children of a cell
// are drawn.
void layout_row(const KwixBlock& row, uint32_t* counter, float zoom) {
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  d.layout.direction = KIT_LEFT_TO_RIGHT;
  d.border = KitBorderConfig{rgba(185, 192, 202), KitBorderWidth{0, 0, 0, 1}};
  open("table-row", (*counter)++, d);
  for (size_t j = 0; j < row.children.size(); ++j) {
    KitElementDecl c = column(kit_grow(80 * zoom, 0), kit_fit(0, 0), kwix_layout_round(4 * zoom));
    c.layout.padding = pad_all(kwix_layout_round(8 * zoom));
    c.background_color = j % 2 == 0 ? rgba(255, 255, 255) : rgba(249, 250, 252);
    c.border = KitBorderConfig{rgba(210, 216, 224), KitBorderWidth{0, 1, 0, 0}};
    open("table-cell", (*counter)++, c);
    layout_children(*row.children[j], counter, zoom);
    kit_close();
  }
  kit_close();
}

// Declares rows [first, end) with a spacer for the rows before and one for those after, so the
// table keeps roughly its full height. For 41 rows and the range 0 to 21, the lower spacer stands
// for 20 rows, 560 at zoom 1.
void layout_table(const KwixBlock& b, uint32_t id, uint32_t* counter, size_t first, size_t end, bool windowed,
                  float zoom) {
  KitElementDecl d = column(kit_grow(0, 0), kit_fit(0, 0));
  d.border = border_all(rgba(91, 103, 121), 1);
  open("table", id, d);
  size_t m = b.children.size();
  // Both ends are cut to the row count before they are compared. A table scrolled well past its
  // end gives first == end == m, which draws one spacer and no rows; a reversed range falls back
  // to the full table.
  first = std::min(first, m);
  end = std::min(end, m);
  if (!windowed || end < first) {
    for (const auto& row : b.children) layout_row(*row, counter, zoom);
  } else {
    if (first > 0) temporary_spacer(counter, (float)first * KWIX_TABLE_ROW_ESTIMATE, zoom);
    for (size_t r = first; r < end; ++r) layout_row(*b.children[r], counter, zoom);
    if (end < m) temporary_spacer(counter, (float)(m - end) * KWIX_TABLE_ROW_ESTIMATE, zoom);
  }
  kit_close();
}

void layout_list(const KwixBlock& b, uint32_t id, uint32_t* counter, float zoom) {
  open(b.kind == KWIX_BLOCK_NAV ? "nav" : "list", id,
       column(kit_grow(0, 0), kit_fit(0, 0), kwix_layout_round(6 * zoom)));
  for (size_t i = 0; i < b.children.size(); ++i) {
    const KwixBlock& item = *b.children[i];
    KitElementDecl li{};
    li.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
    li.layout.child_gap = kwix_layout_round(8 * zoom);
    li.layout.direction = KIT_LEFT_TO_RIGHT;
    open("list-item", (*counter)++, li);
    open("list-marker", (*counter)++, column(kit_fixed(28 * zoom), kit_fit(0, 0)));
    // An item number of 0 means none was given, and the position counts instead: items 7, 0, 12345
    // show 7., 2. and 12345.
    long number = item.item_number != 0 ? item.item_number : (long)i + 1;
    const std::string& marker = kwix_text_pool_add(std::to_string(number) + ".");
    put_text(marker, rgba(75, 85, 99), kwix_layout_round(16 * zoom), kwix_layout_round(22 * zoom), KIT_WRAP_NONE);
    kit_close();
    open("list-body", (*counter)++, column(kit_grow(0, 0), kit_fit(0, 0), kwix_layout_round(4 * zoom)));
    layout_children(item, counter, zoom);
    kit_close();
    kit_close();
  }
  kit_close();
}

bool has_page_background_entry(const KwixLayoutEngine& e) {
  return e.document.styles_parsed && e.document.styles.has_page_background;
}

// Blocks [first, end) and the spacers around them, inside one content column.
void layout_window(KwixLayoutEngine* e, uint32_t* counter, float scroll_y, float viewport, float zoom) {
  size_t n = e->blocks.size();
  if (n == 0) {
    e->window_first = e->window_end = e->laid_out_count = 0;
    return;
  }
  const std::vector<float>& h = e->block_heights;
  float gap = KWIX_BLOCK_GAP * zoom;
  float top = 0;
  size_t visible = n, end = n;
  // Finds the first block whose bottom reaches scroll_y and the first whose top lies below the
  // viewport. With heights of 50, gaps of 8, scroll 1000 and viewport 476, block 17 (986 to 1036)
  // is the first visible and block 26, at 1508, ends the range.
  for (size_t k = 0; k < n; ++k) {
    float bottom = zoom * h[k] + top;
    if (visible == n && scroll_y <= bottom) visible = k;
    if (top > viewport + scroll_y) {
      end = k;
      break;
    }
    top = bottom + gap;
  }
  if (visible == n) visible = n - 1;
  size_t overscan = (size_t)e->overscan;
  size_t wend = std::min(end + overscan, n);
  size_t wfirst = 0;
  if (visible > overscan) {
    wfirst = visible - overscan;
    wend = std::max(wend, wfirst);
  }
  e->window_first = wfirst;
  e->window_end = wend;
  e->laid_out_count = wend - wfirst;

  // Summed at zoom 1, as the spacer applies the zoom itself. The check for above zero matters
  // because a spacer of extent 0 would come out 10 high.
  float above = 0;
  for (size_t k = 0; k < wfirst; ++k) above += h[k] + KWIX_BLOCK_GAP;
  if (wfirst > 0 && above > 0) temporary_spacer(counter, above, zoom);
  float table_top = above;
  for (size_t k = wfirst; k < wend; ++k) {
    KwixBlock& b = *e->blocks[k];
    size_t m = b.children.size();
    if (b.kind == KWIX_BLOCK_TABLE && m > KWIX_TABLE_WINDOW_ROWS) {
      float row = KWIX_TABLE_ROW_ESTIMATE * zoom;
      // Rows already scrolled past, by the estimated row height; 0 for a table that starts below
      // scroll_y. The range gets overscan on both sides and 4 spare rows at the end: at scroll 0,
      // viewport 476 and no overscan, 17 + 4 = 21 rows.
      size_t rows_above = (size_t)std::floor(std::max(0.0f, scroll_y - zoom * table_top) / row);
      size_t first_row = rows_above > overscan ? rows_above - overscan : 0;
      size_t row_end = std::min(m, (size_t)std::floor(viewport / row) + overscan + rows_above + 4);
      b.layout(counter, first_row, row_end, true, zoom);
    } else {
      b.layout(counter, 0, 0, false, zoom);
    }
    table_top += h[k] + KWIX_BLOCK_GAP;
  }
  float below = 0;
  for (size_t k = wend; k < n; ++k) below += h[k] + KWIX_BLOCK_GAP;
  if (wend < n && below > 0) temporary_spacer(counter, below, zoom);
}

void layout_main_pane(KwixLayoutEngine* e, const KwixPaneRect& p, KitElementDecl decl, uint32_t pane_index,
                      uint32_t* counter, KwixScrollState* scroll, float zoom) {
  float pad2 = 2.0f * p.padding;
  float viewport_h = std::max(1.0f, p.height - pad2);
  float viewport_w = std::max(1.0f, p.width - pad2);
  float inner_w = p.width - pad2;
  float content_h = zoom * e->total_height;
  float content_w = inner_w > 1 ? zoom * inner_w : zoom;
  // Clamped before the clip offset and the window are taken from it, and written back for the
  // caller. Content 5800 high in a viewport of 476 allows at most 5324.
  scroll->scroll_y = std::clamp(scroll->scroll_y, 0.0f, std::max(0.0f, content_h - viewport_h));
  scroll->scroll_x = std::clamp(scroll->scroll_x, 0.0f, std::max(0.0f, content_w - viewport_w));
  // std::clamp passes NaN through, because its comparisons are false, so NaN is caught separately.
  if (std::isnan(scroll->scroll_y)) scroll->scroll_y = 0;
  if (std::isnan(scroll->scroll_x)) scroll->scroll_x = 0;
  scroll->content_height = content_h;
  scroll->content_width = content_w;
  scroll->viewport_height = viewport_h;
  scroll->viewport_width = viewport_w;

  decl.clip = KitClipConfig{true, true, false, KitVec2{-scroll->scroll_x, -scroll->scroll_y}};
  open("pane", pane_index, decl);
  open("content-col", (*counter)++, column(kit_fixed(content_w), kit_fit(0, 0), kwix_layout_round(8 * zoom)));
  layout_window(e, counter, scroll->scroll_y, viewport_h, zoom);
  kit_close();
  kit_close();
}

}  // namespace

uint16_t kwix_layout_round(float v) {
  // The negated test also sends NaN to 1. The upper limit is checked before the cast, because
  // converting a float outside the range of uint16_t is undefined.
  if (!(v >= 1)) return 1;
  if (v > 65535) return 65535;
  return (uint16_t)(v + 0.5f);
}

void KwixBlock::layout_spacer(uint32_t* counter, float zoom) { declare_spacer((*counter)++, extent, zoom); }

// Hands the kit a styled_text record that lives in this block and points at its text and runs. The
// block must stay in place, with both unchanged, while the kit still uses the frame.
void KwixBlock::layout_text(float zoom) {
  if (text.empty()) return;
  styled_text = StyledText{};
  styled_text.effect = effect;
  styled_text.effect_ref_size = (int16_t)effect_ref_size;
  if (runs.size() >= 2) {
    styled_text.runs = runs.data();
    styled_text.run_count = (int32_t)runs.size();
  }
  styled_text.base_text = text.c_str();
  styled_text.size_scale = zoom;
  float size = font_size ? (float)font_size : 16.0f;
  KitTextConfig c{};
  c.color = rgba(colour);
  // The low 12 bits hold the font, and style flags 1 and 2 become bits 0x1000 and 0x2000: font 5
  // with both flags gives 0x3005. The mask keeps a large font_id out of the style bits.
  c.font_id = (uint16_t)((font_id & 0x0FFF) | ((style_flags & 1) ? 0x1000 : 0) | ((style_flags & 2) ? 0x2000 : 0));
  c.font_size = kwix_layout_round(size * zoom);
  c.line_height = font_size ? kwix_layout_round((size + 6) * zoom) : kwix_layout_round(22 * zoom);
  c.wrap_mode = KIT_WRAP_WORDS;
  c.break_long_words = true;  // a long word breaks at the pane's edge instead of running past it
  c.user_data = &styled_text;
  kit_text(kstr(text), &c);
}

void KwixBlock::layout(uint32_t* counter, size_t first_row, size_t row_end, bool windowed, float zoom) {
  uint32_t id = (*counter)++;
  switch (kind) {
    case KWIX_BLOCK_TEXT:
      layout_text(zoom);
      break;
    case KWIX_BLOCK_RULE: {
      KitElementDecl d = column(kit_grow(0, 0), kit_fixed((extent > 0 ? extent : 2) * zoom));
      d.background_color = rgba(88, 96, 105);
      open("rule", id, d);
      kit_close();
      break;
    }
    case KWIX_BLOCK_IMAGE: {
      KitElementDecl d = column(kit_grow(0, 0), kit_fixed(108 * zoom), kwix_layout_round(4 * zoom));
      d.layout.padding = pad_all(kwix_layout_round(12 * zoom));
      d.background_color = rgba(228, 233, 240);
      d.border = border_all(rgba(112, 123, 138), 1);
      d.image_data = this;
      open("image", id, d);
      put_text(text, rgba(54, 65, 82), kwix_layout_round(16 * zoom), kwix_layout_round(22 * zoom), KIT_WRAP_NONE);
      kit_close();
      break;
    }
    case KWIX_BLOCK_TABLE:
      layout_table(*this, id, counter, first_row, row_end, windowed, zoom);
      break;
    case KWIX_BLOCK_LIST:
    case KWIX_BLOCK_NAV:
      layout_list(*this, id, counter, zoom);
      break;
    case KWIX_BLOCK_FLOW:
      open("flow", id, column(kit_grow(0, 0), kit_fit(0, 0), kwix_layout_round(8 * zoom)));
      layout_children(*this, counter, zoom);
      kit_close();
      break;
    case KWIX_BLOCK_SPACER:
      declare_spacer(id, extent, zoom);
      break;
    default:
      break;
  }
}

// layout() draws the stored rectangles without recomputing them, so this has to run first, and
// again after a size change.
void KwixLayoutEngine::update_panes(float width, float height) {
  panes = kwix_layout_panes(model_valid ? &model : nullptr, layout_id, &layout_name, width, height);
}

void KwixLayoutEngine::layout(KwixScrollState* scroll, float width, float height, float zoom) {
  // Ends the life of the previous frame's pool strings, so that frame must no longer be in use.
  kwix_text_pool_clear();
  // Written so that NaN becomes 1 too, like zero and negative zooms.
  if (!(zoom > 0)) zoom = 1;
  if (!displayable) {
    layout_error(width, height);
    return;
  }
  KwixScrollState unused;
  if (!scroll) scroll = &unused;
  KitElementDecl root = column(kit_fixed(width), kit_fixed(height));
  root.background_color = rgba(page_colour);
  open("root", 0, root);
  uint32_t counter = 1;
  bool page_entry = has_page_background_entry(*this);
  for (size_t i = 0; i < panes.size(); ++i) {
    const KwixPaneRect& p = panes[i];
    KitElementDecl d = column(kit_fixed(p.width), kit_fixed(p.height), 8);
    d.layout.padding = pad_all(p.padding);
    d.floating.offset = KitVec2{p.x, p.y};
    d.floating.z_index = (int16_t)(i + 1);
    d.floating.element_point = KIT_ATTACH_LEFT_TOP;
    d.floating.parent_point = KIT_ATTACH_LEFT_TOP;
    d.floating.pointer_capture = KIT_POINTER_CAPTURE;
    d.floating.attach_to = KIT_ATTACH_TO_ROOT;
    if (page_entry) {
      d.background_color = rgba(page_colour);
    } else {
      d.background_color = p.kind == KWIX_PANE_MAIN ? rgba(255, 255, 255) : rgba(238, 241, 246);
      d.border = border_all(rgba(170, 179, 191), 1);
    }
    // Main panes share one scroll state and one block window, so with several of them the last
    // one's values remain. With none, scroll is left untouched.
    if (p.kind == KWIX_PANE_MAIN) {
      layout_main_pane(this, p, d, (uint32_t)i, &counter, scroll, zoom);
    } else {
      open("pane", (uint32_t)i, d);
      put_text(p.name, rgba(74, 85, 104), kwix_layout_round(15 * zoom), kwix_layout_round(20 * zoom), KIT_WRAP_NONE);
      kit_close();
    }
  }
  kit_close();
}

// Uses fixed sizes whatever the zoom, and reads only the engine's error fields, so it needs no
// blocks or panes. It clears the pool itself because it can also be called directly.
void KwixLayoutEngine::layout_error(float width, float height) {
  kwix_text_pool_clear();
  KitElementDecl root = column(kit_fixed(width), kit_fixed(height));
  root.layout.padding = pad_all(24);
  root.background_color = rgba(254, 242, 242);
  open("root", 0, root);
  KitElementDecl box = column(kit_grow(0, 0), kit_fit(0, 0), 12);
  box.layout.padding = pad_all(20);
  box.background_color = rgba(255, 255, 255);
  box.border = border_all(rgba(220, 38, 38), 2);
  open("errbox", 1, box);
  put_text(kwix_text_pool_add("KWIX decode error"), rgba(153, 27, 27), 22, 28, KIT_WRAP_WORDS);
  put_text(kwix_text_pool_add(error_text), rgba(69, 10, 10), 16, 22, KIT_WRAP_WORDS);
  char line[160];
  std::snprintf(line, sizeof line, "status=%s offset=%llu", kwix_status_name(error_status),
                (unsigned long long)error_offset);
  put_text(kwix_text_pool_add(line), rgba(127, 29, 29), 14, 20, KIT_WRAP_NONE);
  kit_close();
  kit_close();
}
