/*
 * Turns the bytes of one document into a list of blocks with estimated heights, and holds the
 * error text and string pool that the whole process shares. load_quiet copies the bytes, decodes
 * them into the arena, builds the display model and picks a start pane; build_blocks then walks
 * the model's sibling chains, and measure_blocks adds up the heights. The walk is recursive:
 * kwix_block_from_node hands containers to kwix_block_add_children, which sends inline nodes to
 * kwix_flow_merge and the others back to kwix_block_from_node. Nodes are linked by index, and a
 * negative index ends a chain. Without a valid model build_blocks leaves an empty list.
 */
#include "render/kwix_doc_model.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <thread>

#include "kwix/kwix_status.h"

namespace {

// kwix_last_error and kwix_text_pool belong to the thread that first touched them.
void check_gui_thread() {
#ifndef NDEBUG
  // Set on the first call, so whichever thread gets here first stays the owner for the life of the
  // process.
  static const std::thread::id owner = std::this_thread::get_id();
  assert(owner == std::this_thread::get_id() && "document view texts are GUI-thread only");
#endif
}

std::string& last_error_store() {
  static std::string text;
  return text;
}

// A deque never moves stored elements on push_back, so slices handed to the
// layout kit stay valid until the next clear.
std::deque<std::string>& text_pool() {
  static std::deque<std::string> pool;
  return pool;
}

// A paragraph break counts as inline because it becomes the text "\n\n", which kwix_flow_merge
// later finds as a separator.
bool is_inline(int32_t kind) {
  return kind == KWIX_NODE_LINK || kind == KWIX_NODE_TEXT || kind == KWIX_NODE_PARA_BREAK;
}

// Gives null for an index outside the node array, which lets the walks below treat a bad link as
// the end of the chain.
const KwixNode* node_at(const KwixDisplay* model, int32_t index) {
  if (!model || !model->nodes || index < 0 || (uint32_t)index >= model->count) return nullptr;
  return &model->nodes[index];
}

int32_t root_index(const KwixDisplay* model) { return model->root < 0 ? 0 : model->root; }

// Packs the font id into the low 12 bits, with bold in bit 12 and italic in bit 13: id 7 with
// flags 3 gives 0x3007. The mask keeps a larger id from spilling into the style bits.
uint16_t font_value_of(const KwixBlock& b) {
  uint16_t v = (uint16_t)(b.font_id & 0x0FFF);
  if (b.style_flags & 1) v |= 0x1000;
  if (b.style_flags & 2) v |= 0x2000;
  return v;
}

void apply_style(const KwixTextStyle& s, KwixBlock* b) {
  b->font_size = s.size ? s.size : 16;
  b->font_id = s.font_id;
  b->style_flags = s.flags;
  kwix_rgb565_expand(s.colour, b->colour);
  // Effect bytes in order: kind, intensity, colour (LE), x, y, spread, zero.
  uint64_t bits = 0;
  bits |= (uint64_t)s.nibble_low;
  bits |= (uint64_t)s.nibble_high << 8;
  bits |= (uint64_t)(s.value16 & 0xFF) << 16;
  bits |= (uint64_t)(s.value16 >> 8) << 24;
  // The cast to uint8_t must come first. Widening -3 directly would extend its sign and fill the
  // bytes above with ones; as a byte it is 0xFD and stays in its own place.
  bits |= (uint64_t)(uint8_t)s.signed_a << 32;
  bits |= (uint64_t)(uint8_t)s.signed_b << 40;
  bits |= (uint64_t)s.unsigned_c << 48;
  b->effect.bits = bits;
  b->effect_ref_size = b->font_size;
}

// start is a byte offset into the paragraph's text, not into the merged text of all the nodes.
StyledTextRun run_of(const KwixBlock& b, uint32_t start) {
  StyledTextRun r{};
  r.start = start;
  r.font_value = font_value_of(b);
  r.font_size = b.font_size;
  r.r = b.colour[0];
  r.g = b.colour[1];
  r.b = b.colour[2];
  r.a = b.colour[3];
  r.effect = b.effect;
  r.effect_ref_size = (int16_t)b.font_size;
  return r;
}

std::unique_ptr<KwixBlock> make_spacer() {
  auto s = std::make_unique<KwixBlock>();
  s->kind = KWIX_BLOCK_SPACER;
  s->extent = 8;
  s->font_size = 16;
  s->effect_ref_size = 16;
  std::copy(KWIX_SPACER_COLOUR, KWIX_SPACER_COLOUR + 4, s->colour);
  return s;
}

// One merged source node: its block (for the style) and where its text starts.
struct MergedPart {
  std::unique_ptr<KwixBlock> block;
  size_t start;
};

// Appends one text block for bytes p up to, but not including, q of the merged text. Parts lie end
// to end, so each one ends where the next starts and the last ends with the text.
void emit_paragraph(const std::string& merged, const std::vector<MergedPart>& parts, size_t p, size_t q,
                    std::vector<std::unique_ptr<KwixBlock>>* target) {
  std::vector<size_t> taking;
  for (size_t i = 0; i < parts.size(); ++i) {
    size_t a = parts[i].start;
    size_t b = i + 1 < parts.size() ? parts[i + 1].start : merged.size();
    // A strict comparison leaves out parts that are empty or only touch the range, so they affect
    // neither the style nor the runs.
    if (std::max(a, p) < std::min(b, q)) taking.push_back(i);
  }
  if (taking.empty()) return;
  const KwixBlock& first = *parts[taking[0]].block;
  auto out = std::make_unique<KwixBlock>();
  out->kind = KWIX_BLOCK_TEXT;
  out->text = merged.substr(p, q - p);
  out->font_id = first.font_id;
  out->style_flags = first.style_flags;
  std::copy(first.colour, first.colour + 4, out->colour);
  out->effect = first.effect;
  uint16_t size = 0;
  // Font, flags, colour and effect come from the first part, but the size is the largest of all
  // parts in the paragraph.
  for (size_t i : taking) size = std::max(size, parts[i].block->font_size);
  out->font_size = size;
  out->effect_ref_size = size;
  if (taking.size() >= 2) {
    // A part that began in an earlier paragraph is clamped to offset 0. For "a\n\nb" followed by
    // "c", the second paragraph has p = 3 and the parts start at 0 and 4, so its runs start at 0
    // and 1.
    for (size_t i : taking) out->runs.push_back(run_of(*parts[i].block, (uint32_t)(std::max(parts[i].start, p) - p)));
  }
  target->push_back(std::move(out));
}

// Top-level counterpart of kwix_block_add_children: it appends to a plain list and passes over
// panes, so falling back to the root does not pull in their content.
void add_children_of(const KwixDisplay* model, int32_t first, KwixLayoutEngine* engine,
                     std::vector<std::unique_ptr<KwixBlock>>* target) {
  for (int32_t c = first; c >= 0;) {
    const KwixNode* n = node_at(model, c);
    if (!n) break;
    if (n->kind == KWIX_NODE_PANE) {
    } else if (is_inline(n->kind)) {
      kwix_flow_merge(model, &c, engine, target);
      // The merge moved c to the last node it used. The node has to be read again, or next_sibling
      // would lead back into nodes already merged.
      n = node_at(model, c);
      if (!n) break;
    } else if (auto b = kwix_block_from_node(model, c, engine)) {
      target->push_back(std::move(b));
    }
    c = n->next_sibling;
  }
}

float estimate_text(const KwixBlock& b, float width) {
  float size = b.font_size ? (float)b.font_size : 16.0f;
  // Takes a character as half the font size wide and 48 pixels as lost to margins, with at least 8
  // bytes to a line. At width 800 and size 16 that is 752 / 8 = 94 bytes, so 95 bytes need two
  // lines: 2 * 22 + 4 = 48.
  float per_line = std::max(8.0f, (width - 48.0f) / (size / 2.0f));
  double lines = 0;
  size_t pos = 0;
  for (;;) {
    size_t nl = b.text.find('\n', pos);
    size_t seg = (nl == std::string::npos ? b.text.size() : nl) - pos;
    // An empty segment still counts as one line, so "x\n" is two lines high.
    lines += std::max(1.0, std::ceil((double)seg / per_line));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return (float)(lines * (size + 6) + 4);
}

float estimate_children(const KwixBlock& b, float width, float each_extra) {
  float sum = 0;
  for (const auto& c : b.children) sum += c->estimate_height(width) + each_extra;
  return sum;
}

void set_error(KwixLayoutEngine* e, const std::string& text, int32_t status, uint64_t offset) {
  e->error_text = text;
  e->error_status = status;
  e->error_offset = offset;
}

// Looks only at the root's direct children: the first main pane wins, then the first pane of any
// role, then -1, which build_blocks reads as "start at the root".
int32_t choose_primary_pane(const KwixDisplay* model) {
  if (!model->nodes || model->count == 0) return -1;
  const KwixNode* root = node_at(model, root_index(model));
  if (!root) return -1;
  int32_t first_pane = -1;
  for (int32_t c = root->first_child; c >= 0;) {
    const KwixNode* n = node_at(model, c);
    if (!n) break;
    if (n->kind == KWIX_NODE_PANE) {
      if (n->pane.role == KWIX_PANE_MAIN) return c;
      if (first_pane < 0) first_pane = c;
    }
    c = n->next_sibling;
  }
  return first_pane;
}

// Page colour from the styles' page-background entry; palette values 12 to 16 keep the default.
void take_page_colour(KwixLayoutEngine* e) {
  const KwixDocument& d = e->document;
  if (!d.styles_parsed || !d.styles.has_page_background || d.styles.page_background.length < 2) return;
  const uint8_t* p = d.styles.page_background.data;
  // The colour is stored low byte first, so the bytes 10 84 read as 0x8410.
  uint16_t v = (uint16_t)(p[0] | (p[1] << 8));
  if (v >= 12 && v <= 16) return;
  kwix_rgb565_expand(v, e->page_colour);
  e->own_page_colour = 1;
}

}  // namespace

void kwix_rgb565_expand(uint16_t v, float out[4]) {
  // Integer division truncates: 16 of 31 becomes 4080 / 31 = 131, while the full value 31 gives
  // exactly 255.
  out[0] = (float)((v >> 11) * 255 / 31);
  out[1] = (float)(((v >> 5) & 63) * 255 / 63);
  out[2] = (float)((v & 31) * 255 / 31);
  out[3] = 255;
}

// The pointer leads into the shared string, so a later kwix_last_error_set may invalidate it. Copy
// the text to keep it.
const char* kwix_last_error() {
  check_gui_thread();
  return last_error_store().c_str();
}

void kwix_last_error_set(const std::string& text) {
  check_gui_thread();
  last_error_store() = text;
}

// Ends the life of every reference kwix_text_pool_add has returned, so nothing may still be using
// those texts.
void kwix_text_pool_clear() {
  check_gui_thread();
  text_pool().clear();
}

const std::string& kwix_text_pool_add(std::string text) {
  check_gui_thread();
  text_pool().push_back(std::move(text));
  return text_pool().back();
}

size_t kwix_text_pool_size() { return text_pool().size(); }

// The result can be longer than the input. CR LF turns into two newlines, which kwix_flow_merge
// then takes for a paragraph break when nodes are merged.
std::string kwix_text_sanitize(const char* text, size_t length) {
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    if (c == '\t')
      out += "    ";
    else if (c == '\r')
      out += '\n';
    else if (c == '\0')
      out += "\\0";
    else
      out += c;
  }
  return out;
}

