/*
 * Drives the two UI handlers through ui_event_dispatch with hand-built events and checks what they
 * leave in AppState: request flags, countdowns, panes, texts and busy marks. No job is run here; a
 * request counts as made once its field is set, and a job's answer is fed back as a job-done
 * event. Clicks and ticks are covered first, then the routing of job results, then the overlay,
 * compose and sending pane paths. Table-driven tests swap in a fresh state for each case, so a
 * request raised by one case can't satisfy the next.
 */
#include "gui/ui_handlers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "gui/app_state.h"
#include "gui/app_state_test_support.h"
#include "gui/job_result.h"
#include "gui/lookup_tables.h"
#include "gui/job_system.h"
#include "gui/server_panel.h"
#include "gui/ui_dispatch.h"

namespace {

// Zeroes the whole event before filling the click pair, so the handler sees no leftover arguments.
// Ticks are built with it too, with the elapsed milliseconds as the first number.
UiEvent click_of(int32_t kind, int32_t first, int32_t second = 0) {
  UiEvent event{};
  event.kind = kind;
  event.args.click.first = first;
  event.args.click.second = second;
  return event;
}

// Goes through the dispatcher rather than one handler, so a test doesn't depend on which handler
// owns the kind, and the dispatcher's own upkeep runs as well.
void send(AppState* state, const UiEvent& event) { ui_event_dispatch(state, &event); }

// A null result plays a job that ended without an answer: the status becomes CORE_CODE_FAILED, and
// the kind, passed separately, is what still lets the event be routed. The sequence matters where
// a requester is found by its job number, as with downloads and send trackers. The caller keeps
// ownership of the result.
void job_done(AppState* state, JobResult* result, int32_t kind, int64_t sequence = 1) {
  UiEvent event{};
  event.kind = UI_EVENT_JOB_DONE;
  event.args.job_done.sequence = sequence;
  event.args.job_done.status = result ? result->status : CORE_CODE_FAILED;
  event.args.job_done.result = result;
  event.args.job_done.kind = kind;
  ui_event_dispatch(state, &event);
}

// Both fixtures add nothing to AppStateTest; the two names only group the tests, so clicks and job
// routing can be filtered and run apart.
class UiHandlers : public AppStateTest {};
class JobRouting : public AppStateTest {};

// A step is honoured only if the page it leads to exists. From page 3 of 3, +1 would be page 4 and
// raises no request, while -1 asks for page 2.
TEST_F(UiHandlers, PageClicksPastEitherEndAskForNothing) {
  struct Case {
    int32_t current, count, step;
    int32_t asked_page;  // 0: no request
  };
  const std::vector<Case> cases = {{1, 3, -1, 0}, {3, 3, +1, 0}, {1, 1, +1, 0}, {1, 3, +1, 2}, {3, 3, -1, 2}};
  for (const Case& c : cases) {
    state = test_app_state();
    ASSERT_TRUE(state);
    state->current_page = c.current;
    // The folder's own page number is set along with current_page, so the two agree whichever of
    // them the handler reads.
    state->folder_pages[0] = c.current;
    state->page_count = c.count;
    send(state.get(), click_of(UI_EVENT_PAGE, c.step));
    EXPECT_EQ(c.asked_page != 0, state->page_request != 0) << c.current << " " << c.step;
    if (c.asked_page) {
      EXPECT_EQ(c.asked_page, state->page_request_page);
    }
  }
}

TEST_F(UiHandlers, ZoomStepsThroughTheLevels) {
  struct Case {
    float zoom;
    int32_t step;
    float expected;
  };
  const std::vector<Case> cases = {{1.1f, +1, 1.25f}, {1.1f, -1, 0.75f}, {3.0f, +1, 3.0f},  {0.5f, -1, 0.5f},
                                   {1.25f, +1, 1.5f}, {2.0f, 0, 1.0f},   {0.0f, +1, 1.25f}, {7.0f, -1, 0.75f}};
  for (const Case& c : cases) {
    state = test_app_state();
    ASSERT_TRUE(state);
    state->doc_zoom = c.zoom;
    send(state.get(), click_of(UI_EVENT_DOC_ZOOM, c.step));
    EXPECT_FLOAT_EQ(c.expected, state->doc_zoom) << c.zoom << " " << c.step;
  }
}

// The scroll range is content height less viewport height, here 500 - 400 = 100, so the measured
// event has to come before the drags. A drag's delta is subtracted: -300 would give 300 and is
// held at 100, +40 then gives 60, and +500 would give -440 and is held at 0.
TEST_F(UiHandlers, ScrollDragStaysInsideTheDocument) {
  UiEvent measured{};
  measured.kind = UI_EVENT_LIST_MEASURED;
  measured.args.measured.content_height = 500;
  measured.args.measured.viewport_height = 400;
  send(state.get(), measured);
  UiEvent drag{};
  drag.kind = UI_EVENT_LIST_SCROLL_DRAG;
  drag.args.scroll_delta[1] = -300;
  send(state.get(), drag);
  EXPECT_FLOAT_EQ(100, state->reading_scroll);
  drag.args.scroll_delta[1] = 40;
  send(state.get(), drag);
  EXPECT_FLOAT_EQ(60, state->reading_scroll);
  drag.args.scroll_delta[1] = 500;
  send(state.get(), drag);
  EXPECT_FLOAT_EQ(0, state->reading_scroll);
}

// The step is added first and the sum held to 0..100: 95 + 10 becomes 100 and 5 - 10 becomes 0. At
// 0 no preview is requested, since nothing would be heard, but the setting is still saved.
TEST_F(UiHandlers, SoundVolumeIsClampedAndSilenceHasNoPreview) {
  struct Case {
    int32_t volume, step, expected, preview;
  };
  const std::vector<Case> cases = {{95, +10, 100, 1}, {5, -10, 0, 0}, {50, -10, 40, 1}};
  for (const Case& c : cases) {
    state = test_app_state();
    ASSERT_TRUE(state);
    state->sound_volume = c.volume;
    send(state.get(), click_of(UI_EVENT_SOUND_VOLUME, c.step));
    EXPECT_EQ(c.expected, state->sound_volume);
    EXPECT_EQ(c.preview, state->sound_play_request) << c.volume;
    EXPECT_EQ(1, state->sound_save_request);
  }
}

TEST_F(UiHandlers, CopyTextPutsTheBuiltInLinkOnTheClipboard) {
  struct Case {
    int32_t code;
    const char* text;
  };
  const std::vector<Case> cases = {{2, builtin_link_text(2)}, {1, builtin_link_text(1)}, {9, ""}};
  for (const Case& c : cases) {
    state = test_app_state();
    ASSERT_TRUE(state);
    // Old text is planted, six bytes with its terminator, so the unknown code 9 has to empty the
    // buffer rather than leave the previous copy there. The clipboard request and the toast are
    // expected even then.
    memcpy(state->copy_buffer, "older", 6);
    send(state.get(), click_of(UI_EVENT_COPY_TEXT, c.code));
    EXPECT_STREQ(c.text, state->copy_buffer) << c.code;
    EXPECT_EQ(1, state->copy_buffer_request);
    EXPECT_STREQ("Copied", state->toast);
    EXPECT_EQ(1500, state->toast_ms);
  }
  // Guards the table above: if the lookup gave an empty string for code 2, comparing it with an
  // empty buffer would pass without proving anything.
  EXPECT_STRNE("", builtin_link_text(2));
}

// A connected live event shortens the wait for notices from 900000 to 60000 ms. Ticks count it
// down, and the one that uses up the last millisecond raises the request and starts the next
// 60000.
TEST_F(UiHandlers, LiveEventsSetTheNoticePollAndMailChangedBringsItForward) {
  state->mail_polling = 1;
  state->notices_poll_ms = 900000;
  UiEvent live{};
  live.kind = UI_EVENT_LIVE_MAIL;
  live.args.live_mail.connected = 1;
  send(state.get(), live);
  EXPECT_EQ(60000, state->notices_poll_ms);

  // One millisecond short of the interval, so the request must not come yet; the next tick of 1 ms
  // completes it.
  send(state.get(), click_of(UI_EVENT_TICK, 59999));
  EXPECT_EQ(0, state->notices_request);
  send(state.get(), click_of(UI_EVENT_TICK, 1));
  EXPECT_EQ(1, state->notices_request);
  EXPECT_EQ(60000, state->notices_poll_ms);

  // Cleared by hand, so that the next request can only come from the mail-changed event.
  state->notices_request = 0;
  live.args.live_mail.mail_changed = 1;
  send(state.get(), live);
  // The event itself asks for nothing; it only brings the countdown forward, and the next tick,
  // even one of 16 ms, raises the request.
  EXPECT_EQ(0, state->notices_request);
  send(state.get(), click_of(UI_EVENT_TICK, 16));
  EXPECT_EQ(1, state->notices_request);
  EXPECT_EQ(60000, state->notices_poll_ms);
}

// Clicking the active filter, 2 on 2, goes back to mode 0, while clicking 0 in mode 0 changes
// nothing and asks for no page. A click with 4 is not accepted as a filter, so mode 1 stays.
TEST_F(UiHandlers, FilterClickedAgainReturnsToAllMail) {
  struct Case {
    int32_t mode, clicked, expected;
    bool page_asked;
  };
  const std::vector<Case> cases = {{0, 0, 0, false}, {0, 2, 2, true}, {2, 2, 0, true}, {1, 4, 1, false}};
  for (const Case& c : cases) {
    state = test_app_state();
    ASSERT_TRUE(state);
    state->list_mode = c.mode;
    state->selected_row = 4;
    state->reading_scroll = 30;
    send(state.get(), click_of(UI_EVENT_FILTER, c.clicked));
    EXPECT_EQ(c.expected, state->list_mode) << c.mode << " " << c.clicked;
    EXPECT_EQ(c.page_asked, state->page_request == 1);
    // A changed filter means a different list, so page 1 is requested, and the old selection and
    // scroll position, which belonged to the previous list, are reset.
    if (c.page_asked) {
      EXPECT_EQ(1, state->page_request_page);
      EXPECT_EQ(0, state->selected_row);
      EXPECT_FLOAT_EQ(0, state->reading_scroll);
    }
  }
}

// Folder 6 shows the sending pane instead of a mail folder, and only while compose_busy is set.
// Showing it closes the compose form, and choosing a real folder hides it again.
TEST_F(UiHandlers, SendingPaneShowsOnlyWithASendUnderWay) {
  send(state.get(), click_of(UI_EVENT_FOLDER, 6));
  EXPECT_EQ(0, state->sending_pane_shown);
  state->compose_busy = 1;
  state->compose_open = 1;
  send(state.get(), click_of(UI_EVENT_FOLDER, 6));
  EXPECT_EQ(1, state->sending_pane_shown);
  EXPECT_EQ(0, state->compose_open);
  send(state.get(), click_of(UI_EVENT_FOLDER, GUI_FOLDER_TRASH));
  EXPECT_EQ(0, state->sending_pane_shown);
  EXPECT_EQ(GUI_FOLDER_TRASH, state->current_folder);
}

TEST_F(UiHandlers, DestinationsReloadOnlyWhatIsNotLoaded) {
  struct Case {
    int32_t dest;
    void (*loaded)(AppState*);
    // A pointer to member lets a single loop check a different request field for each destination.
    int32_t AppState::*request;
    int32_t expected;
  };
  // The field that counts as loaded is not always named after the request: destination 2 skips
  // balance_request when wallets_loaded is set, and destination 3 skips wallets_request when
  // transactions_loaded is set.
  const std::vector<Case> cases = {
      {1, [](AppState*) {}, &AppState::contacts_list_request, 1},
      {1, [](AppState* a) { a->contacts_loaded = 1; }, &AppState::contacts_list_request, 0},
      {2, [](AppState*) {}, &AppState::balance_request, 1},
      {2, [](AppState* a) { a->wallets_loaded = 1; }, &AppState::balance_request, 0},
      {3, [](AppState*) {}, &AppState::wallets_request, 1},
      {3, [](AppState* a) { a->transactions_loaded = 1; }, &AppState::wallets_request, 0},
      {6, [](AppState*) {}, &AppState::setup_status_request, 1},
      {6, [](AppState* a) { a->setup_status_received = 1; }, &AppState::setup_status_request, 0},
  };
  for (const Case& c : cases) {
    state = test_app_state();
    ASSERT_TRUE(state);
    // Cleared first, so that only the click under test can raise it.
    state->contacts_list_request = 0;
    c.loaded(state.get());
    send(state.get(), click_of(UI_EVENT_DEST, c.dest));
    EXPECT_EQ(c.dest, state->dest_pane);
    EXPECT_EQ(c.expected, state.get()->*c.request) << "destination " << c.dest;
  }
}

TEST_F(UiHandlers, SoundChoiceBelowZeroOpensItsSettingsSection) {
  send(state.get(), click_of(UI_EVENT_SOUND_CHOICE, -1));
  EXPECT_EQ(6, state->dest_pane);
  EXPECT_EQ(1, state->settings_section);
  // The 0x100 bit is not part of the section number: 0x107 stores 7.
  send(state.get(), click_of(UI_EVENT_SETTINGS_SECTION, 0x100 | 7));
  EXPECT_EQ(7, state->settings_section);
  send(state.get(), click_of(UI_EVENT_SETTINGS_SECTION, 0x10));  // bit 4: ignored
  EXPECT_EQ(7, state->settings_section);
}

// Choosing the servers section loads the server list; the control panel asks
// for its status.
TEST_F(UiHandlers, ServerSectionsAskForTheirOwnRequest) {
  struct Case {
    int32_t section;
    int32_t kind;
  } cases[] = {{6, SERVER_REQUEST_LIST}, {5, SERVER_REQUEST_STATUS}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    state = test_app_state();
    ASSERT_TRUE(state);
    send(state.get(), click_of(UI_EVENT_SETTINGS_SECTION, c.section));
    EXPECT_EQ(c.section, state->settings_section);
    // The panel has a single request slot, and its kind tells which question the chosen section
    // asked.
    EXPECT_EQ(c.kind, state->server_panel.request.kind);
  }
}

// ---------------------------------------------------------------------------
// Job-done routing

TEST_F(JobRouting, OnlyCountedKindsLowerTheJobsInFlight) {
  // Starts at 2 so that a wrong decrement shows. Send steps, pending notices and inbox syncs leave
  // the count alone; only the page result takes it to 1. Lowering it for an uncounted kind would
  // make the count reach zero while a counted job still runs.
  state->jobs_in_flight = 2;
  auto poll = test_job_result(JOB_KIND_SEND_STEP);
  job_done(state.get(), poll.get(), JOB_KIND_SEND_STEP);
  EXPECT_EQ(2, state->jobs_in_flight);
  auto notices = test_job_result(JOB_KIND_PENDING_NOTICES);
  job_done(state.get(), notices.get(), JOB_KIND_PENDING_NOTICES);
  EXPECT_EQ(2, state->jobs_in_flight);
  auto page = test_job_result(JOB_KIND_PAGE);
  job_done(state.get(), page.get(), JOB_KIND_PAGE);
  EXPECT_EQ(1, state->jobs_in_flight);
  auto sync = test_job_result(JOB_KIND_INBOX_SYNC);
  job_done(state.get(), sync.get(), JOB_KIND_INBOX_SYNC);
  EXPECT_EQ(1, state->jobs_in_flight);
}

TEST_F(JobRouting, LockedCoinFilesDropAllButTheWizardsResults) {
  // The locked state takes both flags: a setup status has been received, and it says a login is
  // required.
  state->setup_status_received = 1;
  state->setup_status.login_required = 1;
  state->status_valid = 0;
  state->contact_busy = 1;

  auto contacts = test_job_result(JOB_KIND_CONTACT_LIST);
  contacts->status_section.valid = 1;
  job_done(state.get(), contacts.get(), JOB_KIND_CONTACT_LIST);
  EXPECT_EQ(0, state->status_valid);  // nothing of it stored
  EXPECT_EQ(0, state->contact_busy);  // but its requester is free again

  auto setup = test_job_result(JOB_KIND_SETUP_STATUS);
  // The setup status is let through the lock, as the wizard depends on it. Its status section is
  // stored, and the health countdown is set to 30000 ms.
  setup->status_section.valid = 1;
  setup->status_section.summary.password_unconfirmed = 1;
  job_done(state.get(), setup.get(), JOB_KIND_SETUP_STATUS);
  EXPECT_EQ(1, state->status_valid);
  EXPECT_EQ(30000, state->health_countdown_ms);
}

TEST_F(JobRouting, PollDroppedWhileLockedLeavesItsTrackerToPollAgain) {
  // The array is handed over to the state, and the test does not free it. calloc leaves the unused
  // slots zeroed, and the capacity of 4 must match the allocation.
  state->trackers = static_cast<SendTracker*>(std::calloc(4, sizeof(SendTracker)));
  ASSERT_NE(nullptr, state->trackers);
  state->tracker_capacity = 4;
  state->tracker_count = 2;
  state->trackers[0].poll_in_flight = 1;
  state->trackers[0].poll_job = 41;
  state->trackers[1].poll_in_flight = 1;
  state->trackers[1].poll_job = 42;
  state->trackers[1].slow = 1;
  state->setup_status_received = 1;
  state->setup_status.login_required = 1;

  auto poll = test_job_result(JOB_KIND_SEND_STEP);
  // The poll is matched by job number, 42, not by position. Its result is dropped, yet the tracker
  // must be released, or it would go on waiting for an answer that has already come. Being slow,
  // it waits 10000 ms before the next poll.
  job_done(state.get(), poll.get(), JOB_KIND_SEND_STEP, 42);
  EXPECT_EQ(1, state->trackers[0].poll_in_flight);  // another poll: untouched
  EXPECT_EQ(0, state->trackers[1].poll_in_flight);
  EXPECT_EQ(0, state->trackers[1].poll_job);
  EXPECT_EQ(10000, state->trackers[1].countdown_ms);
}

// Each case marks a requester as busy, ends its job with a null result and checks that the mark is
// gone. Without this the form, slot or panel would stay blocked after a lost answer.
TEST_F(JobRouting, AJobWithoutResultReleasesItsRequester) {
  struct Case {
    int32_t kind;
    void (*arrange)(AppState*);
    bool (*released)(const AppState*);
  };
  const std::vector<Case> cases = {
      {JOB_KIND_DOWNLOAD,
       [](AppState* a) {
         a->downloads[0] = DownloadSlot{};
         a->downloads[0].state = 1;
         a->downloads[0].job = 7;
         a->downloads[1].state = 1;
         a->downloads[1].job = 8;
       },
       [](const AppState* a) {
         // Job 7 fails only the slot that holds it: slot 0 goes to state 3 with its failure text,
         // while slot 1, waiting for job 8, keeps running.
         return a->downloads[0].state == 3 && std::strcmp(a->downloads[0].status_text, "Download failed") == 0 &&
                a->downloads[1].state == 1;
       }},
      {JOB_KIND_SETUP_STATUS, [](AppState* a) { a->setup_status_received = 0; },
       [](const AppState* a) { return a->setup_status_received == 1; }},
      {JOB_KIND_SEND, [](AppState* a) { a->compose_busy = 1; }, [](const AppState* a) { return a->compose_busy == 0; }},
      {JOB_KIND_BULK, [](AppState* a) { a->bulk_busy = 1; }, [](const AppState* a) { return a->bulk_busy == 0; }},
      {JOB_KIND_SERVER_OP, [](AppState* a) { a->server_panel.request_busy = 1; },
       [](const AppState* a) { return a->server_panel.request_busy == 0; }},
      {JOB_KIND_WALLET_ACTION,
       [](AppState* a) {
         a->wallet_busy = 1;
         a->setup_import_running = 1;
       },
       [](const AppState* a) { return a->wallet_busy == 0 && a->setup_import_running == 0 && a->setup_failed == 1; }},
  };
  // Sequence 7 is used for all kinds, though only the download case compares it. The count in
  // flight must fall to 0 and the banner must appear even without a result.
  for (const Case& c : cases) {
    state = test_app_state();
    ASSERT_TRUE(state);
    state->jobs_in_flight = 1;
    c.arrange(state.get());
    job_done(state.get(), nullptr, c.kind, 7);
    EXPECT_TRUE(c.released(state.get())) << "kind " << c.kind;
    EXPECT_EQ(0, state->jobs_in_flight) << "kind " << c.kind;
    EXPECT_STREQ("Core did not answer", state->banner_text) << "kind " << c.kind;
  }
}

TEST_F(JobRouting, InboxSyncAndTransferCheckResults) {
  state->inbox_sync_queued = 1;
  state->notices_poll_ms = 40000;
  auto sync = test_job_result(JOB_KIND_INBOX_SYNC);
  job_done(state.get(), sync.get(), JOB_KIND_INBOX_SYNC);
  EXPECT_EQ(0, state->inbox_sync_queued);
  // A zero countdown makes the next tick ask for notices, so they follow the finished sync without
  // waiting out the remaining 40000 ms.
  EXPECT_EQ(0, state->notices_poll_ms);

  struct Case {
    int32_t answer, open, running_downloads;
    const char* text;
  };
  // A negative answer is a failed check and shows the result's message. Answer 0 means transfers
  // are still open, and the number shown is the core's count, or the running downloads if that is
  // 0, but at least 1: 3 open gives 3, 0 open with 2 downloads gives 2, and neither gives 1.
  const std::vector<Case> cases = {
      {-1, 0, 0, "Could not check transfers: timed out. Retry Update now, install anyway, or keep current Ombrix."},
      {0, 3, 0, "Waiting for 3 transfers. Choose Update now to retry, or keep current Ombrix."},
      {0, 0, 2, "Waiting for 2 transfers. Choose Update now to retry, or keep current Ombrix."},
      {0, 0, 0, "Waiting for 1 transfers. Choose Update now to retry, or keep current Ombrix."},
  };
  for (const Case& c : cases) {
    state = test_app_state();
    ASSERT_TRUE(state);
    // The fixture's shortcut pointer has to be set again, because the state it pointed to was just
    // replaced.
    s = state.get();
    s->install_pending = 1;
    s->transfer_check_busy = 1;
    for (int32_t i = 0; i < c.running_downloads; i++) s->downloads[i].state = 1;
    auto check = test_job_result(JOB_KIND_TRANSFER_CHECK);
    check->update.transfer_answer = c.answer;
    check->update.transfers_open = c.open;
    std::strcpy(check->message, "timed out");
    job_done(s, check.get(), JOB_KIND_TRANSFER_CHECK);
    EXPECT_EQ(0, s->transfer_check_busy);
    EXPECT_STREQ(c.text, s->update_status);
    EXPECT_EQ(c.answer < 0 ? 1 : 0, s->transfer_check_failed);
  }

  TestAppState ready = test_app_state();
  ASSERT_TRUE(ready);
  ready->install_pending = 1;
  // Set to 1 so that the drop to 0 can be seen: answer 1 lets the pending install go ahead and
  // ends the running program.
  ready->running = 1;
  auto clear = test_job_result(JOB_KIND_TRANSFER_CHECK);
  clear->update.transfer_answer = 1;
  job_done(ready.get(), clear.get(), JOB_KIND_TRANSFER_CHECK);
  EXPECT_EQ(1, ready->install_now);
  EXPECT_EQ(0, ready->running);
}

// Escape closes the top overlay first; Compose comes last, saved as a draft
// when it holds anything. A form that sends closes too, as its hint says,
// and the send goes on: a tracker follows a send the core has named and the
// form is free; before that the closed form follows it itself.
TEST_F(UiHandlers, OverlayCloseReachesComposeLast) {
  send(s, click_of(UI_EVENT_COMPOSE, 0));
  ASSERT_EQ(1, s->compose_open);
  text_field_set_text(&s->compose_subject_field, "Notes");
  // With the receipt lying over Compose, the first close must take only the receipt and save no
  // draft; the second reaches Compose.
  s->receipt_open = 1;
  send(s, click_of(UI_EVENT_MODAL_CLOSE, 0));
  EXPECT_EQ(0, s->receipt_open);
  EXPECT_EQ(1, s->compose_open);
  EXPECT_EQ(0, s->draft_request);

  send(s, click_of(UI_EVENT_MODAL_CLOSE, 0));
  EXPECT_EQ(0, s->compose_open);
  EXPECT_EQ(1, s->draft_request);
  EXPECT_EQ(1, s->compose_draft_saving);

  // A send with no gui_tag yet can't be handed to a tracker. The form closes but stays busy, and
  // no draft is saved, since the message is already on its way.
  TestAppState sending = test_app_state();
  ASSERT_TRUE(sending);
  sending->compose_open = 1;
  sending->compose_busy = 1;
  text_field_set_text(&sending->compose_subject_field, "Minutes");
  send(sending.get(), click_of(UI_EVENT_MODAL_CLOSE, 0));
  EXPECT_EQ(0, sending->compose_open);
  EXPECT_EQ(0, sending->draft_request);
  EXPECT_EQ(1, sending->compose_busy) << "a send the core has not named yet is no longer followed";
  EXPECT_EQ(0, sending->tracker_count);

  TestAppState named = test_app_state();
  ASSERT_TRUE(named);
  named->compose_open = 1;
  named->compose_busy = 1;
  named->send_job = 7;
  // The tag is the name a tracker needs. With it set, closing the form creates one tracker that
  // takes over the tag as its task_id along with the subject, and the form is emptied and freed.
  std::snprintf(named->compose.gui_tag, sizeof named->compose.gui_tag, "%s", "Dec-16-26_11-00-00-pm-send");
  text_field_set_text(&named->compose_subject_field, "Minutes");
  std::snprintf(named->compose.subject, sizeof named->compose.subject, "%s", "Minutes");
  send(named.get(), click_of(UI_EVENT_MODAL_CLOSE, 0));
  EXPECT_EQ(0, named->compose_open);
  EXPECT_EQ(0, named->draft_request);
  ASSERT_EQ(1, named->tracker_count);
  EXPECT_STREQ("Dec-16-26_11-00-00-pm-send", named->trackers[0].task_id);
  EXPECT_STREQ("Minutes", named->trackers[0].message.subject);
  EXPECT_EQ(0, named->compose_busy) << "the form is not free for the next message";
  EXPECT_STREQ("", named->compose_subject);
}

TEST_F(UiHandlers, ComposeAndSendingPaneKindsReachTheirControllers) {
  s->contact_count = 1;
  std::snprintf(s->contacts[0].address, sizeof s->contacts[0].address, "%s", "7@kilo");
  // Action 3 on contact row 0 opens Compose with the address filled in, so the focus goes straight
  // to the subject.
  send(s, click_of(UI_EVENT_CONTACT, 0, 3));  // write to the contact
  EXPECT_EQ(1, s->compose_open);
  EXPECT_STREQ("7@kilo", s->compose_to);
  EXPECT_EQ(FOCUS_COMPOSE_SUBJECT, s->focus);

  const int32_t purpose = s->compose_purpose;
  send(s, click_of(UI_EVENT_COMPOSE_PURPOSE, 0));
  EXPECT_NE(purpose, s->compose_purpose);

  send(s, click_of(UI_EVENT_SEND_OPEN, 2));
  EXPECT_EQ(2, s->sending_pane_row);
}

}  // namespace
