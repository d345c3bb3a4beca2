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
// would misread (a Huffman table of more than 256 symbols, an empty image
// data chunk before any image data), which is refused before the decoder
// reads it. Freed with theme_stb_free.
uint8_t* theme_stb_decode_rgba(const uint8_t* bytes, size_t length, int* width, int* height);
void theme_stb_free(void* pixels);