void kwix_block_free(std::unique_ptr<KwixBlock> block) { block.reset(); }

// Returns null for a bad index or a kind that makes no block, so callers must test the result. The
// engine is only passed down the recursion and never read, so it may be null.
std::unique_ptr<KwixBlock> kwix_block_from_node(const KwixDisplay* model, int32_t index, KwixLayoutEngine* engine) {
  const KwixNode* n = node_at(model, index);
  if (!n) return nullptr;
  auto b = std::make_unique<KwixBlock>();
  apply_style(n->style, b.get());
  auto slice_text = [&](const KwixSlice& s) {
    return s.data ? kwix_text_sanitize((const char*)s.data, (size_t)s.length) : std::string();
  };
  switch (n->kind) {
    case KWIX_NODE_BLOCK:
    case KWIX_NODE_TABLE_ROW:
    case KWIX_NODE_TABLE_CELL:
      b->kind = KWIX_BLOCK_FLOW;
      kwix_block_add_children(model, index, b.get(), engine);
      break;
    case KWIX_NODE_TABLE:
      b->kind = KWIX_BLOCK_TABLE;
      kwix_block_add_children(model, index, b.get(), engine);
      break;
    case KWIX_NODE_LIST:
      b->kind = KWIX_BLOCK_LIST;
      kwix_block_add_children(model, index, b.get(), engine);
      break;
    case KWIX_NODE_LIST_ITEM:
      b->kind = KWIX_BLOCK_FLOW;
      b->item_number = n->item_ordinal;
      kwix_block_add_children(model, index, b.get(), engine);
      break;
    case KWIX_NODE_NAV:
      b->kind = KWIX_BLOCK_NAV;
      kwix_block_add_children(model, index, b.get(), engine);
      break;
    case KWIX_NODE_LINK:
      b->kind = KWIX_BLOCK_TEXT;
      b->text = slice_text(n->text);
      // Must follow apply_style, which has already filled in the node's own colour.
      std::copy(KWIX_LINK_COLOUR, KWIX_LINK_COLOUR + 4, b->colour);
      break;
    case KWIX_NODE_RULE:
      b->kind = KWIX_BLOCK_RULE;
      b->extent = 2;
      break;
    case KWIX_NODE_IMAGE: {
      b->kind = KWIX_BLOCK_IMAGE;
      b->image_resource_id = n->image_resource_id;
      b->image_placeholder = n->image_placeholder;
      // The longest line is 15 characters, a 32-bit number of up to 10 digits and 14 more, 39 in
      // all, so it fits.
      char line[64];
      std::snprintf(line, sizeof line, "image resource %u%s", (unsigned)n->image_resource_id,
                    n->image_placeholder ? " (placeholder)" : "");
      b->text = line;
      break;
    }
    case KWIX_NODE_TEXT:
      b->kind = KWIX_BLOCK_TEXT;
      b->text = slice_text(n->text);
      break;
    case KWIX_NODE_PARA_BREAK:
      b->kind = KWIX_BLOCK_TEXT;
      b->text = "\n\n";
      break;
    default:  // document, pane and unknown kinds make no block
      return nullptr;
  }
  return b;
}

