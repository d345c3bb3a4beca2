/*
 * Turns a decoded document into one array of nodes linked by index, with the AI prompts in a
 * second array. kwix_display_build adds the root and the panes, picks the main pane, then feeds
 * the text items in order to a TextWalk, whose stack of open frames tells which node receives the
 * next one. Builder does the appending and keeps the first failure in its status; the build then
 * clears the display and returns that status. Panes must be complete before the text is walked,
 * because a new node copies its pane index from its parent.
 */
#include "kwix/kwix_display.h"

#include <cstring>

#include "kwix/kwix_resources.h"
#include "kwix/kwix_text.h"

namespace {

const uint8_t kParaBreak[2] = {'\n', '\n'};

// The kind on top of the stack decides which items act: a cell needs a table or list item there, a
// row needs a table, and a link end needs a link.
enum FrameKind : uint8_t { FRAME_STYLE, FRAME_BLOCK, FRAME_TABLE, FRAME_ITEM, FRAME_LINK };

struct Frame {
  FrameKind kind;
  uint32_t style_index;  // text-style frames
  int32_t container;     // where content goes while the frame is on top
  int32_t owner;         // table, list or nav node
  int32_t row;           // current row (tables)
  uint32_t rows, cells_in_row, max_cells;
  uint8_t item_type;
  int32_t ordinal;
};

// Growing may move the node array, so links between nodes are indices, and a KwixNode reference
// must not be used after another add. Status is sticky: once it is not KWIX_OK, add returns -1 and
// prompt does nothing.
struct Builder {
  KwixArena* arena;
  KwixNode* nodes = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;
  int32_t* last_child = nullptr;  // beside the nodes: appends in constant time
  uint32_t last_capacity = 0;
  KwixSlice* prompts = nullptr;
  uint32_t prompt_count = 0;
  uint32_t prompt_capacity = 0;
  KwixStatus status = KWIX_OK;

