// libFuzzer target: a font file of a theme pack as theme_font_check reads it
// (a bounded read, then FreeType). The input is the file. Traps when the check
// answers anything but 0 or 1, or passes an empty file.
#include <cstdint>
#include <string>

#include "core/fuzz_test_support.h"
#include "updates/theme_assets.h"

using fuzz_scratch::check;

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz_scratch::quiet_init(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz_scratch::path("fonts/font.ttf");
  if (!fuzz_scratch::write(path, data, size)) return 0;
  const int ok = theme_font_check(path.c_str());
  check(ok == 0 || ok == 1);
  check(size > 0 || ok == 0);
  return 0;
}
