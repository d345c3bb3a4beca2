/*
 * Checks the task readers and the locker key makers against literal JSON texts and buffer sizes.
 * Most cases sit in tables, run under SCOPED_TRACE so that a failure names its row. Outputs are
 * filled with junk where the reader is expected to clear them.
 */
#include "gui/task_progress.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

// The count of 0 in the text gives way to the two entries read, and the second entry, having no
// "ok", reads as not ok.
TEST(TaskProgress, SendProgressReadsTheTaskResult) {
  SendProgress progress;
  const char* text =
      "{\"phase\":\"upload\",\"cancellable\":false,\"server_count\":0,"
      "\"servers\":[{\"kaldu_id\":3,\"ok\":true},{\"kaldu_id\":7}]}";
  ASSERT_EQ(TASK_PROGRESS_DONE, task_parse_send_progress(text, 4, "uploading", &progress));
  EXPECT_STREQ("upload", progress.phase);
  EXPECT_EQ(1, progress.too_late_to_cancel);
  EXPECT_EQ(2, progress.server_count);
  EXPECT_EQ(3, progress.servers[0].node);
  EXPECT_EQ(1, progress.servers[0].ok);
  EXPECT_EQ(7, progress.servers[1].node);
  EXPECT_EQ(0, progress.servers[1].ok);
  EXPECT_EQ(4, progress.status);
  EXPECT_STREQ("uploading", progress.text);
}

TEST(TaskProgress, SendProgressEdgeCases) {
  std::string thirty = "{\"servers\":[";
  // Thirty entries exceed what the record holds; the table expects 25 rows and a count of 25.
  for (int i = 0; i < 30; i++) thirty += (i ? ",{\"kaldu_id\":" : "{\"kaldu_id\":") + std::to_string(i) + "}";
  thirty += "]}";
  struct Case {
    const char* name;
    std::string text;
    int32_t answer;
    int32_t too_late;
    int32_t server_count;
    int32_t first_ok;
    int32_t server_rows;  // entries read, whatever count the text gives
  } cases[] = {
      {"cancellable true", "{\"cancellable\":true,\"servers\":[{\"ok\":1}]}", 0, 0, 1, 0, 1},
      {"no cancellable key", "{\"server_count\":4,\"servers\":[{\"ok\":true}]}", 0, 0, 4, 1, 1},
      {"cancellable as text", "{\"cancellable\":\"false\"}", 0, 0, 0, 0, 0},
      {"thirty servers", thirty, 0, 0, 25, 0, 25},
      {"empty text", "", 0, 0, 0, 0, 0},
      {"array root", "[1,2]", 5, 0, 0, 0, 0},
      {"not JSON", "{phase", 5, 0, 0, 0, 0},
      {"counts as texts", "{\"server_count\":\"3\",\"stage_percent\":40.9}", 0, 0, 3, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendProgress progress;
    // The 0x5a fill makes any field the reader fails to reset show up as a wrong value, also in
    // the rows that stop early on empty or non-JSON text.
    std::memset(&progress, 0x5a, sizeof progress);
    EXPECT_EQ(c.answer, task_parse_send_progress(c.text.c_str(), 9, "msg", &progress));
    EXPECT_EQ(c.too_late, progress.too_late_to_cancel);
    EXPECT_EQ(c.server_count, progress.server_count);
    EXPECT_EQ(c.server_rows, progress.server_rows);
    EXPECT_EQ(c.first_ok, progress.servers[0].ok);
    EXPECT_EQ(9, progress.status);
    EXPECT_STREQ("msg", progress.text);
  }
  EXPECT_EQ(TASK_PROGRESS_NO_OUTPUT, task_parse_send_progress("{}", 0, nullptr, nullptr));
}

TEST(TaskProgress, WalletSummary) {
  struct Case {
    const char* text;
    const char* summary;
  } cases[] = {
      {"{\"bank_count\":12,\"fracked_count\":1,\"value_bank\":1240}", "12 authentic, 1 fracked | 1,240 TK"},
      {"{\"authentic\":0,\"counterfeit\":2}", "0 authentic, 2 counterfeit"},
      {"{}", ""},
      {"", ""},
      {"not json", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // "stale" has to vanish even when there is no summary to write.
    char out[128] = "stale";
    wallet_task_result_summary(c.text, out, sizeof out);
    EXPECT_STREQ(c.summary, out);
  }
}

bool key_form_ok(const char* key) {
  // The alphabet is spelled out again here, so an unintended change to the one in the code fails
  // the test.
  static const std::string alphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
  if (std::strlen(key) != 8 || key[3] != '-') return false;
  for (int i = 0; i < 8; i++)
    if (i != 3 && alphabet.find(key[i]) == std::string::npos) return false;
  return true;
}

TEST(TaskProgress, LockerKeys) {
  // Eight bytes is one short of a key with its terminator, so both makers must answer with an
  // empty string.
  char small[8] = "xxxxxxx";
  locker_key_generate(42, small, sizeof small);
  EXPECT_STREQ("", small);
  locker_key_random(small, sizeof small);
  EXPECT_STREQ("", small);

  char a[9], b[9];
  // Seed 0 is included because it takes the replacement path; two calls per seed prove the key
  // depends on the seed alone.
  for (uint32_t seed : {0u, 1u, 42u, 0xffffffffu}) {
    locker_key_generate(seed, a, sizeof a);
    locker_key_generate(seed, b, sizeof b);
    EXPECT_TRUE(key_form_ok(a)) << a;
    EXPECT_STREQ(a, b);
  }
  // Random keys: the same form, and no repeats among a thousand draws
  // (31^7 keys).
  std::set<std::string> seen;
  std::set<char> characters;
  for (int i = 0; i < 1000; i++) {
    locker_key_random(a, sizeof a);
    ASSERT_TRUE(key_form_ok(a)) << a;
    seen.insert(a);
    for (int j = 0; j < 8; j++) characters.insert(a[j]);
  }
  // A chance repeat among 1000 of 31^7 keys has odds of roughly 1 in 55,000.
  EXPECT_EQ(1000u, seen.size());
  EXPECT_EQ(32u, characters.size());  // all 31 letters and digits, and the dash
}

}  // namespace
