// Coin images and templates on real folders with a registered wallet.
#include "coins/coin_image.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "coins/coin_file_test_support.h"

namespace {

using namespace coin_test;

// Each byte is widened to uint32_t before its shift, so a top byte of 0x80 or more cannot land in
// the sign bit of an int. The bytes 00 00 01 B7 give 256 + 183 = 439.
uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Appends length, type, data and CRC in that order. An empty `data` is allowed and gives a chunk
// of 12 bytes, which is what the IEND arithmetic of the tests counts on.
void append_chunk(Bytes& png, const char* type, const Bytes& data) {
  uint8_t length[4] = {static_cast<uint8_t>(data.size() >> 24), static_cast<uint8_t>(data.size() >> 16),
                       static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())};
  png.insert(png.end(), length, length + 4);
  // Taken after the length was appended, because the CRC covers type and data but not the length.
  // It is an index rather than a pointer, since the inserts below may move the buffer.
  size_t start = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  uLong crc = crc32(0L, png.data() + start, static_cast<uInt>(4 + data.size()));
  // Shifts of 24, 16, 8 and 0 store the CRC big-endian. The counter must be signed: the loop ends
  // when it reaches -8.
  for (int s = 24; s >= 0; s -= 8) png.push_back(static_cast<uint8_t>(crc >> s));
}

