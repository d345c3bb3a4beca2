/*
 * Checks how font values become opened fonts and how soft failures are reported. The shared
 * fixture gives each test an engine with a working default font and a resolver that logs the ids
 * it is asked for, so a remembered answer can be told from a new request. Tests set the log's
 * path, a style or a resource table, call font_resolve, and compare the returned pointer, the log
 * and the captured standard error. Capture has to start before the first resolve of an id, because
 * a failed id is reported once and then remembered. The configure and reopen tests build their own
 * engines, since they start without a default font.
 */
#include "render/text_engine.h"

#include <gtest/gtest.h>

#include FT_MULTIPLE_MASTERS_H

#include <string>
#include <vector>

#include "render/render_test_support.h"
#include "testing/fs_test_support.h"

namespace {

struct ResolverLog {
  std::vector<uint16_t> asked;
  std::string path;  // "" answers null
};

// The returned text belongs to the log, so it outlives the call as a resolver's answer must.
const char* logging_resolver(void* user, uint16_t id) {
  ResolverLog* log = (ResolverLog*)user;
  log->asked.push_back(id);
  return log->path.empty() ? nullptr : log->path.c_str();
}

class TextEngineTest : public ::testing::Test {
 protected:
  // The engine keeps the address of log_, a fixture member, so it stays valid until TearDown has
  // destroyed the engine.
  void SetUp() override {
    REQUIRE_FONT(TEST_FONT_DEJAVU);
    engine_ = text_engine_init();
    ASSERT_NE(engine_, nullptr);
    ASSERT_TRUE(text_engine_load_default_font(engine_, TEST_FONT_DEJAVU, 0, 0));
    text_engine_set_resolver(engine_, logging_resolver, &log_);
  }
  void TearDown() override { text_engine_destroy(engine_); }

  // Starts null because TearDown runs even when SetUp stops early, and destroying null is allowed.
  TextEngine* engine_ = nullptr;
  ResolverLog log_;
};

// Reads the first variation axis in 16.16 fixed point, so weight 400 comes back as 400 * 65536. A
// face without variation axes makes the call return an error, which fails the expectation.
FT_Fixed weight_coordinate(LoadedFont* font) {
  FT_Fixed coords[4] = {};
  EXPECT_EQ(FT_Get_Var_Design_Coordinates(font->face, 1, coords), 0);
  return coords[0];
}

}  // namespace

TEST_F(TextEngineTest, UnresolvableIdWarnsOnceAndGivesTheDefaultBothTimes) {
  testing::internal::CaptureStderr();
  LoadedFont* first = font_resolve(engine_, 7, nullptr);
  LoadedFont* second = font_resolve(engine_, 7, nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(first, &engine_->default_font);
  EXPECT_EQ(second, &engine_->default_font);
  // Comparing the whole captured text, not searching in it, is what proves that the second resolve
  // printed nothing.
  EXPECT_EQ(err, "warning: font family 7 fallback to default (resolver returned NULL)\n");
  EXPECT_EQ(log_.asked.size(), 1u);  // the failed record keeps it from being asked again
}

TEST_F(TextEngineTest, NoResolverIsItsOwnReason) {
  text_engine_set_resolver(engine_, nullptr, nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(font_resolve(engine_, 12, nullptr), &engine_->default_font);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "warning: font family 12 fallback to default (no resolver)\n");
}

// The log has no path, so each id falls back. Ids 7 and 3 plus 20 to 30 make 13; the list shows 3,
// 7 and 20 to 29, which is twelve, and id 30 gives way to the dots.
TEST_F(TextEngineTest, SummaryListsIdsAscendingAndCutsAfterTwelve) {
  testing::internal::CaptureStderr();
  font_resolve(engine_, 7, nullptr);
  font_resolve(engine_, 3, nullptr);
  EXPECT_EQ(std::string(text_engine_family_fallback_summary(engine_)), "font fallback (2): 3 7");
  EXPECT_EQ(text_engine_family_fallback_count(engine_), 2u);
  for (uint16_t id = 20; id < 31; ++id) font_resolve(engine_, id, nullptr);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::string(text_engine_family_fallback_summary(engine_)),
            "font fallback (13): 3 7 20 21 22 23 24 25 26 27 28 29 ...");
}

