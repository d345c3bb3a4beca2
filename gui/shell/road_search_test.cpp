// A search after reading another message, driven as a person drives the
// window (gui/shell/road_window_fixture.h): the hit the search opens shows
// its own body in the reading pane, not the body of the message read before,
// and a click on a hit marks it read as a click on a folder's row does.
#include <string>
#include <vector>

#include "gui/shell/road_window_fixture.h"

namespace {

class RoadSearch : public RoadWindow {
 protected:
  // A message to `to`; Compose is free again after it.
  void send_to(const Window& w, const std::string& to, const std::string& subject, const std::string& body) {
    click(w, "compose");
    click(w, "compose_to");
    ok(w, "type " + to);
    click(w, "compose_subject");
    ok(w, "type " + subject);
    click(w, "compose_body");
    ok(w, "type " + body);
    ok(w, "click compose_send");
    ASSERT_TRUE(wait_until(
        w, "the end of the send of \"" + subject + "\"",
        [&] {
          const std::string now = state(w);
          return has(now, "\"sending\":false") && has(now, "\"background_sends\":0,");
        },
        kMailWaitMs));
    // "Save this recipient?": Not now.
    if (has(state(w), "\"modals\":[\"contact\"]")) click(w, "contact_skip");
  }

  // The list's entries as the state gives them, one text each.
  static std::vector<std::string> rows_of(const std::string& now) {
    std::vector<std::string> rows;
    const size_t begin = now.find("\"rows\":[");
    const size_t end = now.find("],\"reading\":", begin);
    if (begin == std::string::npos || end == std::string::npos) return rows;
    size_t at = now.find("{\"pos\":", begin);
    while (at != std::string::npos && at < end) {
      const size_t next = now.find("{\"pos\":", at + 1);
      rows.push_back(now.substr(at, (next == std::string::npos || next > end ? end : next) - at));
      at = next;
    }
    return rows;
  }

  // The list position of the row with `subject`, -1 when none.
  static int position_of(const std::string& now, const std::string& subject) {
    const std::vector<std::string> rows = rows_of(now);
    for (size_t i = 0; i < rows.size(); i++)
      if (has(rows[i], "\"subject\":\"" + subject + "\",")) return static_cast<int>(i);
    return -1;
  }

  // What the reading pane's document says (the start of it).
  static std::string reading_text(const std::string& now) {
    const std::string key = "\"reading_text\":\"";
    const size_t at = now.find(key);
    if (at == std::string::npos) return "";
    std::string text;
    for (size_t i = at + key.size(); i < now.size() && now[i] != '"'; i++) {
      if (now[i] == '\\' && i + 1 < now.size()) i++;
      text += now[i];
    }
    return text;
  }
};

TEST_F(RoadSearch, AHitOpenedAfterReadingAnotherMessageShowsItsOwnBodyAndIsMarkedRead) {
  const std::string sender_root = dir_ + "/sender", root = dir_ + "/searcher", incoming = dir_ + "/incoming";
  start_testnet(OMBRIX_TESTNET_PROGRAM, sender_root + "/Client_Data", {"--issue", "2", "--into", incoming});
  if (HasFatalFailure()) return;
  share_world(sender_root, root);
  const std::vector<std::string> coins = issued(incoming);
  ASSERT_EQ(2u, coins.size());
  Window& sender = open_window("sender", sender_root);
  Window& w = open_window("searcher", root);
  ASSERT_NO_FATAL_FAILURE(first_start(sender, coins[0]));
  ASSERT_NO_FATAL_FAILURE(first_start(w, coins[1]));
  const std::string to = address(w);
  ASSERT_TRUE(has(to, "@")) << state(w);

  const std::string read_body = "Apples are ripe in the orchard.";
  const std::string hit_body = "Lighthouse keepers meet on Thursday.";
  ASSERT_NO_FATAL_FAILURE(send_to(sender, to, "Orchard", read_body));
  ASSERT_NO_FATAL_FAILURE(send_to(sender, to, "Keepers", hit_body));
  ASSERT_TRUE(wait_for_row(w, "Orchard"));
  ASSERT_TRUE(wait_for_row(w, "Keepers"));

  // Read one message.
  const int read_at = position_of(state(w), "Orchard");
  ASSERT_GE(read_at, 0) << state(w);
  click(w, "mail_row#" + std::to_string(read_at), kCoreWorkMs);
  ASSERT_TRUE(wait_until(
      w, "the read message's body in the reading pane", [&] { return has(reading_text(state(w)), read_body); },
      kFrameWorkMs));
  shot(w, "read-first");

  // Search for the other one's words.
  click(w, "search");
  ok(w, "type Lighthouse");
  ok(w, "key enter");
  ok(w, idle_wait(kCoreWorkMs));
  ASSERT_TRUE(wait_until(
      w, "the hit open with its own body",
      [&] {
        const std::string now = state(w);
        return has(now, "\"search\":{\"active\":true") && has(now, "\"reading\":{\"id\":") &&
               has(now, "\"subject\":\"Keepers\"") && has(reading_text(now), hit_body);
      },
      kFrameWorkMs));
  shot(w, "hit-after-enter");
  std::string now = state(w);
  EXPECT_FALSE(has(reading_text(now), read_body)) << "the pane still shows the message read before\n" << now;

  // A click on the hit shows its body and marks it read.
  const std::vector<std::string> hits = rows_of(now);
  ASSERT_GE(hits.size(), 1u) << now;
  for (size_t i = 0; i < hits.size(); i++) {
    SCOPED_TRACE("hit " + std::to_string(i));
    ASSERT_TRUE(has(hits[i], "\"subject\":\"Keepers\",")) << hits[i];
    click(w, "mail_row#" + std::to_string(i), kCoreWorkMs);
    ASSERT_TRUE(wait_until(
        w, "the clicked hit's body, marked read",
        [&] {
          const std::string after = state(w);
          const std::vector<std::string> rows = rows_of(after);
          return i < rows.size() && has(rows[i], "\"unread\":false") && has(reading_text(after), hit_body);
        },
        kFrameWorkMs));
  }
  shot(w, "hits-clicked");
  now = state(w);
  EXPECT_FALSE(has(reading_text(now), read_body)) << now;
  for (const std::string& hit : rows_of(now)) EXPECT_TRUE(has(hit, "\"unread\":false")) << hit;

  // Out of the search, the Inbox row says so too.
  ok(w, "key esc");
  ok(w, idle_wait(kCoreWorkMs));
  click(w, "status_refresh", kCoreWorkMs);
  now = state(w);
  const int hit_at = position_of(now, "Keepers");
  ASSERT_GE(hit_at, 0) << now;
  EXPECT_TRUE(has(rows_of(now)[static_cast<size_t>(hit_at)], "\"unread\":false")) << now;
}

}  // namespace
