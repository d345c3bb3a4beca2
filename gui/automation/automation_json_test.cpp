/*
 * Compares the writers' output byte for byte, resolves element references against a frame that is
 * really laid out, and checks the larger replies by parsing them back. AutomationResolve draws one
 * frame with a cover over its lower half and collects its regions anew for each test. BigFrame
 * lays out as many boxes as asked, to go past the limit of a reply. Tests that reuse a buffer free
 * it in between, which also relies on json_buf_free leaving it empty and usable.
 */
#include "gui/automation/automation_json.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bindings/core_ops_records.h"
#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_context.h"
#include "gui/shell/ui_widgets.h"
#include "gui/shell/ui_widgets_test_support.h"
#include "updates/theme_text.h"

namespace {

constexpr uint32_t kInk = 0xFF000000u;

// A buffer that has stored nothing has null data, from which a std::string must not be built.
std::string text_of(const JsonBuffer& b) { return b.data ? std::string(b.data, b.length) : std::string(); }

std::string string_json(const char* text) {
  JsonBuffer b{};
  json_write_string(&b, text);
  // The text is copied out before the buffer is freed.
  std::string out = text_of(b);
  json_buf_free(&b);
  return out;
}

// The cases cover the short escapes, control characters, whole sequences of two to four bytes, and
// broken ones. In the first input the literal is split after \xFF because a following "e" would be
// read as another hex digit. A cut sequence gives one replacement for each of its bytes, so E2 82
// at the end becomes two.
TEST(AutomationJson, StringEscapes) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"q\"b\\c\td\xFF" "e", "\"q\\\"b\\\\c\\td\\ufffde\""},
      {"line\nfeed\rx", "\"line\\nfeed\\rx\""},
      {"\x01\x1f ~\x7f", "\"\\u0001\\u001f ~\x7f\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"cut\xE2\x82", "\"cut\\ufffd\\ufffd\""},
      {"\x80lone", "\"\\ufffdlone\""},
      {"\xC0\xAF", "\"\\ufffd\\ufffd\""},
      {"\xF5\x80\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
      {"\xC3" "A", "\"\\ufffdA\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, string_json(c.in)) << c.in;
  EXPECT_EQ("\"\"", string_json(nullptr));
}

TEST(AutomationJson, BufferGrowsAndPrintfIsBounded) {
  JsonBuffer b{};
  json_buf_append(&b, "{");
  EXPECT_EQ(1024u, b.capacity);
  // The buffer holds 1 byte, so 1500 more need 1502 with the terminator, and doubling 1024 to 2048
  // is enough. The 5000 after that exceed the doubled 4096.
  const std::string big(1500, 'x');
  json_buf_append(&b, big.c_str());
  EXPECT_EQ(2048u, b.capacity);
  const std::string huge(5000, 'y');
  json_buf_append(&b, huge.c_str());
  EXPECT_EQ(6502u, b.capacity);  // the length needed, with its terminator
  json_buf_free(&b);
  EXPECT_EQ(nullptr, b.data);

  // The freed buffer is used again without being set up anew. Of the 600 characters, 511 fit
  // beside the terminator in the 512-byte scratch.
  json_buf_printf(&b, "%s", std::string(600, 'z').c_str());
  EXPECT_EQ(511u, b.length);
  json_buf_append_int(&b, -42);
  json_buf_append_fixed2(&b, 2.005);
  // The two numbers stand back to back, "-42" and then "2.00". The double nearest to 2.005 lies
  // slightly below it, so it rounds down.
  EXPECT_EQ(std::string(511, 'z') + "-422.00", text_of(b));
  json_buf_free(&b);

  // A failed buffer takes nothing more.
  b.failed = 1;
  json_buf_append(&b, "x");
  EXPECT_EQ(0u, b.length);
  EXPECT_EQ(nullptr, b.data);
}

TEST(AutomationJson, Replies) {
  JsonBuffer b{};
  automation_json_ok(&b, "");
  EXPECT_EQ("{\"ok\":true}", text_of(b));
  json_buf_free(&b);
  automation_json_ok(&b, ",\"idle\":true,\"ms\":5");
  EXPECT_EQ("{\"ok\":true,\"idle\":true,\"ms\":5}", text_of(b));
  json_buf_free(&b);
  automation_json_error(&b, "unknown \"x\"");
  EXPECT_EQ("{\"ok\":false,\"error\":\"unknown \\\"x\\\"\"}", text_of(b));
  json_buf_free(&b);
}

TEST(AutomationJson, ElementMembersInOrder) {
  // The three records take the three forms of "ref": id with offset, id alone, and hit with index
  // for the one without an id. That last one has offset 4, which shows up under "offset" but not
  // in its reference.
  HitRegion r[3]{};
  strcpy(r[0].id, "send");
  r[0].offset = 2;
  r[0].kind = UI_ACTION_SEND;
  r[0].index = 3;
  r[0].hit = "SEND";
  r[0].x = 1.5f;
  r[0].y = 2;
  r[0].w = 10.25f;
  r[0].h = 4;
  r[0].layer = 1;
  strcpy(r[0].label, "Go");
  strcpy(r[1].id, "plain");
  r[1].hit = "";
  r[1].top = 1;
  r[2].kind = UI_ACTION_ROW;
  r[2].index = 9;
  r[2].offset = 4;
  r[2].hit = "ROW";
  JsonBuffer b{};
  automation_json_elements(&b, r, 3);
  EXPECT_EQ(
      "[{\"ref\":\"send#2\",\"id\":\"send\",\"offset\":2,\"hit\":\"SEND\",\"kind\":17,\"index\":3,\"x\":1.50,"
      "\"y\":2.00,\"w\":10.25,\"h\":4.00,\"layer\":1,\"top\":false,\"label\":\"Go\"},"
      "{\"ref\":\"plain\",\"id\":\"plain\",\"offset\":0,\"hit\":\"\",\"kind\":0,\"index\":0,\"x\":0.00,\"y\":0.00,"
      "\"w\":0.00,\"h\":0.00,\"layer\":0,\"top\":true,\"label\":\"\"},"
      "{\"ref\":\"hit:ROW:9\",\"id\":\"\",\"offset\":4,\"hit\":\"ROW\",\"kind\":2,\"index\":9,\"x\":0.00,"
      "\"y\":0.00,\"w\":0.00,\"h\":0.00,\"layer\":0,\"top\":false,\"label\":\"\"}]",
      text_of(b));
  json_buf_free(&b);
  // A count of 0 must give an empty array even though the records are there.
  automation_json_elements(&b, r, 0);
  EXPECT_EQ("[]", text_of(b));
  json_buf_free(&b);
}

// The upper half holds destination rows, a send button and a clickable
// without an id; a capturing overlay covers the lower half, where two more
// buttons lie under it and two on it.
class AutomationResolve : public ::testing::Test {
 protected:
  void SetUp() override {
    theme_defaults(&theme_);
    ui_test_widget_frame(h_, [&] {
      ui_nav_dest_button(h_.ctx(), &theme_, 0, 0, nullptr, "Mail", 1);
      ui_nav_dest_button(h_.ctx(), &theme_, 3, 3, nullptr, "Wallet", 0);
      ui_button(&theme_, "send", nullptr, "Send now", UI_ACTION_SEND, 0, kInk, 12);
      // This box has no id, so the tests reach it through its hit and index 7 or through its empty
      // label.
      ui_test_anonymous_box(40, 20, ui_action_pack(UI_ACTION_ACTION, 7));
      ui_spacer_tall();
      ui_button(&theme_, "under", nullptr, "Same", UI_ACTION_ACTION, 1, kInk, 12);
      ui_button(&theme_, "reply", nullptr, "Reply", UI_ACTION_ACTION, 2, kInk, 12);

      // The cover floats at the root from y 300 and is 800 by 300, which is the lower half of the
      // 800 by 600 frame. Its z-index lifts it over the buttons laid out there.
      kit_open(kit_id("cover"));
      KitElementDecl s{};
      s.layout.sizing = KitSizing{kit_fixed(800), kit_fixed(300)};
      s.floating.attach_to = KIT_ATTACH_TO_ROOT;
      s.floating.offset = KitVec2{0, 300};
      s.floating.z_index = 12;
      kit_configure(&s);
      ui_button(&theme_, "over", nullptr, "Same", UI_ACTION_MODAL_CLOSE, 0, kInk, 12);
      ui_button(&theme_, "reply_all", nullptr, "Reply all", UI_ACTION_ACTION, 3, kInk, 12);
      kit_close();
    });
    // Room for 32 is more than the frame needs, and the vector is then cut to the number
    // collected, so resolve passes real regions only.
    regions_.resize(32);
    const int32_t n = hit_regions_collect(h_.ctx(), regions_.data(), 32);
    regions_.resize(static_cast<size_t>(n));
  }

  static void ui_spacer_tall() {
    kit_open_anonymous();
    KitElementDecl d{};
    // The growing height takes up the free space in the frame and pushes the buttons after it down
    // to where the cover lies.
    d.layout.sizing = KitSizing{kit_fixed(10), kit_grow(0, 0)};
    kit_configure(&d);
    kit_close();
  }

  // The id and offset of the resolved region, or "-" for none.
  std::string resolve(const char* reference) {
    const int32_t i = automation_resolve_element(regions_.data(), static_cast<int32_t>(regions_.size()), reference);
    if (i < 0) return "-";
    // A region without an id comes out as its offset alone, as in "#3".
    return std::string(regions_[static_cast<size_t>(i)].id) + "#" +
           std::to_string(regions_[static_cast<size_t>(i)].offset);
  }

  UiContextHarness h_{800, 600};
  ThemeRecord theme_{};
  std::vector<HitRegion> regions_;
};

TEST_F(AutomationResolve, ReferencesNameTheirRegions) {
  // Two destination rows, the send button, the box without an id, two buttons under the cover and
  // two on it make eight.
  ASSERT_EQ(8u, regions_.size());
  // Ids match with their case, so "Send" finds nothing, while the "hit:" and "text:" forms ignore
  // case. A hit index may be hexadecimal or have leading zeros, but "3x" is refused. "Same" labels
  // a button under the cover and one on it, and the uncovered one wins; "hit:action:1" still finds
  // a covered button because no other region matches.
  const struct {
    const char* reference;
    const char* region;
  } cases[] = {
      {"dest#3", "dest#3"},
      {"dest", "dest#0"},
      {"dest#0", "dest#0"},
      {"dest#7", "-"},
      {"dest#x", "-"},
      {"send", "send#0"},
      {"Send", "-"},
      {"hit:dest:3", "dest#3"},
      {"HIT:Hit_Dest:0x3", "dest#3"},
      {"hit:DEST:03", "dest#3"},
      {"hit:action:7", "#3"},  // the fourth child of the frame's root, without an id
      {"hit:ACTION", "#3"},
      {"hit:action:3", "reply_all#0"},
      {"hit:action:1", "under#0"},
      {"hit:nope", "-"},
      {"hit:", "-"},
      {"hit:dest:", "-"},
      {"hit:dest:3x", "-"},
      {"text:Same", "over#0"},
      {"text:Reply", "reply#0"},  // an exact label under the cover beats a part of one on it
      {"text:send NOW", "send#0"},
      {"TEXT:wall", "dest#3"},
      {"text:nothing", "-"},
      {"text:", "#3"},  // the first topmost region without a text
      {"", "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.region, resolve(c.reference)) << c.reference;
  // Null or empty input must give -1 and not a crash.
  EXPECT_EQ(-1, automation_resolve_element(regions_.data(), static_cast<int32_t>(regions_.size()), nullptr));
  EXPECT_EQ(-1, automation_resolve_element(nullptr, 3, "dest"));
  EXPECT_EQ(-1, automation_resolve_element(regions_.data(), 0, "dest"));
}

TEST_F(AutomationResolve, TheCoverDecidesTop) {
  const struct {
    const char* id;
    int32_t top;
  } cases[] = {{"dest", 1}, {"send", 1}, {"under", 0}, {"reply", 0}, {"over", 1}, {"reply_all", 1}};
  for (const auto& c : cases) {
    // Without this flag the test would pass when a region is missing, since the inner check would
    // not run for it. Offset 0 picks the first of the two "dest" rows.
    bool seen = false;
    for (const HitRegion& r : regions_)
      if (std::string(c.id) == r.id && r.offset == 0) {
        seen = true;
        EXPECT_EQ(c.top, r.top) << c.id;
      }
    EXPECT_TRUE(seen) << c.id;
  }
}

// A context whose kit holds 4,096 elements: 2,100 clickable boxes in rows.
struct BigFrame {
  // The kit lives inside this memory, so the block must stay in place for as long as the kit is
  // used.
  std::vector<unsigned char> block;
  std::unique_ptr<UiContext> ctx = std::make_unique<UiContext>();

  explicit BigFrame(int32_t boxes) {
    // The kit is asked for the size it needs with the same limits that are passed to
    // kit_initialize, so the two calls must change together.
    block.assign(kit_min_memory_size(4096, 64), 0);
    ctx->kit = kit_initialize(block.data(), block.size(), 4096, 64, KitDims{1000, 1000}, nullptr, nullptr);
    kit_set_current(ctx->kit);
    kit_begin_layout();
    kit_open(kit_id("rows"));
    KitElementDecl c{};
    c.layout.direction = KIT_TOP_TO_BOTTOM;
    kit_configure(&c);
    // Each row takes 50 boxes, so 2100 boxes make 42 rows. The inner loop also stops at the total,
    // which leaves a shorter last row: 120 boxes would give 50, 50 and 20.
    for (int32_t row = 0; row * 50 < boxes; ++row) {
      kit_open(kit_idi("row", static_cast<uint32_t>(row)));
      kit_configure(&KitElementDecl_zero);
      for (int32_t i = row * 50; i < boxes && i < row * 50 + 50; ++i) {
        // The index is cut to 16 bits for packing, which changes nothing for the counts used here.
        ui_test_box(kit_idi("cell", static_cast<uint32_t>(i)), 10, 10, ui_action_pack(UI_ACTION_ROW, i & 0xFFFF));
      }
      kit_close();
    }
    kit_close();
    kit_end_layout();
  }
  // The current kit points into the block, so it is unset before the members are destroyed.
  ~BigFrame() { kit_set_current(nullptr); }

  static inline const KitElementDecl KitElementDecl_zero{};
};

TEST(AutomationIds, ReportsAtMost2048Regions) {
  BigFrame frame(2100);
  // With no array the collector still returns the full number, 2100. This is the case in which
  // automation_json_ids has to cut the count.
  EXPECT_EQ(2100, hit_regions_collect(frame.ctx.get(), nullptr, 0));
  std::vector<HitRegion> regions(AUTOMATION_REGIONS_MAX);
  JsonBuffer b{};
  // A zoom of 0 is not positive, so the reply must say 1.000.
  automation_json_ids(&b, frame.ctx.get(), 0, regions.data());
  const std::string text = text_of(b);
  json_buf_free(&b);
  EXPECT_EQ(0u, text.find("{\"ok\":true,\"zoom\":1.000,\"width\":1000.0,\"height\":1000.0,\"count\":2048,\"elements\":["))
      << text.substr(0, 120);
  // With exceptions turned off a parse error yields a discarded value, which is checked before the
  // reply is indexed.
  const nlohmann::json reply = nlohmann::json::parse(text, nullptr, false);
  ASSERT_FALSE(reply.is_discarded());
  ASSERT_EQ(2048u, reply["elements"].size());
  // All cells share the id "cell" and differ by offset, so the first one is named without a suffix
  // and the last one reported is number 2047.
  EXPECT_EQ("cell", reply["elements"][0]["ref"]);
  EXPECT_EQ("cell#2047", reply["elements"][2047]["ref"]);
  EXPECT_EQ("ROW", reply["elements"][5]["hit"]);
  EXPECT_EQ(5, reply["elements"][5]["index"]);
}

TEST(AutomationIds, AnOddIdIsEscapedInTheReply) {
  UiContextHarness h(640, 480);
  h.frame([] {
    // The id holds a quote, a backslash, a tab and a byte that is not UTF-8, so each kind of
    // escape passes through a whole reply.
    ui_test_box(kit_id("q\"b\\c\td\xFF"), 40, 20, ui_action_pack(UI_ACTION_COPY, 2));
  });
  std::vector<HitRegion> regions(AUTOMATION_REGIONS_MAX);
  JsonBuffer b{};
  automation_json_ids(&b, h.ctx(), 1.25f, regions.data());
  const std::string text = text_of(b);
  json_buf_free(&b);
  EXPECT_EQ(0u, text.find("{\"ok\":true,\"zoom\":1.250,\"width\":640.0,\"height\":480.0,\"count\":1,\"elements\":["));
  EXPECT_NE(std::string::npos, text.find(",\"id\":\"q\\\"b\\\\c\\td\\ufffd\","));
  const nlohmann::json reply = nlohmann::json::parse(text, nullptr, false);
  ASSERT_FALSE(reply.is_discarded());
  // After parsing, the escape for the bad byte is U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ("q\"b\\c\td\xEF\xBF\xBD", reply["elements"][0]["id"]);
  EXPECT_EQ("COPY", reply["elements"][0]["hit"]);
}

}  // namespace

namespace {

TEST(AutomationJson, MessageRowEntry) {
  MessageRow row{};
  // This is the largest unsigned 64-bit value; written through a signed type it would come out as
  // -1.
  row.id = 18446744073709551615ull;
  strcpy(row.subject, "Hi \"you\"");
  strcpy(row.display_address, "Ann");
  strcpy(row.sender_address, "ann@example.test");
  strcpy(row.time_label, "14:05");
  row.unread = 1;
  row.has_attachments = 1;
  row.inbox_fee = 3;
  JsonBuffer b{};
  automation_json_row(&b, 4, &row);
  EXPECT_EQ(
      "{\"pos\":4,\"id\":18446744073709551615,\"subject\":\"Hi \\\"you\\\"\",\"from\":\"Ann\",\"address\":"
      "\"ann@example.test\",\"time\":\"14:05\",\"on_kaldu\":false,\"state\":\"local\",\"flags\":{\"unread\":true,"
      "\"starred\":false,\"sealed\":false,\"attachment\":true,\"draft\":false,\"fee_tk\":3}}",
      text_of(b));
  json_buf_free(&b);
  // This one field changes both "state" and the "sealed" flag.
  row.not_downloaded = 1;
  automation_json_row(&b, 0, &row);
  const nlohmann::json entry = nlohmann::json::parse(text_of(b), nullptr, false);
  ASSERT_FALSE(entry.is_discarded());
  EXPECT_EQ("sealed", entry["state"]);
  EXPECT_EQ(true, entry["flags"]["sealed"]);
  json_buf_free(&b);
  // A null row is reported as a gap that has only its position.
  automation_json_row(&b, 7, nullptr);
  EXPECT_EQ("{\"pos\":7,\"gap\":true}", text_of(b));
  json_buf_free(&b);
}

}  // namespace
