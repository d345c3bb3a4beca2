/*
 * Runs the catalogue code against a local themes service: each fixture test starts its own
 * service, points the themes base at it and takes its public key, and puts the base back at the
 * end. The JSON builders assemble catalogue text whose addresses begin with that same base, so a
 * test can spoil one piece and leave the rest valid. Fetch tests store the text in the service and
 * check the result code through the fixture's helper, which also parses what arrived; parse tests
 * hand the text over directly. The base is one shared setting, so these tests must not run side by
 * side in one process.
 */
#include "updates/theme_catalog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "testnet/file_service.h"
#include "testing/fs_test_support.h"
#include "testnet/themes_service.h"

namespace {

// 64 lower-case hex digits, the written length of a 32-byte SHA-256. Themes and fonts all carry
// this one value, so a valid catalogue here also shows that equal hashes are accepted.
const std::string kSha(64, 'a');

// Pieces are pasted in without escaping, so fonts must be a complete JSON array such as
// ["sans.ttf"]. An empty zip_version means the same version in both addresses; passing "1.1" with
// version "1.0" gives a thumbnail under ocean/1.0/ and a zip under ocean/1.1/, the mismatch one
// refusal case needs.
std::string theme_json(const std::string& base, const std::string& id, const std::string& version,
                       const std::string& fonts = "[]", const std::string& zip_version = "") {
  const std::string zv = zip_version.empty() ? version : zip_version;
  return "{\"id\":\"" + id + "\",\"name\":\"" + id + "\",\"author\":\"Someone\",\"version\":\"" + version +
         "\",\"thumbnail\":\"" + base + id + "/" + version + "/thumbnail.png\",\"zip\":\"" + base + id + "/" + zv +
         "/theme.zip\",\"sha256\":\"" + kSha + "\",\"size\":1234,\"suggested_fonts\":" + fonts + "}";
}

std::string font_json(const std::string& file) {
  return "{\"name\":\"Sans\",\"file\":\"" + file + "\",\"sha256\":\"" + kSha +
         "\",\"licence\":\"OFL-1.1\",\"size\":100}";
}

// Generation and schema are text rather than numbers so that a test can write tokens an integer
// could not express, such as 1.0 or the quoted "1". Themes and fonts are comma-joined objects
// without the brackets.
std::string catalog_json(const std::string& themes, const std::string& fonts, const std::string& generation = "3",
                         const std::string& schema = "1") {
  return "{\"schema\":" + schema + ",\"generation\":" + generation + ",\"themes\":[" + themes + "],\"fonts\":[" +
         fonts + "]}";
}

int parse(const std::string& text, ThemeCatalog* c) { return theme_catalog_parse(text.data(), text.size(), c); }

// Holds one running service per test, with the base and key that belong to it. Tests that only
// parse use it too, because their theme addresses are built from base_.
class ThemeCatalogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(testnet_tls_ca_install(), RESULT_SUCCESS); }

  void SetUp() override {
    ASSERT_EQ(themes_service_start(nullptr, 0, &service_), RESULT_SUCCESS);
    // The address is asked of the service instead of being fixed here, and the same string becomes
    // both the setting and the prefix of the catalogue's addresses; were they to differ, the
    // addresses would lie outside the themes base.
    base_ = themes_service_base(service_);
    ASSERT_EQ(theme_base_set(base_.c_str()), 0);
    themes_service_public_key(service_, key_);
  }
  void TearDown() override {
    themes_service_stop(service_);
    // The setting outlives the fixture object, so without this a later test would still point at
    // the stopped service.
    theme_base_set(nullptr);
  }

  // Smallest catalogue that covers both font cases: ocean suggests sans.ttf, which the font list
  // holds, and river suggests none. Negative tests start from the same builders.
  std::string valid() const {
    return catalog_json(theme_json(base_, "ocean", "1.0", "[\"sans.ttf\"]") + "," + theme_json(base_, "river", "2.1.3"),
                        font_json("sans.ttf"));
  }

  // Fetches with the service's key; frees what it got.
  int fetch(size_t* length_out = nullptr) {
    uint8_t* catalog = nullptr;
    uint8_t* signature = nullptr;
    size_t length = 0, sig_length = 0;
    int code = theme_catalog_fetch(&catalog, &length, &signature, &sig_length, key_);
    if (code == THEME_CATALOG_OK) {
      EXPECT_EQ(sig_length, 64u);
      // Reads the byte just past the counted length, which the fetch promises to be a NUL and does
      // not count.
      EXPECT_EQ(catalog[length], 0);
      ThemeCatalog parsed;
      // Kept rather than asserted, so the calling test decides what the parse should give. A
      // failed fetch does not touch it: the value then still belongs to an earlier fetch.
      parsed_ok_ = theme_catalog_parse(reinterpret_cast<char*>(catalog), length, &parsed);
    } else {
      EXPECT_EQ(catalog, nullptr);
      EXPECT_EQ(signature, nullptr);
      EXPECT_EQ(length, 0u);
    }
    if (length_out) *length_out = length;
    // free accepts null, so the success and failure paths share this cleanup.
    free(catalog);
    free(signature);
    return code;
  }

  ThemesService* service_ = nullptr;
  std::string base_;
  uint8_t key_[32];
  int parsed_ok_ = 0;
};

