#include "updates/theme_image_stb.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "updates/theme_assets.h"
#include "testing/fs_test_support.h"
#include "updates/theme_image_encode_test_support.h"
#include "updates/theme_test_support.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace {

using Bytes = std::vector<uint8_t>;

void append(Bytes* out, std::initializer_list<int> bytes) {
  for (int b : bytes) out->push_back((uint8_t)b);
}

// A baseline JPEG of a colour gradient, written by a real encoder.
Bytes test_jpeg(int width, int height) {
  std::vector<uint8_t> rgb((size_t)width * height * 3);
  for (size_t i = 0; i < rgb.size(); i++) rgb[i] = (uint8_t)(i * 7);
  Bytes out;
  stbi_write_jpg_to_func(
      [](void* context, void* data, int size) {
        auto* o = static_cast<Bytes*>(context);
        o->insert(o->end(), (uint8_t*)data, (uint8_t*)data + size);
      },
      &out, width, height, 3, rgb.data(), 90);
  return out;
}

// A frame header of a 2 x 2 grey image.
const std::initializer_list<int> kFrame2x2 = {0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x02, 0x00, 0x02, 0x01, 0x01, 0x11, 0x00};

// SOI, then a Huffman table segment that claims one byte, so the decoder
// reads its sixteen counts from the frame header after it (they add up to 489).
Bytes jpeg_counts_from_next_segment() {
  Bytes b;
  append(&b, {0xFF, 0xD8, 0xFF, 0xC4, 0x00, 0x03, 0x00});
  append(&b, kFrame2x2);
  return b;
}

// SOI, a whole Huffman table of 2,042 symbols, then a frame header.
Bytes jpeg_2042_symbols() {
  const int symbols = 2042;
  Bytes b;
  append(&b, {0xFF, 0xD8, 0xFF, 0xC4});
  const int length = 2 + 17 + symbols;
  append(&b, {length >> 8, length & 0xFF, 0x10});
  int left = symbols;
  for (int i = 0; i < 16; i++) {
    int count = left > 255 ? 255 : left;
    b.push_back((uint8_t)count);
    left -= count;
  }
  for (int i = 0; i < symbols; i++) b.push_back((uint8_t)i);
  append(&b, kFrame2x2);
  return b;
}

// Where `jpeg`'s first scan header starts (its marker), or jpeg.size() with a
// failure when it has none whole.
size_t jpeg_scan_header(const Bytes& jpeg) {
  for (size_t i = 0; i + 3 < jpeg.size(); i++) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA && i + 2 + ((size_t)jpeg[i + 2] << 8 | jpeg[i + 3]) < jpeg.size())
      return i;
  }
  ADD_FAILURE() << "no scan header in the test JPEG";
  return jpeg.size();
}

// `jpeg` with its scan's first component decoding with the given tables
// (DC in the high half, AC in the low).
Bytes jpeg_scan_tables(Bytes jpeg, int tables) {
  const size_t scan = jpeg_scan_header(jpeg);
  if (scan + 6 < jpeg.size()) jpeg[scan + 6] = (uint8_t)tables;
  return jpeg;
}

// `png` with an empty IDAT chunk put before its first IDAT.
Bytes png_with_empty_idat_first(Bytes png) {
  for (size_t i = 8; i + 8 <= png.size();) {
    uint32_t length = (uint32_t)png[i] << 24 | (uint32_t)png[i + 1] << 16 | (uint32_t)png[i + 2] << 8 | png[i + 3];
    if (memcmp(&png[i + 4], "IDAT", 4) == 0) {
      const uint8_t empty[12] = {0, 0, 0, 0, 'I', 'D', 'A', 'T', 0x35, 0xAF, 0x06, 0x1E};
      png.insert(png.begin() + (long)i, empty, empty + sizeof empty);
      return png;
    }
    i += 12 + length;
  }
  ADD_FAILURE() << "no IDAT chunk in the test PNG";
  return png;
}

// The signature, IHDR and an empty IDAT, and nothing after it.
Bytes png_only_empty_idat() {
  Bytes png = test_png(2, 2);
  png.resize(8 + 25);
  append(&png, {0, 0, 0, 0, 'I', 'D', 'A', 'T', 0x35, 0xAF, 0x06, 0x1E});
  return png;
}

// The same with the empty chunk's check value cut after three bytes.
Bytes png_only_empty_idat_cut() {
  Bytes png = png_only_empty_idat();
  png.pop_back();
  return png;
}

