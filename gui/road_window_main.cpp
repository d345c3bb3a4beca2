// Ombrix as the road tests run it on the simulated world: the program as
// built, taking the world's themes - the world's catalogue key, and the
// themes base OMBRIX_ROAD_THEMES_BASE names (the world's own address).
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "gui/shell/app.h"
#include "updates/theme_catalog.h"

int main(int argc, char** argv) {
  static const uint8_t kWorldKey[THEME_CATALOG_KEY_BYTES] = {OMBRIX_WORLD_THEME_CATALOG_KEY};
  theme_catalog_test_set_key(kWorldKey);
  const char* base = std::getenv("OMBRIX_ROAD_THEMES_BASE");
  if (base && base[0] && theme_base_set(base) != 0) {
    std::fprintf(stderr, "Ombrix: not a themes base: %s\n", base);
    return 2;
  }
  return app_main(argc, argv);
}