TEST_F(ThemeCatalogTest, DeliveredKeyAnswersNotConfiguredWithoutARequest) {
  // A good catalogue is in place first, so the refusal below cannot be put down to an empty
  // service.
  ASSERT_EQ(themes_service_put_catalog(service_, valid().data(), valid().size()), RESULT_SUCCESS);
  uint8_t delivered[32];
  theme_catalog_verification_key(delivered);
  for (uint8_t b : delivered) ASSERT_EQ(b, 0);
  uint8_t* catalog = nullptr;
  size_t length = 0;
  EXPECT_EQ(theme_catalog_fetch(&catalog, &length, nullptr, nullptr, delivered), THEME_CATALOG_NO_KEY);
  // The service's own counter proves that the key is checked before the network is used; the
  // result code alone would not show that.
  EXPECT_EQ(themes_service_request_count(service_), 0u);
  EXPECT_STREQ(theme_catalog_error_text(THEME_CATALOG_NO_KEY), "Theme catalog verification key is not configured.");
  // The cached catalogue never verifies under the delivered key either.
  uint8_t sig[64] = {0};
  EXPECT_FALSE(theme_catalog_signature_check(reinterpret_cast<const uint8_t*>(valid().data()), valid().size(), sig,
                                             64, delivered));
}

TEST_F(ThemeCatalogTest, TestKeyFetchesAndParses) {
  theme_catalog_test_set_key(key_);
  uint8_t configured[32];
  theme_catalog_verification_key(configured);
  // Restored before the first assertion, so a failing one cannot leave the override behind for
  // later tests. The fetch below does not need it, as the helper passes key_ itself.
  theme_catalog_test_set_key(nullptr);
  EXPECT_EQ(memcmp(configured, key_, 32), 0);

  std::string text = valid();
  ASSERT_EQ(themes_service_put_catalog(service_, text.data(), text.size()), RESULT_SUCCESS);
  size_t length = 0;
  EXPECT_EQ(fetch(&length), THEME_CATALOG_OK);
  EXPECT_EQ(length, text.size());
  EXPECT_EQ(parsed_ok_, 1);
}

TEST_F(ThemeCatalogTest, SizeLimit) {
  std::string text = valid();
  // Trailing spaces are legal JSON whitespace, so the text grows to the limit and still parses.
  // The space added further down makes it 1048577 bytes, the first size refused.
  text.append(THEME_CATALOG_MAX_BYTES - text.size(), ' ');  // exactly 1 MiB of valid JSON
  ASSERT_EQ(themes_service_put_catalog(service_, text.data(), text.size()), RESULT_SUCCESS);
  size_t length = 0;
  EXPECT_EQ(fetch(&length), THEME_CATALOG_OK);
  EXPECT_EQ(length, THEME_CATALOG_MAX_BYTES);
  EXPECT_EQ(parsed_ok_, 1);
  text.push_back(' ');
  ASSERT_EQ(themes_service_put_catalog(service_, text.data(), text.size()), RESULT_SUCCESS);
  EXPECT_EQ(fetch(), THEME_CATALOG_TOO_LARGE);
  ASSERT_EQ(themes_service_put_catalog(service_, "", 0), RESULT_SUCCESS);
  EXPECT_EQ(fetch(), THEME_CATALOG_TOO_LARGE);
}

