// The profile symbol editor: the modal in which the two symbols of the
// identity's avatar are picked from the 256 avatar drawings. ui_symbol_modal
// (declared in profile_screen.h, where the frame layout finds it) draws it
// while the view model says it is open.
//
// Main thread only, between the frame's layout begin and end.
#pragma once

#include <cstdint>

struct ThemeRecord;  // updates/theme_text.h

// The editor's sizes for a layout of `width` x `height`.
struct SymbolEditorGeometry {
  float modal_width;
  float modal_height;
  float inner_width;  // modal width less its padding
  int32_t columns;    // 20, or 10 when 20 cells would be narrower than 40
  float cell;         // cell edge; cells are 4 apart
  float preview;      // slot picture and preview badge edge, 96..200
};

SymbolEditorGeometry ui_symbol_geometry(const ThemeRecord* theme, float width, float height);
