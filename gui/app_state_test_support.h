// A zero-filled AppState on the heap for tests, initialised on a table (the
// null table when none is given) and released with its lock and heap members,
// with a fixture around it and the UI events tests most often send.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gui/app_state.h"
#include "gui/job_result.h"

struct UiEvent;

struct AppStateRelease {
  void operator()(AppState* state) const;
};
using TestAppState = std::unique_ptr<AppState, AppStateRelease>;

// Null when app_state_init refuses.
TestAppState test_app_state(const CoreOps* ops = nullptr);

// Resets the sample-data core and fills `ops` with it over the null table.
void test_sample_core_ops(CoreOps* ops);

// A zero-filled job result of `kind` and `status` (on the heap: it is large).
std::unique_ptr<JobResult> test_job_result(int32_t kind, int32_t status = CORE_CODE_DONE);

// Opens Compose with To "1@giga" and `subject` and presses Send: the compose
// controller alone, no job runs.
void test_compose_send(AppState* state, const char* subject);
// That send handed to the core as task "T1" (send job 11), being polled.
void test_sending_form(AppState* state, const char* subject = "Report");

// A click event of `kind` with its arguments, through the dispatcher.
void test_click(AppState* state, int32_t kind, int32_t first = 0, int32_t second = 0, int32_t third = 0);
// Types `text` into the focused field, a byte an event.
void test_type(AppState* state, const char* text);
// Focuses `focus`, then types `text` into it.
void test_type_into(AppState* state, int32_t focus, const char* text);
// The file dialog of `dialog_kind` answering `paths` (on the heap: the event is large).
std::unique_ptr<UiEvent> test_file_dialog_event(int32_t dialog_kind, const std::vector<std::string>& paths);
// That answer, through the dispatcher.
void test_file_dialog_done(AppState* state, int32_t dialog_kind, const std::vector<std::string>& paths);

// A fresh state on the null table for each test.
class AppStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state = test_app_state();
    ASSERT_NE(nullptr, state);
    s = state.get();
  }

  TestAppState state;
  AppState* s = nullptr;
};
