#include "gui/shell/gl_warm.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

TEST(GlWarm, RunsOnlyWhenTheRendererMayBeGl) {
  struct Case {
    const char* render_driver;
    const char* video_driver;
    bool wanted;
  };
  const Case cases[] = {
      {nullptr, nullptr, true},          {"", "x11", true},
      {"opengl", "offscreen", true},     {"opengles2", "wayland", true},
      {"OpenGL,software", nullptr, true}, {"software", nullptr, false},
      {"software,opengl", "x11", false}, {"vulkan", nullptr, false},
      {nullptr, "dummy", false},         {"opengl", "DUMMY", false},
      {nullptr, "evdev", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gl_warm_wanted(c.render_driver, c.video_driver), c.wanted)
        << (c.render_driver ? c.render_driver : "(unset)") << " / " << (c.video_driver ? c.video_driver : "(unset)");
}

// The tests draw in software: the warm-up then never starts, and waiting for
// it returns at once.
TEST(GlWarm, SoftwareDrawingStartsNothing) {
  ASSERT_STREQ(std::getenv("SDL_RENDER_DRIVER"), "software");
  gl_warm_start();
  EXPECT_FALSE(gl_warm_wait());
  EXPECT_FALSE(gl_warm_wait());
}

}  // namespace

namespace {

// Share of the range's whole pages that are in memory.
double resident_share(const GlWarmHeapReserve& range) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t from = (reinterpret_cast<uintptr_t>(range.begin) + page - 1) & ~(page - 1);
  const uintptr_t to = reinterpret_cast<uintptr_t>(range.end) & ~(page - 1);
  if (to <= from) return 0;
  std::vector<unsigned char> in((to - from) / page);
  if (mincore(reinterpret_cast<void*>(from), to - from, in.data()) != 0) return 0;
  size_t n = 0;
  for (unsigned char c : in) n += c & 1;
  return static_cast<double>(n) / static_cast<double>(in.size());
}

// The kernel fills pages in place: a range that is in use keeps every byte.
TEST(GlWarm, PopulatingARangeInUseKeepsItsBytes) {
  std::vector<unsigned char> live(3 << 20);
  for (size_t i = 0; i < live.size(); i++) live[i] = static_cast<unsigned char>(i * 131 + 7);
  const std::vector<unsigned char> before = live;
  GlWarmHeapReserve range;
  range.begin = reinterpret_cast<char*>(live.data()) + 5;  // not on a page boundary
  range.end = reinterpret_cast<char*>(live.data()) + live.size() - 3;
  gl_warm_heap_populate(&range);
  EXPECT_EQ(live, before);
  GlWarmHeapReserve empty;
  gl_warm_heap_populate(&empty);  // nothing to do, and no crash
}

TEST(GlWarm, AHeapReserveIsReusedByTheNextAllocations) {
  GlWarmHeapReserve too_small;
  EXPECT_FALSE(gl_warm_heap_reserve(64 << 10, &too_small)) << "less than two pieces";
  EXPECT_EQ(too_small.begin, nullptr);
  GlWarmHeapReserve reserve;
  if (!gl_warm_heap_reserve(8 << 20, &reserve)) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator does not lay the pieces out as one range";
#else
    FAIL() << "the C library's heap should give one range";
#endif
  }
  ASSERT_LT(reserve.begin, reserve.end);
  EXPECT_GE(static_cast<size_t>(reserve.end - reserve.begin), (8u << 20) - (240u << 10));
  gl_warm_heap_populate(&reserve);
  EXPECT_GT(resident_share(reserve), 0.95);
  // Blocks under the allocator's mapping threshold come out of the freed
  // range (a few may fill holes an earlier test left).
  std::vector<void*> blocks;
  size_t inside = 0;
  for (int i = 0; i < 128; i++) {
    void* block = std::malloc(32 << 10);
    ASSERT_NE(block, nullptr);
    std::memset(block, 0xC3, 32 << 10);
    if (static_cast<char*>(block) >= reserve.begin && static_cast<char*>(block) < reserve.end) inside++;
    blocks.push_back(block);
  }
  EXPECT_GE(inside, blocks.size() * 3 / 4);
  for (void* block : blocks) std::free(block);
  // Freed again, the range stays in memory: the fence keeps it off the
  // heap's top, which the allocator would give back to the system.
  EXPECT_GT(resident_share(reserve), 0.95);
  std::memset(reserve.fence, 0, 16);  // the fence is a live block
}

}  // namespace
