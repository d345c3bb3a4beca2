// The KWIX display model: a tree of display nodes built from a decoded
// KwixDocument for the document view to lay out and draw. One document node,
// one node per pane of the document's layout, and under the content pane the
// text runs, paragraph breaks, blocks, tables with rows and cells, lists and
// navigation lists with their items, links, rules and images; each node
// carries the text style in force where it was made. The AI prompts of the
// text are collected beside the tree.
//
// Everything lives in the caller's arena, as does the document the nodes
// point into; both must outlive the display. One thread at a time.
#pragma once

#include <cstdint>

#include "kwix/kwix_arena.h"
#include "kwix/kwix_cursor.h"
#include "kwix/kwix_decode.h"
#include "kwix/kwix_layout.h"
#include "kwix/kwix_status.h"
#include "kwix/kwix_styles.h"

// Node kinds.
enum : int32_t {
  KWIX_NODE_DOCUMENT = 0,
  KWIX_NODE_PANE = 1,
  KWIX_NODE_BLOCK = 2,
  KWIX_NODE_TABLE = 3,
  KWIX_NODE_TABLE_ROW = 4,
  KWIX_NODE_TABLE_CELL = 5,
  KWIX_NODE_LIST = 6,
  KWIX_NODE_LIST_ITEM = 7,
  KWIX_NODE_NAV = 8,
  KWIX_NODE_LINK = 9,
  KWIX_NODE_RULE = 10,
  KWIX_NODE_IMAGE = 11,
  KWIX_NODE_TEXT = 12,
  KWIX_NODE_PARA_BREAK = 13,
};

// Open frames while walking the text; an open beyond this still adds its node.
enum { KWIX_DISPLAY_MAX_FRAMES = 36 };
// Legacy layouts contribute at most this many panes.
enum { KWIX_DISPLAY_LEGACY_PANES = 16 };

struct KwixNode {
  int32_t kind;
  int32_t parent;            // -1 for the root
  int32_t first_child;       // -1 none
  int32_t next_sibling;      // -1 none
  int32_t first_child_copy;  // set with first_child when the first child is added
  int32_t child_count;
  int32_t pane_index;      // pane that holds the node; -1 for the root
  KwixTextStyle style;     // in force when the node was made
  KwixSlice text;          // run bytes, v0 body, or "\n\n" for a para_break
  uint8_t list_type;       // item type of the list-item open
  int32_t item_ordinal;    // 1, 2, 3 .. in a numbered list (item type 1), else 0
  uint16_t table_rows;     // set when the table closes
  uint16_t table_columns;  // largest number of cells in a row
  uint8_t link_type;
  KwixSlice link_target;  // empty when the payload cannot hold it
  int32_t image_placeholder;
  uint8_t image_resource_id;
  KwixSlice image_data;
  KwixPane pane;          // pane nodes
  int32_t legacy_layout;  // 1 when the panes come from a legacy LayoutID
};

struct KwixDisplay {
  KwixNode* nodes;
  uint32_t count;
  int32_t root;        // 0
  KwixSlice* prompts;  // each SUB payload, type and length bytes included
  uint32_t prompt_count;
  uint16_t layout_id;    // 0 when the styles did not parse
  int32_t layout_known;  // 0 when the styles did not parse
};

// Builds the tree: KWIX_BAD_ARGUMENT for a null argument, KWIX_OOM when the
// arena fails (the display's node list then stays empty), KWIX_LIMIT_EXCEEDED
// when the node array would overflow, KWIX_OK otherwise.
KwixStatus kwix_display_build(const KwixDocument* document, KwixArena* arena, KwixDisplay* display);
// The n-th child (from 0) of a node, or null when the index or n is out of range.
const KwixNode* kwix_node_child(const KwixDisplay* display, int32_t node, uint32_t n);
// "document" .. "para_break"; "unknown" for other values.
const char* kwix_node_kind_name(int kind);
