// libFuzzer target for the JSON tree under every REST reply reader: a reply
// is outside input from another process, so arbitrary bytes, deep nesting
// included, go to the parse whole. Properties: no crash, no sanitizer report,
// what the compact writer writes parses again and writes the same text, and
// the pretty writer stops at its limit.

#include <cstdint>
#include <string>

#include "bindings/rest_json.h"
#include "bindings/rest_reply_fuzz_support.h"

using rest_reply_fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RestJsonHold doc(rest_json_parse(reinterpret_cast<const char*>(data), size));
  if (doc.doc == nullptr) return 0;
  std::string compact;
  rest_json_write(doc.root(), false, SIZE_MAX, &compact);
  RestJsonHold again(rest_json_parse(compact.data(), compact.size()));
  check(again.doc != nullptr);
  std::string twice;
  rest_json_write(again.root(), false, SIZE_MAX, &twice);
  check(twice == compact);
  std::string pretty;
  rest_json_write(doc.root(), true, 4096, &pretty);
  check(pretty.size() <= 4096);
  return 0;
}
