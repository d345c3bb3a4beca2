// Test builds only: a recorder of the drawing calls the render module makes
// (page-texture copies with their modulation, geometry calls), so tests can
// check positions and counts that pixels alone do not show. GUI thread only.
#pragma once

#ifdef OMBRIX_FAILPOINTS
#include <SDL2/SDL.h>

#include <cstdint>
#include <vector>

struct RenderTraceCopy {
  SDL_FRect dst;
  uint8_t r, g, b, a;
};
struct RenderTraceGeometry {
  int vertices, indices;
};
struct RenderTrace {
  std::vector<RenderTraceCopy> copies;
  std::vector<RenderTraceGeometry> geometry;
  int fills = 0;
  int uploads = 0;  // atlas page uploads
};

// Starts recording into `trace` (caller-owned); null stops.
void render_trace_set(RenderTrace* trace);
RenderTrace* render_trace_get();
#endif
