/*
 * Turns pane specs into pixel rectangles for one view size. The specs come from the model's pane
 * nodes or, when it has none, from the layout table. They are read twice: first for the largest
 * header, bar and footer sizes and the grid's extent, then to place each pane against those
 * totals. Nothing is kept between calls.
 */
#include "render/kwix_doc_panes.h"

#include <algorithm>

#include "kwix/kwix_layout.h"

namespace {

constexpr float MARGIN = 18;
constexpr float GAP = 10;

const char* pane_name(uint8_t role) {
  switch (role) {
    case KWIX_PANE_HEADER:
      return "header";
    case KWIX_PANE_LEFT_BAR:
      return "left";
    case KWIX_PANE_RIGHT_BAR:
      return "right";
    case KWIX_PANE_FOOTER:
      return "footer";
    case KWIX_PANE_OVERLAY:
      return "overlay";
    default:
      return "main";
  }
}

// Padding level byte: 0 gives 10, 1..8 give 8 + 2 x level, above 8 counts as 8.
uint16_t padding_of(const KwixPaneSpec& s) {
  uint8_t level = s.extra[3];
  if (level == 0) return 10;
  return (uint16_t)(8 + 2 * std::min<uint8_t>(level, 8));
}

// The byte is a percentage, so 8 gives 0.08; 255 means unset and takes the fallback.
float share(uint8_t byte, float fallback) { return byte == 255 ? fallback : byte / 100.0f; }

bool is_main(uint8_t role) { return role == KWIX_PANE_MAIN || role > KWIX_PANE_OVERLAY; }

// Collects the root's direct pane children in sibling order. A negative root stands for node 0,
// and a link that is negative or past the count ends the walk.
std::vector<KwixPaneSpec> specs_from_model(const KwixDisplay* model) {
  std::vector<KwixPaneSpec> specs;
  if (!model || !model->nodes || model->count == 0) return specs;
  int32_t root = model->root < 0 ? 0 : model->root;
  if ((uint32_t)root >= model->count) return specs;
  for (int32_t c = model->nodes[root].first_child; c >= 0 && (uint32_t)c < model->count;
       c = model->nodes[c].next_sibling) {
    if (model->nodes[c].kind == KWIX_NODE_PANE) specs.push_back(model->nodes[c].pane);
  }
  return specs;
}

// Specs with the same role don't stack: the largest share sizes the region. At W = 1000 an unset
// left bar takes 200, so the main area starts at 18 + 200 + 10 = 228 and is 964 - 210 = 754 wide.
std::vector<KwixPaneRect> geometry(const std::vector<KwixPaneSpec>& specs, float W, float H) {
  float head = 0, left = 0, right = 0, foot = 0;
  int columns = 1, rows = 1;
  for (const KwixPaneSpec& s : specs) {
    switch (s.role) {
      case KWIX_PANE_HEADER:
        head = std::max(head, share(s.height, 0.12f) * H);
        break;
      case KWIX_PANE_LEFT_BAR:
        left = std::max(left, share(s.width, 0.20f) * W);
        break;
      case KWIX_PANE_RIGHT_BAR:
        right = std::max(right, share(s.width, 0.20f) * W);
        break;
      case KWIX_PANE_FOOTER:
        foot = std::max(foot, share(s.height, 0.10f) * H);
        break;
      case KWIX_PANE_OVERLAY:
        break;
      default:
        // The highest index sets the grid, so skipped columns still take room. Starting from 1
        // keeps the divisions below from dividing by zero.
        columns = std::max(columns, s.column + 1);
        rows = std::max(rows, s.row + 1);
    }
  }
  float inner_w = W - 2 * MARGIN, inner_h = H - 2 * MARGIN;
  // An absent region has size 0 and must not leave a gap behind.
  auto gap = [](float size) { return size > 0 ? GAP : 0.0f; };
  float main_left = MARGIN + left + gap(left);
  float main_top = MARGIN + head + gap(head);
  float main_w = inner_w - left - gap(left) - right - gap(right);
  float main_h = inner_h - head - gap(head) - foot - gap(foot);

  std::vector<KwixPaneRect> out;
  for (const KwixPaneSpec& s : specs) {
    KwixPaneRect p;
    p.kind = is_main(s.role) ? (uint8_t)KWIX_PANE_MAIN : s.role;
    p.name = pane_name(p.kind);
    p.padding = padding_of(s);
    switch (p.kind) {
      case KWIX_PANE_HEADER:
        p.x = MARGIN, p.y = MARGIN, p.width = inner_w, p.height = std::max(48.0f, head);
        break;
      case KWIX_PANE_LEFT_BAR:
        p.x = MARGIN, p.y = main_top, p.width = std::max(110.0f, left), p.height = main_h;
        break;
      case KWIX_PANE_RIGHT_BAR:
        p.x = MARGIN + inner_w - right, p.y = main_top, p.width = std::max(110.0f, right), p.height = main_h;
        break;
      case KWIX_PANE_FOOTER:
        p.x = MARGIN, p.y = MARGIN + inner_h - foot, p.width = inner_w, p.height = std::max(42.0f, foot);
        break;
      case KWIX_PANE_OVERLAY:
        // 50 is the margin plus 32, and 64 takes 32 off both sides. The overlay takes no room from
        // the main area.
        p.x = 50, p.y = 50, p.width = inner_w - 64, p.height = inner_h - 64;
        break;
      default: {
        // Slots are equal, and each cell gives up 10 of its slot as spacing.
        float cw = main_w / columns, ch = main_h / rows;
        p.x = main_left + s.column * cw;
        p.y = main_top + s.row * ch;
        p.width = std::max(120.0f, cw - 10);
        p.height = std::max(120.0f, ch - 10);
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

std::vector<KwixPaneRect> kwix_layout_panes(const KwixDisplay* model, uint16_t layout_id, std::string* layout_name,
                                            float width, float height) {
  std::vector<KwixPaneSpec> specs = specs_from_model(model);
  if (!specs.empty()) {
    // The display model has no layout parameter word: an id outside the table is "unknown".
    const KwixLayout* entry = kwix_layout_find(model->layout_id);
    if (layout_name) *layout_name = entry ? kwix_layout_slug(entry) : "unknown";
  } else if (const KwixLayout* entry = kwix_layout_find(layout_id)) {
    // A model without pane nodes lands here too, and then the argument's id counts, not the
    // model's.
    for (size_t i = 0; i < kwix_layout_pane_count(entry); ++i) specs.push_back(*kwix_layout_pane(entry, (long)i));
    if (layout_name) *layout_name = kwix_layout_slug(entry);
  }
  // Also reached when a table entry lists no panes.
  if (specs.empty()) {
    KwixPaneRect p;
    p.x = 24, p.y = 24, p.width = width - 48, p.height = height - 48;
    p.name = "main";
    p.kind = KWIX_PANE_MAIN;
    p.padding = 12;
    return {p};
  }
  return geometry(specs, width, height);
}
