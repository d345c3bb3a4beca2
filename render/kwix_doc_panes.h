// Page regions of a KWIX document for one view size: header, side columns,
// a grid of main cells, footer and overlay, resolved from the display model's
// pane nodes or, without a model, from the document's LayoutID in the static
// layout table. The view scrolls and zooms inside the first main pane.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kwix/kwix_display.h"
#include "render/kwix_doc_model.h"

// Panes for a `width` x `height` view, in the order of the specs; never empty.
// `model` may be null. Writes the layout's name into `layout_name` when the
// panes come from the model or the table; leaves it alone otherwise.
std::vector<KwixPaneRect> kwix_layout_panes(const KwixDisplay* model, uint16_t layout_id, std::string* layout_name,
                                            float width, float height);