// Appends to the block's children without clearing them first. Nodes that make no block are
// skipped and the walk goes on.
void kwix_block_add_children(const KwixDisplay* model, int32_t index, KwixBlock* block, KwixLayoutEngine* engine) {
  const KwixNode* n = node_at(model, index);
  if (!n || !block) return;
  for (int32_t c = n->first_child; c >= 0;) {
    const KwixNode* child = node_at(model, c);
    if (!child) break;
    if (is_inline(child->kind)) {
      kwix_flow_merge(model, &c, engine, &block->children);
      child = node_at(model, c);
      if (!child) break;
    } else if (auto b = kwix_block_from_node(model, c, engine)) {
      block->children.push_back(std::move(b));
    }
    c = child->next_sibling;
  }
}

void kwix_flow_merge(const KwixDisplay* model, int32_t* node, KwixLayoutEngine* engine,
                     std::vector<std::unique_ptr<KwixBlock>>* target) {
  const KwixNode* n = node_at(model, *node);
  if (!n || !target) return;
  const KwixNode* next = node_at(model, n->next_sibling);
  if (!next || !is_inline(next->kind)) {
    // A lone inline node keeps its text whole, blank lines included.
    if (auto b = kwix_block_from_node(model, *node, engine)) target->push_back(std::move(b));
    return;
  }
  std::string merged;
  std::vector<MergedPart> parts;
  int32_t last = *node;
  for (int32_t c = *node; c >= 0;) {
    const KwixNode* m = node_at(model, c);
    if (!m || !is_inline(m->kind)) break;
    // Not null here: m was found and is inline, and each inline kind makes a block.
    auto b = kwix_block_from_node(model, c, engine);
    size_t start = merged.size();
    // Joining before splitting lets a separator span two nodes: "x\n" followed by "\ny" still
    // makes two paragraphs.
    merged += b->text;
    parts.push_back({std::move(b), start});
    last = c;
    c = m->next_sibling;
  }
  *node = last;

  size_t pos = 0;
  bool emitted = false;
  // Splits at two or more newlines; a single one stays inside its paragraph. In "one\n\n\n\ntwo"
  // the first paragraph is bytes 0 to 3, the newlines are skipped up to 7, and the second is bytes
  // 7 to 10.
  while (pos < merged.size()) {
    size_t sep = merged.find("\n\n", pos);
    size_t end = sep == std::string::npos ? merged.size() : sep;
    if (end > pos) {
      // Added only once another paragraph is known to follow, so separators at the start or end of
      // the text leave no spacer.
      if (emitted) target->push_back(make_spacer());
      size_t before = target->size();
      emit_paragraph(merged, parts, pos, end, target);
      emitted = emitted || target->size() > before;
    }
    if (sep == std::string::npos) break;
    pos = sep;
    while (pos < merged.size() && merged[pos] == '\n') ++pos;
  }
}