  // Appends a node as the last child of `parent` (-1: the root itself).
  int32_t add(int32_t kind, int32_t parent, const KwixTextStyle& style) {
    if (status != KWIX_OK) return -1;
    // Looks at the next doubling before asking for it. A capacity of 0x40000000 would become
    // 0x80000000, beyond the int32_t indices, and the size in bytes must also fit size_t.
    if (count == capacity && (capacity >= 0x40000000u || (uint64_t)capacity * 2 * sizeof(KwixNode) > SIZE_MAX)) {
      status = KWIX_LIMIT_EXCEEDED;
      return -1;
    }
    uint32_t cap = capacity;
    KwixNode* grown = (KwixNode*)kwix_arena_grow(arena, nodes, count, &cap, sizeof(KwixNode), 16);
    uint32_t lcap = last_capacity;
    // Both arrays are grown before either new pointer is stored, so a failure here leaves the
    // builder with its old, matching arrays.
    int32_t* lgrown = grown ? (int32_t*)kwix_arena_grow(arena, last_child, count, &lcap, sizeof(int32_t), 16) : nullptr;
    if (!grown || !lgrown) {
      status = KWIX_OOM;
      return -1;
    }
    nodes = grown;
    capacity = cap;
    last_child = lgrown;
    last_capacity = lcap;
    int32_t index = (int32_t)count++;
    KwixNode& n = nodes[index];
    std::memset(&n, 0, sizeof(n));
    n.kind = kind;
    n.parent = parent;
    // Zero is the root's index, so the cleared links must be set to -1 to mean none.
    n.first_child = n.next_sibling = n.first_child_copy = -1;
    // The root and the panes start with -1; add_panes then gives each pane its own index, which
    // the nodes below it inherit.
    n.pane_index = parent >= 0 ? nodes[parent].pane_index : -1;
    n.style = style;
    last_child[index] = -1;
    if (parent >= 0) {
      KwixNode& p = nodes[parent];
      if (p.first_child < 0) {
        p.first_child = index;
        p.first_child_copy = index;
      } else {
        // last_child leads straight to the current last sibling, so a table with thousands of rows
        // needs no walk along its chain. Siblings stay in the order they were added.
        nodes[last_child[parent]].next_sibling = index;
      }
      last_child[parent] = index;
      ++p.child_count;
    }
    return index;
  }
  void prompt(const KwixSlice& payload) {
    if (status != KWIX_OK) return;
    KwixSlice* grown =
        (KwixSlice*)kwix_arena_grow(arena, prompts, prompt_count, &prompt_capacity, sizeof(KwixSlice), 4);
    if (!grown) {
      status = KWIX_OOM;
      return;
    }
    prompts = grown;
    prompts[prompt_count++] = payload;
  }
};

KwixTextStyle default_style() {
  KwixTextStyle s;
  kwix_text_style_get(nullptr, 0, &s);
  return s;
}

void add_panes(const KwixDocument& doc, Builder& b, KwixDisplay* display) {
  const KwixTextStyle def = default_style();
  // The pane descriptions are copied into the nodes by value, so this local array may go away when
  // the function returns.
  KwixPane legacy[KWIX_DISPLAY_LEGACY_PANES];
  const KwixPane* panes = nullptr;
  size_t pane_count = 0;
  int32_t is_legacy = 0;
  if (doc.styles_parsed) {
    display->layout_id = doc.styles.layout_id;
    display->layout_known = doc.styles.layout_known;
    const KwixLayout* layout = kwix_layout_find(doc.styles.layout_id);
    if (kwix_layout_is_legacy(doc.styles.layout_id)) {
      pane_count = kwix_layout_legacy_panes(doc.styles.layout_id, legacy, KWIX_DISPLAY_LEGACY_PANES);
      panes = legacy;
      is_legacy = 1;
    } else if (layout) {
      pane_count = kwix_layout_pane_count(layout);
      panes = kwix_layout_pane(layout, 0);
    }
  }
  // Reached when the styles did not parse, the layout is not found, or it yields no panes. One
  // main pane of 100 by 100 then gives the text somewhere to go.
  if (!panes || pane_count == 0) {
    KwixPane main;
    std::memset(&main, 0, sizeof(main));
    main.role = KWIX_PANE_MAIN;
    main.width = 100;
    main.height = 100;
    int32_t n = b.add(KWIX_NODE_PANE, 0, def);
    if (n >= 0) {
      b.nodes[n].pane = main;
      b.nodes[n].pane_index = 0;
    }
    return;
  }
  for (size_t i = 0; i < pane_count; ++i) {
    int32_t n = b.add(KWIX_NODE_PANE, 0, def);
    if (n < 0) return;
    b.nodes[n].pane = panes[i];
    // Must be set before content is added under the pane, since children copy it only when they
    // are made.
    b.nodes[n].pane_index = (int32_t)i;
    b.nodes[n].legacy_layout = is_legacy;
  }
}

// Turns the text items into display nodes: a stack of open frames (text
// styles, blocks, tables, list items, links) says where each node goes.
struct TextWalk {
  const KwixDocument& doc;
  Builder& b;
  int32_t content;
  const KwixStyles* styles;
  // Must stay declared before cur, which is initialised from it.
  const KwixTextStyle def = default_style();
  KwixTextStyle cur = def;
  Frame stack[KWIX_DISPLAY_MAX_FRAMES];
  uint32_t depth = 0;

  TextWalk(const KwixDocument& d, Builder& builder, int32_t c)
      : doc(d), b(builder), content(c), styles(d.styles_parsed ? &d.styles : nullptr) {}

  // With no frame open, nodes go straight under the content pane.
  int32_t container() const { return depth ? stack[depth - 1].container : content; }
  void push(const Frame& f) {
    if (depth < KWIX_DISPLAY_MAX_FRAMES) stack[depth++] = f;
  }

  void style_push(const KwixTextItem& it) {
    if (it.kind != KWIX_KIND_TEXT_STYLE) return;
    kwix_text_style_get(styles, it.index, &cur);
    Frame f = {};
    f.kind = FRAME_STYLE;
    f.style_index = it.index;
    // Taken from the frame below, so a style changes the look of the nodes that follow but not
    // their parent.
    f.container = container();
    push(f);
  }