TEST_F(TextEngineTest, StyleBitsResolveToTheBareIdsFont) {
  REQUIRE_FONT(TEST_FONT_DEJAVU_BOLD);
  log_.path = TEST_FONT_DEJAVU_BOLD;
  // 99 is no valid style, so reading 0 below proves that the output was written.
  uint16_t style = 99;
  LoadedFont* bare = font_resolve(engine_, 1, &style);
  ASSERT_NE(bare, nullptr);
  EXPECT_NE(bare, &engine_->default_font);
  EXPECT_EQ(style, 0);
  EXPECT_EQ(font_resolve(engine_, 1 | FONT_VALUE_BOLD, &style), bare);
  EXPECT_EQ(style, TEXT_STYLE_BOLD);
  EXPECT_EQ(font_resolve(engine_, 1 | FONT_VALUE_ITALIC, &style), bare);
  EXPECT_EQ(style, TEXT_STYLE_ITALIC);
  // One request for three font values: the record is kept under the bare id, with the style bits
  // masked off.
  EXPECT_EQ(log_.asked.size(), 1u);
}

// 4095 is the largest id the mask lets through and lies one past the document range. 4094 is the
// last document id; with no resource table set it fails as a missing resource and the resolver is
// not asked.
TEST_F(TextEngineTest, Id4095GoesToTheResolverAndDocumentIdsDoNot) {
  testing::internal::CaptureStderr();
  font_resolve(engine_, 4095, nullptr);
  font_resolve(engine_, 4094, nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(log_.asked.size(), 1u);
  EXPECT_EQ(log_.asked[0], 4095);
  EXPECT_NE(err.find("font family 4094 fallback to default (missing resource)"), std::string::npos);
}

TEST_F(TextEngineTest, DocumentResourcesByTypeAndContent) {
  std::vector<uint8_t> font_bytes = test_read_bytes(TEST_FONT_DEJAVU);
  ASSERT_FALSE(font_bytes.empty());
  const uint8_t junk[] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Resource ids are font ids less 4000, so 4005 to 4008 meet in turn a wrong type, a real font, a
  // font entry with unreadable bytes and a font entry of length 0.
  KwixResource items[] = {
      {5, KWIX_RES_PNG, {junk, sizeof junk}, 0, 0},
      {6, KWIX_RES_FONT, {font_bytes.data(), font_bytes.size()}, 0, 0},
      {7, KWIX_RES_FONT, {junk, sizeof junk}, 0, 0},
      {8, KWIX_RES_FONT, {junk, 0}, 0, 0},
  };
  KwixResources resources{};
  resources.items = items;
  resources.count = 4;
  text_engine_set_resources(engine_, &resources);

  testing::internal::CaptureStderr();
  EXPECT_EQ(font_resolve(engine_, 4005, nullptr), &engine_->default_font);
  LoadedFont* embedded = font_resolve(engine_, 4006, nullptr);
  EXPECT_EQ(font_resolve(engine_, 4007, nullptr), &engine_->default_font);
  EXPECT_EQ(font_resolve(engine_, 4008, nullptr), &engine_->default_font);
  const std::string err = testing::internal::GetCapturedStderr();

  ASSERT_NE(embedded, nullptr);
  EXPECT_NE(embedded, &engine_->default_font);
  EXPECT_TRUE(embedded->loaded);
  EXPECT_NE(err.find("font family 4005 fallback to default (type mismatch or empty)"), std::string::npos);
  EXPECT_NE(err.find("FT_New_Memory_Face failed for resource:7"), std::string::npos);
  EXPECT_NE(err.find("font family 4007 fallback to default (FT init failed on resource)"), std::string::npos);
  EXPECT_NE(err.find("font family 4008 fallback to default (type mismatch or empty)"), std::string::npos);
  // Document ids that fail do not go on to the resolver.
  EXPECT_TRUE(log_.asked.empty());
}

// Dropping removes the failed record as well as its place in the summary, so id 9 is asked for and
// warned about a second time.
TEST_F(TextEngineTest, DroppingDocumentFontsRetriesFailedIds) {
  testing::internal::CaptureStderr();
  font_resolve(engine_, 9, nullptr);
  text_engine_drop_document_fonts(engine_);
  EXPECT_EQ(std::string(text_engine_family_fallback_summary(engine_)), "");
  font_resolve(engine_, 9, nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log_.asked.size(), 2u);
  EXPECT_EQ(count_of(err, "font family 9 fallback"), 2);
}

// Id 1 opened through the resolver, so its record is neither a document font nor a failure and
// survives the drop at the same address.
TEST_F(TextEngineTest, DroppingDocumentFontsKeepsLoadedFontsOfOtherIds) {
  REQUIRE_FONT(TEST_FONT_DEJAVU_BOLD);
  log_.path = TEST_FONT_DEJAVU_BOLD;
  LoadedFont* slot = font_resolve(engine_, 1, nullptr);
  text_engine_drop_document_fonts(engine_);
  EXPECT_EQ(font_resolve(engine_, 1, nullptr), slot);
  EXPECT_EQ(log_.asked.size(), 1u);
}

TEST_F(TextEngineTest, VariableFontWeightLandsOnTheAxis) {
  const std::string path = render_test_weight_font();
  log_.path = path;
  // Styles are set before the first resolve, so each font opens with its weight. Three ids share
  // one file but get separate faces: weight 0 leaves the axis at 400, 900 ends at 700, and 250 is
  // taken as it is.
  text_engine_set_font_style(engine_, 2, 0, 900);
  text_engine_set_font_style(engine_, 3, 0, 250);
  LoadedFont* unchanged = font_resolve(engine_, 1, nullptr);  // no style entry: weight 0
  LoadedFont* heavy = font_resolve(engine_, 2, nullptr);
  LoadedFont* light = font_resolve(engine_, 3, nullptr);
  ASSERT_TRUE(unchanged && heavy && light);
  ASSERT_TRUE(unchanged->loaded && heavy->loaded && light->loaded);
  EXPECT_EQ(weight_coordinate(unchanged), 400 * 65536);
  EXPECT_EQ(weight_coordinate(heavy), 700 * 65536);
  EXPECT_EQ(weight_coordinate(light), 250 * 65536);
}

// Id 5 has no style entry, so the weight of 100 can only have come from the callback.
TEST_F(TextEngineTest, StyleCallbackSuppliesFaceAndWeightWithoutAStyleEntry) {
  log_.path = render_test_weight_font();
  text_engine_set_style_callback(
      engine_, [](void*, uint16_t, int32_t* face, int32_t* weight) {
        *face = 0;
        *weight = 100;
      },
      nullptr);
  LoadedFont* font = font_resolve(engine_, 5, nullptr);
  ASSERT_TRUE(font && font->loaded);
  EXPECT_EQ(weight_coordinate(font), 100 * 65536);
}

// Two lines are expected: one from opening the file, naming the path, and one giving the reason
// for the fallback.
TEST_F(TextEngineTest, PathThatFailsToOpenIsReported) {
  log_.path = "/nonexistent/font.ttf";
  testing::internal::CaptureStderr();
  EXPECT_EQ(font_resolve(engine_, 11, nullptr), &engine_->default_font);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("warning: could not open font /nonexistent/font.ttf#0"), std::string::npos);
  EXPECT_NE(err.find("font family 11 fallback to default (path load failed)"), std::string::npos);
}

