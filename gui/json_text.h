// A readable rendering of a JSON text, for showing receipts and other core
// answers to people: one value per line, nested levels indented by two
// blanks, keys with '_' shown as blanks, array objects numbered "1.", "2.".
// Pure function, any thread.
#pragma once

#include <cstddef>
#include <cstdint>

enum : int { JSON_TEXT_LEVELS = 15 };  // deeper brackets are indented as the 15th level

// Writes the rendering of `text` into out (always terminated, stops while 9
// bytes of `size` remain) and returns 0; a text that does not start with '['
// or '{' (after blanks), or a size of 8 or less, is copied as it stands and
// the bounded copy's result is returned.
int32_t json_readable_text(char* out, size_t size, const char* text);
