// The wallet's answers as the window shows them, driven as a person drives it
// (gui/shell/road_window_fixture.h), read from the texts the frame draws: the
// locker banner and the node count follow a successful Add funds without a
// Refresh, and a backup's result names its new folder once.
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>

#include "gui/shell/road_window_fixture.h"

namespace {

// The drawn lines that hold `part`.
int lines_holding(const std::string& texts, const std::string& part) {
  int n = 0;
  for (size_t at = 0; at < texts.size();) {
    const size_t end = std::min(texts.find('\n', at), texts.size());
    if (texts.substr(at, end - at).find(part) != std::string::npos) n++;
    at = end + 1;
  }
  return n;
}

// The code a locker banner names ("... in the locker with the code X."), or "".
std::string banner_code(const std::string& texts) {
  const std::string key = "in the locker with the code ";
  const size_t at = texts.find(key);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size();
  size_t end = from;
  while (end < texts.size() && (std::isalnum(static_cast<unsigned char>(texts[end])) || texts[end] == '-')) end++;
  return texts.substr(from, end - from);
}

std::string letters(const std::string& code) {
  std::string out;
  for (char c : code)
    if (c != '-') out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A locker upload interrupted with every node paused leaves its coins set
// aside; the next start, nodes up, finds them in the locker and names the
// code in a banner. Every node paused again: a Refresh says "KALDU 0/25".
// The nodes go on, Add funds with the banner's code brings the coins back,
// and with no Refresh the banner goes and the status bar counts the nodes
// that answer.
TEST_F(RoadWindow, AddFundsWithTheBannersCodeClearsTheBannerAndTheNodeCountWithoutARefresh) {
  const std::string root = dir_ + "/mailbox", incoming = dir_ + "/incoming";
  start_testnet(OMBRIX_TESTNET_PROGRAM, root + "/Client_Data", {"--issue", "4", "--into", incoming});
  if (HasFatalFailure()) return;
  Window& w = open_window("upload", root);
  std::string upload;
  bool answered = false;
  ASSERT_NO_FATAL_FAILURE(upload_with_nodes_paused(w, issued(incoming), &upload, &answered));
  ASSERT_TRUE(answered);
  ASSERT_TRUE(has(upload, "locker upload outcome unknown")) << upload;
  const std::string key = member_text(upload, "key");

  // A start, every node up, looks at the upload's locker and names the code
  // in a banner once the nodes have settled the put; until then each start
  // says nothing and the next looks again.
  const auto quit = [&](Window& x) {
    send(x, "quit");
    const int rc = test_program_wait(x.pid, kReplyWaitMs);
    x.pid = -1;
    ASSERT_EQ(0, rc) << test_child_result_text(rc, kReplyWaitMs) << "\n" << test_read_file(x.output);
  };
  const std::string log = root + "/Client_Data/main.log";
  Window* started = &w;
  std::string code;
  for (int start = 1; start <= 5 && code.empty(); start++) {
    ASSERT_NO_FATAL_FAILURE(quit(*started));
    Window& x = open_window("start" + std::to_string(start), root);
    started = &x;
    ok(x, idle_wait(kCoreWorkMs));
    // The coins the start counts in plain text differ from those the first
    // start's "Not now" was given for: it asks again.
    if (has(state(x), "\"setup_stage\":4,")) click(x, "setup_skip");
    ASSERT_TRUE(wait_until(
        x, "mailbox open after the start",
        [&] {
          const std::string now = state(x);
          if (has(now, "\"setup_stage\":6,") && shown(send(x, "ids"), "setup_heal")) click(x, "setup_continue");
          return has(now, "\"setup_stage\":0,") && has(now, "\"modals\":[]");
        },
        kFrameWorkMs));
    ASSERT_TRUE(wait_until(
        x, "the start's look at the upload's locker",
        [&] { return has(test_read_file(log), "Locker upload recovery: "); }, kCoreWorkMs))
        << test_read_file(log);
    // Coins found in the locker: the banner follows with the next status.
    if (!has(test_read_file(log), "are in its locker")) continue;
    ASSERT_TRUE(wait_until(
        x, "the locker banner naming a code",
        [&] {
          code = banner_code(shown_texts(state(x)));
          if (!code.empty()) return true;
          click(x, "status_refresh", kCoreWorkMs);
          return false;
        },
        kCoreWorkMs));
  }
  ASSERT_FALSE(code.empty()) << "no start named the locker's code\n" << shown_texts(state(*started));
  Window& again = *started;
  EXPECT_EQ(letters(key), letters(code)) << "the banner names another locker than the upload's";
  shot(again, "banner");

  // Every node paused: a Refresh counts none.
  ASSERT_EQ(0, kill(pid_, SIGSTOP));
  ok(again, "click status_refresh");
  const bool counted_none = wait_until(
      again, "a node count of none", [&] { return has(state(again), "\"health\":{\"kaldu_ok\":0,"); }, kCoreWorkMs);
  const std::string down_ids = send(again, "ids");
  shot(again, "nodes-down");
  ASSERT_EQ(0, kill(pid_, SIGCONT));
  ASSERT_TRUE(counted_none);
  EXPECT_TRUE(has(label_of(down_ids, "status_kaldu"), "0/25")) << down_ids;
  EXPECT_EQ(code, banner_code(shown_texts(state(again)))) << "the banner went with the nodes";

  // The nodes go on; Add funds with the banner's code, no Refresh.
  click(again, "dest#2", kCoreWorkMs);
  click(again, "wtab_add");
  click(again, "add_locker");
  click(again, "wallet_key");
  ok(again, "type " + code);
  ASSERT_TRUE(wait_until(
      again, "the coins added back from the locker",
      [&] {
        ok(again, "click wallet_submit");
        ok(again, idle_wait(kCoreWorkMs));
        return has(state(again), "{\"name\":\"Default\",\"total\":3.00,");
      },
      kCoreWorkMs))
      << "the 3 TK were not found under the banner's code";
  std::string now = state(again);
  EXPECT_TRUE(has(now, "\"outcome\":\"")) << now;
  const bool followed = wait_until(
      again, "the banner gone and the nodes counted after Add funds",
      [&] {
        now = state(again);
        return banner_code(shown_texts(now)).empty() && !has(now, "\"health\":{\"kaldu_ok\":0,");
      },
      kCoreWorkMs);
  shot(again, "added-back");
  EXPECT_TRUE(followed) << shown_texts(now);
  const std::string ids = send(again, "ids");
  const std::string kaldu = label_of(ids, "status_kaldu");
  EXPECT_TRUE(has(kaldu, "KALDU")) << ids;
  EXPECT_FALSE(has(kaldu, " 0/")) << kaldu;
  // Every node answers again: the count reaches the total, which the bar
  // draws in its good colour.
  EXPECT_TRUE(has(now, "\"health\":{\"kaldu_ok\":25,\"kaldu_total\":25,")) << now;
}

// Backup into a chosen folder: the window makes a new folder inside and its
// result panel names that folder once.
TEST_F(RoadWindow, ABackupNamesItsNewFolderOnce) {
  const std::string root = dir_ + "/mailbox", incoming = dir_ + "/incoming";
  start_testnet(OMBRIX_TESTNET_PROGRAM, root + "/Client_Data", {"--issue", "2", "--into", incoming});
  if (HasFatalFailure()) return;
  const std::vector<std::string> coins = issued(incoming);
  ASSERT_EQ(2u, coins.size());
  Window& w = open_window("backup", root);
  ASSERT_NO_FATAL_FAILURE(first_start(w, coins[0]));
  click(w, "dest#2", kCoreWorkMs);  // Wallet
  click(w, "wtab_add");
  dialog_answers({coins[1]});
  click(w, "wallet_pick_files");
  click(w, "wallet_submit", kCoreWorkMs);
  ASSERT_TRUE(has(state(w), "{\"name\":\"Default\",\"total\":1.00,")) << state(w);

  const std::string chosen = dir_ + "/backups";
  std::filesystem::create_directories(chosen);
  click(w, "wtab_backup");
  dialog_answers({chosen});
  click(w, "wallet_pick_backup");
  click(w, "wallet_submit", kCoreWorkMs);
  shot(w, "backed-up");
  const std::string now = state(w);
  EXPECT_TRUE(has(now, "\"tab\":4,\"busy\":false")) << now;
  std::vector<std::string> made;
  for (const auto& e : std::filesystem::directory_iterator(chosen)) made.push_back(e.path().string());
  ASSERT_EQ(1u, made.size()) << "the backup made no folder of its own in " << chosen;
  const std::string texts = shown_texts(now);
  EXPECT_EQ(1, lines_holding(texts, std::filesystem::path(made[0]).filename().string()))
      << "the new folder is not named exactly once\n"
      << texts;
  // The folder row still shows the folder chosen.
  EXPECT_EQ(1, lines_holding(texts, chosen) - lines_holding(texts, made[0])) << texts;
}

}  // namespace