  // Back to the style underneath, or the default one.
  void style_pop() {
    if (!depth || stack[depth - 1].kind != FRAME_STYLE) return;
    if (depth >= 2 && stack[depth - 2].kind == FRAME_STYLE)
      kwix_text_style_get(styles, stack[depth - 2].style_index, &cur);
    else
      cur = def;
    --depth;
  }

  // A table with its first row and cell; the cell takes what follows.
  bool open_table(bool room, Frame* f) {
    int32_t t = b.add(KWIX_NODE_TABLE, container(), cur);
    // Without room for a frame the table node is kept but gets no row or cell, and returning false
    // stops open from pushing.
    if (t < 0 || !room) return false;
    int32_t row = b.add(KWIX_NODE_TABLE_ROW, t, cur);
    int32_t cell = row >= 0 ? b.add(KWIX_NODE_TABLE_CELL, row, cur) : -1;
    if (cell < 0) return false;
    f->kind = FRAME_TABLE;
    f->owner = t;
    f->row = row;
    f->container = cell;
    // Counting starts at 1 because the first row and cell already exist: later items only announce
    // the next ones.
    f->rows = 1;
    f->cells_in_row = f->max_cells = 1;
    return true;
  }

  // A list (or navigation list) with its first item.
  bool open_list(const KwixTextItem& it, bool room, Frame* f) {
    int32_t l = b.add(it.extra == 2 ? KWIX_NODE_NAV : KWIX_NODE_LIST, container(), cur);
    if (l < 0) return false;
    b.nodes[l].list_type = it.extra;
    if (!room) return false;
    int32_t item = b.add(KWIX_NODE_LIST_ITEM, l, cur);
    if (item < 0) return false;
    f->kind = FRAME_ITEM;
    f->owner = l;
    f->item_type = it.extra;
    // Only item type 1 is numbered, from 1; next_cell adds one for each further item.
    f->ordinal = it.extra == 1 ? 1 : 0;
    b.nodes[item].list_type = it.extra;
    b.nodes[item].item_ordinal = f->ordinal;
    f->container = item;
    return true;
  }

  void open(const KwixTextItem& it) {
    // Worked out before anything is added, so open_table and open_list know whether their frame
    // will fit.
    const bool room = depth < KWIX_DISPLAY_MAX_FRAMES;
    Frame f = {};
    if (it.kind == KWIX_KIND_BLOCK) {
      int32_t n = b.add(KWIX_NODE_BLOCK, container(), cur);
      if (n < 0) return;
      f.kind = FRAME_BLOCK;
      f.container = n;
    } else if (it.kind == KWIX_KIND_TABLE) {
      if (!open_table(room, &f)) return;
    } else if (it.kind == KWIX_KIND_LIST_ITEM) {
      if (!open_list(it, room, &f)) return;
    } else {
      return;
    }
    push(f);
  }

  // Closes the frame on top; a table learns its size.
  void close() {
    if (!depth) return;
    const Frame& f = stack[depth - 1];
    if (f.kind == FRAME_TABLE) {
      // The node fields have 16 bits, so larger counts stop at 65535 instead of wrapping: 70000
      // rows are stored as 65535. A table that is never closed keeps zeros.
      b.nodes[f.owner].table_rows = (uint16_t)(f.rows > 0xFFFF ? 0xFFFF : f.rows);
      b.nodes[f.owner].table_columns = (uint16_t)(f.max_cells > 0xFFFF ? 0xFFFF : f.max_cells);
    }
    --depth;
  }

  void link_start(const KwixTextItem& it) {
    int32_t n = b.add(KWIX_NODE_LINK, container(), cur);
    if (n < 0) return;
    const KwixSlice& p = it.data;
    if (p.length >= 1) b.nodes[n].link_type = p.data[0];
    // The payload is a type byte, a length byte and the target. With 1, 3, "url" the length is 5
    // and 3 + 2 fits, so the target is "url". With 0, 9, "a" it would need 11 bytes but has 3, so
    // the target stays empty. The slice points into the payload without copying it.
    if (p.length >= 2 && (uint64_t)p.data[1] + 2 <= p.length) b.nodes[n].link_target = {p.data + 2, p.data[1]};
    Frame f = {};
    f.kind = FRAME_LINK;
    f.container = n;
    push(f);
  }

