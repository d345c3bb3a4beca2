// The compose window driven as a person drives it (gui/shell/road_window_fixture.h):
// a mistyped address and its correction, the send, the save prompt that
// follows it, and the next new message.
#include <cstdlib>

#include "gui/shell/road_window_fixture.h"

namespace {

struct Box {
  float x = 0, y = 0, w = 0, h = 0;
  float bottom() const { return y + h; }
};

// The box `ids` gives the element `ref`; false when it is not on screen.
bool box_of(const std::string& ids, const std::string& ref, Box* out) {
  const size_t at = ids.find("{\"ref\":\"" + ref + "\",");
  if (at == std::string::npos) return false;
  const size_t end = ids.find('}', at);
  float* fields[] = {&out->x, &out->y, &out->w, &out->h};
  const char* keys[] = {"\"x\":", "\"y\":", "\"w\":", "\"h\":"};
  for (int i = 0; i < 4; i++) {
    const size_t key = ids.find(keys[i], at);
    if (key == std::string::npos || key > end) return false;
    *fields[i] = std::strtof(ids.c_str() + key + std::strlen(keys[i]), nullptr);
  }
  return true;
}

// A mailbox on its own, writing to itself. The To field takes an address
// the parser refuses: the reason, wider than the field, stands on its own
// line under it and the typed address stays readable. Corrected, the message
// goes; "Save this recipient?" then opens in the corner above the status bar,
// whose Refresh stays in reach; and the next new message starts as plain text.
TEST_F(RoadWindow, ComposeAddressErrorSendSavePromptAndTheNextMessage) {
  const std::string root = dir_ + "/compose", incoming = dir_ + "/incoming";
  start_testnet(OMBRIX_TESTNET_PROGRAM, root + "/Client_Data", {"--issue", "1", "--into", incoming});
  if (HasFatalFailure()) return;
  const std::vector<std::string> coins = issued(incoming);
  ASSERT_EQ(1u, coins.size());
  Window& w = open_window("compose", root);
  ASSERT_NO_FATAL_FAILURE(first_start(w, coins[0]));
  const std::string me = address(w);
  ASSERT_TRUE(has(me, "@")) << state(w);

  click(w, "compose");
  std::string ids = send(w, "ids");
  EXPECT_EQ("Plain text", label_of(ids, "compose_body_format")) << ids;
  Box to_before, subject_before;
  ASSERT_TRUE(box_of(ids, "compose_to", &to_before)) << ids;
  ASSERT_TRUE(box_of(ids, "compose_subject", &subject_before)) << ids;
  const float gap_before = subject_before.y - to_before.bottom();

  const std::string mistyped = "bob@nowhere";
  click(w, "compose_to");
  ok(w, "type " + mistyped);
  click(w, "compose_subject");
  ok(w, "type Road compose");
  click(w, "compose_body");
  ok(w, "type A few words.");
  click(w, "compose_send");
  shot(w, "address-error");
  std::string now = state(w);
  EXPECT_TRUE(has(now, "\"compose\":{\"open\":true,\"to\":\"" + mistyped + "\"")) << now;
  EXPECT_TRUE(has(now, "\"error\":\"" + mistyped + ": ")) << now;
  // The error line takes a line of its own between To and Subject; To keeps
  // its place and its text.
  ids = send(w, "ids");
  Box to_after, subject_after;
  ASSERT_TRUE(box_of(ids, "compose_to", &to_after)) << ids;
  ASSERT_TRUE(box_of(ids, "compose_subject", &subject_after)) << ids;
  EXPECT_EQ(to_before.x, to_after.x) << ids;
  EXPECT_EQ(to_before.w, to_after.w) << ids;
  EXPECT_GT(subject_after.y - to_after.bottom(), gap_before + to_after.h / 2)
      << "no line for the error under the To field\n" << ids;

  // Corrected: the whole field selected and typed over.
  click(w, "compose_to");
  ok(w, "key ctrl+a");
  ok(w, "type " + me);
  ids = send(w, "ids");
  ASSERT_TRUE(box_of(ids, "compose_subject", &subject_after)) << ids;
  EXPECT_EQ(subject_before.y, subject_after.y) << "the error line stayed after the address changed\n" << ids;
  ok(w, "click compose_send");
  ok(w, idle_wait(kCoreWorkMs));
  EXPECT_TRUE(has(state(w), "\"compose\":{\"open\":false")) << state(w);

  const auto prompting = [&] { return has(state(w), "\"modals\":[\"contact\"]"); };
  ASSERT_TRUE(wait_until(w, "\"Save this recipient?\" prompt", prompting, kCoreWorkMs));
  shot(w, "save-recipient");
  ids = send(w, "ids");
  Box save, skip, never, refresh;
  ASSERT_TRUE(box_of(ids, "contact_save", &save)) << ids;
  ASSERT_TRUE(box_of(ids, "contact_skip", &skip)) << ids;
  ASSERT_TRUE(box_of(ids, "contact_dont_ask", &never)) << ids;
  ASSERT_TRUE(box_of(ids, "status_refresh", &refresh)) << ids;
  EXPECT_FALSE(covered(ids, "status_refresh")) << "Refresh is under the prompt\n" << ids;
  for (const Box& b : {save, skip, never}) EXPECT_LT(b.bottom(), refresh.y) << ids;
  EXPECT_EQ(save.y + save.h / 2, skip.y + skip.h / 2) << "Save contact and Not now share a row\n" << ids;
  click(w, "contact_skip");
  EXPECT_TRUE(has(state(w), "\"modals\":[]")) << state(w);

  // The next new message: plain text, as nobody chose otherwise.
  click(w, "compose");
  ids = send(w, "ids");
  shot(w, "next-message");
  EXPECT_EQ("Plain text", label_of(ids, "compose_body_format")) << ids;
  EXPECT_TRUE(has(state(w), "\"compose\":{\"open\":true,\"to\":\"\",\"subject\":\"\",\"body\":\"\"")) << state(w);
}

}  // namespace
