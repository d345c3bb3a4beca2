/*
 * Checks the JSON report of the application state by building an AppState, serializing it and
 * parsing the text back. One test pins the names and order of the members, a table of cases
 * changes one fresh state each and checks what the report says, and the last test checks the reply
 * that puts window facts in front of the state. The parser keeps member order, which the order
 * checks depend on.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "gui/app_state.h"
#include "gui/automation/automation_executor.h"
#include "gui/automation/automation_json.h"

namespace {

using Ordered = nlohmann::ordered_json;

// N is deduced from the array, so a text too long for the field is cut to N - 1 bytes and still
// terminated.
template <size_t N>
void put(char (&field)[N], const char* text) {
  std::snprintf(field, N, "%s", text);
}

// Fills row i of a folder and returns it, so that a case can set further fields on it.
MessageRow& page_row(AppState* s, int32_t folder, int32_t i, uint64_t id, const char* subject) {
  FolderBlock& block = s->folders[folder];
  MessageRow& row = block.rows[i];
  row = MessageRow{};
  row.id = id;
  put(row.subject, subject);
  put(row.display_address, "Ann");
  put(row.sender_address, "1.44@kilo");
  put(row.time_label, "14:05");
  // The count only grows: writing row 0 after row 3 leaves it at 4.
  if (block.row_count < i + 1) block.row_count = i + 1;
  return row;
}

// Builds the neutral state that the tests start from. The -1 values matter because 0 is a valid
// row index; with them the report shows no open menu and nothing being read.
std::unique_ptr<AppState> fresh_state() {
  std::unique_ptr<AppState> s(new AppState());
  s->selected_row = -1;
  s->menu_open = -1;
  s->current_page = 1;
  s->page_count = 1;
  return s;
}

// Parsing runs with exceptions off, so empty or malformed output comes back as a discarded value.
// Callers must check is_object() before they look up members.
Ordered state_json(const AppState* s) {
  JsonBuffer b{};
  automation_json_state(&b, s);
  const std::string text = b.data ? std::string(b.data, b.length) : std::string();
  json_buf_free(&b);
  return Ordered::parse(text, nullptr, false);
}

// Returns the keys in the order they stand in the text; a plain nlohmann::json would sort them and
// hide a moved member.
std::vector<std::string> keys_of(const Ordered& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(AutomationState, MembersInReportOrder) {
  auto s = fresh_state();
  const Ordered j = state_json(s.get());
  ASSERT_TRUE(j.is_object());
  const std::vector<std::string> order = {
      "dest",         "dest_id",         "address",      "setup_stage", "folder",    "folder_id",
      "page",         "page_count",      "list_total",      "loading",      "focus",       "search",    "selected_row",
      "selected_sealed", "selected_pos", "rows",         "reading",     "compose",   "sends",
      "modals",       "menu_open",       "toast",        "error",       "profile",   "wallet",
      "settings_section", "health"};
  // Whole vectors are compared, so a missing, extra, renamed or moved member fails. A new member
  // in the report has to be added here at its place.
  EXPECT_EQ(order, keys_of(j));
  EXPECT_EQ((std::vector<std::string>{"active", "text", "query"}), keys_of(j["search"]));
  EXPECT_EQ((std::vector<std::string>{"open", "to", "subject", "body", "body_caret", "body_anchor", "payment",
                                      "files", "preview", "sending", "sending_draft", "background_sends",
                                      "send_cancel", "failed_kept", "error", "note", "progress"}),
            keys_of(j["compose"]));
  EXPECT_EQ((std::vector<std::string>{"overall_pct", "upload_pct", "phase", "message", "servers_completed",
                                      "server_count", "server_nodes", "committed"}),
            keys_of(j["compose"]["progress"]));
  EXPECT_EQ((std::vector<std::string>{"loaded", "verified", "busy", "first", "last", "error", "saved"}),
            keys_of(j["profile"]));
  EXPECT_EQ((std::vector<std::string>{"tk", "lockers_tk", "staked_tk", "label", "tab", "busy", "error", "outcome",
                                      "failed", "key", "balances"}),
            keys_of(j["wallet"]));
  EXPECT_EQ((std::vector<std::string>{"kaldu_ok", "kaldu_total", "ombrix_ok", "ombrix_total", "receiving_refused"}),
            keys_of(j["health"]));
  // With nothing open, reading is null, while the lists are empty arrays rather than null or
  // absent.
  EXPECT_TRUE(j["reading"].is_null());
  EXPECT_EQ(Ordered::array(), j["rows"]);
  EXPECT_EQ(Ordered::array(), j["modals"]);
  EXPECT_EQ(-1, j["menu_open"]);
  EXPECT_EQ(Ordered::array(), j["compose"]["progress"]["server_nodes"]);
}

// Each case changes a fresh state and checks what the report says of it.
TEST(AutomationState, ReportsTheApplicationState) {
  // To add a case, give it a name, a function that changes the fresh state, and one that checks
  // the parsed report.
  const struct {
    const char* name;
    std::function<void(AppState*)> arrange;
    std::function<void(const Ordered&)> check;
  } cases[] = {
      {"a page of rows with the second one open",
       [](AppState* s) {
         s->current_folder = GUI_FOLDER_ARCHIVE;
         put(s->folders[GUI_FOLDER_ARCHIVE].name, "Archive");
         s->current_page = 2;
         s->page_count = 5;
         // The rows get ids 100, 101 and 102, and only the first is unread.
         for (int32_t i = 0; i < 3; i++) page_row(s, GUI_FOLDER_ARCHIVE, i, 100 + i, "Hello").unread = i == 0;
         s->selected_row = 1;
         // Slot 1 matches selected_row, and its id 101 is that of row 1, so the detail belongs to
         // the selected row.
         MessageDetail& d = s->folders[GUI_FOLDER_ARCHIVE].fetched[1];
         d.id = 101;
         put(d.subject, "Hello");
         put(d.from, "Ann");
         put(d.sender_address, "1.44@kilo");
         put(d.to, "5@bit");
         // The selection's start is reported as the anchor and its end as the caret.
         s->doc_selection_start = 2;
         s->doc_selection_end = 7;
       },
       [](const Ordered& j) {
         EXPECT_EQ("Archive", j["folder"]);
         EXPECT_EQ(GUI_FOLDER_ARCHIVE, j["folder_id"]);
         EXPECT_EQ(2, j["page"]);
         EXPECT_EQ(5, j["page_count"]);
         // An ASSERT, since indexing a const array past its end is undefined; on failure it leaves
         // this function before the loop.
         ASSERT_EQ(3u, j["rows"].size());
         for (int i = 0; i < 3; i++) {
           EXPECT_EQ(i, j["rows"][i]["pos"]);
           EXPECT_EQ(100 + i, j["rows"][i]["id"]);
           EXPECT_EQ(false, j["rows"][i]["on_kaldu"]);
           EXPECT_EQ("local", j["rows"][i]["state"]);
         }
         EXPECT_EQ(true, j["rows"][0]["flags"]["unread"]);
         EXPECT_EQ(1, j["selected_row"]);
         EXPECT_EQ(1, j["selected_pos"]);
         const Ordered& r = j["reading"];
         EXPECT_EQ((std::vector<std::string>{"id", "subject", "from", "from_addr", "to", "anchor", "caret"}),
                   keys_of(r));
         EXPECT_EQ(101, r["id"]);
         EXPECT_EQ("1.44@kilo", r["from_addr"]);
         EXPECT_EQ("5@bit", r["to"]);
         EXPECT_EQ(2, r["anchor"]);
         EXPECT_EQ(7, r["caret"]);
       }},
      {"search results replace the folder page",
       [](AppState* s) {
         // Four page rows with ids 10 to 13 against two hits with ids 70 and 71, so both the count
         // and the ids show which list was reported.
         for (int32_t i = 0; i < 4; i++) page_row(s, GUI_FOLDER_INBOX, i, 10 + i, "page");
         s->search_mode = 1;
         // The typed and the submitted text differ on purpose: the first must appear as text, the
         // second as query.
         put(s->search_text, "inv");
         put(s->current_search_text, "invoice");
         s->search_hit_count = 2;
         s->search_hits[0].id = 70;
         put(s->search_hits[0].subject, "Invoice 1");
         s->search_hits[1].id = 71;
         put(s->search_hits[1].subject, "Invoice 2");
       },
       [](const Ordered& j) {
         EXPECT_EQ(true, j["search"]["active"]);
         EXPECT_EQ("inv", j["search"]["text"]);
         EXPECT_EQ("invoice", j["search"]["query"]);
         ASSERT_EQ(2u, j["rows"].size());
         EXPECT_EQ(70, j["rows"][0]["id"]);
         EXPECT_EQ("Invoice 2", j["rows"][1]["subject"]);
       }},
      {"search off shows the folder page",
       [](AppState* s) {
         for (int32_t i = 0; i < 4; i++) page_row(s, GUI_FOLDER_INBOX, i, 10 + i, "page");
         put(s->search_text, "typed, not submitted");
         // Hits are counted but search_mode stays off, so the count alone must not replace the
         // four page rows.
         s->search_hit_count = 2;
       },
       [](const Ordered& j) {
         EXPECT_EQ(false, j["search"]["active"]);
         EXPECT_EQ("typed, not submitted", j["search"]["text"]);
         ASSERT_EQ(4u, j["rows"].size());
         EXPECT_EQ(13, j["rows"][3]["id"]);
       }},
      {"a not-downloaded entry in Inbox",
       [](AppState* s) {
         NoticeRow& n = s->inbox_notices[0];
         n.id = 900;
         put(n.sender_address, "7@mega");
         put(n.time_label, "09:30");
         n.total_size = 4096;
         n.failed_attempts = 2;
         // With this value the state reads "downloading", although two attempts have failed; the
         // attempts are still reported.
         n.download_activity = 2;
         s->inbox_notice_count = 1;
         s->extra_row_selected = 1;
       },
       [](const Ordered& j) {
         ASSERT_EQ(1u, j["rows"].size());
         const Ordered& row = j["rows"][0];
         // Such an entry has size and attempts in its row, and no flags.
         EXPECT_EQ((std::vector<std::string>{"pos", "id", "subject", "from", "address", "time", "on_kaldu", "state",
                                             "size", "attempts"}),
                   keys_of(row));
         EXPECT_EQ("", row["subject"]);
         EXPECT_EQ(true, row["on_kaldu"]);
         EXPECT_EQ("downloading", row["state"]);
         EXPECT_EQ(4096, row["size"]);
         EXPECT_EQ(2, row["attempts"]);
         EXPECT_EQ(1, j["selected_sealed"]);
         // What is being read shrinks to three members here, without the subject, recipient and
         // selection of a fetched message.
         EXPECT_EQ((std::vector<std::string>{"id", "on_kaldu", "from"}), keys_of(j["reading"]));
         EXPECT_EQ(900, j["reading"]["id"]);
         EXPECT_EQ("7@mega", j["reading"]["from"]);
       }},
      {"the setup stage opens the setup overlay",
       [](AppState* s) {
         s->setup_stage = 3;
         s->server_panel.abandon.open = 1;
         s->menu_open = 2;
       },
       [](const Ordered& j) {
         EXPECT_EQ(3, j["setup_stage"]);
         // The order is fixed by the report, not by the order the fields were set in; the open
         // abandon panel appears as "debt".
         EXPECT_EQ(Ordered::array({"setup", "menu", "debt"}), j["modals"]);
         EXPECT_EQ(2, j["menu_open"]);
       }},
      {"loading counts the jobs in flight",
       [](AppState* s) {
         s->jobs_in_flight = 3;
         s->dest_pane = 7;
         s->focus = FOCUS_SERVER_PORT;
       },
       [](const Ordered& j) {
         EXPECT_EQ(3, j["loading"]);
         // The name is derived from the number: 7 gives "server", and the next case shows that 9
         // gives "unknown" while dest_id keeps the raw value.
         EXPECT_EQ("server", j["dest"]);
         EXPECT_EQ(7, j["dest_id"]);
         EXPECT_EQ(FOCUS_SERVER_PORT, j["focus"]);
       }},
      {"an out-of-range destination",
       [](AppState* s) { s->dest_pane = 9; },
       [](const Ordered& j) {
         EXPECT_EQ("unknown", j["dest"]);
         EXPECT_EQ(9, j["dest_id"]);
       }},
      {"texts are escaped",
       [](AppState* s) {
         // The byte 0xFF can't occur in valid UTF-8. It must come back as U+FFFD, the bytes EF BF
         // BD, or the report would not be valid JSON.
         page_row(s, GUI_FOLDER_INBOX, 0, 5, "say \"hi\"\tnow\\\xFF!");
         put(s->identity_address, "1.44@kilo");
         put(s->toast, "Saved\n");
         s->toast_ms = 900;
       },
       [](const Ordered& j) {
         EXPECT_EQ("say \"hi\"\tnow\\\xEF\xBF\xBD!", j["rows"][0]["subject"]);
         EXPECT_EQ("1.44@kilo", j["address"]);
         EXPECT_EQ("Saved\n", j["toast"]["text"]);
         EXPECT_EQ(900, j["toast"]["ms"]);
       }},
      {"a toast without time left is empty",
       [](AppState* s) {
         put(s->toast, "Old");
         // The text is still in the state; the zero time alone must make it vanish from the
         // report.
         s->toast_ms = 0;
       },
       [](const Ordered& j) { EXPECT_EQ("", j["toast"]["text"]); }},
      {"wallet balances stop at eight and the outcome needs its flag",
       [](AppState* s) {
         s->balance_count = 9;
         for (int32_t i = 0; i < 9; i++) {
           // The modulo keeps the index inside the array while the count claims nine entries; the
           // report must stop at eight.
           std::snprintf(s->balances[i % APP_BALANCE_ROWS].wallet_name, 64, "W%d", i);
           s->balances[i % APP_BALANCE_ROWS].total_value = 12.345;
         }
         // Only the headline is set, without the flag that marks a result as present, so outcome
         // must stay empty.
         put(s->wallet_action_result.headline, "Deposited");
         s->status.mail_wallet_value = 250;
         s->status.nodes_answering = 24;
         s->status.node_total = 25;
       },
       [](const Ordered& j) {
         EXPECT_EQ(8u, j["wallet"]["balances"].size());
         // Totals are reported with two decimals, so 12.345 arrives as 12.35.
         EXPECT_EQ(12.35, j["wallet"]["balances"][0]["total"]);
         EXPECT_EQ("", j["wallet"]["outcome"]);
         EXPECT_EQ(250, j["wallet"]["tk"]);
         EXPECT_EQ(24, j["health"]["kaldu_ok"]);
         EXPECT_EQ(25, j["health"]["kaldu_total"]);
         EXPECT_EQ(false, j["health"]["receiving_refused"]);
       }},
      {"another Ombrix receives for this mailbox",
       [](AppState* s) { s->status.other_instance_receives = 1; },
       [](const Ordered& j) { EXPECT_EQ(true, j["health"]["receiving_refused"]); }},
      {"a quit waits for the send being handed over",
       [](AppState* s) {
         // Both fields are set, and "closing" must be the only modal listed.
         s->compose_busy = 1;
         s->quit_pending = 1;
       },
       [](const Ordered& j) { EXPECT_EQ(Ordered::array({"closing"}), j["modals"]); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state for each case, so nothing set by one can leak into the next.
    auto s = fresh_state();
    c.arrange(s.get());
    const Ordered j = state_json(s.get());
    // A failure here ends the whole test, whereas an ASSERT inside a check leaves only that check
    // and the loop goes on.
    ASSERT_TRUE(j.is_object());
    c.check(j);
  }
}

TEST(AutomationState, ReplyWrapsTheWindowAndTheState) {
  auto s = fresh_state();
  s->setup_stage = 1;
  // The zoom of 0.0 is expected as 1.000 in the reply, and the flags 1, 0, 1 as hidden, not
  // maximized and fullscreen.
  const AutomationWindowInfo window{1280, 800, 0.0f, 1280.0f, 800.0f, 1, 0, 1, "fake", "Ombrix \"beta\"",
                                    "Dear reader", "Inbox\nRefresh\n"};
  JsonBuffer b{};
  automation_state_reply(&b, &window, s.get());
  const std::string text(b.data, b.length);
  json_buf_free(&b);
  // Position 0 means the reply starts with this text, which pins number formats and escapes that
  // parsing would hide. What follows "state" is left to the checks below.
  EXPECT_EQ(0u, text.find("{\"ok\":true,\"window\":{\"w\":1280,\"h\":800,\"zoom\":1.000,\"layout_w\":1280.0,"
                          "\"layout_h\":800.0,\"hidden\":true,\"maximized\":false,\"fullscreen\":true,\"core\":"
                          "\"fake\",\"title\":\"Ombrix \\\"beta\\\"\",\"reading_text\":\"Dear reader\","
                          "\"texts\":\"Inbox\\nRefresh\\n\"},\"state\":{"))
      << text;
  const Ordered j = Ordered::parse(text, nullptr, false);
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ((std::vector<std::string>{"ok", "window", "state"}), keys_of(j));
  EXPECT_EQ(1, j["state"]["setup_stage"]);
}

}  // namespace