// A 1x1 grey PNG: signature, IHDR, IDAT, IEND.
Bytes tiny_png() {
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  append_chunk(png, "IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, 0, 0, 0, 0});
  append_chunk(png, "IDAT", {0x78, 0x9C, 0x63, 0x60, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01});
  append_chunk(png, "IEND", {});
  return png;
}

class CoinImage : public WalletFixture {
 protected:
  std::string templates() const { return wallet_ + "/" COIN_IMAGE_TEMPLATES_DIR; }
};

TEST_F(CoinImage, ImageCarriesTheCoinChunkWithAValidCrcBeforeIend) {
  const CoinRecord coin = make_coin(4242, 1);
  test_write_file(bank("c.bin"), tkv3(coin));
  const Bytes tpl = tiny_png();
  Bytes with_tail = tpl;
  with_tail.push_back('x');  // anything after IEND is dropped
  // The template lies outside Templates and has a space in its name, which shows that a chosen
  // path is opened as given.
  const std::string tpl_path = dir_ + "/chosen/My Template.png";
  ASSERT_EQ(mkdir((dir_ + "/chosen").c_str(), 0700), 0);
  test_write_file(tpl_path, with_tail);

  ASSERT_EQ(coin_png_export_gated(wallet_.c_str(), "c.bin", tpl_path.c_str(), nullptr), RESULT_SUCCESS);
  const Bytes out = test_read_bytes(folder(WALLET_FOLDER_EXPORT) + "/c.bin.png");
  // 451 is 4 length + 4 type + 439 data + 4 CRC. The sum starts from `tpl`, not `with_tail`, so a
  // copied trailing 'x' would make the size wrong by one.
  ASSERT_EQ(out.size(), tpl.size() + 451);
  // The coin chunk starts where the template's 12-byte IEND began; everything before it must be
  // copied unchanged.
  const size_t at = tpl.size() - 12;
  EXPECT_TRUE(std::equal(tpl.begin(), tpl.begin() + at, out.begin()));
  const uint8_t* chunk = out.data() + at;
  EXPECT_EQ(be32(chunk), 439u);
  EXPECT_EQ(std::string(chunk + 4, chunk + 8), "tVSk");
  EXPECT_EQ(Bytes(chunk + 8, chunk + 8 + 439), tkv3(coin));
  // The CRC sits at 4 + 4 + 439 = 447 and covers the 443 bytes of type and data that start at
  // offset 4.
  EXPECT_EQ(be32(chunk + 447), static_cast<uint32_t>(crc32(0L, chunk + 4, 443)));
  EXPECT_TRUE(std::equal(tpl.end() - 12, tpl.end(), out.end() - 12));
  EXPECT_TRUE(exists(bank("c.bin")));

  // The chosen template's base name is remembered.
  char name[256];
  ASSERT_EQ(png_template_load_last(wallet_.c_str(), name, sizeof name), RESULT_SUCCESS);
  EXPECT_STREQ(name, "My Template.png");
}

TEST_F(CoinImage, RememberedTemplateComesFromTemplates) {
  test_write_file(bank("c.bin"), tkv3(make_coin(7)));
  const std::string src = dir_ + "/fancy.png";
  test_write_file(src, tiny_png());
  char added[64];
  // The export below gets no template path, so it can succeed only through this copy in Templates
  // and the name saved next.
  ASSERT_EQ(template_add(wallet_.c_str(), src.c_str(), added, sizeof added), RESULT_SUCCESS);
  EXPECT_STREQ(added, "fancy.png");
  ASSERT_EQ(png_template_save_last(wallet_.c_str(), "fancy.png"), RESULT_SUCCESS);
  const std::string out = dir_ + "/image.png";
  ASSERT_EQ(coin_png_export(wallet_.c_str(), "c.bin", nullptr, out.c_str()), RESULT_SUCCESS);
  EXPECT_EQ(test_read_bytes(out).size(), tiny_png().size() + 451);

  // No default.png in Templates yet: the remembered default cannot be read.
  test_write_file(wallet_ + "/" COIN_IMAGE_LAST_TEMPLATE_FILE, Bytes{});
  EXPECT_EQ(coin_png_export(wallet_.c_str(), "c.bin", "", (dir_ + "/other.png").c_str()), RESULT_FILE_ERROR);
  // A remembered name that would leave Templates is refused.
  test_write_file(wallet_ + "/" COIN_IMAGE_LAST_TEMPLATE_FILE,
                  Bytes{'.', '.', '/', 'f', 'a', 'n', 'c', 'y', '.', 'p', 'n', 'g'});
  EXPECT_EQ(coin_png_export(wallet_.c_str(), "c.bin", nullptr, (dir_ + "/other.png").c_str()), RESULT_INVALID_PARAM);
  EXPECT_FALSE(exists(dir_ + "/other.png"));
}

TEST_F(CoinImage, TemplatesWithoutAnEmptyIendAreRefusedAndNothingIsWritten) {
  test_write_file(bank("c.bin"), tkv3(make_coin(7)));
  struct Case {
    const char* what;
    Bytes bytes;
    CoreResult expected;
  } cases[] = {
      {"11 bytes", Bytes(11, 0), RESULT_CORRUPT_FILE},
      {"no IEND", Bytes(64, 0x55), RESULT_CORRUPT_FILE},
      {"empty", Bytes(), RESULT_FILE_ERROR},
  };
  for (const Case& c : cases) {
    // The output path is the same in each round, so a file left by one case would also fail the
    // check of the next.
    const std::string tpl = dir_ + "/t.png", out = dir_ + "/o.png";
    test_write_file(tpl, c.bytes);
    EXPECT_EQ(coin_png_export(wallet_.c_str(), "c.bin", tpl.c_str(), out.c_str()), c.expected) << c.what;
    EXPECT_FALSE(exists(out)) << c.what;
  }
  EXPECT_EQ(coin_png_export(wallet_.c_str(), "../c.bin", nullptr, nullptr), RESULT_INVALID_PARAM);
  EXPECT_EQ(coin_png_export(wallet_.c_str(), "missing.bin", nullptr, nullptr), RESULT_FILE_ERROR);
  EXPECT_EQ(coin_png_export(nullptr, "c.bin", nullptr, nullptr), RESULT_INVALID_PARAM);
}

TEST_F(CoinImage, LastTemplateFileReadsDefaultWhenMissingOrEmpty) {
  char name[64];
  ASSERT_EQ(png_template_load_last(wallet_.c_str(), name, sizeof name), RESULT_SUCCESS);
  EXPECT_STREQ(name, "default.png");
  // A line end alone counts as an empty name.
  test_write_file(wallet_ + "/" COIN_IMAGE_LAST_TEMPLATE_FILE, Bytes{'\r', '\n'});
  ASSERT_EQ(png_template_load_last(wallet_.c_str(), name, sizeof name), RESULT_SUCCESS);
  EXPECT_STREQ(name, "default.png");
  // The name stops at the first CR or LF, so the "b" on the second line is not part of it.
  test_write_file(wallet_ + "/" COIN_IMAGE_LAST_TEMPLATE_FILE, Bytes{'a', '.', 'p', 'n', 'g', '\r', '\n', 'b'});
  ASSERT_EQ(png_template_load_last(wallet_.c_str(), name, sizeof name), RESULT_SUCCESS);
  EXPECT_STREQ(name, "a.png");
  EXPECT_EQ(png_template_save_last(wallet_.c_str(), "sub/a.png"), RESULT_INVALID_PARAM);
  // 600 characters exceed the 512 of COIN_IMAGE_PATH_SIZE. The name itself is valid, so the code
  // comes from the path.
  EXPECT_EQ(png_template_save_last(std::string(600, 'x').c_str(), "a.png"), RESULT_ERROR);
  EXPECT_EQ(png_template_load_last_checked(nullptr, name, sizeof name), RESULT_INVALID_PARAM);
  EXPECT_EQ(png_template_save_last_checked(wallet_.c_str(), nullptr), RESULT_INVALID_PARAM);
}

TEST_F(CoinImage, TemplateListAddAndDeleteStayInsideTemplates) {
  const std::string src = dir_ + "/a.png";
  test_write_file(src, tiny_png());
  // The caller may decline the stored name by passing null and size 0.
  ASSERT_EQ(template_add(wallet_.c_str(), src.c_str(), nullptr, 0), RESULT_SUCCESS);
  test_write_file(templates() + "/default.png", tiny_png());
  std::vector<std::string> names;
  ASSERT_EQ(templates_list(wallet_.c_str(), collect_text, &names), RESULT_SUCCESS);
  // A directory is read in no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.png", "default.png"}));

  EXPECT_EQ(template_delete(wallet_.c_str(), "default.png"), RESULT_PERMISSION_DENIED);
  // This file sits beside Templates, exactly where "../victim" would lead if the name were joined
  // unchecked.
  test_write_file(wallet_ + "/victim", Bytes{1});
  for (const char* bad : {"../victim", "..", ".", "", "x/../../victim"})
    EXPECT_EQ(template_delete(wallet_.c_str(), bad), RESULT_INVALID_PARAM) << bad;
  EXPECT_TRUE(exists(wallet_ + "/victim"));
  // The last component of this source is "..", which is not a plain file name, so nothing is
  // copied.
  EXPECT_EQ(template_add(wallet_.c_str(), (dir_ + "/..").c_str(), nullptr, 0), RESULT_INVALID_PARAM);
  ASSERT_EQ(template_delete(wallet_.c_str(), "a.png"), RESULT_SUCCESS);
  EXPECT_FALSE(exists(templates() + "/a.png"));
  EXPECT_EQ(template_delete(wallet_.c_str(), "a.png"), RESULT_FILE_ERROR);
}

}  // namespace
