// What the window says of a send, driven as a person drives the window
// (gui/shell/road_window_fixture.h): a send one recipient refuses never reads
// as sent, with Compose open or closed; a large attachment's copy shows its
// progress and stops at a cancel; with every node down the status bar shows
// the nodes the send just saw fail, the wait stays on screen and a cancel
// takes effect at once.
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "gui/shell/road_window_fixture.h"

namespace {

// The number after `"key":` in a state reply, -1 when there is none.
int number_of(const std::string& now, const std::string& key) {
  const size_t at = now.find("\"" + key + "\":");
  return at == std::string::npos ? -1 : std::atoi(now.c_str() + at + key.size() + 3);
}

// The message goes to the window's own address, which the world delivers
// to, and to an address the world refuses for good. First with Compose open
// to the end, then closed while the send is still being prepared: either
// way the send stays failed, the form comes back to the refused address
// alone, and no save-recipient card is offered. Then a large attachment's
// copy: its progress shows while it is copied, and a cancel stops it.
TEST_F(RoadWindow, APartlyRefusedSendStaysFailedForTheRefusedAloneAndALargeCopyStopsAtACancel) {
  const std::string root = dir_ + "/truth", incoming = dir_ + "/incoming";
  start_testnet(OMBRIX_TESTNET_PROGRAM, root + "/Client_Data", {"--issue", "1", "--into", incoming});
  if (HasFatalFailure()) return;
  const std::vector<std::string> coins = issued(incoming);
  ASSERT_EQ(1u, coins.size());
  const std::string send_hold = dir_ + "/send-hold", copy_hold = dir_ + "/copy-hold";
  setenv("OMBRIX_ROAD_SEND_HOLD", send_hold.c_str(), 1);
  setenv("OMBRIX_ROAD_COPY_HOLD", copy_hold.c_str(), 1);
  Window& w = open_window("truth", root, OMBRIX_ROAD_WINDOW_PROGRAM);
  unsetenv("OMBRIX_ROAD_SEND_HOLD");
  unsetenv("OMBRIX_ROAD_COPY_HOLD");
  ASSERT_NO_FATAL_FAILURE(first_start(w, coins[0]));
  const std::string own = address(w), nobody = "9.9.9@bit";
  ASSERT_TRUE(has(own, "@")) << state(w);
  const std::string line =
      "\"error\":\"Send incomplete: 1/2 recipients accepted; Sent copy saved. Not reached: " + nobody;

  // Compose opened and each field typed over (it may hold the last message).
  const auto write = [&](const std::string& to, const std::string& subject, bool open = true) {
    if (open) click(w, "compose");
    for (const auto& [field, text] : {std::pair<std::string, std::string>{"compose_to", to},
                                      {"compose_subject", subject},
                                      {"compose_body", "Hello both."}}) {
      click(w, field);
      ok(w, "key ctrl+a");
      ok(w, "type " + text);
    }
  };
  const auto ended = [&] {
    const std::string now = state(w);
    return !has(now, "\"sending\":true") && has(now, "\"background_sends\":0,") &&
           (has(now, "\"failed_kept\":true") || has(now, "\"modals\":[\"contact\"]") || has(now, "\"text\":\"Sent"));
  };
  const auto expect_refused_alone = [&](const std::string& subject) {
    const std::string now = state(w);
    EXPECT_TRUE(has(now, "\"failed_kept\":true")) << now;
    EXPECT_TRUE(has(now, line)) << now;
    EXPECT_TRUE(has(now, "\"to\":\"" + nobody + "\",\"subject\":\"" + subject + "\""))
        << "To is not the refused alone\n"
        << now;
    EXPECT_FALSE(has(now, "\"text\":\"Sent")) << now;
    EXPECT_FALSE(has(now, "\"text\":\"Message sent")) << now;
    EXPECT_FALSE(has(now, "\"contact\"")) << "the save-recipient card of a sent message\n" << now;
  };

  // Compose open to the end.
  write(own + ", " + nobody, "Open to the end");
  ok(w, "click compose_send");
  ASSERT_TRUE(wait_until(w, "the open send's end", ended, kMailWaitMs));
  shot(w, "refused-compose-open");
  expect_refused_alone("Open to the end");
  // Send again goes to the refused address alone: refused again.
  ok(w, "click compose_send");
  ASSERT_TRUE(wait_until(w, "the second send's end", ended, kMailWaitMs));
  EXPECT_TRUE(
      has(state(w), "\"error\":\"Send incomplete: 0/1 recipients accepted; Sent copy saved. Not reached: " + nobody))
      << state(w);
  click(w, "modal_close");

  // Compose closed while the send is held in its preparation.
  const std::string note = dir_ + "/note.txt";
  ASSERT_TRUE(test_write_file(note, "a small note\n"));
  write(own + ", " + nobody, "Closed midway");
  dialog_answers({note});
  click(w, "compose_attach");
  ASSERT_TRUE(test_write_file(send_hold, "hold\n"));
  ok(w, "click compose_send");
  ASSERT_TRUE(wait_until(
      w, "the send preparing its attachment",
      [&] { return has(state(w), "\"message\":\"Staging attachment 1 of 1\""); }, kCoreWorkMs));
  click(w, "modal_close");
  EXPECT_TRUE(has(state(w), "\"background_sends\":1,")) << state(w);
  ASSERT_EQ(0, unlink(send_hold.c_str()));
  ASSERT_TRUE(wait_until(w, "the background send's end", ended, kMailWaitMs));
  click(w, "compose");
  shot(w, "refused-compose-closed");
  expect_refused_alone("Closed midway");

  // A large attachment: the copy shows how far it got, and a cancel stops it.
  const std::string film = dir_ + "/film.bin";
  {
    std::ofstream out(film, std::ios::binary);
    const std::string block(1 << 20, 'f');
    for (int mib = 0; mib < 16; mib++) out << block;
  }
  click(w, "compose_file_x#0");  // the note of the last message
  ASSERT_TRUE(has(state(w), "\"files\":0,")) << state(w);
  write(own, "Large film", false);  // Compose is open
  dialog_answers({film});
  click(w, "compose_attach");
  ASSERT_TRUE(test_write_file(copy_hold, "hold\n"));
  ok(w, "click compose_send");
  ASSERT_TRUE(wait_until(
      w, "the copy's progress between its start and end",
      [&] {
        const std::string now = state(w);
        const int overall = number_of(now, "overall_pct");
        return has(now, "\"message\":\"Staging attachment 1 of 1\"") && overall > 0 && overall < 25;
      },
      kCoreWorkMs));
  shot(w, "large-copy-progress");
  ok(w, "click compose_cancel_send");
  const bool taken = wait_until(
      w, "the cancel taken by the core", [&] { return has(state(w), "\"send_cancel\":2,"); }, kCoreWorkMs);
  ASSERT_EQ(0, unlink(copy_hold.c_str()));
  ASSERT_TRUE(taken);
  ASSERT_TRUE(wait_until(
      w, "the cancelled send's end", [&] { return has(state(w), "\"sending\":false"); }, kCoreWorkMs));
  shot(w, "large-copy-cancelled");
  const std::string now = state(w);
  EXPECT_TRUE(has(now, "\"error\":\"Send cancelled. Your message is still here to edit or send again.\"")) << now;
  EXPECT_TRUE(has(now, "\"subject\":\"Large film\"")) << now;
  EXPECT_FALSE(has(now, "\"text\":\"Sent")) << now;
}

// Every node goes down before Send. The send waits to retry and says so; the
// status bar then shows the nodes failing rather than the last refresh's
// count; the wait stays on screen; a cancel puts the message in Drafts at
// once rather than at the retry's turn, where its row shows its time and a
// click opens it in Compose.
TEST_F(RoadWindow, WithEveryNodeDownTheStatusBarShowsItTheWaitStaysAndACancelIsPrompt) {
  const std::string root = dir_ + "/downer", incoming = dir_ + "/incoming";
  start_testnet(OMBRIX_TESTNET_PROGRAM, root + "/Client_Data", {"--issue", "1", "--into", incoming});
  if (HasFatalFailure()) return;
  const std::vector<std::string> coins = issued(incoming);
  ASSERT_EQ(1u, coins.size());
  Window& w = open_window("downer", root);
  ASSERT_NO_FATAL_FAILURE(first_start(w, coins[0]));
  const std::string own = address(w);
  click(w, "status_refresh", kCoreWorkMs);
  ASSERT_TRUE(wait_until(
      w, "the nodes counted up", [&] { return number_of(state(w), "kaldu_ok") > 0; }, kCoreWorkMs));

  click(w, "compose");
  click(w, "compose_to");
  ok(w, "type " + own);
  click(w, "compose_subject");
  ok(w, "type Nobody home");
  click(w, "compose_body");
  ok(w, "type Written while the world was down.");
  stop_testnet();
  ok(w, "click compose_send");
  ASSERT_TRUE(wait_until(
      w, "the wait to retry", [&] { return has(state(w), "\"message\":\"Waiting to retry in "); }, kMailWaitMs));
  ASSERT_TRUE(wait_until(
      w, "the status bar's count of the failed nodes", [&] { return number_of(state(w), "kaldu_ok") == 0; },
      kCoreWorkMs));
  shot(w, "waiting-nodes-down");
  // The wait stays on screen from frame to frame.
  for (int i = 0; i < 12; i++) {
    send(w, "wait-idle 250");  // busy while the send waits: frames all the same
    const std::string now = state(w);
    ASSERT_TRUE(has(now, "\"message\":\"Waiting to retry in ")) << "the wait left the screen\n" << now;
  }

  ok(w, "click compose_cancel_send");
  // Far less than the minute the retry waits for: the cancel does not wait
  // for its turn (a hang bound, not a speed goal).
  ASSERT_TRUE(wait_until(
      w, "the stopped send put away",
      [&] {
        const std::string now = state(w);
        return has(now, "\"sending\":false") && has(now, "\"compose\":{\"open\":false");
      },
      45000));
  shot(w, "cancelled-to-drafts");
  click(w, "folder#3");  // Drafts
  const std::string drafts = state(w);
  const size_t row = drafts.find("\"subject\":\"Nobody home\",");
  ASSERT_NE(std::string::npos, row) << drafts;
  const size_t time = drafts.find("\"time\":\"", row);
  ASSERT_NE(std::string::npos, time) << drafts;
  EXPECT_NE('"', drafts[time + 8]) << "the draft's row shows no time\n" << drafts;
  shot(w, "the-draft");
  // The stopped message opens in Compose, to be edited and sent again.
  click(w, "mail_row#0", kCoreWorkMs);
  ASSERT_TRUE(wait_until(
      w, "the draft open in Compose",
      [&] {
        const std::string now = state(w);
        return has(now, "\"compose\":{\"open\":true,\"to\":\"" + own + "\",\"subject\":\"Nobody home\"");
      },
      kFrameWorkMs));
  EXPECT_TRUE(has(state(w), "\"body\":\"Written while the world was down.\"")) << state(w);
  shot(w, "the-draft-in-compose");
}

}  // namespace