TEST(TextEngineConfigure, EmptyProviderPathLoadsTheLastResort) {
  REQUIRE_FONT(TEST_FONT_DEJAVU);
  TextEngine* engine = text_engine_init();
  // Zeroed, so the default path is null and the last resort is used.
  DocumentFontProvider provider{};
  EXPECT_TRUE(text_engine_configure(engine, &provider, TEST_FONT_DEJAVU));
  EXPECT_TRUE(engine->default_font.loaded);
  EXPECT_EQ(engine->default_font.weight, 0);
  text_engine_destroy(engine);
}

// The last resort stands in for an absent path, not for one that fails to open, so the engine is
// left without a default font.
TEST(TextEngineConfigure, FailingProviderPathHasNoSecondAttempt) {
  REQUIRE_FONT(TEST_FONT_DEJAVU);
  TextEngine* engine = text_engine_init();
  DocumentFontProvider provider{};
  provider.default_path = "/nonexistent/default.ttf";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(text_engine_configure(engine, &provider, TEST_FONT_DEJAVU));
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(engine->default_font.loaded);
  text_engine_destroy(engine);
}

// Cache keys hold the serial, so even the same file reopened needs a larger one, or old shapes
// would be taken for the new face's.
TEST(TextEngineDefault, ReopeningGivesAFreshSerialAndEmptyPathChangesNothing) {
  REQUIRE_FONT(TEST_FONT_DEJAVU);
  TextEngine* engine = text_engine_init();
  ASSERT_TRUE(text_engine_load_default_font(engine, TEST_FONT_DEJAVU, 0, 0));
  const uint32_t serial = engine->default_font.serial;
  EXPECT_FALSE(text_engine_load_default_font(engine, "", 0, 0));
  EXPECT_EQ(engine->default_font.serial, serial);
  ASSERT_TRUE(text_engine_load_default_font(engine, TEST_FONT_DEJAVU, 0, 0));
  EXPECT_GT(engine->default_font.serial, serial);
  text_engine_destroy(engine);
}
