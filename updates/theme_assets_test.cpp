/*
 * Checks the verdicts on theme folders, images, font lists and thumbnails, many of them through
 * small files in a temporary folder. In the folder tests make_theme lays down a folder with a
 * valid theme.txt, the test adds or spoils something, and reason_of turns the verdict into text.
 * The image tests build PNG and JPEG data in memory, and the JPEG helpers cut a file into its
 * scans so that one can be repeated. Some thumbnail tests compare the decode count of this thread
 * before and after a call, which shows whether a refusal came before the decoder ran.
 */
#include "updates/theme_assets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testing/fs_test_support.h"
#include "updates/theme_catalog.h"
#include "updates/theme_image_encode_test_support.h"
#include "updates/theme_test_support.h"

namespace {

const char kDejaVu[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// A theme folder "<root>/<id>" with a valid theme.txt.
std::string make_theme(const TestDir& dir, const std::string& id, const std::string& extra = "") {
  std::string folder = dir.file(id);
  mkdir(folder.c_str(), 0700);
  EXPECT_TRUE(test_write_file(folder + "/theme.txt", test_theme_txt(id, extra)));
  return folder;
}

// Folds verdict and reason into one string for a single comparison. A refusal that sets no reason
// gives "(none)", which cannot be mistaken for "ok".
std::string reason_of(const std::string& folder, const std::string& id) {
  ThemeRecord r;
  const char* reason = nullptr;
  int ok = theme_folder_validate(folder.c_str(), id.c_str(), &r, &reason);
  return ok ? "ok" : (reason ? reason : "(none)");
}

TEST(ThemeAssets, FontInThemeFolderIsForbidden) {
  TestDir dir("theme_assets");
  std::string folder = make_theme(dir, "mine");
  // The bytes are those of a real font, so the refusal is for a font lying in the folder and not
  // for damaged content.
  ASSERT_TRUE(test_write_file(folder + "/font.ttf", test_read_file(kDejaVu)));
  EXPECT_EQ(reason_of(folder, "mine"), THEME_REASON_ASSET);
}

TEST(ThemeAssets, BadEntriesFailTheAssetCheck) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"Upper.png", test_png_text(2, 2)},
      {".hidden.png", test_png_text(2, 2)},
      {"empty.png", ""},
      {"gif.png", "GIF89a\x01\x00\x01\x00\x00\x00\x00"},
      {"bmp.png", "BM\x3a\x00\x00\x00\x00\x00\x00\x00\x36\x00\x00\x00"},
      {"notes.txt", "hello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir dir("theme_assets");
    std::string folder = make_theme(dir, "mine");
    ASSERT_TRUE(test_write_file(folder + "/" + c.name, c.bytes));
    EXPECT_EQ(theme_folder_assets_check(folder.c_str()), 0);
    EXPECT_EQ(reason_of(folder, "mine"), THEME_REASON_ASSET);
  }
  TestDir dir("theme_assets");
  std::string folder = make_theme(dir, "mine");
  ASSERT_TRUE(test_write_file(dir.file("real.png"), test_png_text(2, 2)));
  ASSERT_EQ(symlink(dir.file("real.png").c_str(), (folder + "/link.png").c_str()), 0);
  EXPECT_EQ(reason_of(folder, "mine"), THEME_REASON_ASSET);
}