TEST_F(ThemeCatalogTest, KnobsGiveTheirCodes) {
  ASSERT_EQ(themes_service_put_catalog(service_, valid().data(), valid().size()), RESULT_SUCCESS);
  struct Case {
    int knob;
    int code;
  } cases[] = {
      {THEMES_SERVICE_NORMAL, THEME_CATALOG_OK},
      {THEMES_SERVICE_CATALOG_404, THEME_CATALOG_NOT_FOUND},
      {THEMES_SERVICE_SIGNATURE_63, THEME_CATALOG_UNSIGNED},
      {THEMES_SERVICE_SIGNATURE_65, THEME_CATALOG_UNSIGNED},
      {THEMES_SERVICE_SIGNATURE_404, THEME_CATALOG_UNSIGNED},
      {THEMES_SERVICE_SIGNATURE_WRONG, THEME_CATALOG_BAD_SIGNATURE},
      {THEMES_SERVICE_CATALOG_OVERSIZE, THEME_CATALOG_TOO_LARGE},
  };
  // The stored catalogue stays the same throughout; only the knob changes between rounds.
  // Signatures of 63 and 65 bytes bracket the one accepted length and count as unsigned, while a
  // wrong signature of usable form counts as bad.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.knob);
    themes_service_set_knob(service_, c.knob);
    EXPECT_EQ(fetch(), c.code);
  }
  uint8_t* catalog = nullptr;
  size_t length = 0;
  // Missing arguments, here the place for the catalogue and then the key, share the bad-signature
  // code. A null key is therefore told apart from an unconfigured one.
  EXPECT_EQ(theme_catalog_fetch(nullptr, &length, nullptr, nullptr, key_), THEME_CATALOG_BAD_SIGNATURE);
  EXPECT_EQ(theme_catalog_fetch(&catalog, &length, nullptr, nullptr, nullptr), THEME_CATALOG_BAD_SIGNATURE);
}

TEST_F(ThemeCatalogTest, UnreachableService) {
  themes_service_stop(service_);
  // Cleared so that TearDown does not stop the same service a second time. The base still names
  // the old address, which is what the fetch then tries.
  service_ = nullptr;
  EXPECT_EQ(fetch(), THEME_CATALOG_UNREACHABLE);
}

TEST_F(ThemeCatalogTest, ParseFillsEntriesInOrder) {
  ThemeCatalog c;
  ASSERT_EQ(parse(valid(), &c), 1);
  EXPECT_EQ(c.generation, 3u);
  // The counts are asserted before any entry is indexed, so a short result ends the test instead
  // of reading unfilled entries.
  ASSERT_EQ(c.theme_count, 2);
  ASSERT_EQ(c.font_count, 1);
  EXPECT_STREQ(c.themes[0].id, "ocean");
  EXPECT_STREQ(c.themes[1].version, "2.1.3");
  EXPECT_EQ(c.themes[0].size, 1234u);
  ASSERT_EQ(c.themes[0].suggested_font_count, 1);
  EXPECT_STREQ(c.themes[0].suggested_fonts[0], "sans.ttf");
  EXPECT_STREQ(c.fonts[0].licence, "OFL-1.1");
  EXPECT_EQ(c.fonts[0].size, 100u);
  // The catalogue was not initialised by the test, so this empty string has to come from the
  // parse.
  EXPECT_EQ(c.themes[0].thumbnail_path[0], '\0');
}

