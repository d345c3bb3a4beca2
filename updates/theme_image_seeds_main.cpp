// Writes the image seeds of the theme readers' fuzz target: small real JPEGs
// (baseline and progressive, grey and colour, with and without restart
// markers, odd sizes) and PNGs (interlaced, palette, 16-bit, grey), each made
// by a real encoder so the decoder's whole path runs from the first input.
// Each file is the target's image selector byte and the image.
//
//   ombrix-theme-image-seeds FOLDER
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "updates/theme_image_encode_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kImageSelector = 5;  // the fuzz target's sixth reader: images

struct JpegSeed {
  const char* name;
  ThemeTestJpeg spec;
};

struct PngSeed {
  const char* name;
  ThemeTestPng spec;
};

bool save(const std::string& folder, const char* name, const Bytes& image) {
  if (image.empty()) {
    std::fprintf(stderr, "ombrix-theme-image-seeds: %s could not be encoded\n", name);
    return false;
  }
  const std::string path = folder + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    std::fprintf(stderr, "ombrix-theme-image-seeds: cannot write %s\n", path.c_str());
    return false;
  }
  bool ok = std::fputc(kImageSelector, f) != EOF && std::fwrite(image.data(), 1, image.size(), f) == image.size();
  ok = std::fclose(f) == 0 && ok;
  if (ok) std::printf("%s %zu bytes\n", path.c_str(), image.size() + 1);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ombrix-theme-image-seeds FOLDER\n");
    return 2;
  }
  const std::string folder = argv[1];
  const JpegSeed jpegs[] = {
      {"image_jpeg_baseline_colour_420", {17, 11, false, false, 0, 0, true, false, 85}},
      {"image_jpeg_baseline_colour_444", {5, 3, false, false, 0, 0, false, false, 95}},
      {"image_jpeg_baseline_grey", {9, 7, true, false, 0, 0, false, false, 75}},
      {"image_jpeg_baseline_optimized", {16, 16, false, false, 0, 0, true, true, 60}},
      {"image_jpeg_progressive_colour", {23, 13, false, true, 0, 0, true, false, 80}},
      {"image_jpeg_progressive_grey", {8, 8, true, true, 0, 0, false, false, 90}},
      {"image_jpeg_restart_colour", {33, 17, false, false, 0, 1, true, false, 80}},
      {"image_jpeg_restart_rows_grey", {31, 25, true, false, 1, 0, false, false, 70}},
      {"image_jpeg_progressive_restart", {19, 19, false, true, 0, 2, false, false, 85}},
  };
  const PngSeed pngs[] = {
      {"image_png_interlaced_rgba", {13, 7, 6, 8, true, false}},
      {"image_png_interlaced_palette_2bit", {11, 9, 3, 2, true, true}},
      {"image_png_palette_8bit", {10, 6, 3, 8, false, true}},
      {"image_png_palette_1bit", {9, 3, 3, 1, false, false}},
      {"image_png_rgb_16bit", {7, 5, 2, 16, false, false}},
      {"image_png_interlaced_grey_alpha_16bit", {6, 6, 4, 16, true, false}},
      {"image_png_grey_4bit_transparent", {15, 4, 0, 4, false, true}},
  };
  bool ok = true;
  for (const JpegSeed& s : jpegs) ok = save(folder, s.name, theme_test_jpeg_encode(s.spec)) && ok;
  for (const PngSeed& s : pngs) ok = save(folder, s.name, theme_test_png_encode(s.spec)) && ok;
  return ok ? 0 : 1;
}
