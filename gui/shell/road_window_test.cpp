// The product's road driven as a person drives it (gui/shell/road_window_fixture.h):
// a first start and a deposit, mail both ways, the world's themes.
#include "gui/shell/road_window_fixture.h"

namespace {
// A first start on an empty data folder: the disclaimer, coins for the
// address, "Not now" to a password, the mailbox; then Wallet > Add funds
// deposits the rest of the world's coins and Withdraw writes a .bin file.
TEST_F(RoadWindow, FirstStartDepositAndWithdrawToAFile) {
  const std::string root = dir_ + "/mailbox", incoming = dir_ + "/incoming";
  start_testnet(OMBRIX_TESTNET_PROGRAM, root + "/Client_Data", {"--issue", "3", "--into", incoming});
  if (HasFatalFailure()) return;
  const std::vector<std::string> coins = issued(incoming);
  ASSERT_EQ(3u, coins.size());
  Window& w = open_window("first", root);
  ASSERT_NO_FATAL_FAILURE(first_start(w, coins[0]));
  EXPECT_TRUE(has(address(w), "@bit")) << state(w);  // the coin became the address

  click(w, "dest#2");  // Wallet
  click(w, "wtab_add");
  dialog_answers({coins[1], coins[2]});
  click(w, "wallet_pick_files");
  click(w, "wallet_submit", kCoreWorkMs);
  shot(w, "deposited");
  std::string now = state(w);
  EXPECT_TRUE(has(now, "\"outcome\":\"Deposited 2 TK\"")) << now;
  EXPECT_TRUE(has(now, "{\"name\":\"Default\",\"total\":2.00,\"bank\":2.00")) << now;

  const std::string withdrawn = dir_ + "/withdrawn";
  std::filesystem::create_directories(withdrawn);
  click(w, "wtab_withdraw");
  click(w, "wd_bin");
  click(w, "wallet_amount");
  ok(w, "type 1");
  dialog_answers({withdrawn});
  click(w, "wallet_pick_dest");
  click(w, "wallet_submit", kCoreWorkMs);
  shot(w, "withdrawn");
  now = state(w);
  EXPECT_TRUE(has(now, "\"outcome\":\"Exported 1 TK\"")) << now;
  EXPECT_TRUE(has(now, "{\"name\":\"Default\",\"total\":1.00,")) << now;
  std::vector<std::string> files;
  if (std::filesystem::is_directory(withdrawn))
    for (const auto& e : std::filesystem::directory_iterator(withdrawn)) files.push_back(e.path().string());
  ASSERT_EQ(1u, files.size());
  EXPECT_EQ(".bin", std::filesystem::path(files[0]).extension().string());
}

// Two windows, each on its own data folder: the sender writes to the
// recipient with an attachment; the recipient reads it, saves the attachment
// and opens its folder, and replies; the reply reaches the sender.
TEST_F(RoadWindow, SendReadDownloadOpenAndReply) {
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
  const std::string to = address(recipient), from = address(sender);
  ASSERT_TRUE(has(to, "@") && has(from, "@") && to != from) << to << " " << from;

  const std::string attachment = dir_ + "/figures.txt";
  ASSERT_TRUE(test_write_file(attachment, "Figures for the road.\n"));
  click(sender, "compose");
  click(sender, "compose_to");
  ok(sender, "type " + to);
  click(sender, "compose_subject");
  ok(sender, "type Road figures");
  click(sender, "compose_body");
  ok(sender, "type The figures are attached.");
  dialog_answers({attachment});
  click(sender, "compose_attach");
  EXPECT_TRUE(has(state(sender), "\"files\":1,")) << state(sender);
  ok(sender, "click compose_send");
  EXPECT_TRUE(has(state(sender), "\"sending\":true")) << state(sender);  // the sending pane
  shot(sender, "sending");
  ok(sender, idle_wait(kCoreWorkMs));
  EXPECT_TRUE(has(state(sender), "\"compose\":{\"open\":false")) << state(sender);
  // A send to an address not among the contacts ends on "Save this
  // recipient?" in a corner; the window behind it goes on working.
  const auto prompting = [&](const Window& w) { return has(state(w), "\"modals\":[\"contact\"]"); };
  ASSERT_TRUE(wait_until(sender, "\"Save this recipient?\" prompt", [&] { return prompting(sender); }, kCoreWorkMs));
  shot(sender, "save-recipient");
  click(sender, "folder#2");  // Sent
  click(sender, "status_refresh");
  std::string now = state(sender);
  EXPECT_TRUE(has(now, "\"subject\":\"Road figures\",")) << now;
  EXPECT_TRUE(has(now, "\"modals\":[\"contact\"]")) << now;

  ASSERT_TRUE(wait_for_row(recipient, "Road figures")) << state(recipient);
  click(recipient, "mail_row", kCoreWorkMs);
  now = state(recipient);
  EXPECT_TRUE(has(now, "\"reading\":{\"id\":")) << now;
  EXPECT_TRUE(has(now, "\"unread\":false")) << now;
  shot(recipient, "reading");
  const std::string saved = dir_ + "/downloads";
  std::filesystem::create_directories(saved);
  dialog_answers({saved + "/figures.txt"});
  click(recipient, "reading_attach_card");
  // The save dialog and the opener run beside the frames, where wait-idle
  // does not look: their results are waited for by idle waits.
  EXPECT_TRUE(wait_until(recipient, "attachment saved by the dialog's answer",
                         [&] { return !test_read_file(saved + "/figures.txt").empty(); }, kOutsideWaitMs));
  EXPECT_EQ("Figures for the road.\n", test_read_file(saved + "/figures.txt"));
  click(recipient, "attach_btn");  // Open folder
  shot(recipient, "downloaded");
  EXPECT_TRUE(wait_until(recipient, "folder handed to the opener",
                         [&] { return !test_read_file(dir_ + "/opened").empty(); }, kOutsideWaitMs));
  EXPECT_EQ("file://" + saved + "\n", test_read_file(dir_ + "/opened"));

  click(recipient, "act_reply");
  EXPECT_TRUE(has(state(recipient), "\"subject\":\"Re: Road figures\"")) << state(recipient);
  ok(recipient, "type Thanks, got them.");
  ok(recipient, "click compose_send");
  ok(recipient, idle_wait(kCoreWorkMs));
  // The recipient's own prompt for the sender's address: "Not now".
  EXPECT_TRUE(wait_until(recipient, "\"Save this recipient?\" prompt", [&] { return prompting(recipient); },
                         kCoreWorkMs));
  click(recipient, "contact_skip");
  EXPECT_FALSE(prompting(recipient)) << state(recipient);

  // The reply shows in the sender's Inbox with its prompt still open; then
  // the sender gives the recipient a name.
  click(sender, "folder");  // Inbox
  EXPECT_TRUE(wait_for_row(sender, "Re: Road figures"));
  shot(sender, "reply");
  EXPECT_TRUE(prompting(sender)) << state(sender);
  click(sender, "contact_name");
  ok(sender, "type Road recipient");
  click(sender, "contact_save", kCoreWorkMs);
  now = state(sender);
  EXPECT_TRUE(has(now, "\"modals\":[]")) << now;
  EXPECT_TRUE(has(now, "\"subject\":\"Re: Road figures\",")) << now;
}

// The world's theme catalogue in Settings > Themes: it lists the world's
// themes, one installs from the world, shows as installed and is applied.
TEST_F(RoadWindow, TheWorldsThemesListInstallAndApply) {
  const std::string root = dir_ + "/themes", incoming = dir_ + "/incoming";
  start_testnet(OMBRIX_TESTNET_PROGRAM, root + "/Client_Data", {"--issue", "1", "--into", incoming});
  if (HasFatalFailure()) return;
  const std::string base = logged("Themes service: ");
  const std::string ca = logged("(CA certificate ");
  ASSERT_TRUE(has(base, "https://" + address_ + ":")) << test_read_file(log_);
  ASSERT_FALSE(ca.empty()) << test_read_file(log_);
  // The window trusts the world's certificates and looks for its themes there.
  setenv("CURL_CA_BUNDLE", ca.substr(0, ca.size() - 1).c_str(), 1);
  setenv("OMBRIX_ROAD_THEMES_BASE", base.c_str(), 1);
  const std::vector<std::string> coins = issued(incoming);
  ASSERT_EQ(1u, coins.size());
  Window& w = open_window("themes", root, OMBRIX_ROAD_WINDOW_PROGRAM);
  unsetenv("CURL_CA_BUNDLE");
  unsetenv("OMBRIX_ROAD_THEMES_BASE");
  ASSERT_NO_FATAL_FAILURE(first_start(w, coins[0]));

  click(w, "dest#6");  // Settings
  click(w, "settings_section#7");  // Themes: opening it refreshes the catalogue
  // Each catalogue entry offers Install; the installed themes follow the
  // seven built-in ones in the list above.
  std::string ids;
  ASSERT_TRUE(wait_until(w, "catalogue entry theme_install_1", [&] {
    ids = send(w, "ids");
    return shown(ids, "theme_install_1");
  }, kCoreWorkMs)) << ids;
  shot(w, "catalogue");
  EXPECT_TRUE(shown(ids, "theme_install_0")) << ids;
  EXPECT_FALSE(shown(ids, "theme_install_2")) << ids;
  EXPECT_FALSE(shown(ids, "theme_opt#7")) << ids;

  click(w, "theme_install_0");
  EXPECT_TRUE(wait_until(w, "installed theme theme_opt#7", [&] {
    ids = send(w, "ids");
    return shown(ids, "theme_opt#7");
  }, kCoreWorkMs)) << ids;
  shot(w, "installed");
  EXPECT_EQ("Harbour", label_of(ids, "theme_opt#7")) << ids;
  EXPECT_FALSE(shown(ids, "theme_install_0")) << ids;  // its card says Installed
  EXPECT_TRUE(shown(ids, "theme_install_1")) << ids;
  EXPECT_FALSE(shown(ids, "theme_uninstall")) << ids;

  click(w, "theme_opt#7");
  shot(w, "applied");
  ids = send(w, "ids");
  EXPECT_TRUE(shown(ids, "theme_uninstall")) << ids;  // offered for an installed theme in use
}

}  // namespace