// `png` with an empty IDAT chunk put after its first IDAT.
Bytes png_with_empty_idat_after_data(Bytes png) {
  Bytes copy = png_with_empty_idat_first(png);
  // Move the empty chunk behind the data chunk that follows it.
  const size_t at = 8 + 25;
  Bytes empty(copy.begin() + at, copy.begin() + at + 12);
  copy.erase(copy.begin() + at, copy.begin() + at + 12);
  uint32_t length = (uint32_t)copy[at] << 24 | (uint32_t)copy[at + 1] << 16 | (uint32_t)copy[at + 2] << 8 | copy[at + 3];
  copy.insert(copy.begin() + (long)(at + 12 + length), empty.begin(), empty.end());
  return copy;
}

struct ImageCase {
  const char* name;
  Bytes bytes;
  bool decodes;
  int width, height;
};

// Layouts the decoder misreads are refused before it reads them (before, the
// Huffman cases wrote past the decoder's tables, and a scan with a table never
// defined read far past them); every sound image still
// decodes, a PNG with an empty image data chunk first among them (the decoder
// would copy to a null pointer: the empty chunk is taken out before, also one
// cut short).
TEST(ThemeImageDecoder, RefusesLayoutsTheDecoderMisreads) {
  const Bytes png = test_png(2, 2);
  const std::vector<ImageCase> cases = {
      {"jpeg_counts_from_next_segment", jpeg_counts_from_next_segment(), false, 0, 0},
      {"jpeg_2042_symbols", jpeg_2042_symbols(), false, 0, 0},
      // The encoder defines DC and AC tables 0 and 1 only.
      {"jpeg_scan_with_undefined_dc_and_ac_tables", jpeg_scan_tables(test_jpeg(8, 8), 0x22), false, 0, 0},
      {"jpeg_scan_with_an_undefined_ac_table", jpeg_scan_tables(test_jpeg(8, 8), 0x03), false, 0, 0},
      {"png_empty_idat_first", png_with_empty_idat_first(png), true, 2, 2},
      {"png_only_empty_idat", png_only_empty_idat(), false, 0, 0},
      {"png_only_empty_idat_cut_in_its_check_value", png_only_empty_idat_cut(), false, 0, 0},
      {"png", png, true, 2, 2},
      {"png_empty_idat_after_data", png_with_empty_idat_after_data(png), true, 2, 2},
      {"png_64", test_png(64, 64), true, 64, 64},
      {"jpeg", test_jpeg(8, 8), true, 8, 8},
      {"jpeg_odd_size", test_jpeg(37, 19), true, 37, 19},
  };
  for (const ImageCase& c : cases) {
    SCOPED_TRACE(c.name);
    int w = -1, h = -1;
    uint8_t* pixels = theme_image_decode(c.bytes.data(), c.bytes.size(), &w, &h);
    EXPECT_EQ(pixels != nullptr, c.decodes);
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
    theme_image_free(pixels);
  }
}

// An empty first image data chunk changes nothing in the picture, wherever it
// stands and however many there are.
TEST(ThemeImageDecoder, EmptyImageDataChunksShowTheSamePicture) {
  const Bytes png = test_png(16, 9);
  const Bytes twice = png_with_empty_idat_first(png_with_empty_idat_first(png));
  const std::vector<Bytes> variants = {png_with_empty_idat_first(png), twice, png_with_empty_idat_after_data(png)};
  int w = 0, h = 0;
  uint8_t* plain = theme_image_decode(png.data(), png.size(), &w, &h);
  ASSERT_NE(plain, nullptr);
  const size_t size = (size_t)w * (size_t)h * 4;
  for (size_t v = 0; v < variants.size(); v++) {
    SCOPED_TRACE(v);
    int vw = 0, vh = 0;
    uint8_t* pixels = theme_image_decode(variants[v].data(), variants[v].size(), &vw, &vh);
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(vw, w);
    EXPECT_EQ(vh, h);
    EXPECT_EQ(memcmp(pixels, plain, size), 0);
    theme_image_free(pixels);
  }
  theme_image_free(plain);
}

