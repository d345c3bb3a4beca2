// The document view's display list. A KwixLayoutEngine owns a private copy of
// one KWIX document, its decoded form and display model (in the engine's
// arena), and a flat list of top-level blocks made from that model: small
// trees in which neighbouring inline nodes are merged into paragraphs with
// style runs. Each block carries a byte-count height estimate so the layout
// can declare only the blocks near the visible window.
//
// Blocks never point into the arena: texts are copied when a block is made.
// Everything here runs on the GUI thread; kwix_last_error and kwix_text_pool
// are process-wide and unlocked (debug builds assert the thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kwix/kwix_arena.h"
#include "kwix/kwix_decode.h"
#include "kwix/kwix_display.h"
#include "render/text_shape.h"

struct KwixScrollState;

// One resolved pane of the document's page layout, in view pixels.
struct KwixPaneRect {
  float x = 0, y = 0, width = 0, height = 0;
  std::string name;  // "header", "left", "main", "right", "footer", "overlay"
  uint8_t kind = 2;  // pane role; 2 for main cells and unknown roles
  uint16_t padding = 0;
};

enum KwixBlockKind : uint32_t {
  KWIX_BLOCK_TEXT = 0,
  KWIX_BLOCK_RULE = 1,
  KWIX_BLOCK_IMAGE = 2,
  KWIX_BLOCK_TABLE = 3,
  KWIX_BLOCK_LIST = 4,
  KWIX_BLOCK_NAV = 5,
  KWIX_BLOCK_FLOW = 6,
  KWIX_BLOCK_SPACER = 7,
};

// Default page colour and the colour of links and paragraph spacers.
inline constexpr float KWIX_PAGE_DEFAULT[4] = {246, 247, 249, 255};
inline constexpr float KWIX_LINK_COLOUR[4] = {22, 101, 216, 255};
inline constexpr float KWIX_SPACER_COLOUR[4] = {31, 41, 55, 255};
// Gap between top-level blocks that the total height counts.
inline constexpr float KWIX_BLOCK_GAP = 8;

struct KwixBlock {
  uint32_t kind = KWIX_BLOCK_TEXT;
  std::string text;
  std::vector<std::unique_ptr<KwixBlock>> children;
  uint16_t font_size = 16;
  uint16_t font_id = 0;
  uint8_t style_flags = 0;  // bit 0 bold, bit 1 italic
  float colour[4] = {0, 0, 0, 255};
  TextEffect effect{};
  uint16_t effect_ref_size = 16;
  float extent = 0;  // rule thickness or spacer height; 0 the kind's default
  int32_t item_number = 0;
  uint8_t image_resource_id = 0;
  int32_t image_placeholder = 1;
  std::vector<StyledTextRun> runs;  // empty when the block has one style
  StyledText styled_text{};         // filled by the layout

  // Byte-count estimate of the block's height at `width`.
  float estimate_height(float width) const;
  // Declares the block and its descendants (kwix_doc_layout.cpp).
  void layout(uint32_t* counter, size_t first_row, size_t row_end, bool windowed, float zoom);
  void layout_text(float zoom);
  void layout_spacer(uint32_t* counter, float zoom);
};

struct KwixLayoutEngine {
  std::vector<uint8_t> bytes;
  KwixArena arena{};
  KwixDocument document{};
  KwixDisplay model{};
  uint8_t model_valid = 0;
  uint8_t displayable = 0;
  std::string error_text;
  uint64_t error_offset = 0;
  int32_t error_status = 0;
  std::vector<std::unique_ptr<KwixBlock>> blocks;
  std::vector<float> block_heights;
  float total_height = 0;
  std::vector<KwixPaneRect> panes;
  float page_colour[4] = {246, 247, 249, 255};
  uint8_t own_page_colour = 0;
  uint16_t layout_id = 0;
  std::string layout_name;
  int32_t primary_pane = -1;
  uint8_t needs_build = 1, width_changed = 1, blocks_dirty = 1;
  float build_width = 0;
  uint64_t laid_out_count = 0, overscan = 0, window_first = 0, window_end = 0;

  KwixLayoutEngine() = default;
  KwixLayoutEngine(const KwixLayoutEngine&) = delete;
  KwixLayoutEngine& operator=(const KwixLayoutEngine&) = delete;
  ~KwixLayoutEngine() { destroy(); }

  // Load and build
  // Replaces everything with the given document; true when it is displayable.
  // Every outcome sets kwix_last_error (empty after success).
  bool load(const uint8_t* data, size_t length);
  // As load, but leaves kwix_last_error alone, so any thread may run it on an
  // engine no other thread touches meanwhile.
  bool load_quiet(const uint8_t* data, size_t length);
  void build_blocks(float width);
  void measure_blocks();
  // Releases the arena, blocks, panes and strings. Safe to call twice.
  void destroy();

  // Layout (kwix_doc_layout.cpp), between the view's begin and end of layout.
  void update_panes(float width, float height);
  void layout(KwixScrollState* scroll, float width, float height, float zoom);
  void layout_error(float width, float height);
};

// Display list construction
std::unique_ptr<KwixBlock> kwix_block_from_node(const KwixDisplay* model, int32_t node, KwixLayoutEngine* engine);
void kwix_block_add_children(const KwixDisplay* model, int32_t node, KwixBlock* block, KwixLayoutEngine* engine);
// Merges the inline node at *node with its inline following siblings into
// paragraphs appended to `target`; *node ends at the last node consumed.
void kwix_flow_merge(const KwixDisplay* model, int32_t* node, KwixLayoutEngine* engine,
                     std::vector<std::unique_ptr<KwixBlock>>* target);
// Tab to four spaces, CR to LF, NUL to "\0".
std::string kwix_text_sanitize(const char* text, size_t length);
void kwix_block_free(std::unique_ptr<KwixBlock> block);
// RGB 5-6-5 to 0..255 channels, alpha 255.
void kwix_rgb565_expand(uint16_t value, float out[4]);

// Process-wide texts (GUI thread)
// The last view or engine error; "" after a successful load.
const char* kwix_last_error();
void kwix_last_error_set(const std::string& text);
// Strings a layout generates; stored strings never move until the next clear.
void kwix_text_pool_clear();
const std::string& kwix_text_pool_add(std::string text);
size_t kwix_text_pool_size();
