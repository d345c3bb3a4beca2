// A send of a large attachment in a 1440 x 900 window, closed through the
// title bar's close (gui/shell/x11_close_test_support.h) while the
// attachment is still being prepared, driven otherwise as a person drives the
// window (gui/shell/road_window_fixture.h): Cancel send stays in reach while
// the progress block grows, and the percent the closing notice and Compose
// show only moves forward from poll to poll until the window ends by itself.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "gui/shell/road_window_fixture.h"
#include "gui/shell/x11_close_test_support.h"

namespace {

constexpr int64_t kAttachmentBytes = 200ll * 1024 * 1024;

// The percent at the end of the first drawn line after `heading` that ends
// in "<digits>%", or -1.
int percent_after(const std::string& texts, const std::string& heading) {
  size_t at = texts.find(heading);
  if (at == std::string::npos) return -1;
  at = texts.find('\n', at);
  while (at != std::string::npos && at + 1 < texts.size()) {
    const size_t from = at + 1, end = texts.find('\n', from);
    const std::string line = texts.substr(from, end == std::string::npos ? std::string::npos : end - from);
    if (line.size() >= 2 && line.back() == '%') {
      size_t digits = line.size() - 1;
      while (digits > 0 && std::isdigit(static_cast<unsigned char>(line[digits - 1]))) digits--;
      if (digits < line.size() - 1) return std::atoi(line.c_str() + digits);
    }
    at = end;
  }
  return -1;
}

int int_member(const std::string& reply, const std::string& key) {
  const size_t at = reply.find("\"" + key + "\":");
  return at == std::string::npos ? -1 : std::atoi(reply.c_str() + at + key.size() + 3);
}

// The compose progress's message in a state reply.
std::string progress_message(const std::string& reply) {
  const std::string key = "\"message\":\"";
  const size_t at = reply.find(key, reply.find("\"progress\":{"));
  if (at == std::string::npos) return "";
  const size_t from = at + key.size();
  return reply.substr(from, reply.find('"', from) - from);
}

// A file of `bytes` pseudo-random bytes: nothing a send could skip or squeeze.
bool write_noise(const std::string& path, int64_t bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::vector<uint64_t> block(1 << 17);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  bool good = true;
  for (int64_t written = 0; good && written < bytes;) {
    for (uint64_t& v : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      v = x;
    }
    const size_t want = static_cast<size_t>(std::min<int64_t>(bytes - written, block.size() * sizeof(uint64_t)));
    good = std::fwrite(block.data(), 1, want, f) == want;
    written += static_cast<int64_t>(want);
  }
  return std::fclose(f) == 0 && good;
}

// Whether Cancel send is drawn inside the window, above the status bar, and,
// with `uncovered`, where a click reaches it.
void expect_cancel_in_reach(const std::string& ids, bool uncovered) {
  const float width = layout_size(ids, "width"), height = layout_size(ids, "height");
  ASSERT_GT(width, 0.0f) << ids;
  ASSERT_GT(height, 0.0f) << ids;
  const RoadRect cancel = rect_of(ids, "compose_cancel_send");
  ASSERT_TRUE(cancel.found) << "Cancel send is not among the clickable places\n" << ids;
  EXPECT_GT(cancel.h, 0.0f) << "Cancel send has no visible box\n" << ids;
  EXPECT_GE(cancel.y, 0.0f) << ids;
  EXPECT_LE(cancel.x + cancel.w, width) << ids;
  EXPECT_LE(cancel.y + cancel.h, height) << "Cancel send is below the window\n" << ids;
  const RoadRect bar = rect_of(ids, "status_refresh");
  ASSERT_TRUE(bar.found) << ids;
  EXPECT_LE(cancel.y + cancel.h, bar.y) << "Cancel send over the status bar\n" << ids;
  const size_t at = ids.find("{\"ref\":\"compose_cancel_send\",");
  const size_t flag = ids.find("\"top\":", at);
  if (uncovered) EXPECT_EQ(0, ids.compare(flag, 11, "\"top\":true,")) << "Cancel send is covered\n" << ids;
}

// A 200 MB attachment sent to the window's own mailbox at 1440 x 900. While
// it is prepared, Cancel send is in reach; the title bar's close brings the
// closing notice; from then until the window ends by itself, the message on
// the servers, the notice's percent and Compose's never go back.
TEST_F(RoadWindow, AClosedWindowPreparingALargeAttachmentShowsAPercentThatOnlyGrows) {
  const std::string root = dir_ + "/stager", incoming = dir_ + "/incoming";
  start_testnet(OMBRIX_TESTNET_PROGRAM, root + "/Client_Data", {"--issue", "1", "--into", incoming});
  if (HasFatalFailure()) return;
  const std::vector<std::string> coins = issued(incoming);
  ASSERT_EQ(1u, coins.size());
  const std::string attachment = dir_ + "/film.bin";
  ASSERT_TRUE(write_noise(attachment, kAttachmentBytes));
  Window& w = open_window("stager", root);
  ASSERT_NO_FATAL_FAILURE(first_start(w, coins[0]));
  const std::string own = address(w);
  ASSERT_TRUE(has(own, "@")) << state(w);
  ok(w, "resize 1440 900");
  ok(w, idle_wait(kFrameWorkMs));

  click(w, "compose");
  for (const auto& [field, text] : {std::pair<std::string, std::string>{"compose_body", "The film, attached."},
                                    {"compose_subject", "Large film"},
                                    {"compose_to", own}}) {
    click(w, field);
    ok(w, "key ctrl+a");
    ok(w, "type " + text);
  }
  dialog_answers({attachment});
  click(w, "compose_attach");
  ASSERT_TRUE(has(state(w), "\"files\":1,")) << state(w);
  ok(w, "click compose_send");
  // Frames a quarter second apart while the send runs (an idle wait would
  // last as long as the send).
  const auto preparing = [&](const std::string& reply) { return has(progress_message(reply), "Staging"); };
  const RoadDeadline started(kCoreWorkMs);
  std::string now = state(w);
  while (!preparing(now)) {
    ASSERT_FALSE(started.passed()) << "the attachment was not being prepared after " << started.waited_ms() << " ms\n"
                                   << now;
    ASSERT_FALSE(has(now, "\"sending\":false")) << "the send ended before a poll saw it prepare the attachment\n"
                                                << now;
    send(w, "wait-idle 250");
    now = state(w);
  }
  shot(w, "preparing-at-1440x900");
  ASSERT_NO_FATAL_FAILURE(expect_cancel_in_reach(send(w, "ids"), true));

  std::string error;
  ASSERT_TRUE(x11_close_window_of(w.pid, &error)) << error;
  ASSERT_TRUE(wait_until(
      w, "the closing notice", [&] { return has(state(w), "\"closing\"]"); }, kFrameWorkMs));
  shot(w, "closing-notice");
  // The notice covers the window; Compose's block keeps inside it below.
  ASSERT_NO_FATAL_FAILURE(expect_cancel_in_reach(send(w, "ids"), false));

  // Poll after poll until the window ends by itself with the message on the
  // servers: each percent at least the one before, through the preparation
  // and the upload.
  struct Sample {
    int notice, compose;
    std::string message;
  };
  std::vector<Sample> samples;
  size_t preparing_polls = 0;
  const RoadDeadline deadline(kMailWaitMs);
  for (;;) {
    // The automation channel goes with the window's frames (and a command to
    // a window gone would wait for it to come back).
    if (!std::filesystem::exists(w.socket)) break;
    now = state(w);
    if (now.rfind("{\"ok\":true", 0) != 0 || !has(now, "\"closing\"]")) break;
    const bool staging = preparing(now);
    samples.push_back({percent_after(shown_texts(now), "Finishing sending before closing..."),
                       int_member(now, "overall_pct"), progress_message(now)});
    if (staging && ++preparing_polls == 3) shot(w, "closing-notice-preparing");
    if (!staging && samples.size() > preparing_polls && samples.size() - preparing_polls == 1)
      shot(w, "closing-notice-prepared");
    ASSERT_FALSE(deadline.passed()) << "the closed window still sent after " << deadline.waited_ms() << " ms";
    send(w, "wait-idle 250");
  }
  std::string seen;
  for (const Sample& s : samples)
    seen += std::to_string(s.notice) + "/" + std::to_string(s.compose) + " " + s.message + "\n";
  std::printf("%zu polls under the closing notice, %zu of them while preparing (notice/compose percent):\n%s",
              samples.size(), preparing_polls, seen.c_str());
  EXPECT_GT(preparing_polls, 0u) << "no poll saw the preparation under the closing notice\n" << seen;
  for (size_t i = 0; i < samples.size(); i++) {
    EXPECT_GE(samples[i].notice, 0) << "the notice shows no percent\n" << seen;
    if (i == 0) continue;
    EXPECT_GE(samples[i].notice, samples[i - 1].notice) << "the notice's percent went back\n" << seen;
    EXPECT_GE(samples[i].compose, samples[i - 1].compose) << "Compose's percent went back\n" << seen;
  }
  // The window ended by itself once the message was on the servers.
  const int rc = test_program_wait(w.pid, road_wait_ms(kMailWaitMs));
  w.pid = -1;
  EXPECT_EQ(0, rc) << test_child_result_text(rc, road_wait_ms(kMailWaitMs)) << "\n" << test_read_file(w.output);
}

}  // namespace