// The decoder steps over stray bytes between the segments before the frame
// header; a Huffman table after them is still checked, and a sound one still
// decodes.
TEST(ThemeImageDecoder, HuffmanTablesAfterStrayBytesAreChecked) {
  const Bytes jpeg = test_jpeg(8, 8);
  ASSERT_GT(jpeg.size(), 20u);
  ASSERT_EQ(jpeg[2], 0xFF);
  ASSERT_EQ(jpeg[3], 0xE0);  // the encoder's first segment
  const size_t after_app0 = 4 + ((size_t)jpeg[4] << 8 | jpeg[5]);

  Bytes padded = jpeg;
  padded.insert(padded.begin() + (long)after_app0, {0x00, 0x17});
  Bytes bad_table = jpeg;
  const Bytes bad = jpeg_2042_symbols();
  bad_table.insert(bad_table.begin() + (long)after_app0, {0x00, 0x17});
  bad_table.insert(bad_table.begin() + (long)after_app0 + 2, bad.begin() + 2, bad.end() - (long)kFrame2x2.size());

  theme_decode_budget_set(8 * 8 * 4 + THEME_DECODE_BUDGET_RESTING);
  int w = 0, h = 0;
  uint8_t* pixels = theme_stb_decode_rgba(padded.data(), padded.size(), &w, &h);
  EXPECT_NE(pixels, nullptr);
  theme_stb_free(pixels);
  EXPECT_EQ(theme_stb_decode_rgba(bad_table.data(), bad_table.size(), &w, &h), nullptr);
  theme_decode_budget_reset();
}

// The image seeds of the theme readers' fuzz target (written by
// ombrix-theme-image-seeds) are legal images of every layout the decoder has a
// path for, and each one shows: a structural check that refuses a legal image
// would also keep the fuzzer away from the decoder behind it.
TEST(ThemeImageDecoder, EveryImageSeedDecodes) {
  const std::filesystem::path folder =
      std::filesystem::path(OMBRIX_SOURCE_ROOT) / "updates" / "fuzz_seeds" / "theme_inputs_fuzz";
  bool progressive = false, restart = false, grey_jpeg = false, interlaced = false, palette = false, deep = false;
  int seeds = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("image_", 0) != 0) continue;
    SCOPED_TRACE(name);
    const std::vector<uint8_t> seed = test_read_bytes(entry.path().string());
    ASSERT_GT(seed.size(), 1u);
    ASSERT_EQ(seed[0], 5) << "the target's image selector";
    const uint8_t* image = seed.data() + 1;
    const size_t size = seed.size() - 1;
    seeds++;
    if (image[0] == 0xFF) {
      for (size_t i = 0; i + 1 < size; i++) {
        if (image[i] != 0xFF) continue;
        if (image[i + 1] == 0xC2) progressive = true;
        if (image[i + 1] == 0xDD) restart = true;
        if (image[i + 1] == 0xC0 || image[i + 1] == 0xC2) grey_jpeg = grey_jpeg || (i + 9 < size && image[i + 9] == 1);
      }
    } else {
      ASSERT_GT(size, 29u);
      deep = deep || image[24] == 16;
      palette = palette || image[25] == 3;
      interlaced = interlaced || image[28] == 1;
    }
    int w = 0, h = 0;
    uint8_t* pixels = theme_image_decode(image, size, &w, &h);
    EXPECT_NE(pixels, nullptr);
    EXPECT_GT(w, 0);
    EXPECT_GT(h, 0);
    theme_image_free(pixels);
  }
  ASSERT_FALSE(ec) << folder << ": " << ec.message();
  EXPECT_GE(seeds, 10);
  EXPECT_TRUE(progressive && restart && grey_jpeg) << "progressive, restart markers, grey JPEG seeds";
  EXPECT_TRUE(interlaced && palette && deep) << "interlaced, palette, 16-bit PNG seeds";
}

struct LegalImage {
  const char* name;
  Bytes bytes;
  int width, height;
};

LegalImage legal_png(const char* name, const ThemeTestPng& spec) {
  return {name, theme_test_png_encode(spec), spec.width, spec.height};
}

LegalImage legal_jpeg(const char* name, const ThemeTestJpeg& spec) {
  return {name, theme_test_jpeg_encode(spec), spec.width, spec.height};
}

// A PNG of `spec` without interlacing: the same picture.
ThemeTestPng plain_twin(ThemeTestPng spec) {
  spec.interlaced = false;
  return spec;
}

// Each image decodes to its size.
void expect_decodes(const std::vector<LegalImage>& cases) {
  for (const LegalImage& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.bytes.empty()) << "the encoder refused the picture";
    ASSERT_LE(c.bytes.size(), (size_t)THEME_FILE_MAX_BYTES) << "not a legal theme image";
    int w = 0, h = 0;
    uint8_t* pixels = theme_image_decode(c.bytes.data(), c.bytes.size(), &w, &h);
    EXPECT_NE(pixels, nullptr);
    EXPECT_EQ(w, pixels ? c.width : 0);
    EXPECT_EQ(h, pixels ? c.height : 0);
    theme_image_free(pixels);
  }
}

