// The road of a careful user (gui/shell/road_window_fixture.h): a window
// without a file chooser says what to install, a refused password does not
// follow the user past "Not now", a bit-class mailbox is protected from
// Settings as at the first start and Settings shows it, and a received message
// shows the size of the file it carries and no payment it does not carry.
#include "gui/shell/road_window_fixture.h"

namespace {

const char kPassword[] = "careful-pass-1";

// A first start with a PATH that holds no file chooser; beside it a first
// start that refuses mismatching passwords, is told "Not now", then protects
// its bit-class coin from Settings > Security.
TEST_F(RoadWindow, CarefulFirstStartAndProtectingABitMailbox) {
  const std::string root = dir_ + "/careful", bare_root = dir_ + "/bare", incoming = dir_ + "/incoming";
  start_testnet(OMBRIX_TESTNET_PROGRAM, root + "/Client_Data", {"--issue", "1", "--into", incoming});
  if (HasFatalFailure()) return;
  const std::vector<std::string> coins = issued(incoming);
  ASSERT_EQ(1u, coins.size());
  share_world(root, bare_root);

  // The window without a chooser: its PATH has the opener only.
  const std::string bare_bin = dir_ + "/bare-bin";
  ASSERT_TRUE(std::filesystem::create_directories(bare_bin));
  stub(bare_bin + "/xdg-open", "#!/bin/sh\nexit 0\n");
  const std::string path = std::getenv("PATH");
  setenv("PATH", bare_bin.c_str(), 1);
  Window& lone = open_window("nochooser", bare_root);
  setenv("PATH", path.c_str(), 1);
  Window& w = open_window("careful", root);

  ok(lone, idle_wait(kCoreWorkMs));
  click(lone, "setup_accept");
  for (const char* pick : {"setup_pick_files", "setup_m_folder|setup_pick_folder"}) {
    SCOPED_TRACE(pick);
    const std::string steps = pick;
    const size_t bar = steps.find('|');
    if (bar != std::string::npos) click(lone, steps.substr(0, bar));
    click(lone, bar == std::string::npos ? steps : steps.substr(bar + 1));
    const std::string now = state(lone);
    EXPECT_TRUE(has(now, "\"toast\":{\"text\":\"No file chooser is available: install zenity")) << now;
    EXPECT_TRUE(has(now, "\"setup_stage\":5,")) << now;
    shot(lone, "no-chooser");
  }

  ok(w, idle_wait(kCoreWorkMs));
  click(w, "setup_accept");
  dialog_answers({coins[0]});
  click(w, "setup_pick_files");
  click(w, "setup_import", kCoreWorkMs);
  ASSERT_TRUE(has(state(w), "\"setup_stage\":4,")) << state(w);
  click(w, "setup_password");
  ok(w, std::string("type ") + kPassword);
  click(w, "setup_confirm");
  ok(w, "type careful-pass-2");
  click(w, "setup_password_go");
  shot(w, "passwords-differ");  // the mismatch under the fields
  EXPECT_TRUE(has(state(w), "\"setup_stage\":4,")) << state(w);
  click(w, "setup_skip");
  ASSERT_TRUE(wait_until(w, "identity page taking clicks", [&] {
    return has(state(w), "\"setup_stage\":6,") && shown(send(w, "ids"), "setup_heal");
  }, kFrameWorkMs));
  shot(w, "identity-ready");  // no password line left on it
  click(w, "setup_continue");
  ASSERT_TRUE(wait_until(w, "mailbox open after the setup", [&] {
    const std::string now = state(w);
    return has(now, "\"setup_stage\":0,") && has(now, "\"modals\":[]");
  }, kFrameWorkMs));
  EXPECT_TRUE(has(address(w), "@bit")) << state(w);

  // Settings > Security offers the review while the coin is plaintext; the
  // wizard's encryption from there is what Settings shows afterwards.
  click(w, "dest#6");
  click(w, "settings_section#3");
  ASSERT_TRUE(wait_until(w, "Review coin file protection offered", [&] {
    return shown(send(w, "ids"), "security_review");
  }, kCoreWorkMs));
  shot(w, "plaintext");
  click(w, "security_review");
  ASSERT_TRUE(has(state(w), "\"setup_stage\":4,")) << state(w);
  click(w, "setup_password");
  ok(w, std::string("type ") + kPassword);
  click(w, "setup_confirm");
  ok(w, std::string("type ") + kPassword);
  click(w, "setup_password_go", kCoreWorkMs);
  ASSERT_TRUE(wait_until(w, "Settings back after the encryption", [&] {
    return has(state(w), "\"setup_stage\":0,");
  }, kCoreWorkMs));
  EXPECT_TRUE(wait_until(w, "Settings > Security reading the coin as encrypted", [&] {
    const std::string ids = send(w, "ids");
    return shown(ids, "settings_encrypt") && !shown(ids, "security_review");
  }, kCoreWorkMs));
  shot(w, "encrypted");

  // A bit-class mailbox may set up encryption from Settings too.
  click(w, "settings_encrypt");
  std::string now = state(w);
  EXPECT_TRUE(has(now, "\"modals\":[\"security\"]")) << now;
  EXPECT_FALSE(has(now, "kilo-class")) << now;
  shot(w, "encrypt-dialog");
  click(w, "sec_no");
  EXPECT_TRUE(has(state(w), "\"modals\":[]")) << state(w);
}

// A message with a well-compressing attachment and no payment: the recipient
// sees the attachment's own size and no Claim or Reject.
TEST_F(RoadWindow, AReceivedAttachmentShowsItsSizeAndNoUnpaidClaim) {
  const std::string sender_root = dir_ + "/sender", recipient_root = dir_ + "/recipient";
  const std::string incoming = dir_ + "/incoming";
  start_testnet(OMBRIX_TESTNET_PROGRAM, sender_root + "/Client_Data", {"--issue", "2", "--into", incoming});
  if (HasFatalFailure()) return;
  share_world(sender_root, recipient_root);
  const std::vector<std::string> coins = issued(incoming);
  ASSERT_EQ(2u, coins.size());
  Window& sender = open_window("sender", sender_root);
  Window& recipient = open_window("recipient", recipient_root);
  ASSERT_NO_FATAL_FAILURE(first_start(sender, coins[0]));
  ASSERT_NO_FATAL_FAILURE(first_start(recipient, coins[1]));
  const std::string to = address(recipient);
  ASSERT_TRUE(has(to, "@")) << to;

  // 3 MB of one repeated line: stored as a few kilobytes.
  std::string text;
  const std::string line = "The same ledger line, again and again.\n";
  while (text.size() + line.size() <= 3u * 1024 * 1024) text += line;
  const std::string attachment = dir_ + "/ledger.txt";
  ASSERT_TRUE(test_write_file(attachment, text));
  click(sender, "compose");
  click(sender, "compose_to");
  ok(sender, "type " + to);
  click(sender, "compose_subject");
  ok(sender, "type Ledger");
  click(sender, "compose_body");
  ok(sender, "type The ledger is attached.");
  dialog_answers({attachment});
  click(sender, "compose_attach");
  EXPECT_TRUE(has(state(sender), "\"files\":1,")) << state(sender);
  ok(sender, "click compose_send");
  ok(sender, idle_wait(kCoreWorkMs));

  ASSERT_TRUE(wait_for_row(recipient, "Ledger")) << state(recipient);
  click(recipient, "mail_row", kCoreWorkMs);
  std::string ids;
  ASSERT_TRUE(wait_until(recipient, "the attachment card of the open message", [&] {
    ids = send(recipient, "ids");
    return shown(ids, "reading_attach_card");
  }, kCoreWorkMs));
  shot(recipient, "reading");
  const std::string card = label_of(ids, "reading_attach_card");
  EXPECT_TRUE(has(card, "ledger.txt")) << ids;
  const double mib = static_cast<double>(text.size()) / (1024 * 1024);
  char size[32];
  std::snprintf(size, sizeof size, "%.1f MiB", mib);
  EXPECT_TRUE(has(card, size)) << "expected " << size << " in " << card;
  EXPECT_TRUE(shown(ids, "act_reply")) << ids;
  EXPECT_FALSE(shown(ids, "act_claim")) << ids;
  EXPECT_FALSE(shown(ids, "act_reject")) << ids;
}

}  // namespace
