/*
 * Builds and releases the AppState the tests run on and feeds it made-up input. The click, typing
 * and file dialog helpers go through ui_event_dispatch, while test_compose_send calls the compose
 * handler directly. test_sending_form goes on from that send and plays the job system's part, so
 * no job has to run.
 */
#include "gui/app_state_test_support.h"

#include <cstdio>
#include <cstdlib>

#include "bindings/fake_core.h"
#include "gui/compose.h"
#include "gui/job_system.h"
#include "gui/send_tracking.h"
#include "gui/ui_dispatch.h"
#include "gui/ui_event.h"

// std::free runs no destructors, so the heap members and the ring's lock are released by hand
// first. A new heap member of AppState has to be added here too.
void AppStateRelease::operator()(AppState* state) const {
  if (!state) return;
  std::free(state->trackers);
  std::free(state->contacts_index);
  state->ring.lock.~Mutex();
  std::free(state);
}

TestAppState test_app_state(const CoreOps* ops) {
  CoreOps null_ops;
  if (!ops) {
    null_core_ops_init(&null_ops);
    ops = &null_ops;
  }
  TestAppState state(static_cast<AppState*>(std::calloc(1, sizeof(AppState))));
  if (!state || app_state_init(state.get(), ops) != 0) return nullptr;
  return state;
}

void test_sample_core_ops(CoreOps* ops) {
  fake_core_reset();
  // The null table goes in first; written after the sample core's entries, it would overwrite
  // them.
  null_core_ops_init(ops);
  fake_core_ops_init(ops);
}

std::unique_ptr<JobResult> test_job_result(int32_t kind, int32_t status) {
  std::unique_ptr<JobResult> result(new JobResult());
  result->kind = kind;
  result->status = status;
  return result;
}

void test_compose_send(AppState* state, const char* subject) {
  compose_open(state);
  text_field_set_text(&state->compose_to_field, "1@giga");
  text_field_set_text(&state->compose_subject_field, subject);
  UiEvent send{};
  send.kind = UI_EVENT_SEND;
  compose_event_handle(state, &send);
}

void test_sending_form(AppState* state, const char* subject) {
  test_compose_send(state, subject);
  // A failed ASSERT leaves only this helper, and the calling test runs on.
  ASSERT_EQ(1, state->send_request);
  // Takes the request as the job system would and records a job id. The busy result then carries
  // the task id that the form adopts as its tag.
  state->send_request = 0;
  state->send_job = 11;
  std::unique_ptr<JobResult> pending = test_job_result(JOB_KIND_SEND, CORE_CODE_BUSY);
  std::snprintf(pending->send.task_id, sizeof pending->send.task_id, "%s", "T1");
  send_result_apply(state, pending.get());
  ASSERT_STREQ("T1", state->compose.gui_tag);
}

void test_click(AppState* state, int32_t kind, int32_t first, int32_t second, int32_t third) {
  UiEvent e{};
  e.kind = kind;
  e.args.click.first = first;
  e.args.click.second = second;
  e.args.click.third = third;
  ui_event_dispatch(state, &e);
}

// A character of two UTF-8 bytes reaches the dispatcher as two events of length 1.
void test_type(AppState* state, const char* text) {
  for (const char* p = text; *p != '\0'; p++) {
    UiEvent e{};
    e.kind = UI_EVENT_TEXT;
    e.args.text.bytes[0] = *p;
    e.args.text.length = 1;
    ui_event_dispatch(state, &e);
  }
}

void test_type_into(AppState* state, int32_t focus, const char* text) {
  test_click(state, UI_EVENT_FOCUS, focus);
  test_type(state, text);
}

std::unique_ptr<UiEvent> test_file_dialog_event(int32_t dialog_kind, const std::vector<std::string>& paths) {
  auto e = std::make_unique<UiEvent>();
  e->kind = UI_EVENT_FILE_DIALOG_DONE;
  e->args.file_dialog.dialog_kind = dialog_kind;
  e->args.file_dialog.count = static_cast<int32_t>(paths.size());
  for (size_t i = 0; i < paths.size(); i++)
    std::snprintf(e->args.file_dialog.paths[i], UI_PATH_SIZE, "%s", paths[i].c_str());
  return e;
}

void test_file_dialog_done(AppState* state, int32_t dialog_kind, const std::vector<std::string>& paths) {
  ui_event_dispatch(state, test_file_dialog_event(dialog_kind, paths).get());
}
