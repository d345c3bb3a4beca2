// Ways out of a search, driven as a person drives the window
// (gui/shell/road_window_fixture.h) over an Inbox of 10,007 stored messages,
// one of them the only hit of its word: the query bar's Clear, the search
// field's x, a click on the folder and Esc each land on the folder's own
// list, page 1 of 626, with its own count; the search's one hit never stays
// behind as the folder's list, and the folder's pager is not the search's.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/platform.h"
#include "gui/shell/road_window_fixture.h"
#include "mail/emails.h"
#include "mail/mail_db.h"

namespace {

constexpr int kMessages = 10007;
constexpr int kPages = 626;  // 16 rows a page
constexpr int kHitAt = 5000;
constexpr char kWord[] = "Lighthouse";

class RoadSearchLeave : public RoadWindow {
 protected:
  // Stores kMessages Inbox messages in the mail database of the data folder
  // `root` (no program has it open), the one at kHitAt the only one that
  // holds kWord.
  static void store_inbox(const std::string& root) {
    const std::string client = root + "/Client_Data";
    ASSERT_EQ(RESULT_SUCCESS, platform_set_data_dir(client.c_str()));
    ASSERT_EQ(RESULT_SUCCESS, ombrix_db_open(client.c_str(), nullptr, 0));
    const std::string filler = "Minutes of the weekly meeting.";
    const std::string hit = std::string(kWord) + " keepers meet on Thursday.";
    for (int i = 0; i < kMessages; i++) {
      EmailRecord r;
      std::memset(&r, 0, sizeof r);
      r.email_id[0] = 0x5E;
      r.email_id[13] = static_cast<uint8_t>(i >> 16);
      r.email_id[14] = static_cast<uint8_t>(i >> 8);
      r.email_id[15] = static_cast<uint8_t>(i);
      std::snprintf(r.subject, sizeof r.subject, i == kHitAt ? "Keepers" : "Weekly %d", i);
      r.body = const_cast<char*>(i == kHitAt ? hit.c_str() : filler.c_str());
      r.body_length = std::strlen(r.body);
      r.received_timestamp = 1760000000 + i;
      r.folder = MAIL_FOLDER_INBOX;
      r.sender_sn = 4242;
      r.sender_denomination = 1;
      const CoreResult rc = email_insert(&r);
      if (rc != RESULT_SUCCESS) {
        ombrix_db_close();
        platform_set_data_dir(nullptr);
        FAIL() << "message " << i << ": " << rc;
      }
    }
    ombrix_db_close();
    platform_set_data_dir(nullptr);
  }

  static int int_member(const std::string& now, const std::string& key) {
    const size_t at = now.find("\"" + key + "\":");
    return at == std::string::npos ? -1 : std::atoi(now.c_str() + at + key.size() + 3);
  }

  // The number of list entries the state gives.
  static int rows_in(const std::string& now) {
    const size_t begin = now.find("\"rows\":[");
    const size_t end = now.find("],\"reading\":", begin);
    int rows = 0;
    for (size_t at = now.find("{\"pos\":", begin); at != std::string::npos && at < end;
         at = now.find("{\"pos\":", at + 1))
      rows++;
    return rows;
  }

  // The Inbox as itself: no search, page `page` of kPages, 16 rows, the
  // whole count, and the pager saying so.
  static bool folder_list(const std::string& now, int page) {
    return has(now, "\"search\":{\"active\":false") && int_member(now, "page") == page &&
           int_member(now, "page_count") == kPages && int_member(now, "list_total") == kMessages &&
           rows_in(now) == 16 && int_member(now, "loading") == 0 &&
           has(shown_texts(now), "Page " + std::to_string(page) + " of " + std::to_string(kPages));
  }
};

TEST_F(RoadSearchLeave, EveryWayOutOfASearchLandsOnTheFolderListPageOneWithItsOwnCount) {
  const std::string root = dir_ + "/reader", incoming = dir_ + "/incoming";
  start_testnet(OMBRIX_TESTNET_PROGRAM, root + "/Client_Data", {"--issue", "1", "--into", incoming});
  if (HasFatalFailure()) return;
  const std::vector<std::string> coins = issued(incoming);
  ASSERT_EQ(1u, coins.size());
  Window& setup = open_window("setup", root);
  ASSERT_NO_FATAL_FAILURE(first_start(setup, coins[0]));
  send(setup, "quit");
  const int rc = test_program_wait(setup.pid, kReplyWaitMs);
  setup.pid = -1;
  ASSERT_EQ(0, rc) << test_read_file(setup.output);
  ASSERT_NO_FATAL_FAILURE(store_inbox(root));

  Window& w = open_window("reader", root);
  ASSERT_TRUE(wait_until(w, "the Inbox of " + std::to_string(kMessages) + " messages",
                         [&] { return folder_list(state(w), 1); }, kCoreWorkMs));
  shot(w, "inbox");

  const struct Exit {
    const char* name;
    const char* command;  // the automation line that leaves the search
  } exits[] = {
      {"query-bar-clear", "click query_clear"},
      {"search-x", "click search_clear"},
      {"folder-click", "click folder#0"},
      {"esc", "key esc"},
  };
  for (const Exit& e : exits) {
    SCOPED_TRACE(e.name);
    // Away from page 1 first, so landing on it means something.
    click(w, "page_next");
    ASSERT_TRUE(wait_until(w, "page 2 of the Inbox", [&] { return folder_list(state(w), 2); }, kFrameWorkMs));

    click(w, "search");
    ok(w, std::string("type ") + kWord);
    ok(w, "key enter");
    ASSERT_TRUE(wait_until(
        w, "the one hit",
        [&] {
          const std::string now = state(w);
          return has(now, "\"search\":{\"active\":true") && rows_in(now) == 1 && has(now, "\"subject\":\"Keepers\",");
        },
        kFrameWorkMs));
    ok(w, idle_wait(kFrameWorkMs));
    shot(w, std::string(e.name) + "-hit");
    const std::string ids = send(w, "ids");
    EXPECT_FALSE(shown(ids, "page_next")) << "the folder's pager under one hit\n" << shown_texts(state(w));
    EXPECT_FALSE(has(shown_texts(state(w)), " of " + std::to_string(kPages))) << shown_texts(state(w));

    ok(w, e.command);
    ok(w, idle_wait(kFrameWorkMs));
    ASSERT_TRUE(wait_until(w, "the Inbox's own page 1", [&] { return folder_list(state(w), 1); }, kFrameWorkMs));
    shot(w, std::string(e.name) + "-left");
    const std::string now = state(w);
    EXPECT_FALSE(has(shown_texts(now), "1 result")) << shown_texts(now);
    EXPECT_TRUE(has(now, "\"text\":\"\",\"query\":\"\"")) << now;
  }
}

}  // namespace