TEST_F(ThemeCatalogTest, ParseRefusals) {
  const std::string t = theme_json(base_, "ocean", "1.0");
  const std::string f = font_json("sans.ttf");
  std::string deep = "1";
  // Eight arrays around the 1, placed under a root member, take levels one to eight and push the 1
  // to level nine. With seven arrays the 1 lands on level eight, the deepest allowed.
  for (int i = 0; i < 8; i++) deep = "[" + deep + "]";  // the 1 sits nine levels below the root
  std::string deep_ok = "1";
  for (int i = 0; i < 7; i++) deep_ok = "[" + deep_ok + "]";
  // Each row differs from a valid catalogue in one respect. The insert(1, ...) calls add members
  // right after the root's opening brace; the unknown "extra" member is itself harmless, as the
  // eight-level row passes, so only the repetition or the depth causes the refusal.
  struct Case {
    const char* what;
    std::string text;
    int expected;
  } cases[] = {
      {"valid", catalog_json(t, f), 1},
      {"schema 1.0", catalog_json(t, f, "3", "1.0"), 0},
      {"schema \"1\"", catalog_json(t, f, "3", "\"1\""), 0},
      {"schema 2", catalog_json(t, f, "3", "2"), 0},
      {"generation 0", catalog_json(t, f, "0"), 0},
      {"generation -1", catalog_json(t, f, "-1"), 0},
      {"name differs from id",
       catalog_json("{\"id\":\"ocean\",\"name\":\"Ocean\"" + t.substr(t.find(",\"author\"")), f), 0},
      {"zip of another version", catalog_json(theme_json(base_, "ocean", "1.0", "[]", "1.1"), f), 0},
      {"unlisted font", catalog_json(theme_json(base_, "ocean", "1.0", "[\"serif.ttf\"]"), f), 0},
      {"font twice", catalog_json(theme_json(base_, "ocean", "1.0", "[\"sans.ttf\",\"sans.ttf\"]"), f), 0},
      {"theme twice", catalog_json(t + "," + t, f), 0},
      {"font file twice", catalog_json(t, f + "," + f), 0},
      {"repeated key", catalog_json(t, f).insert(1, "\"extra\":1,\"extra\":2,"), 0},
      {"nine levels", catalog_json(t, f).insert(1, "\"extra\":" + deep + ","), 0},
      {"eight levels", catalog_json(t, f).insert(1, "\"extra\":" + deep_ok + ","), 1},
      {"version with ..", catalog_json(theme_json(base_, "ocean", "1..0"), f), 0},
      {"upper-case sha", catalog_json(t, font_json("sans.ttf").replace(font_json("sans.ttf").find(kSha), 64, std::string(64, 'A'))), 0},
      {"font .woff", catalog_json(t, font_json("sans.woff")), 0},
      {"no fonts member", "{\"schema\":1,\"generation\":3,\"themes\":[]}", 0},
      {"empty arrays", catalog_json("", ""), 1},
      {"not JSON", "{\"schema\":1,", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ThemeCatalog catalog;
    EXPECT_EQ(parse(c.text, &catalog), c.expected);
    if (!c.expected) {
      // One sum covers all three fields: a theme, a font or the generation left over from a
      // refused text would make it non-zero.
      EXPECT_EQ(catalog.theme_count + catalog.font_count + (int)catalog.generation, 0);
    }
  }
}

TEST_F(ThemeCatalogTest, Generations) {
  ThemeCatalog fresh, cached;
  memset(&fresh, 0, sizeof fresh);
  memset(&cached, 0, sizeof cached);
  cached.generation = 5;
  fresh.generation = 4;
  EXPECT_FALSE(theme_catalog_generation_ok(&fresh, &cached));
  // An equal generation passes, so fetching an unchanged catalogue again is not treated as a step
  // back.
  fresh.generation = 5;
  EXPECT_TRUE(theme_catalog_generation_ok(&fresh, &cached));
  fresh.generation = 6;
  EXPECT_TRUE(theme_catalog_generation_ok(&fresh, &cached));
  fresh.generation = 0;
  EXPECT_FALSE(theme_catalog_generation_ok(&fresh, nullptr));
  fresh.generation = 1;
  EXPECT_TRUE(theme_catalog_generation_ok(&fresh, nullptr));
}

TEST_F(ThemeCatalogTest, UrlAllowed) {
  EXPECT_TRUE(theme_url_allowed((base_ + "ocean/1.0/theme.zip").c_str()));
  EXPECT_TRUE(theme_url_allowed((base_ + "fonts/sans_2-b.ttf").c_str()));
  // In turn: nothing after the base, a comma, an upper-case letter, a query, a parent step and a
  // space.
  for (const char* rest : {"", "a,b", "Ocean", "a?x=1", "a/../b", "a b"})
    EXPECT_FALSE(theme_url_allowed((base_ + rest).c_str())) << rest;
  EXPECT_FALSE(theme_url_allowed("https://example.invalid/themes/a"));
  // Each differs from an acceptable base in one part: the scheme, the path, then a port that is
  // not a number.
  EXPECT_EQ(theme_base_set("http://127.0.0.1/themes/"), -1);
  EXPECT_EQ(theme_base_set("https://127.0.0.1/other/"), -1);
  EXPECT_EQ(theme_base_set("https://127.0.0.1:x/themes/"), -1);
}

TEST_F(ThemeCatalogTest, CachePrune) {
  TestDir dir("theme_catalog");
  ThemeCatalog c;
  ASSERT_EQ(parse(valid(), &c), 1);
  std::string cache = dir.file(THEME_CATALOG_CACHE_DIR);
  EXPECT_TRUE(theme_catalog_cache_prune(dir.path().c_str(), &c));  // no cache folder yet
  ASSERT_EQ(mkdir(cache.c_str(), 0700), 0);
  char thumb[256];
  ASSERT_TRUE(theme_catalog_thumbnail_name(&c.themes[0], thumb, sizeof thumb));
  EXPECT_EQ(std::string(thumb), "ocean-" + kSha + ".png");
  ASSERT_TRUE(test_write_file(cache + "/" + thumb, std::string("png")));
  ASSERT_TRUE(test_write_file(cache + "/verified.catalog", std::string("x")));
  ASSERT_TRUE(test_write_file(cache + "/index.json", std::string("x")));
  ASSERT_TRUE(test_write_file(cache + "/old-theme.png", std::string("x")));
  // The second theme's thumbnail has a name the catalogue needs but is one byte above the size
  // limit, so a matching name alone must not save it. The buffer is reused, hence the names are
  // built again before the checks.
  ASSERT_TRUE(theme_catalog_thumbnail_name(&c.themes[1], thumb, sizeof thumb));
  ASSERT_TRUE(test_write_file(cache + "/" + thumb, std::string(THEME_THUMBNAIL_MAX_BYTES + 1, 'x')));
  EXPECT_TRUE(theme_catalog_cache_prune(dir.path().c_str(), &c));
  struct stat st;
  ASSERT_TRUE(theme_catalog_thumbnail_name(&c.themes[0], thumb, sizeof thumb));
  EXPECT_EQ(lstat((cache + "/" + thumb).c_str(), &st), 0);
  EXPECT_EQ(lstat((cache + "/verified.catalog").c_str(), &st), 0);
  EXPECT_EQ(lstat((cache + "/index.json").c_str(), &st), 0);
  EXPECT_NE(lstat((cache + "/old-theme.png").c_str(), &st), 0);
  ASSERT_TRUE(theme_catalog_thumbnail_name(&c.themes[1], thumb, sizeof thumb));
  EXPECT_NE(lstat((cache + "/" + thumb).c_str(), &st), 0);  // oversized
  // A folder is an entry the prune is expected not to remove, and its answer must then be false.
  ASSERT_EQ(mkdir((cache + "/sub").c_str(), 0700), 0);
  EXPECT_FALSE(theme_catalog_cache_prune(dir.path().c_str(), &c));
}

// Needs no service, so it stays outside the fixture. The codes are plain numbers, which ties each
// text to its numeric value; 99 stands for an unknown code and gets the general text.
TEST(ThemeCatalogText, ErrorTexts) {
  EXPECT_STREQ(theme_catalog_error_text(0), "");
  EXPECT_STREQ(theme_catalog_error_text(1), "Themes are not available yet");
  EXPECT_STREQ(theme_catalog_error_text(7), "Signed theme catalog has an invalid format.");
  EXPECT_STREQ(theme_catalog_error_text(8), "Theme catalog is older than the verified cached generation.");
  EXPECT_STREQ(theme_catalog_error_text(99), "Theme catalog failed.");
}

}  // namespace
