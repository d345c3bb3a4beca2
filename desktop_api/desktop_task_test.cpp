/*
 * Checks the task calls through what their callback receives: a recording callback appends each
 * event to a vector that the tests compare with the handle and the returned codes. The context is
 * filled in by hand with just the fields the task calls read.
 */
#include "desktop_api/desktop_task.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Holds a copy of an event, with the name as a string, because the event itself lives only as long
// as the callback.
struct Seen {
  uint64_t number;
  std::string name;
  int32_t progress;
  int32_t state;
};

void record(void* user_data, const TaskEvent* event) {
  static_cast<std::vector<Seen>*>(user_data)->push_back({event->task_number, event->name, event->progress,
                                                          event->state});
}

class DesktopTask : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.ready = 1;
    // Starts at 1 because a task number of 0 marks a handle that was never started.
    ctx_.next_task_number = 1;
    ctx_.task_event_callback = record;
    ctx_.task_event_user_data = &seen_;
  }
  DesktopApiContext ctx_{};
  std::vector<Seen> seen_;
  DesktopApiResult result_{};
};

TEST_F(DesktopTask, StartProgressCompleteReportEachStep) {
  TaskHandle handle;
  // Filled with a nonzero pattern so that the check on reserved can tell a cleared record from an
  // untouched one.
  memset(&handle, 0xee, sizeof handle);
  ASSERT_EQ(0u, desktop_api_task_start(&ctx_, "export", &handle, &result_));
  EXPECT_EQ(1u, handle.task_number);
  EXPECT_EQ(2u, ctx_.next_task_number);
  EXPECT_EQ(0, handle.reserved[0]);  // the whole record was cleared
  EXPECT_EQ(0u, desktop_api_task_progress(&ctx_, &handle, 100, &result_));
  // 100 is the last value accepted. The refused 101 sends no event, which is why three are
  // expected below and not four.
  EXPECT_EQ(1u, desktop_api_task_progress(&ctx_, &handle, 101, &result_));
  EXPECT_STREQ("task progress is invalid", result_.message);
  EXPECT_EQ(0u, desktop_api_task_complete(&ctx_, &handle, &result_));
  EXPECT_EQ(uint32_t(DESKTOP_TASK_COMPLETE), handle.state);
  ASSERT_EQ(3u, seen_.size());
  EXPECT_EQ("export", seen_[0].name);
  EXPECT_EQ(1, seen_[0].state);
  EXPECT_EQ("task.progress", seen_[1].name);
  EXPECT_EQ(100, seen_[1].progress);
  EXPECT_EQ("task.complete", seen_[2].name);
  EXPECT_EQ(2, seen_[2].state);
}

TEST_F(DesktopTask, ProgressAfterACancelTurnsCancelledAndAnswersFive) {
  TaskHandle handle{};
  ASSERT_EQ(0u, desktop_api_task_start(&ctx_, "sync", &handle, &result_));
  ASSERT_EQ(0u, desktop_api_task_progress(&ctx_, &handle, 40, &result_));
  ASSERT_EQ(0u, desktop_api_task_cancel(&ctx_, &handle, &result_));
  // The 50 is refused and not stored, so both the handle and the last event still show 40.
  EXPECT_EQ(5u, desktop_api_task_progress(&ctx_, &handle, 50, &result_));
  EXPECT_STREQ("task cancellation requested", result_.message);
  EXPECT_EQ(5u, desktop_api_task_complete(&ctx_, &handle, &result_));
  EXPECT_EQ(uint32_t(DESKTOP_TASK_CANCELLED), handle.state);
  EXPECT_EQ(40u, handle.progress);
  EXPECT_EQ("task.cancelled", seen_.back().name);
  EXPECT_EQ(40, seen_.back().progress);
}

TEST_F(DesktopTask, RefusalsAndNoCallback) {
  TaskHandle handle{};
  EXPECT_EQ(1u, desktop_api_task_start(&ctx_, "", &handle, &result_));
  EXPECT_STREQ("task argument is invalid", result_.message);
  // The refused start left the handle zeroed, and its task number of 0 makes it invalid here.
  EXPECT_EQ(1u, desktop_api_task_complete(&ctx_, &handle, &result_));  // never started
  EXPECT_STREQ("task is invalid", result_.message);
  ctx_.ready = 0;
  EXPECT_EQ(2u, desktop_api_task_start(&ctx_, "x", &handle, &result_));
  ctx_.ready = 1;
  // Without a callback a start still succeeds; it just reports nothing.
  ctx_.task_event_callback = nullptr;
  EXPECT_EQ(0u, desktop_api_task_start(&ctx_, "x", &handle, &result_));
  // Covers the refusals as well: none of them reached the callback while it was set.
  EXPECT_TRUE(seen_.empty());
}

}  // namespace
