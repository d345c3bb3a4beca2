// stb_image, compiled here with our own allocator: every allocation of the
// decoder must fit within the calling thread's budget (theme_decode_budget_*)
// and within THEME_DECODE_ALLOCATION_MAX. Only PNG and JPEG are built in, and
// nothing reads files.
#include "updates/theme_image_stb.h"

#include <cstdlib>

#include "updates/theme_assets.h"

namespace {
thread_local size_t g_budget = THEME_DECODE_BUDGET_RESTING;

bool allocation_fits(size_t size) { return size <= g_budget && size <= THEME_DECODE_ALLOCATION_MAX; }
}  // namespace

static void* budget_malloc(size_t size) { return allocation_fits(size) ? malloc(size) : nullptr; }
static void* budget_realloc(void* p, size_t size) { return allocation_fits(size) ? realloc(p, size) : nullptr; }
static void budget_free(void* p) { free(p); }

#define STBI_MALLOC(sz) budget_malloc(sz)
#define STBI_REALLOC(p, newsz) budget_realloc(p, newsz)
#define STBI_FREE(p) budget_free(p)
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#define STBI_NO_HDR
#define STBI_NO_LINEAR
#define STBI_NO_THREAD_LOCALS
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

void theme_decode_budget_set(size_t bytes) { g_budget = bytes; }
void theme_decode_budget_reset() { g_budget = THEME_DECODE_BUDGET_RESTING; }

uint8_t* theme_stb_decode_rgba(const uint8_t* bytes, size_t length, int* width, int* height) {
  if (length > static_cast<size_t>(INT32_MAX)) return nullptr;
  int channels = 0;
  // 16-bit PNG channels come back reduced to 8 bits by this call.
  return stbi_load_from_memory(bytes, static_cast<int>(length), width, height, &channels, 4);
}

void theme_stb_free(void* pixels) { stbi_image_free(pixels); }
