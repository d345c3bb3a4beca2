// The image decoder behind theme_image_decode, with its per-thread memory
// budget. Internal to the theme asset checks; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Raises (or lowers) the calling thread's decoder budget; reset puts it back
// to its resting value.
void theme_decode_budget_set(size_t bytes);
void theme_decode_budget_reset();
// Decodes a PNG or JPEG into RGBA; null when the decoder fails, an
// allocation breaks the budget, or the input holds a layout the decoder
// would misread (a Huffman table of more than 256 symbols, a scan using a
// table never defined, an empty image data chunk before any image data) or
// a JPEG whose scans would walk its blocks too often (a component in more
// than 128 scans), which is refused before the decoder reads it. Freed with theme_stb_free.
uint8_t* theme_stb_decode_rgba(const uint8_t* bytes, size_t length, int* width, int* height);
void theme_stb_free(void* pixels);
// The check alone: false for input refused before the decoder. What the
// decoder itself makes of a refused layout depends on what its memory held.
bool theme_stb_input_sound(const uint8_t* bytes, size_t length);