enum { PNG_GREY = 0, PNG_RGB = 2, PNG_PALETTE = 3, PNG_GREY_ALPHA = 4, PNG_RGBA = 6 };

// Legal images that need more of the decoder than their 8-bit RGBA pixels:
// interlaced passes with their extra rows, 16-bit samples before reduction,
// weakly compressed data that grows by doubling, narrow progressive JPEGs whose
// planes are padded to whole blocks. Each decodes, an interlaced one to the
// same pixels as its plain twin; beside them, image data that inflates far
// past what its header names is still refused.
TEST(ThemeImageDecoder, EveryLegalImageDecodes) {
  expect_decodes({
      legal_png("interlaced_rgba_128", {128, 128, PNG_RGBA, 8, true, false}),
      legal_png("interlaced_rgb_256", {256, 256, PNG_RGB, 8, true, false}),
      legal_png("interlaced_grey_alpha_300x200", {300, 200, PNG_GREY_ALPHA, 8, true, false}),
      legal_png("interlaced_palette_4bit_transparent_640x480", {640, 480, PNG_PALETTE, 4, true, true}),
      legal_png("interlaced_grey_1bit_4096x1", {4096, 1, PNG_GREY, 1, true, false}),
      legal_png("interlaced_grey_2bit_3x4096", {3, 4096, PNG_GREY, 2, true, false}),
      legal_png("rgb_16bit_200x150", {200, 150, PNG_RGB, 16, false, false}),
      legal_png("grey_16bit_200x150", {200, 150, PNG_GREY, 16, false, false}),
      legal_png("grey_alpha_16bit_640x480", {640, 480, PNG_GREY_ALPHA, 16, false, false}),
      legal_png("interlaced_rgba_16bit_333x217", {333, 217, PNG_RGBA, 16, true, false}),
      legal_png("interlaced_grey_16bit_transparent_4096x2", {4096, 2, PNG_GREY, 16, true, true}),
      legal_png("palette_8bit_1024x768", {1024, 768, PNG_PALETTE, 8, false, true}),
      legal_png("grey_4bit_1024x768", {1024, 768, PNG_GREY, 4, false, false}),
      legal_png("stored_rgba_256", {256, 256, PNG_RGBA, 8, false, false, 0}),
      legal_png("stored_rgb_1024x768", {1024, 768, PNG_RGB, 8, false, false, 0}),
      legal_png("stored_grey_1024x768", {1024, 768, PNG_GREY, 8, false, false, 0}),
      legal_png("stored_interlaced_rgb_512x384", {512, 384, PNG_RGB, 8, true, false, 0}),
      legal_jpeg("jpeg_progressive_420_4096x1", {4096, 1, false, true, 0, 0, true, false, 85}),
      legal_jpeg("jpeg_progressive_grey_1x4096", {1, 4096, true, true, 0, 0, false, false, 85}),
      legal_jpeg("jpeg_progressive_444_640x480", {640, 480, false, true, 0, 0, false, false, 90}),
  });

  // Interlaced images show what their plain twins show.
  const ThemeTestPng interlaced[] = {{128, 128, PNG_RGBA, 8, true, false},
                                     {333, 217, PNG_RGBA, 16, true, false},
                                     {640, 480, PNG_PALETTE, 4, true, true},
                                     {3, 4096, PNG_GREY, 2, true, false}};
  for (const ThemeTestPng& spec : interlaced) {
    SCOPED_TRACE(std::to_string(spec.width) + "x" + std::to_string(spec.height));
    const Bytes a = theme_test_png_encode(spec), b = theme_test_png_encode(plain_twin(spec));
    int aw = 0, ah = 0, bw = 0, bh = 0;
    uint8_t* pa = theme_image_decode(a.data(), a.size(), &aw, &ah);
    uint8_t* pb = theme_image_decode(b.data(), b.size(), &bw, &bh);
    EXPECT_NE(pa, nullptr);
    ASSERT_NE(pb, nullptr);
    if (pa) EXPECT_EQ(memcmp(pa, pb, (size_t)spec.width * (size_t)spec.height * 4), 0);
    theme_image_free(pa);
    theme_image_free(pb);
  }

  // 256 x 256 grey names 65,792 bytes of image data; these inflate to 32 MiB.
  const Bytes bomb = test_png_of_data(256, 256, Bytes(32u << 20, 0));
  int w = -1, h = -1;
  EXPECT_EQ(theme_image_decode(bomb.data(), bomb.size(), &w, &h), nullptr);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
}

