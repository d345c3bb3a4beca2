/*
 * Compares the warm-up decision with a table of environment values, then checks that start and
 * wait do nothing in a process that draws in software.
 */
#include "gui/shell/gl_warm.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(GlWarm, RunsOnlyWhenTheRendererMayBeGl) {
  struct Case {
    const char* render_driver;
    const char* video_driver;
    bool wanted;
  };
  // The first name of a list decides: "OpenGL,software" is wanted, "software,opengl" is not. Upper
  // and lower case count alike, and an empty renderer counts as unset.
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