  // An image node: the resource's bytes, or a placeholder when it does not resolve.
  void image(const KwixTextItem& it) {
    int32_t n = b.add(KWIX_NODE_IMAGE, container(), cur);
    if (n < 0) return;
    KwixNode& node = b.nodes[n];
    // Set first, so that each early return below leaves a placeholder; it is cleared only once the
    // resource has been found.
    node.image_placeholder = 1;
    if (!doc.styles_parsed || !doc.resources_parsed) return;
    int32_t placeholder = 1;
    uint8_t id = 0;
    KwixStatus st = kwix_image_resolve(&doc.styles, &doc.resources, it.index, &placeholder, &id);
    // Stored even when resolving fails, so an id on the node does not mean there is image data;
    // check image_placeholder.
    node.image_resource_id = id;
    const KwixResource* r = st == KWIX_OK && !placeholder ? kwix_resource_find(&doc.resources, id) : nullptr;
    if (r) {
      node.image_placeholder = 0;
      node.image_data = r->data;
    }
  }

  // The next table cell, or the next list item.
  void next_cell() {
    if (!depth) return;
    Frame& f = stack[depth - 1];
    if (f.kind == FRAME_TABLE) {
      int32_t cell = b.add(KWIX_NODE_TABLE_CELL, f.row, cur);
      if (cell < 0) return;
      // max_cells keeps the widest row. For rows of 2, 3 and 1 cells it goes 2, 3, 3, and close
      // stores 3 columns.
      if (++f.cells_in_row > f.max_cells) f.max_cells = f.cells_in_row;
      f.container = cell;
    } else if (f.kind == FRAME_ITEM) {
      int32_t item = b.add(KWIX_NODE_LIST_ITEM, f.owner, cur);
      if (item < 0) return;
      f.ordinal = f.item_type == 1 ? f.ordinal + 1 : 0;
      b.nodes[item].list_type = f.item_type;
      b.nodes[item].item_ordinal = f.ordinal;
      f.container = item;
    }
  }

  void next_row() {
    if (!depth || stack[depth - 1].kind != FRAME_TABLE) return;
    Frame& f = stack[depth - 1];
    int32_t row = b.add(KWIX_NODE_TABLE_ROW, f.owner, cur);
    int32_t cell = row >= 0 ? b.add(KWIX_NODE_TABLE_CELL, row, cur) : -1;
    if (cell < 0) return;
    // The frame moves on only after both nodes exist. The cell count restarts at 1 for the cell
    // just made, while max_cells is kept for the whole table.
    f.row = row;
    f.container = cell;
    ++f.rows;
    f.cells_in_row = 1;
  }

  void item(const KwixTextItem& it) {
    switch (it.type) {
      case KWIX_ITEM_RUN: {
        int32_t n = b.add(KWIX_NODE_TEXT, container(), cur);
        if (n >= 0) b.nodes[n].text = it.data;
        break;
      }
      case KWIX_ITEM_PUSH:
        style_push(it);
        break;
      case KWIX_ITEM_POP:
        style_pop();
        break;
      case KWIX_ITEM_OPEN:
        open(it);
        break;
      case KWIX_ITEM_CLOSE:
        close();
        break;
      case KWIX_ITEM_LINK_START:
        link_start(it);
        break;
      case KWIX_ITEM_LINK_END:
        if (depth && stack[depth - 1].kind == FRAME_LINK) --depth;
        break;
      case KWIX_ITEM_RULE:
        b.add(KWIX_NODE_RULE, container(), cur);
        break;
      case KWIX_ITEM_IMAGE:
        image(it);
        break;
      case KWIX_ITEM_AI_PROMPT:
        b.prompt(it.data);
        break;
      case KWIX_ITEM_NEXT_CELL:
        next_cell();
        break;
      case KWIX_ITEM_NEXT_ROW:
        next_row();
        break;
      case KWIX_ITEM_PARAGRAPH: {
        int32_t n = b.add(KWIX_NODE_PARA_BREAK, container(), cur);
        // Breaks share the one static array, so their text takes nothing from the arena or the
        // document.
        if (n >= 0) b.nodes[n].text = {kParaBreak, 2};
        break;
      }
      default:
        break;  // data escapes, markers, element ids
    }
  }
};

void walk_text(const KwixDocument& doc, Builder& b, int32_t content) {
  TextWalk walk(doc, b, content);
  // Stops at the first failed append, since later items could add nothing. Frames still open at
  // the end need no clean-up because the stack is part of the walk.
  for (uint32_t i = 0; i < doc.text.count && b.status == KWIX_OK; ++i) walk.item(doc.text.items[i]);
}

}  // namespace

