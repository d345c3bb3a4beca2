// Built-in icons: 46 outline drawings on a 24 x 24 grid addressed by
// private-use code points, rasterised at the exact pixel size (following the
// renderer's scale) and cached as textures in the render context. Screens
// name an icon by a glyph string whose first character is its code point; the
// layout kit carries an IconHandle as image data (first word "ICON").
// GUI thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "render/render_context.h"

// First word of an icon handle: "ICON" as a little-endian u32.
inline constexpr uint32_t RENDER_ICON_TAG = 0x4E4F4349u;
inline constexpr int RENDER_ICON_MAX_PIXELS = 512;

struct IconHandle {
  uint32_t tag;  // RENDER_ICON_TAG
  uint32_t code_point;
};

// Handles live for the whole process.
const IconHandle* render_icon_from_utf8(const char* glyph);
int render_icon_count();  // 46
const IconHandle* render_icon_at(int index);
const char* render_icon_name(const IconHandle* handle);  // null for foreign handles
// size x size coverage bytes; 0 or more on success, negative on bad arguments
// or a drawing that does not rasterise.
int render_icon_rasterize(const IconHandle* handle, int size, uint8_t* out, size_t out_length);
// RENDER_OK (also when the box is under a pixel), RENDER_BAD_ARGUMENT,
// RENDER_RESOURCE_FAILED when no texture could be made for this size.
int render_draw_icon(RenderContext* ctx, const IconHandle* handle, uint32_t colour, float x, float y, float width,
                     float height);
// The pixel size an icon box of `side` gets at the renderer's scale.
int render_icon_pixel_size(RenderContext* ctx, float side);
// The first code point of a UTF-8 text; 0 when it ends early or is malformed.
uint32_t render_first_code_point(const char* text);
