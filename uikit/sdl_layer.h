// The thin platform layer under the GUI, over SDL2. SDL2's own calls are used
// directly where they exist (float fills and copies, clip, render scale,
// streaming and target textures, user events); this layer covers only what
// SDL2 lacks or spells differently: geometry with float vertex colours, SVG
// rasterising to a square RGBA raster, and the program folder.
// GUI thread only, except sdlx_program_folder (any thread).
#pragma once

#include <SDL2/SDL.h>

#include <cstddef>
#include <cstdint>

// ---- Geometry ---------------------------------------------------------------

// A vertex whose colour channels are floats 0..1.
struct SdlxVertex {
  SDL_FPoint position;
  float r, g, b, a;
  SDL_FPoint tex_coord;
};

// Draws triangles like SDL_RenderGeometry; each colour channel is clamped to
// 0..1 and rounded to the nearest byte. Returns SDL's 0 or -1.
int sdlx_render_geometry(SDL_Renderer* renderer, SDL_Texture* texture, const SdlxVertex* vertices, int vertex_count,
                         const int* indices, int index_count);

// ---- SVG --------------------------------------------------------------------------

// Rasterises an SVG document to a size x size RGBA raster (bytes R, G, B, A
// per pixel, rows of 4 x size bytes) in `out`, the drawing scaled to fit and
// centred, transparent elsewhere. out holds 4 x size x size bytes. Returns 0,
// or -1 for bad arguments or a document that does not rasterise (out is then
// left transparent).
int sdlx_svg_rasterize(const void* svg, size_t length, int size, uint8_t* out);

// ---- Program folder -----------------------------------------------------------------

// The folder of the running program with a trailing slash, read once per
// process; "" when it cannot be found. The text lives for the whole process.
const char* sdlx_program_folder();