TEST(ThemeAssets, PixelLimits) {
  struct Case {
    // The first two cases lie on either side of a bound on the area: 4096 x 3906 is 15,998,976
    // pixels and passes, 4000 x 4001 is 16,004,000 and does not. The 4097 x 1 and 1 x 4097 cases
    // have few pixels, so their refusal shows a separate bound on the side.
    uint32_t w, h;
    bool ok;
  } cases[] = {{4096, 3906, true}, {4000, 4001, false}, {4097, 1, false}, {1, 4097, false}, {3, 2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    std::vector<uint8_t> png = test_png(c.w, c.h);
    int w = 0, h = 0;
    uint8_t* pixels = theme_image_decode(png.data(), png.size(), &w, &h);
    EXPECT_EQ(pixels != nullptr, c.ok);
    if (pixels) {
      EXPECT_EQ((uint32_t)w, c.w);
      EXPECT_EQ((uint32_t)h, c.h);
      EXPECT_EQ(pixels[0], 0x80);
      EXPECT_EQ(pixels[3], 0xFF);
    }
    // Also runs with null after a refused decode. Decoded pixels go back through this call,
    // whereas the file bytes loaded below are released with free.
    theme_image_free(pixels);
    TestDir dir("theme_assets");
    ASSERT_TRUE(test_write_file(dir.file("a.png"), png));
    size_t length = 0;
    uint8_t* bytes = theme_image_file_load(dir.file("a.png").c_str(), &length);
    EXPECT_EQ(bytes != nullptr, c.ok);
    free(bytes);
  }
}

TEST(ThemeAssets, TruncatedImageFailsTheDecode) {
  std::vector<uint8_t> png = test_png(64, 64);
  // The closing IEND chunk of a PNG takes 12 bytes, so cutting 20 also damages the chunk before
  // it.
  png.resize(png.size() - 20);
  int w = 0, h = 0;
  EXPECT_EQ(theme_image_decode(png.data(), png.size(), &w, &h), nullptr);
  std::vector<uint8_t> huge(THEME_FILE_MAX_BYTES + 1, 0);
  // The first 24 bytes of a PNG are 8 of signature, then 4 each of chunk length, chunk type, width
  // and height. The buffer thus states a size of 2 x 2 while being one byte longer than the limit.
  memcpy(huge.data(), test_png(2, 2).data(), 24);
  EXPECT_EQ(theme_image_decode(huge.data(), huge.size(), &w, &h), nullptr);
}

TEST(ThemeAssets, ReservedFolderFailsBeforeAnyFileIsRead) {
  TestDir dir("theme_assets");
  // The folder does not even exist: a reserved id is refused by name alone.
  EXPECT_EQ(reason_of(dir.file("dark"), "dark"), THEME_REASON_RESERVED);
  std::string folder = dir.file("dark");
  mkdir(folder.c_str(), 0700);
  // Under an ordinary id a font.ttf earns the asset reason. Getting the reserved reason instead
  // shows that the id is looked at first.
  ASSERT_TRUE(test_write_file(folder + "/font.ttf", "x"));
  EXPECT_EQ(reason_of(folder, "dark"), THEME_REASON_RESERVED);
}

TEST(ThemeAssets, FolderLoadReasons) {
  TestDir dir("theme_assets");
  std::string empty = dir.file("empty");
  mkdir(empty.c_str(), 0700);
  EXPECT_EQ(theme_folder_assets_check(empty.c_str()), 1);
  EXPECT_EQ(reason_of(empty, "empty"), THEME_REASON_THEME_TXT);

  std::string other = make_theme(dir, "other");
  // The theme.txt was written for the id "other", so validating the folder under a different id
  // fails although the file is well formed.
  EXPECT_EQ(reason_of(other, "another"), THEME_REASON_THEME_TXT);

  std::string fonts = make_theme(dir, "fonts");
  ASSERT_TRUE(test_write_file(fonts + "/Suggested-fonts.txt", "a.ttf\na.ttf\n"));
  EXPECT_EQ(reason_of(fonts, "fonts"), THEME_REASON_SUGGESTED_FONTS);
  ASSERT_TRUE(test_write_file(fonts + "/Suggested-fonts.txt", "# only a comment\n"));
  EXPECT_EQ(reason_of(fonts, "fonts"), "ok");

  std::string textured = make_theme(dir, "textured", "tex_nav=nav.png\n");
  EXPECT_EQ(reason_of(textured, "textured"), THEME_REASON_TEXTURE);
  ASSERT_TRUE(test_write_file(textured + "/nav.png", test_png(8, 8)));
  ThemeRecord r;
  const char* reason = nullptr;
  ASSERT_EQ(theme_folder_validate(textured.c_str(), "textured", &r, &reason), 1);
  EXPECT_STREQ(r.style.folder, textured.c_str());
  EXPECT_STREQ(r.style.textures[1], "nav.png");

  // The target has just passed validation, and its theme.txt carries the id "textured". Getting
  // the linked reason shows that the link is noticed before the id is compared.
  ASSERT_EQ(symlink(textured.c_str(), dir.file("linked").c_str()), 0);
  EXPECT_EQ(reason_of(dir.file("linked"), "linked"), THEME_REASON_LINKED);
}

TEST(ThemeAssets, SuggestedFontsParse) {
  char names[4][THEME_FONT_NAME_SIZE];
  struct Case {
    std::string text;
    // The number of names stored, or -1 when the whole text is refused. Blank lines, comments and
    // both line endings are accepted. The long comment has 1 + 255 = 256 characters and is still
    // refused. The last text is given a length of 7 so that the NUL after the newline stays in it.
    int expected;
  } cases[] = {
      {"", 0},
      {"# fonts\n\nsans.ttf\r\nserif-2.otf\n", 2},
      {"a.ttf\na.ttf\n", -1},
      {"Sans.ttf\n", -1},
      {".a.ttf\n", -1},
      {"a..ttf\n", -1},
      {"a.woff\n", -1},
      {"#" + std::string(255, 'x') + "\n", -1},
      {"a.ttf\nb.ttf\nc.ttf\nd.ttf\ne.ttf\n", -1},  // more than the room
      {std::string("a.ttf\n\0", 7), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(suggested_fonts_parse(c.text.data(), c.text.size(), names, 4), c.expected);
  }
  EXPECT_EQ(suggested_fonts_parse("a.ttf", 5, names, -1), -1);
  std::string big(THEME_SUGGESTED_FONTS_MAX_BYTES + 1, '#');
  EXPECT_EQ(suggested_fonts_parse(big.data(), big.size(), names, 4), -1);
}

TEST(ThemeAssets, FontCheck) {
  TestDir dir("theme_assets");
  EXPECT_EQ(theme_font_check(kDejaVu), 1);
  // A bitmap-only BDF font opens in FreeType but is not scalable.
  const char bdf[] =
      "STARTFONT 2.1\nFONT -test-bitmap-medium-r-normal--8-80-75-75-c-80-iso10646-1\nSIZE 8 75 75\n"
      "FONTBOUNDINGBOX 8 8 0 0\nSTARTPROPERTIES 2\nFONT_ASCENT 8\nFONT_DESCENT 0\nENDPROPERTIES\nCHARS 1\n"
      "STARTCHAR A\nENCODING 65\nSWIDTH 1000 0\nDWIDTH 8 0\nBBX 8 8 0 0\nBITMAP\n18\n24\n42\n42\n7E\n42\n42\n00\n"
      "ENDCHAR\nENDFONT\n";
  ASSERT_TRUE(test_write_file(dir.file("bitmap.bdf"), std::string(bdf)));
  EXPECT_EQ(theme_font_check(dir.file("bitmap.bdf").c_str()), 0);
  ASSERT_TRUE(test_write_file(dir.file("junk.ttf"), std::string("not a font")));
  EXPECT_EQ(theme_font_check(dir.file("junk.ttf").c_str()), 0);
  ASSERT_EQ(symlink(kDejaVu, dir.file("link.ttf").c_str()), 0);
  EXPECT_EQ(theme_font_check(dir.file("link.ttf").c_str()), 0);
}

TEST(ThemeAssets, PathLinkFree) {
  TestDir dir("theme_assets");
  std::string real = dir.file("real");
  mkdir(real.c_str(), 0700);
  ASSERT_EQ(symlink(real.c_str(), dir.file("link").c_str()), 0);
  EXPECT_TRUE(theme_path_link_free(real.c_str()));
  EXPECT_TRUE(theme_path_link_free((real + "/missing/deeper").c_str()));
  EXPECT_FALSE(theme_path_link_free(dir.file("link").c_str()));
  EXPECT_FALSE(theme_path_link_free((dir.file("link") + "/x").c_str()));
  EXPECT_FALSE(theme_path_link_free(("/" + std::string(4095, 'a')).c_str()));
  size_t length = 0;
  ASSERT_TRUE(test_write_file(real + "/f", std::string("abc")));
  char* bytes = theme_file_read_bounded((dir.file("link") + "/f").c_str(), 10, &length);
  EXPECT_EQ(bytes, nullptr);
  // The file has 3 bytes: a bound of 2 gives null and not the first 2 bytes, while a bound of 3 is
  // enough. The NUL at index 3 lies outside the reported length, so the result can be used as
  // text.
  bytes = theme_file_read_bounded((real + "/f").c_str(), 2, &length);
  EXPECT_EQ(bytes, nullptr);
  bytes = theme_file_read_bounded((real + "/f").c_str(), 3, &length);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(bytes[3], '\0');
  free(bytes);
}

}  // namespace

#include "updates/theme_image_stb.h"

namespace {

// At its resting budget the decoder cannot hold a 256 x 256 image; raised as
// theme_image_decode raises it, it can, and the budget is per thread.
TEST(ThemeAssets, DecoderBudget) {
  std::vector<uint8_t> png = test_png(256, 256);
  int w = 0, h = 0;
  EXPECT_EQ(theme_stb_decode_rgba(png.data(), png.size(), &w, &h), nullptr);
  theme_decode_budget_set(256 * 256 * 4 + THEME_DECODE_BUDGET_RESTING);
  uint8_t* pixels = theme_stb_decode_rgba(png.data(), png.size(), &w, &h);
  // Lowers the budget again before theme_image_decode is tried, so that its success rests on its
  // own raising of the budget.
  theme_decode_budget_reset();
  EXPECT_NE(pixels, nullptr);
  theme_stb_free(pixels);
  pixels = theme_image_decode(png.data(), png.size(), &w, &h);
  EXPECT_NE(pixels, nullptr);
  theme_image_free(pixels);
  EXPECT_EQ(theme_stb_decode_rgba(png.data(), png.size(), &w, &h), nullptr);  // back at rest
}

// A thumbnail is kept no larger than its box whatever the source, never
// enlarged, and a header past the pixel cap is refused before any decode.
TEST(ThemeAssets, ThumbnailsAreScaledIntoTheirBox) {
  struct Case {
    const char* what;
    int width, height;
    bool ok;
    // The box below is 240 x 144, and the side that must shrink more decides. 480 x 144 is halved
    // to 240 x 72; 100 x 1000 shrinks by 144 / 1000, and the width of 14.4 becomes 14. The cap
    // lies at 1024 x 1024 = 1,048,576 pixels, and one more row makes 1,049,600.
    int kept_width, kept_height;
  };
  const Case cases[] = {
      {"small stays", 60, 30, true, 60, 30},
      {"wide fills the width", 480, 144, true, 240, 72},
      {"tall fills the height", 100, 1000, true, 14, 144},
      {"at the pixel cap", 1024, 1024, true, 144, 144},
      {"one row past the cap", 1024, 1025, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // 16-bit interlaced RGBA, but plain grey for the megapixel ones (quick to
    // make and decode; the cap reads the header alone).
    const bool large = c.width * c.height > 500000;
    ThemeTestPng shape{c.width, c.height, large ? 0 : 6, large ? 8 : 16, !large, false};
    shape.picture = THEME_TEST_PICTURE_COLUMNS;
    const std::vector<uint8_t> png = theme_test_png_encode(shape);
    ASSERT_FALSE(png.empty());
    const uint64_t decodes = theme_image_decodes_on_this_thread();
    // The outputs start with values that no result would give, so a refusal has to write them too:
    // 0 for both sides and an empty buffer.
    std::vector<uint8_t> rgba(7, 1);
    int w = -1, h = -1;
    EXPECT_EQ(c.ok, theme_thumbnail_decode(png.data(), png.size(), 240, 144, &rgba, &w, &h));
    EXPECT_EQ(c.kept_width, w);
    EXPECT_EQ(c.kept_height, h);
    EXPECT_EQ(static_cast<size_t>(c.kept_width) * c.kept_height * 4, rgba.size());
    // One decode for an accepted picture and none for a refused one, so the size is judged before
    // the decoder is called.
    EXPECT_EQ(c.ok ? 1u : 0u, theme_image_decodes_on_this_thread() - decodes);
  }
  // The largest legal image is refused by its header alone.
  const std::vector<uint8_t> header_only = test_png_of_data(4000, 4000, {0});
  std::vector<uint8_t> rgba;
  int w = 0, h = 0;
  const uint64_t decodes = theme_image_decodes_on_this_thread();
  EXPECT_FALSE(theme_thumbnail_decode(header_only.data(), header_only.size(), 240, 144, &rgba, &w, &h));
  EXPECT_EQ(decodes, theme_image_decodes_on_this_thread());
}

// Scaling averages each block of source pixels.
TEST(ThemeAssets, ThumbnailScalingAverages) {
  // 4 x 2 grey: each row a filter byte, then the samples.
  const std::vector<uint8_t> raw = {0, 0, 100, 200, 200, 0, 50, 50, 0, 100};
  // Fitted into 2 x 2, the picture becomes 2 x 1, so each result pixel covers a 2 x 2 block. The
  // left one averages 0, 100, 50 and 50 to 50, the right one 200, 200, 0 and 100 to 125. Grey
  // repeats in the three colour channels and alpha is 255.
  const std::vector<uint8_t> png = test_png_of_data(4, 2, raw);
  std::vector<uint8_t> rgba;
  int w = 0, h = 0;
  ASSERT_TRUE(theme_thumbnail_decode(png.data(), png.size(), 2, 2, &rgba, &w, &h));
  ASSERT_EQ(2, w);
  ASSERT_EQ(1, h);
  EXPECT_EQ(std::vector<uint8_t>({50, 50, 50, 255, 125, 125, 125, 255}), rgba);
  EXPECT_FALSE(theme_thumbnail_decode(png.data(), png.size(), 0, 2, &rgba, &w, &h));
  EXPECT_TRUE(rgba.empty());
}

// The scans of a JPEG: where each scan header's marker starts, and how many
// components it names. The entropy data runs to the next marker that is no
// restart; `end` is where the end-of-image marker starts.
struct JpegScans {
  std::vector<size_t> starts;
  std::vector<int> components;
  // Stays 0 when the walk fails, which jpeg_with_passes takes as its sign to give up.
  size_t end = 0;
};

JpegScans jpeg_scans(const std::vector<uint8_t>& jpeg) {
  JpegScans scans;
  size_t i = 2;
  while (i + 1 < jpeg.size()) {
    if (jpeg[i] != 0xFF) {
      ADD_FAILURE() << "no marker at " << i;
      return scans;
    }
    const uint8_t marker = jpeg[i + 1];
    if (marker == 0xD9) {
      scans.end = i;
      return scans;
    }
    if (i + 4 >= jpeg.size()) break;
    // The big-endian length counts its own two bytes but not the marker, hence the step of 2 +
    // length below. A segment of length 8 takes 10 bytes in the file.
    const size_t length = (size_t)jpeg[i + 2] << 8 | jpeg[i + 3];
    if (marker == 0xDA) {
      scans.starts.push_back(i);
      scans.components.push_back(jpeg[i + 4]);
      i += 2 + length;
      // Scan data has no length field and must be searched. Inside it FF 00 stands for a plain FF
      // byte and FF D0 to FF D7 are restart markers, so the loop runs past those pairs.
      while (i + 1 < jpeg.size() &&
             !(jpeg[i] == 0xFF && jpeg[i + 1] != 0x00 && (jpeg[i + 1] < 0xD0 || jpeg[i + 1] > 0xD7)))
        i++;
    } else {
      i += 2 + length;
    }
  }
  ADD_FAILURE() << "no end of image";
  return scans;
}

// `jpeg` with its shortest scan of one component repeated at its end until
// its components took part in `passes` scans in all.
std::vector<uint8_t> jpeg_with_passes(const std::vector<uint8_t>& jpeg, int passes) {
  const JpegScans scans = jpeg_scans(jpeg);
  if (scans.end == 0) return {};
  // Counts components, not scans: a scan of three components adds 3.
  int have = 0;
  // The count of scans serves as "none found yet", since it is one past the last index.
  size_t shortest = scans.starts.size();
  // A scan reaches to the start of the next scan header, so the copied slice also holds tables
  // written between the two.
  auto end_of = [&](size_t k) { return k + 1 < scans.starts.size() ? scans.starts[k + 1] : scans.end; };
  for (size_t k = 0; k < scans.starts.size(); k++) {
    have += scans.components[k];
    if (scans.components[k] == 1 &&
        (shortest == scans.starts.size() || end_of(k) - scans.starts[k] < end_of(shortest) - scans.starts[shortest]))
      shortest = k;
  }
  if (shortest == scans.starts.size()) {
    ADD_FAILURE() << "the encoder wrote no scan of one component";
    return {};
  }
  std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + (std::ptrdiff_t)scans.end);
  const std::vector<uint8_t> scan(jpeg.begin() + (std::ptrdiff_t)scans.starts[shortest],
                                  jpeg.begin() + (std::ptrdiff_t)end_of(shortest));
  // The scan names one component, so one copy adds one pass. A file that already has enough gets
  // no copy.
  for (; have < passes; have++) out.insert(out.end(), scan.begin(), scan.end());
  out.insert(out.end(), jpeg.begin() + (std::ptrdiff_t)scans.end, jpeg.end());
  return out;
}

// A progressive JPEG's work is bounded by its picture, not its file: every
// scan walks all blocks of its components however few bytes it carries, so a
// file of thousands of tiny repeated scans took half a minute and showed a
// grey picture. Its components may take part in 128 scans each; beyond that
// the thumbnail is refused unread, and a real encoder's file still shows.
TEST(ThemeAssets, ThumbnailScansAreBoundedByThePicture) {
  struct Case {
    const char* what;
    ThemeTestJpeg picture;
    int components;
  };
  const Case cases[] = {
      {"grey", {64, 64, true, true, 0, 0, false, false, 85}, 1},
      {"colour", {64, 48, false, true, 0, 0, true, false, 85}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> jpeg = theme_test_jpeg_encode(c.picture);
    ASSERT_FALSE(jpeg.empty());
    // 128 passes for grey and 384 for colour. In the colour rows the added scans belong to one
    // component, so the limit that decides is on the sum over the components.
    const int bound = 128 * c.components;
    struct Row {
      std::vector<uint8_t> bytes;
      bool ok;
    };
    const Row rows[] = {{jpeg, true},
                        {jpeg_with_passes(jpeg, bound), true},
                        {jpeg_with_passes(jpeg, bound + 1), false},
                        {jpeg_with_passes(jpeg, 5000), false}};
    for (const Row& row : rows) {
      ASSERT_FALSE(row.bytes.empty());
      SCOPED_TRACE(jpeg_scans(row.bytes).starts.size());
      std::vector<uint8_t> rgba;
      int w = -1, h = -1;
      EXPECT_EQ(row.ok, theme_thumbnail_decode(row.bytes.data(), row.bytes.size(), 240, 144, &rgba, &w, &h));
      EXPECT_EQ(row.ok ? c.picture.width : 0, w);
      EXPECT_EQ(row.ok ? c.picture.height : 0, h);
    }
  }
  // A small file of many scans: its size is no guide to its work.
  const std::vector<uint8_t> many = jpeg_with_passes(theme_test_jpeg_encode(cases[0].picture), 20000);
  // With the file below half the size limit, the refusal that follows comes from its scans and not
  // from its length.
  ASSERT_LT(many.size(), (size_t)THEME_THUMBNAIL_MAX_BYTES / 2);
  std::vector<uint8_t> rgba;
  int w = -1, h = -1;
  EXPECT_FALSE(theme_thumbnail_decode(many.data(), many.size(), 240, 144, &rgba, &w, &h));
  EXPECT_TRUE(rgba.empty());
}

// A thumbnail is at most 2 MiB: a larger file is not read, and larger input
// is not decoded, whatever it holds.
TEST(ThemeAssets, ThumbnailsPastTwoMebibytesAreRefused) {
  TestDir dir("theme_thumbnail_size");
  const std::vector<uint8_t> png = test_png_of_data(4, 2, {0, 0, 100, 200, 200, 0, 50, 50, 0, 100});
  ASSERT_FALSE(png.empty());
  std::string at_limit(png.begin(), png.end());
  at_limit.resize(THEME_THUMBNAIL_MAX_BYTES, '\0');  // after the end chunk: not read by the decoder
  const std::string over = at_limit + std::string(1, '\0');
  ASSERT_TRUE(test_write_file(dir.file("at.png"), at_limit));
  ASSERT_TRUE(test_write_file(dir.file("over.png"), over));

  size_t length = 7;
  uint8_t* bytes = theme_thumbnail_file_load(dir.file("at.png").c_str(), &length);
  ASSERT_NE(nullptr, bytes);
  EXPECT_EQ(at_limit.size(), length);
  std::vector<uint8_t> rgba;
  int w = 0, h = 0;
  EXPECT_TRUE(theme_thumbnail_decode(bytes, length, 240, 144, &rgba, &w, &h));
  free(bytes);
  EXPECT_EQ(nullptr, theme_thumbnail_file_load(dir.file("over.png").c_str(), &length));
  EXPECT_EQ(0u, length);
  EXPECT_EQ(nullptr, theme_thumbnail_file_load(dir.file("missing.png").c_str(), &length));

  const std::vector<uint8_t> over_bytes(over.begin(), over.end());
  // The same picture decoded with one byte less, so the length is the reason for the refusal, and
  // the unchanged count shows that it comes before the decoder.
  const uint64_t decodes = theme_image_decodes_on_this_thread();
  EXPECT_FALSE(theme_thumbnail_decode(over_bytes.data(), over_bytes.size(), 240, 144, &rgba, &w, &h));
  EXPECT_EQ(decodes, theme_image_decodes_on_this_thread());
  EXPECT_TRUE(rgba.empty());
}

}  // namespace