float KwixBlock::estimate_height(float width) const {
  switch (kind) {
    case KWIX_BLOCK_TEXT:
      return estimate_text(*this, width);
    case KWIX_BLOCK_RULE:
      return extent > 0 ? extent + 8 : 10;
    case KWIX_BLOCK_IMAGE:
      return 120;
    case KWIX_BLOCK_TABLE: {
      float h = 4;
      for (const auto& row : children) {
        float tallest = 0;
        // Cells are measured at the full table width, and a row is as high as its tallest cell but
        // at least 28. A cell with one line of size 16 gives 8 + 26 + 4 = 38.
        for (const auto& cell : row->children) tallest = std::max(tallest, 8 + estimate_children(*cell, width, 4));
        h += std::max(28.0f, tallest);
      }
      return h;
    }
    case KWIX_BLOCK_LIST:
    case KWIX_BLOCK_NAV:
    case KWIX_BLOCK_FLOW:
      // Each child adds 6 to its own height, so one single-line text of size 16 makes 4 + 26 + 6 =
      // 36. The floor of 20 gives an empty container some height.
      return std::max(20.0f, 4 + estimate_children(*this, width, 6));
    case KWIX_BLOCK_SPACER:
      return extent > 0 ? extent : 12;
    default:
      return 24;
  }
}