KwixStatus kwix_display_build(const KwixDocument* doc, KwixArena* arena, KwixDisplay* display) {
  if (!display) return KWIX_BAD_ARGUMENT;
  // Cleared before the other checks, so a bad document or arena still leaves an empty display.
  std::memset(display, 0, sizeof(*display));
  if (!doc || !arena) return KWIX_BAD_ARGUMENT;
  Builder b;
  b.arena = arena;
  b.add(KWIX_NODE_DOCUMENT, -1, default_style());
  add_panes(*doc, b, display);

  // Falls back to the root when no pane has the main role. The search starts at 1 because node 0
  // is the root, and takes the first match.
  int32_t content = 0;
  for (uint32_t i = 1; i < b.count && b.status == KWIX_OK; ++i)
    if (b.nodes[i].kind == KWIX_NODE_PANE && b.nodes[i].pane.role == KWIX_PANE_MAIN) {
      content = (int32_t)i;
      break;
    }

  if (b.status == KWIX_OK && doc->version == KWIX_VERSION_V1 && doc->text_parsed) {
    walk_text(*doc, b, content);
  } else if (b.status == KWIX_OK && doc->version == KWIX_VERSION_V0 && doc->text_raw.length > 1) {
    // The body starts after the first raw byte: 6 raw bytes give a text of 5. With 1 byte or none
    // there is no text node.
    int32_t n = b.add(KWIX_NODE_TEXT, content, default_style());
    if (n >= 0) b.nodes[n].text = {doc->text_raw.data + 1, doc->text_raw.length - 1};
  }
  if (b.status != KWIX_OK) {
    KwixStatus st = b.status;
    // Also wipes the layout id and flag that add_panes has already written, so a failed build
    // never shows a partial result.
    std::memset(display, 0, sizeof(*display));
    return st;
  }
  display->nodes = b.nodes;
  display->count = b.count;
  display->root = 0;
  display->prompts = b.prompts;
  display->prompt_count = b.prompt_count;
  return KWIX_OK;
}

const KwixNode* kwix_node_child(const KwixDisplay* display, int32_t node, uint32_t n) {
  if (!display || !display->nodes || node < 0 || (uint32_t)node >= display->count) return nullptr;
  int32_t at = display->nodes[node].first_child;
  // Follows the sibling chain, so the cost grows with n; to visit all children, follow
  // next_sibling instead. When n reaches the child count, at becomes -1 and the result is null.
  while (at >= 0 && n > 0) {
    at = display->nodes[at].next_sibling;
    --n;
  }
  return at >= 0 ? &display->nodes[at] : nullptr;
}

const char* kwix_node_kind_name(int kind) {
  // Indexed by node kind: the names must keep the order of the KWIX_NODE values, and the bound
  // below must name the last one.
  static const char* const kNames[] = {"document",  "pane", "block", "table", "table_row", "table_cell", "list",
                                       "list_item", "nav",  "link",  "rule",  "image",     "text",       "para_break"};
  return kind >= 0 && kind <= KWIX_NODE_PARA_BREAK ? kNames[kind] : "unknown";
}