// The most demanding legal images: stored data filling the file limit, whose
// buffer doubles from its first chunk's size to nearly twice the data, and an
// interlaced 16-bit RGBA picture of the most pixels, whose inflated data
// (8 bytes a pixel) doubles to hold the passes' extra rows.
TEST(ThemeImageDecoderLimits, TheMostDemandingLegalImagesDecode) {
  // 8,150 x 2^11 falls just short of the data, so the buffer doubles once more.
  expect_decodes({
      legal_png("stored_rgba_near_the_file_limit_2048x2040",
                {2048, 2040, PNG_RGBA, 8, false, false, 0, 8150, THEME_TEST_PICTURE_COLUMNS}),
      legal_png("interlaced_rgba_16bit_at_the_pixel_limit_3906x4096",
                {3906, 4096, PNG_RGBA, 16, true, false, 1, 0, THEME_TEST_PICTURE_COLUMNS}),
  });
}

// The theme target's seed `name`: the image after the target's image
// selector (5); empty, with a failure, for a seed of another form.
Bytes theme_image_seed(const char* name) {
  const std::filesystem::path path =
      std::filesystem::path(OMBRIX_SOURCE_ROOT) / "updates" / "fuzz_seeds" / "theme_inputs_fuzz" / name;
  Bytes seed = test_read_bytes(path.string());
  if (seed.size() < 2 || seed[0] != 5) {
    ADD_FAILURE() << path << " is no image seed (the image selector 5, then the image)";
    return {};
  }
  seed.erase(seed.begin());
  return seed;
}

}  // namespace

// The fuzzer's find: a scan decoding with an AC table no segment defined. The
// decoder's table held whatever its memory did, and a symbol index read from
// it went far past the table.
TEST(ThemeImageDecoder, AScanWithATableNeverDefinedIsRefused) {
  const Bytes seed = theme_image_seed("jpeg_scan_undefined_ac_table");
  ASSERT_FALSE(seed.empty());
  EXPECT_FALSE(theme_stb_input_sound(seed.data(), seed.size()));
  int w = -1, h = -1;
  uint8_t* pixels = theme_image_decode(seed.data(), seed.size(), &w, &h);
  EXPECT_EQ(pixels, nullptr);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
  theme_image_free(pixels);

  // The same with a sound encoder's image: its scan pointed at tables 2 and 3,
  // or at AC table 3 alone, which no segment defines.
  for (int tables : {0x22, 0x03}) {
    SCOPED_TRACE(tables);
    const Bytes jpeg = jpeg_scan_tables(test_jpeg(8, 8), tables);
    EXPECT_FALSE(theme_stb_input_sound(jpeg.data(), jpeg.size()));
  }
  const Bytes sound = test_jpeg(8, 8);
  EXPECT_TRUE(theme_stb_input_sound(sound.data(), sound.size()));
}

// The fuzzer's find: entropy data that ends at a marker while the decoder
// still wants bits. It took more bits than it held, and its next refill
// shifted by 32 or more. The reproducer, and a real image cut at every byte of
// its entropy data and closed with an end marker, are read no further than
// their bits (the test build's sanitizers stop at the first such shift); the
// image whole still shows.
TEST(ThemeImageDecoder, EntropyDataCutByAMarkerIsReadNoFurtherThanItsBits) {
  const Bytes seed = theme_image_seed("jpeg_entropy_cut_by_marker");
  ASSERT_FALSE(seed.empty());
  int w = 0, h = 0;
  theme_image_free(theme_image_decode(seed.data(), seed.size(), &w, &h));

  const Bytes jpeg = test_jpeg(48, 40);
  const size_t header = jpeg_scan_header(jpeg);
  ASSERT_LT(header, jpeg.size()) << "the encoder's scan header";
  const size_t scan = header + 2 + ((size_t)jpeg[header + 2] << 8 | jpeg[header + 3]);  // its entropy data
  ASSERT_LT(scan + 2, jpeg.size());
  int decoded = 0;
  for (size_t cut = scan; cut + 2 <= jpeg.size(); cut++) {
    Bytes image(jpeg.begin(), jpeg.begin() + (std::ptrdiff_t)cut);
    append(&image, {0xFF, 0xD9});
    uint8_t* pixels = theme_image_decode(image.data(), image.size(), &w, &h);
    if (pixels != nullptr) {
      decoded++;
      EXPECT_EQ(w, 48);
      EXPECT_EQ(h, 40);
    }
    theme_image_free(pixels);
  }
  EXPECT_GT(decoded, 0) << "the whole image";
}
