// What the list readers of rest_readers.h share: the frame around their rows
// and the walk over a reply's list. Internal to the bindings module.
#pragma once

#include <cstdint>

#include "bindings/core_ops.h"
#include "bindings/rest_json.h"

// The frame of a list reader: *count is cleared first; CORE_CODE_REFUSED
// without text, rows or room for one; CORE_CODE_FAILED when `failed(root)`
// says the reply failed or `read(root)` answers a negative count; else *count
// is the count `read` answers.
template <typename Failed, typename Read>
CoreCode rest_rows_read(const char* text, const void* rows, int32_t max, int32_t* count, Failed failed, Read read) {
  if (count != nullptr) *count = 0;
  if (text == nullptr || rows == nullptr || max < 1) return CORE_CODE_REFUSED;
  RestJsonHold hold(rest_json_parse_text(text));
  const RestJsonValue* root = hold.root();
  if (failed(root)) return CORE_CODE_FAILED;
  const int32_t n = read(root);
  if (n < 0) return CORE_CODE_FAILED;
  if (count != nullptr) *count = n;
  return CORE_CODE_DONE;
}

// Offers the elements of `list` in order to `take(element, &rows[n])` until
// `max` rows are kept; take answers whether the element made row n. The
// number of rows kept.
template <typename Row, typename Take>
int32_t rest_rows_take(const RestJsonValue* list, Row* rows, int32_t max, Take take) {
  int32_t n = 0;
  for (const RestJsonValue* e = rest_json_first(list); e != nullptr && n < max; e = rest_json_next(list, e)) {
    if (take(e, &rows[n])) n++;
  }
  return n;
}