bool KwixLayoutEngine::load(const uint8_t* data, size_t length) {
  const bool ok = load_quiet(data, length);
  // After a success error_text is still empty from destroy, so this also wipes an older error.
  kwix_last_error_set(error_text);
  return ok;
}

bool KwixLayoutEngine::load_quiet(const uint8_t* data, size_t length) {
  // Clearing first means a failed load shows nothing of the previous document. data must not point
  // into this engine's own bytes, which are emptied here before the copy.
  destroy();
  std::copy(KWIX_PAGE_DEFAULT, KWIX_PAGE_DEFAULT + 4, page_colour);
  needs_build = width_changed = blocks_dirty = 1;
  bool ok = false;
  if (!data || length == 0) {
    set_error(this, "empty document bytes", 0, 0);
  } else {
    bytes.assign(data, data + length);
    // Sixteen times the input plus a fixed share, but at least 1 MiB. The floor decides up to
    // 49152 bytes, where 16 * (49152 + 16384) is exactly 1048576.
    size_t first = std::max<size_t>(16 * (length + 16384), 1048576);
    if (kwix_arena_init(&arena, first) != KWIX_OK) {
      set_error(this, "kwix arena init failed", 0, 0);
    } else {
      // Decodes the engine's own copy, so the caller may release its buffer after the call.
      KwixStatus s = kwix_decode(bytes.data(), length, nullptr, &document, &arena);
      if (s != KWIX_OK) {
        std::string text = std::string("kwix_decode failed: ") + kwix_status_name(s);
        if (document.message && *document.message) text += std::string(" (") + document.message + ")";
        text += " at offset " + std::to_string(document.error_offset);
        set_error(this, text, s, document.error_offset);
      } else if ((s = kwix_display_build(&document, &arena, &model)) != KWIX_OK) {
        // The display model carries no offset or message of its own.
        set_error(this, std::string("kwix_display_build failed: ") + kwix_status_name(s), s, document.error_offset);
      } else {
        model_valid = displayable = 1;
        layout_id = model.layout_id;
        primary_pane = choose_primary_pane(&model);
        take_page_colour(this);
        ok = true;
      }
    }
  }
  return ok;
}

void KwixLayoutEngine::build_blocks(float width) {
  build_width = width;
  blocks.clear();
  if (model_valid && displayable) {
    int32_t root = root_index(&model);
    int32_t start = primary_pane >= 0 ? primary_pane : root;
    if (const KwixNode* s = node_at(&model, start)) add_children_of(&model, s->first_child, this, &blocks);
    // A pane that gives no blocks falls back to the root's own children outside the panes.
    if (blocks.empty() && start != root) {
      if (const KwixNode* r = node_at(&model, root)) add_children_of(&model, r->first_child, this, &blocks);
    }
  }
  measure_blocks();
  needs_build = width_changed = blocks_dirty = 0;
}

void KwixLayoutEngine::measure_blocks() {
  // A width of zero or less, as before the first layout, is measured as 800.
  float width = build_width > 0 ? build_width : 800;
  block_heights.resize(blocks.size());
  total_height = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    block_heights[i] = blocks[i]->estimate_height(width);
    // The gap is counted after the last block too: one block of 26 gives a total of 34.
    total_height += block_heights[i] + KWIX_BLOCK_GAP;
  }
}

void KwixLayoutEngine::destroy() {
  // The arena must be freed before it is overwritten, or its memory could no longer be reached.
  // Document and model are reset with it because they may point into that memory.
  kwix_arena_free(&arena);
  arena = KwixArena{};
  document = KwixDocument{};
  model = KwixDisplay{};
  model_valid = displayable = 0;
  bytes.clear();
  blocks.clear();
  block_heights.clear();
  total_height = 0;
  panes.clear();
  error_text.clear();
  error_offset = 0;
  error_status = 0;
  own_page_colour = 0;
  build_width = 0;
  laid_out_count = window_first = window_end = 0;
}
