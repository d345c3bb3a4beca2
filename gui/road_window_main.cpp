// Ombrix as the road tests run it on the simulated world: the program as
// built, taking the world's themes - the world's catalogue key, and the
// themes base OMBRIX_ROAD_THEMES_BASE names (the world's own address). A send
// holds after copying each attachment while the file OMBRIX_ROAD_SEND_HOLD
// names exists, and after each chunk of an attachment's copy while the file
// OMBRIX_ROAD_COPY_HOLD names exists, so a test sees it still preparing. A
// draft save holds after each chunk of its attachment copies while the file
// OMBRIX_ROAD_DRAFT_HOLD names exists.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/platform.h"
#include "desktop_api/draft_requests.h"
#include "desktop_api/inproc_send.h"
#include "gui/shell/app.h"
#include "updates/theme_catalog.h"

#ifdef OMBRIX_FAILPOINTS
namespace {

constexpr int kHoldMostMs = 600000;  // a forgotten hold file ends the hold after this
const char* g_send_hold = nullptr;
const char* g_copy_hold = nullptr;
const char* g_draft_hold = nullptr;

void send_hold(const char* point) {
  const char* hold = std::strcmp(point, INPROC_SEND_FAILPOINT_SNAPSHOT) == 0     ? g_send_hold
                     : std::strcmp(point, INPROC_SEND_FAILPOINT_COPY_CHUNK) == 0 ? g_copy_hold
                     : std::strcmp(point, DRAFT_FAILPOINT_COPY_CHUNK) == 0       ? g_draft_hold
                                                                                 : nullptr;
  if (hold == nullptr || hold[0] == '\0') return;
  struct stat st;
  for (int waited = 0; waited < kHoldMostMs && stat(hold, &st) == 0; waited += 50) platform_sleep_ms(50);
}

}  // namespace
#endif

int main(int argc, char** argv) {
  static const uint8_t kWorldKey[THEME_CATALOG_KEY_BYTES] = {OMBRIX_WORLD_THEME_CATALOG_KEY};
  theme_catalog_test_set_key(kWorldKey);
  const char* base = std::getenv("OMBRIX_ROAD_THEMES_BASE");
  if (base && base[0] && theme_base_set(base) != 0) {
    std::fprintf(stderr, "Ombrix: not a themes base: %s\n", base);
    return 2;
  }
#ifdef OMBRIX_FAILPOINTS
  g_send_hold = std::getenv("OMBRIX_ROAD_SEND_HOLD");
  g_copy_hold = std::getenv("OMBRIX_ROAD_COPY_HOLD");
  g_draft_hold = std::getenv("OMBRIX_ROAD_DRAFT_HOLD");
  if ((g_send_hold && g_send_hold[0]) || (g_copy_hold && g_copy_hold[0])) inproc_send_test_set_failpoint(send_hold);
  if (g_draft_hold && g_draft_hold[0]) draft_requests_test_set_failpoint(send_hold);
#endif
  return app_main(argc, argv);
}
