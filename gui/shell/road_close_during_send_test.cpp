// A window closed during a send, closed the way a title bar's close button
// does it (the window manager's WM_DELETE_WINDOW, gui/shell/
// x11_close_test_support.h), driven otherwise as a person drives the window
// (gui/shell/road_window_fixture.h): the window stays with its closing
// notice until the message is out, then ends by itself; a second close
// quits at once and the send goes on at the next start, as the notice says.
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "gui/shell/road_window_fixture.h"
#include "gui/shell/x11_close_test_support.h"

namespace {

class RoadClose : public RoadWindow {
 protected:
  // The window manager's close of `w`'s window.
  void close_window(const Window& w) {
    std::string error;
    ASSERT_TRUE(x11_close_window_of(w.pid, &error)) << w.name << ": " << error;
  }

  // Waits for `w`'s process to end by itself; its exit code.
  int ended(Window& w, int floor_ms) {
    const int rc = test_program_wait(w.pid, road_wait_ms(floor_ms));
    w.pid = -1;  // nothing left to quit at the end
    return rc;
  }

  // Compose to `to` with one attachment, sent while the send holds after
  // copying it; answers once the window shows the send preparing.
  void send_held(const Window& w, const std::string& to, const std::string& subject, const std::string& hold) {
    const std::string attachment = dir_ + "/" + subject + ".txt";
    ASSERT_TRUE(test_write_file(attachment, "Notes for " + subject + ".\n"));
    click(w, "compose");
    // Compose opens with To focused, and To's suggestions of known
    // addresses cover the Subject under it: the body first, To last.
    for (const auto& [field, text] :
         {std::pair<std::string, std::string>{"compose_body", "Hello."}, {"compose_subject", subject}, {"compose_to", to}}) {
      click(w, field);
      ok(w, "key ctrl+a");
      ok(w, "type " + text);
    }
    dialog_answers({attachment});
    click(w, "compose_attach");
    const std::string filled = state(w);
    ASSERT_TRUE(has(filled, "\"to\":\"" + to + "\",\"subject\":\"" + subject + "\"")) << filled;
    ASSERT_TRUE(has(filled, "\"files\":1,")) << filled;
    ASSERT_TRUE(test_write_file(hold, "hold\n"));
    ok(w, "click compose_send");
    ASSERT_TRUE(wait_until(w, "the send preparing its attachment", [&] {
      return has(state(w), "\"message\":\"Staging attachment 1 of 1\"");
    }, kCoreWorkMs));
  }

  void expect_closing_notice(const Window& w, const std::string& step) {
    ASSERT_TRUE(wait_until(w, "the closing notice", [&] { return has(state(w), "\"closing\"]"); }, kFrameWorkMs));
    // The window goes on drawing frames with the notice up.
    ASSERT_TRUE(std::filesystem::exists(w.socket)) << w.name << ": the window ended at its first close";
    EXPECT_TRUE(has(state(w), "\"closing\"]")) << "the notice of a later frame";
    ASSERT_TRUE(std::filesystem::exists(w.socket)) << w.name << ": the window ended at its first close";
    shot(w, step);
    const std::string now = state(w);
    EXPECT_TRUE(has(now, "\"sending\":true")) << now;
  }

  // Waits until `w`'s window has ended its frames: the automation channel
  // goes with them and takes its socket away.
  void window_gone(const Window& w) {
    const RoadDeadline deadline(kFrameWorkMs);
    while (std::filesystem::exists(w.socket)) {
      ASSERT_FALSE(deadline.passed()) << w.name << ": the window still runs " << deadline.waited_ms()
                                      << " ms after its second close";
      usleep(100 * 1000);
    }
  }
};

// One close of the window while the message is still being prepared: the
// window stays with "Finishing sending before closing..." and ends by itself
// once the message is out; the recipient gets it with the sender gone. Then
// a second window on the sender's folder, closed twice: it quits without
// waiting, and the next start sends the message.
TEST_F(RoadClose, AClosedWindowFinishesItsSendAndASecondCloseLeavesItToTheNextStart) {
  const std::string sender_root = dir_ + "/closer", recipient_root = dir_ + "/reader";
  const std::string incoming = dir_ + "/incoming";
  start_testnet(OMBRIX_TESTNET_PROGRAM, sender_root + "/Client_Data", {"--issue", "2", "--into", incoming});
  if (HasFatalFailure()) return;
  share_world(sender_root, recipient_root);
  const std::vector<std::string> coins = issued(incoming);
  ASSERT_EQ(2u, coins.size());
  // The send holds after copying each attachment while this file is there.
  const std::string hold = dir_ + "/send-hold";
  setenv("OMBRIX_ROAD_SEND_HOLD", hold.c_str(), 1);
  Window& sender = open_window("closer", sender_root, OMBRIX_ROAD_WINDOW_PROGRAM);
  Window& recipient = open_window("reader", recipient_root);
  ASSERT_NO_FATAL_FAILURE(first_start(sender, coins[0]));
  ASSERT_NO_FATAL_FAILURE(first_start(recipient, coins[1]));
  const std::string to = address(recipient);
  ASSERT_TRUE(has(to, "@")) << state(recipient);

  // One close: the notice, and the window waits for its send.
  ASSERT_NO_FATAL_FAILURE(send_held(sender, to, "Closed while sending", hold));
  ASSERT_NO_FATAL_FAILURE(close_window(sender));
  ASSERT_NO_FATAL_FAILURE(expect_closing_notice(sender, "closing-notice"));
  ASSERT_EQ(0, kill(sender.pid, 0)) << "the window ended with its send unfinished";
  ASSERT_EQ(0, unlink(hold.c_str()));
  const int rc = ended(sender, kMailWaitMs);
  EXPECT_EQ(0, rc) << test_child_result_text(rc, road_wait_ms(kMailWaitMs)) << "\n" << test_read_file(sender.output);
  // Nothing of the sender runs any more: only a send finished before its
  // exit reaches the recipient.
  ASSERT_TRUE(wait_for_row(recipient, "Closed while sending")) << state(recipient);
  shot(recipient, "received");

  // Two closes: the second quits now, and the next start sends.
  Window& again = open_window("closer2", sender_root, OMBRIX_ROAD_WINDOW_PROGRAM);
  ok(again, idle_wait(kCoreWorkMs));
  ASSERT_NO_FATAL_FAILURE(send_held(again, to, "Closed twice", hold));
  ASSERT_NO_FATAL_FAILURE(close_window(again));
  ASSERT_NO_FATAL_FAILURE(expect_closing_notice(again, "closing-notice-again"));
  ASSERT_NO_FATAL_FAILURE(close_window(again));
  ASSERT_NO_FATAL_FAILURE(window_gone(again));
  // The core finishes copying the attachment before the process ends.
  ASSERT_EQ(0, unlink(hold.c_str()));
  const int second_rc = ended(again, kMailWaitMs);
  EXPECT_EQ(0, second_rc) << test_child_result_text(second_rc, road_wait_ms(kMailWaitMs)) << "\n"
                          << test_read_file(again.output);
  unsetenv("OMBRIX_ROAD_SEND_HOLD");
  Window& third = open_window("closer3", sender_root, OMBRIX_ROAD_WINDOW_PROGRAM);
  ok(third, idle_wait(kCoreWorkMs));
  ASSERT_TRUE(wait_for_row(recipient, "Closed twice")) << state(recipient);
  shot(third, "after-the-next-start");
}

}  // namespace
