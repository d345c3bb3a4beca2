// The counts over the message list and the first session's profile, driven
// as a person drives the window (gui/shell/road_window_fixture.h).
#include "gui/shell/road_window_fixture.h"

// The first session: the profile reads the identity the setup just made,
// with no "No Ombrix identity available yet" over it and a save that is not
// refused for an unread record. Then three messages to the window's own
// mailbox: two of Sent's rows picked and trashed together, then the last by
// its trash icon, leave "1 total" and "0 total" over the list, also after F5
// and a folder switch.
TEST_F(RoadWindow, TheProfileReadsTheNewIdentityAndTheCountsFollowTrashedRows) {
  const std::string root = dir_ + "/counts", incoming = dir_ + "/incoming";
  start_testnet(OMBRIX_TESTNET_PROGRAM, root + "/Client_Data", {"--issue", "1", "--into", incoming});
  if (HasFatalFailure()) return;
  const std::vector<std::string> coins = issued(incoming);
  ASSERT_EQ(1u, coins.size());
  Window& w = open_window("counts", root);
  // The total the list header shows ("3 unread · 5 total"), or -1.
  const auto header_total = [&](const std::string&) {
    const std::string now = state(w), key = "\"list_total\":";
    const size_t at = now.find(key);
    return at == std::string::npos ? -1 : std::atoi(now.c_str() + at + key.size());
  };
  ASSERT_NO_FATAL_FAILURE(first_start(w, coins[0]));
  const std::string me = address(w);
  ASSERT_TRUE(has(me, "@")) << state(w);

  // The profile of the new identity.
  click(w, "profile");
  ASSERT_TRUE(wait_until(w, "the profile read", [&] {
    const std::string now = state(w);
    return has(now, "\"profile\":{\"loaded\":true") && has(now, "\"busy\":false,");
  }, kCoreWorkMs));
  shot(w, "profile");
  std::string now = state(w);
  EXPECT_TRUE(has(now, "\"error\":\"\",\"saved\"")) << now;
  EXPECT_FALSE(has(now, "No Ombrix identity available yet")) << now;
  click(w, "profile_first");
  ok(w, "type Road");
  click(w, "profile_save_identity");
  now = state(w);
  EXPECT_FALSE(has(now, "could not be read")) << now;
  EXPECT_FALSE(has(now, "Waiting for your directory record")) << now;
  ASSERT_TRUE(wait_until(w, "the profile saved", [&] {
    const std::string s = state(w);
    return has(s, "\"busy\":false,") && !has(s, "\"saved\":\"\"");
  }, kCoreWorkMs));
  shot(w, "profile-saved");
  click(w, "profile_close");

  // Three messages to the own mailbox: three rows in Sent.
  for (const char* subject : {"Count one", "Count two", "Count three"}) {
    click(w, "compose");
    click(w, "compose_to");
    ok(w, "type " + me);
    click(w, "compose_subject");
    ok(w, std::string("type ") + subject);
    click(w, "compose_body");
    ok(w, "type Counting rows.");
    ok(w, "click compose_send");
    ok(w, idle_wait(kCoreWorkMs));
    ASSERT_TRUE(wait_until(w, std::string("the send of ") + subject, [&] {
      return !has(state(w), "\"sending\":true");
    }, kMailWaitMs));
    // The offer to save the recipient as a contact.
    if (has(state(w), "\"modals\":[\"contact\"]")) ok(w, "key Esc");
  }

  // `folder` shows `total` over its list, also after F5 and a folder switch.
  const auto total_stays = [&](const std::string& folder, int total, const std::string& step) {
    SCOPED_TRACE(step);
    EXPECT_TRUE(wait_until(w, step + ": " + std::to_string(total) + " total", [&] {
      return header_total(send(w, "ids")) == total;
    }, kFrameWorkMs)) << send(w, "ids");
    shot(w, step);
    ok(w, "key F5");
    ok(w, idle_wait(kCoreWorkMs));
    EXPECT_EQ(total, header_total(send(w, "ids"))) << "after F5";
    click(w, "folder#0");
    click(w, folder);
    EXPECT_EQ(total, header_total(send(w, "ids"))) << "after a folder switch";
  };

  click(w, "folder#2");  // Sent
  ASSERT_TRUE(wait_until(w, "the three sent rows", [&] { return header_total(send(w, "ids")) == 3; }, kCoreWorkMs))
      << send(w, "ids");
  click(w, "row_pick#0");
  click(w, "row_pick#1");
  click(w, "pick_trash", kCoreWorkMs);
  total_stays("folder#2", 1, "sent-two-trashed-in-bulk");
  click(w, "row_trash#0", kCoreWorkMs);
  total_stays("folder#2", 0, "sent-last-trashed-by-its-icon");
}
