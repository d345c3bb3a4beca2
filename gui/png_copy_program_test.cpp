/*
 * Runs the PNG copy program on a bitmap made here and checks its exit codes and printed text: 0
 * for a finished copy, 1 when the source bitmap does not exist, 2 when the target path is left
 * out.
 */
#include <SDL2/SDL.h>
#include <SDL2/SDL_image.h>
#include <gtest/gtest.h>

#include <string>

#include "testing/fs_test_support.h"
#include "testing/process_test_support.h"

namespace {

TEST(PngCopyProgram, CopiesAScreenshotAndRefusesWhatItCannot) {
  TestDir dir("png_copy_program");
  SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormat(0, 30, 20, 32, SDL_PIXELFORMAT_ARGB8888);
  ASSERT_NE(nullptr, surface);
  SDL_FillRect(surface, nullptr, SDL_MapRGB(surface->format, 10, 200, 30));
  ASSERT_EQ(0, SDL_SaveBMP(surface, dir.file("shot.bmp").c_str()));
  SDL_FreeSurface(surface);

  std::string out;
  EXPECT_EQ(0, test_program_run({OMBRIX_PNG_COPY_PROGRAM, dir.file("shot.bmp"), dir.file("shot.png")}, &out, 20000))
      << out;
  // Loading the output through SDL_image shows that it decodes as an image. The size is compared
  // with the bitmap's 30 by 20; the pixels are not.
  SDL_Surface* png = IMG_Load(dir.file("shot.png").c_str());
  ASSERT_NE(nullptr, png) << IMG_GetError();
  EXPECT_EQ(30, png->w);
  EXPECT_EQ(20, png->h);
  SDL_FreeSurface(png);

  EXPECT_EQ(1, test_program_run({OMBRIX_PNG_COPY_PROGRAM, dir.file("missing.bmp"), dir.file("x.png")}, &out, 20000));
  EXPECT_NE(std::string::npos, out.find("could not copy")) << out;
  EXPECT_EQ(2, test_program_run({OMBRIX_PNG_COPY_PROGRAM, dir.file("shot.bmp")}, &out, 20000));
  EXPECT_NE(std::string::npos, out.find("usage: ombrix-png-copy")) << out;
}

}  // namespace
