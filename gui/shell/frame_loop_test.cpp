// The frame loop in this process on SDL's offscreen driver (and on the X
// display for the clipboard): a scripted core behind the real job thread,
// real fonts, a real settings file, a stand-in dialog program on PATH.
#include "gui/shell/frame_loop.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "bindings/fake_core.h"
#include "core/paths.h"
#include "gui/app_state.h"
#include "gui/compose.h"
#include "gui/job_system.h"
#include "gui/scripted_core_test_support.h"
#include "gui/shell/app.h"
#include "gui/shell/app_input.h"
#include "gui/shell/file_dialog.h"
#include "gui/shell/app_test_support.h"
#include "gui/shell/settings_file.h"
#include "gui/shell/themes_controller.h"
#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_frame.h"
#include "gui/shell/ui_scrollbar.h"
#include "gui/shell/ui_split.h"
#include "gui/ui_dispatch.h"
#include "gui/ui_event.h"
#include "gui/view_model.h"
#include "render/kwix_doc_export.h"
#include "render/kwix_view_opener.h"
#include "render/theme_registry.h"
#include "testing/fs_test_support.h"

namespace {

// The observer is a plain function without a context argument, so the events it copies land at
// file scope. Later push_backs may move the elements, so a pointer into this vector holds only
// until the next frame.
std::vector<UiEvent> g_seen;

void observe(const UiEvent* event) { g_seen.push_back(*event); }

// Stands in for the job system's sleep, so a wait between job attempts costs the tests no time.
void no_sleep(int32_t) {}

// Tests may change app_->state, core_ or the settings file after SetUp and before start(), because
// the loop does not start until then. The blocked-queue helper works on the same core_ that ops_
// calls into.
class FrameLoopTest : public InProcessFrameLoop {
 protected:
  // A failed ASSERT inside a helper leaves only that helper, hence the HasFatalFailure checks. The
  // core and its ops must be filled before make_app receives them.
  void SetUp() override {
    make_folder("frame_loop");
    if (HasFatalFailure()) return;
    scripted_core_fill(&core_, &ops_);
    scripted_core_send_finishes(&core_, "T9");
    job_set_sleep_hook(no_sleep);
    make_app(ops_);
    if (HasFatalFailure()) return;
    g_seen.clear();
    frame_loop_test_set_observer(observe);
  }

  // Returns with no job in flight, so the frames a test steps afterwards are not mixed with work
  // left over from startup.
  void start() {
    start_loop();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(until([&] { return scripted_jobs_idle(app_->jobs); }));
  }

  // The observer goes first so that teardown records nothing; the sleep hook stays until the base
  // class has finished with the app.
  void TearDown() override {
    frame_loop_test_set_observer(nullptr);
    InProcessFrameLoop::TearDown();
    job_set_sleep_hook(nullptr);
  }

  // Every job slot held by a blocked sync, then a send that finds no slot.
  void send_behind_a_full_queue() {
    // Blocking comes before the submits: a sync that could finish would free its slot and the
    // queue would not be full when the send arrives.
    scripted_core_block(&core_, "sync_now");
    for (int i = 0; i < JOB_SLOT_COUNT; i++)
      ASSERT_NE(0, job_submit_buffer(app_->jobs, JOB_KIND_INBOX_SYNC, nullptr, 0));
    // At least one worker is now inside the blocked call, not merely queued for it.
    ASSERT_TRUE(scripted_core_wait_entered(&core_, "sync_now", 1));
    compose_open(&app_->state);
    text_field_set_text(&app_->state.compose_to_field, "1@giga");
    text_field_set_text(&app_->state.compose_subject_field, "Held");
    push(UI_EVENT_SEND);
    // The second frame shows that the send stays held, and is not dropped or passed to the core,
    // while every slot is still taken.
    step();
    step();
    ASSERT_EQ(1, app_->state.send_retry_held);
    ASSERT_EQ(0, scripted_core_calls(&core_, "send_message"));
  }

  ScriptedCore core_;
  CoreOps ops_{};
};

// Opening a message spreads over frames: the header and a placeholder at
// once while the worker reads the document, then frames that finish the
// view, rasterise its glyphs in slices and lay it out for the placeholder's
// box before it is shown; another message chosen while one is being
// prepared replaces it.
TEST_F(FrameLoopTest, AnOpenedMessageShowsItsHeaderAtOnceAndItsDocumentAFewFramesLater) {
  start();
  AppState* s = &app_->state;
  s->current_folder = GUI_FOLDER_INBOX;
  FolderBlock& block = s->folders[GUI_FOLDER_INBOX];
  // Rows and bodies are written straight into the state. Each fetched id equals the id of its row
  // (70 and 71), which ties the body to the message.
  block.row_count = 2;
  for (int i = 0; i < 2; i++) {
    block.rows[i] = scripted_message(70 + i, GUI_FOLDER_INBOX, 1000 + i);
    block.fetched[i].id = 70 + i;
    std::snprintf(block.fetched[i].subject, sizeof block.fetched[i].subject, "Note %d", i);
    std::snprintf(block.fetched[i].body, sizeof block.fetched[i].body, "body of note %d", i);
  }
  s->selected_row = 0;
  step();
  EXPECT_EQ(nullptr, app_->reading_view);
  EXPECT_EQ(nullptr, loop_.view->reading_view);
  EXPECT_EQ(1, loop_.view->reading_view_pending);
  ASSERT_NE(nullptr, loop_.view->reading_subject);
  EXPECT_STREQ("Note 0", loop_.view->reading_subject);
  // The selection moves while the first message still shows its placeholder, which is the
  // replacement case.
  s->selected_row = 1;
  step();  // the second message's opening frame
  EXPECT_EQ(1, loop_.view->reading_view_pending);
  ASSERT_NE(nullptr, loop_.opener);
  // Waiting for the worker here keeps its reading time out of the count below, which then covers
  // only the frames the loop itself needs.
  ASSERT_TRUE(kwix_view_opener_wait(loop_.opener, loop_.reading_request, 30000));
  // At least: the view is finished, its glyphs rasterised, it is laid out.
  int placeholder_frames = 0;
  // The counter rises only after a frame that still showed the placeholder: a view that appears in
  // the fourth step leaves 3. The limit of 30 turns a view that does not arrive into a failed
  // assertion instead of a hang.
  for (; placeholder_frames < 30; placeholder_frames++) {
    step();
    if (app_->reading_view) break;
    EXPECT_EQ(1, loop_.view->reading_view_pending);
    EXPECT_EQ(nullptr, loop_.view->reading_view);
  }
  EXPECT_GE(placeholder_frames, 3);
  ASSERT_NE(nullptr, app_->reading_view);
  EXPECT_EQ(app_->reading_view, loop_.view->reading_view);
  EXPECT_EQ(0, loop_.view->reading_view_pending);
  char* plain = nullptr;
  char* html = nullptr;
  ASSERT_EQ(1, kwix_doc_export_text(app_->reading_view, &plain, &html));
  // The text must come from the second message, so the document prepared for the first one was not
  // shown in its place. The exported strings belong to the caller and are released with free.
  EXPECT_NE(nullptr, std::strstr(plain, "body of note 1"));
  std::free(plain);
  std::free(html);
}

TEST_F(FrameLoopTest, HeldSendGoesOutOnceWhenASlotFrees) {
  start();
  send_behind_a_full_queue();
  scripted_core_release(&core_, "sync_now");
  ASSERT_TRUE(until([&] { return scripted_core_calls(&core_, "send_message") >= 1 && scripted_jobs_idle(app_->jobs); }));
  // The wait above ends at the first send; these extra frames give a repeated send the chance to
  // show up before the count is checked.
  for (int i = 0; i < 3; i++) step();
  EXPECT_EQ(1, scripted_core_calls(&core_, "send_message"));
  EXPECT_EQ(0, app_->state.send_retry_held);
}

TEST_F(FrameLoopTest, CancelWhileHeldSendsNothing) {
  start();
  send_behind_a_full_queue();
  push(UI_EVENT_SEND_CANCEL);
  // This frame handles the cancel while all slots are still blocked. Releasing the core first
  // could let the held send go out before the cancel is seen.
  step();
  scripted_core_release(&core_, "sync_now");
  ASSERT_TRUE(until([&] { return scripted_jobs_idle(app_->jobs); }));
  // With slots free again, a send that was still held would go out in these frames.
  for (int i = 0; i < 3; i++) step();
  EXPECT_EQ(0, scripted_core_calls(&core_, "send_message"));
  EXPECT_EQ(0, app_->state.send_retry_held);
  EXPECT_EQ(0, app_->state.compose_busy);
}

TEST_F(FrameLoopTest, QuitWhileHeldWaitsAndASecondQuitEndsTheLoop) {
  start();
  send_behind_a_full_queue();
  SDL_Event quit{};
  quit.type = SDL_QUIT;
  ASSERT_EQ(1, SDL_PushEvent(&quit));
  // The step returns -1 while the loop goes on, and FRAME_LOOP_OK once it has ended. The first
  // quit only marks itself pending, because the held message would be lost.
  EXPECT_EQ(-1, step());
  EXPECT_EQ(1, app_->state.running);
  EXPECT_EQ(1, app_->state.quit_pending);
  EXPECT_EQ(1, app_->view->closing_wait);
  // The second close arrives as SIGTERM: the handler's flag becomes a quit.
  ASSERT_EQ(0, raise(SIGTERM));
  EXPECT_EQ(FRAME_LOOP_OK, step());
  EXPECT_EQ(0, app_->state.running);
  // A worker is still inside the blocked sync and must be let go before teardown.
  scripted_core_release(&core_, "sync_now");
}

TEST_F(FrameLoopTest, ThemeRequestsApplyThroughTheLoop) {
  start();
  step();
  // The catalogue's first tick scanned the installed themes; the loop took that change.
  EXPECT_EQ(0, app_->state.theme_changed);
  struct Row {
    const char* asked;
    const char* applied;
  };
  // The unknown name sits between two known ones, so the "dark" it falls back to cannot be a
  // leftover: "light" was applied just before. The fallback must also replace the name in the
  // state and in the settings file.
  const Row rows[] = {{"light", "light"}, {"no-such-theme", "dark"}, {"sepia", "sepia"}};
  for (const Row& row : rows) {
    std::snprintf(app_->state.theme_name, sizeof app_->state.theme_name, "%s", row.asked);
    app_->state.theme_apply_request = 1;
    step();
    EXPECT_STREQ(row.applied, app_->theme_id) << row.asked;
    EXPECT_STREQ(row.applied, app_->state.theme_name) << row.asked;
    // The defaults are filled in before the palette is loaded, so a value the theme leaves out has
    // a definite content on this side of the byte comparison.
    ThemeRecord expected{};
    theme_defaults(&expected);
    ASSERT_EQ(1, theme_load_palette(row.applied, &expected));
    EXPECT_EQ(0, std::memcmp(&expected.style.palette, &app_->theme.style.palette, sizeof expected.style.palette))
        << row.asked;
    char saved[64] = "";
    ASSERT_EQ(SETTINGS_FILE_OK, settings_file_get_at(settings_path_.c_str(), "theme", saved, sizeof saved));
    EXPECT_STREQ(row.applied, saved) << row.asked;
  }
}

TEST_F(FrameLoopTest, NotNowOnTheCoinFilePasswordIsSavedForTheNextStart) {
  start();
  step();
  // The key passes through the state into the settings file unchanged; the frame that stores it
  // also clears the request.
  std::snprintf(app_->state.skipped_key, sizeof app_->state.skipped_key, "%s", "00000000000004d2:1:0");
  app_->state.save_skip_request = 1;
  step();
  EXPECT_EQ(0, app_->state.save_skip_request);
  char saved[64] = "";
  ASSERT_EQ(SETTINGS_FILE_OK,
            settings_file_get_at(settings_path_.c_str(), "coin_protection_dismissed", saved, sizeof saved));
  EXPECT_STREQ("00000000000004d2:1:0", saved);
}

// A stand-in dialog program that prints `lines` and exits with `code`.
void stand_in_zenity(const std::string& folder, const std::vector<std::string>& lines, int code) {
  const std::string path = folder + "/zenity";
  std::ofstream out(path);
  out << "#!/bin/sh\n";
  for (const std::string& line : lines) out << "echo '" << line << "'\n";
  out << "exit " << code << "\n";
  // Closing flushes the script to disk before anything can run it; the mode change then makes it
  // executable.
  out.close();
  chmod(path.c_str(), 0755);
}

TEST_F(FrameLoopTest, DialogResultsArriveAsOneEventThroughTheLoop) {
  start();
  std::vector<std::string> many;
  for (int i = 0; i < 33; i++) many.push_back(folder_ + "/file-" + std::to_string(i) + ".txt");
  // The relative line goes in at index 3, between file-2 and file-3. Once it is dropped, file-3 is
  // back at index 3, and of the 33 absolute paths the first 32 (file-0 to file-31) are kept while
  // file-32 sets too_many.
  many.insert(many.begin() + 3, "relative/dropped.txt");
  struct Row {
    std::vector<std::string> lines;
    int exit_code;
    int32_t count;
    int32_t too_many;
  };
  const Row rows[] = {
      {many, 0, 32, 1},                        // 33 absolute paths, one relative line
      {{folder_ + "/cancelled.txt"}, 1, 0, 0},  // cancel: whatever it printed is dropped
  };
  const char* old_path = getenv("PATH");
  // The value is copied because the pointer from getenv may not survive the setenv below.
  const std::string saved = old_path ? old_path : "";
  setenv("PATH", (folder_ + ":" + saved).c_str(), 1);
  for (const Row& row : rows) {
    stand_in_zenity(folder_, row.lines, row.exit_code);
    g_seen.clear();
    app_->state.file_dialog_kind = FILE_DIALOG_KIND_ATTACHMENTS;
    app_->state.open_files_request = 1;
    const UiEvent* dialog = nullptr;
    int arrivals = 0;
    // Counts from zero on each call, since until may call it many times. The event pointer it
    // leaves points into g_seen.
    auto arrived = [&] {
      arrivals = 0;
      for (const UiEvent& ev : g_seen)
        if (ev.kind == UI_EVENT_FILE_DIALOG_DONE) {
          dialog = &ev;
          arrivals++;
        }
      return dialog != nullptr;
    };
    ASSERT_TRUE(until(arrived)) << row.exit_code;
    for (int i = 0; i < 3; i++) step();
    // The frames just stepped may have added events and moved the vector, so the pointer and the
    // count are both taken again. A second arrival would make the count 2.
    arrived();
    EXPECT_EQ(1, arrivals) << row.exit_code;
    const UiEventFileDialog& d = dialog->args.file_dialog;
    EXPECT_EQ(FILE_DIALOG_KIND_ATTACHMENTS, d.dialog_kind);
    ASSERT_EQ(row.count, d.count) << row.exit_code;
    EXPECT_EQ(row.too_many, d.too_many) << row.exit_code;
    EXPECT_EQ(0, d.path_too_long);
    if (row.count == 32) {
      EXPECT_EQ(folder_ + "/file-0.txt", d.paths[0]);
      EXPECT_EQ(folder_ + "/file-3.txt", d.paths[3]);
      EXPECT_EQ(folder_ + "/file-31.txt", d.paths[31]);
    }
  }
  setenv("PATH", saved.c_str(), 1);
}

TEST_F(FrameLoopTest, DoubleClickOnTheSplitterRemovesTheStoredFraction) {
  // The fraction has to be in the file before start(), which is when the loop reads it into the
  // app.
  ASSERT_EQ(SETTINGS_FILE_OK, settings_file_set_at(settings_path_.c_str(), "list_width_frac", "0.4000"));
  start();
  EXPECT_NEAR(0.4f, app_->list_width_frac, 1e-6);
  // The splitter can be queried only after a frame has laid it out.
  step();
  UiSplit split{};
  KitBox box{};
  float nav_width = 0;
  ASSERT_EQ(1, ui_list_splitter_query(app_->ui_ctx, &split, &box, &nav_width));
  // A real double press on the splitter's middle, as the window system sends it.
  SDL_Event press{};
  press.type = SDL_MOUSEBUTTONDOWN;
  press.button.windowID = SDL_GetWindowID(app_->window);
  press.button.button = SDL_BUTTON_LEFT;
  press.button.state = SDL_PRESSED;
  // The click count of 2 on this single press is what marks it as a double-click; no earlier press
  // is sent.
  press.button.clicks = 2;
  // The box is in layout units and the event in window units, so the middle is multiplied by the
  // zoom. app_pointer_map divides by it again, which undoes this when the window's logical and
  // pixel sizes are equal.
  press.button.x = static_cast<int32_t>((box.x + box.width / 2) * app_->zoom);
  press.button.y = static_cast<int32_t>((box.y + box.height / 2) * app_->zoom);
  ASSERT_EQ(1, SDL_PushEvent(&press));
  step();
  // Zero stands for no chosen width. The settings key is removed as well, not written as 0, so the
  // lookup below finds nothing.
  EXPECT_EQ(0.0f, app_->list_width_frac);
  EXPECT_EQ(0, app_->split_dragging);
  char value[32] = "";
  EXPECT_EQ(SETTINGS_FILE_NOT_FOUND, settings_file_get_at(settings_path_.c_str(), "list_width_frac", value, sizeof value));
  // The next frame lays the list out at its default width.
  step();
  EXPECT_EQ(0.0f, loop_.view->list_split_fraction);
}

// ---- Clicks through the loop on the sample-data core ------------------------------------------

class FrameLoopClicks : public FrameLoopTest {
 protected:
  // The core is exchanged after make_app and before start(), so the jobs the loop starts already
  // run against the sample data.
  void SetUp() override {
    FrameLoopTest::SetUp();
    if (HasFatalFailure()) return;
    fake_core_reset();
    CoreOps fake{};
    fake_core_ops_init(&fake);
    app_->ops = fake;  // the job system and the state read the record in place
    app_->state.list_refresh_pending = 1;
  }

  // A click's frame records only its own events.
  void before_click_frame() override { g_seen.clear(); }

  // Returns copies, which stay valid when the next click clears g_seen.
  std::vector<UiEvent> seen_of(int32_t kind) const {
    std::vector<UiEvent> out;
    for (const UiEvent& e : g_seen)
      if (e.kind == kind) out.push_back(e);
    return out;
  }

  // At least this many rows, and no job left that could still change the list under a click.
  bool rows_shown(int32_t count) {
    return until([&] { return loop_.view->list_row_count >= count && scripted_jobs_idle(app_->jobs); });
  }
};

TEST_F(FrameLoopClicks, RowsStarsFoldersAndSearchAnswerPresses) {
  start();
  ASSERT_TRUE(rows_shown(4));
  step();
  // The key is read before the click, so the event can be checked against what the view showed at
  // that moment.
  const uint64_t key = loop_.view->list_rows[3].key;

  click_at("mail_row", 3);
  auto rows = seen_of(UI_EVENT_ROW);
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(3, rows[0].args.row.position);
  EXPECT_EQ(key, rows[0].args.row.key);
  EXPECT_EQ(3, app_->state.selected_row);

  // Another frame brings the element positions up to date after the selection changed.
  step();
  int32_t starred = -1;  // rows still on the servers have no star
  // Row 3 is passed over because it is already selected: a star press there could not show that
  // the selection stays where it was.
  for (int32_t i = 0; i < loop_.view->list_row_count && starred < 0; i++)
    if (i != 3 && ui_element_rect(app_->ui_ctx, "row_star", i, nullptr, nullptr, nullptr, nullptr)) starred = i;
  ASSERT_GE(starred, 0);
  click_at("row_star", starred);
  EXPECT_EQ(1u, seen_of(UI_EVENT_ROW_STAR).size());
  EXPECT_TRUE(seen_of(UI_EVENT_ROW).empty()) << "a star press selects no row";
  EXPECT_EQ(3, app_->state.selected_row);

  step();
  click_at("search");
  auto fields = seen_of(UI_EVENT_FIELD);
  ASSERT_FALSE(fields.empty());
  // Each event carries one character; the zeroed struct supplies the terminator after it.
  for (char c : std::string("minutes")) {
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    e.text.windowID = SDL_GetWindowID(app_->window);
    e.text.text[0] = c;
    ASSERT_EQ(1, SDL_PushEvent(&e));
  }
  // All seven characters are queued by now, and this one frame must take them in order.
  step();
  EXPECT_STREQ("minutes", app_->state.search_text);

  step();
  click_at("folder", GUI_FOLDER_TRASH);
  auto folders = seen_of(UI_EVENT_FOLDER);
  ASSERT_EQ(1u, folders.size());
  EXPECT_EQ(GUI_FOLDER_TRASH, folders[0].args.click.first);
  EXPECT_EQ(GUI_FOLDER_TRASH, app_->state.current_folder);
  // The folder changes in the click's own frame, but the title is checked in the view of the next
  // one.
  step();
  EXPECT_STREQ("Trash", loop_.view->list_title);
}

// A draft opens in Compose however it is opened: a click on its row; a
// double-click, whose second press lands on the backdrop of the form the
// first one opened and must not close it; and Enter on the selected row.
TEST_F(FrameLoopClicks, ADraftRowOpensComposeByClickDoubleClickAndEnter) {
  start();
  ASSERT_TRUE(rows_shown(1));
  step();
  AppState* s = &app_->state;
  click_at("folder", GUI_FOLDER_DRAFTS);
  // The folder being current is not enough: its rows must be loaded and also be in the view, or
  // there would be nothing to press.
  ASSERT_TRUE(until([&] {
    return s->current_folder == GUI_FOLDER_DRAFTS && s->folders[GUI_FOLDER_DRAFTS].row_count > 0 &&
           loop_.view->list_row_count > 0 && scripted_jobs_idle(app_->jobs);
  }));
  step();
  const std::string subject = s->folders[GUI_FOLDER_DRAFTS].rows[0].subject;
  // An empty subject would also match a blank form, so the comparison in opened() needs a draft
  // that has one.
  ASSERT_FALSE(subject.empty());
  // Checks that the form is open and also holds this draft's subject, not just that some form
  // appeared.
  const auto opened = [&] {
    return until([&] { return s->compose_open == 1 && scripted_jobs_idle(app_->jobs); }) &&
           subject == s->compose_subject;
  };
  // Looks only after five more frames, so a false result means the form stayed open through all of
  // them.
  const auto closed = [&] {
    for (int i = 0; i < 5; i++) step();
    return s->compose_open == 0;
  };
  // Resets the form directly in the state, so each way of opening starts from a closed one without
  // relying on the close button.
  const auto close_form = [&] {
    compose_form_clear(s);
    s->compose_open = 0;
    step();
  };
  // Queues a press and its release without stepping, so both reach the loop in the same frame. The
  // row's place is looked up on each call.
  const auto press = [&](const char* name, int32_t index, int clicks) {
    float x = 0, y = 0, w = 0, h = 0;
    ASSERT_TRUE(ui_element_rect(app_->ui_ctx, name, index, &x, &y, &w, &h)) << name;
    for (Uint32 type : {static_cast<Uint32>(SDL_MOUSEBUTTONDOWN), static_cast<Uint32>(SDL_MOUSEBUTTONUP)}) {
      SDL_Event e{};
      e.type = type;
      e.button.windowID = SDL_GetWindowID(app_->window);
      e.button.button = SDL_BUTTON_LEFT;
      e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
      e.button.clicks = static_cast<Uint8>(clicks);
      e.button.x = static_cast<int32_t>((x + w / 2) * app_->zoom);
      e.button.y = static_cast<int32_t>((y + h / 2) * app_->zoom);
      ASSERT_EQ(1, SDL_PushEvent(&e));
    }
  };

  click_at("mail_row", 0);
  EXPECT_TRUE(opened()) << "a click";
  EXPECT_FALSE(closed());
  close_form();

  press("mail_row", 0, 1);
  // This frame opens the form, so the second press finds it already there, as it does when a user
  // double-clicks.
  step();
  press("mail_row", 0, 2);
  step();
  EXPECT_TRUE(opened()) << "a double-click";
  EXPECT_FALSE(closed()) << "the double-click's second press closed the form";
  close_form();

  // Enter acts on the selected row, so the earlier clicks must have left row 0 selected.
  ASSERT_EQ(0, s->selected_row);
  SDL_Event enter{};
  enter.type = SDL_KEYDOWN;
  enter.key.windowID = SDL_GetWindowID(app_->window);
  enter.key.state = SDL_PRESSED;
  enter.key.keysym.sym = SDLK_RETURN;
  ASSERT_EQ(1, SDL_PushEvent(&enter));
  step();
  EXPECT_TRUE(opened()) << "Enter";
}

// A press on the list's scrollbar thumb, a move and a release, as the window
// system sends them: the list follows the thumb (80 rows: 64 pending notices
// and a page of 16 messages in the Inbox).
TEST_F(FrameLoopTest, DraggingTheListThumbScrollsTheList) {
  // Everything is seeded before start() so the first load finds it. Sort times fall as i rises,
  // and the notices' times lie above the messages' times.
  for (int32_t i = 0; i < APP_PAGE_ROWS; i++)
    core_.folders[GUI_FOLDER_INBOX].push_back(scripted_message(500 + i, GUI_FOLDER_INBOX, 2000000 - i));
  for (int32_t i = 0; i < 64; i++) {
    CoreNotificationRow notice{};
    notice.id = 9000 + i;
    // Each notice gets its own guid: 9000 becomes 2328 in hex, padded with zeros to 32 digits.
    std::snprintf(notice.guid, sizeof notice.guid, "%032x", 9000 + i);
    std::snprintf(notice.sender_address, sizeof notice.sender_address, "%d.7@kilo", i + 1);
    notice.sort_time = 3000000 - i;
    core_.pending_notices.push_back(notice);
  }
  app_->state.current_folder = GUI_FOLDER_INBOX;
  app_->state.list_refresh_pending = 1;
  app_->state.notices_request = 1;
  start();
  ASSERT_TRUE(until([&] { return loop_.view->list_row_count == VIEW_LIST_ROWS && scripted_jobs_idle(app_->jobs); }))
      << loop_.view->list_row_count;
  step();
  KitBox bar{};
  float thumb = 0, position = -1, content = 0, viewport = 0;
  ASSERT_TRUE(ui_scrollbar_geometry(app_->ui_ctx, "list_clip", &bar, &thumb));
  ASSERT_TRUE(ui_scroll_get(app_->ui_ctx, "list_clip", &position, &content, &viewport));
  // A list over four viewports long leaves the thumb plenty of free way, so the drag covers a real
  // distance.
  ASSERT_GT(content, viewport * 4);
  EXPECT_FLOAT_EQ(0, position);
  // At position 0 the thumb's middle is half its height below the bar's top. For a bar 400 high
  // with a thumb of 40, the free way is 360 and travel is 180.
  const float x = bar.x + bar.width / 2, grab = bar.y + thumb / 2, travel = (bar.height - thumb) / 2;
  // One event and one frame per call, so the press, the move and the release are each seen
  // separately.
  auto send = [&](Uint32 type, float y) {
    SDL_Event e{};
    e.type = type;
    if (type == SDL_MOUSEMOTION) {
      e.motion.windowID = SDL_GetWindowID(app_->window);
      // The left button is marked as held on every move, including those before the press and
      // after the release, so the drag has to end on the release event itself.
      e.motion.state = SDL_BUTTON_LMASK;
      e.motion.x = static_cast<int32_t>(x * app_->zoom);
      e.motion.y = static_cast<int32_t>(y * app_->zoom);
    } else {
      e.button.windowID = SDL_GetWindowID(app_->window);
      e.button.button = SDL_BUTTON_LEFT;
      e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
      e.button.clicks = 1;
      e.button.x = static_cast<int32_t>(x * app_->zoom);
      e.button.y = static_cast<int32_t>(y * app_->zoom);
    }
    ASSERT_EQ(1, SDL_PushEvent(&e));
    step();
  };
  send(SDL_MOUSEMOTION, grab);
  send(SDL_MOUSEBUTTONDOWN, grab);
  send(SDL_MOUSEMOTION, grab + travel);
  ASSERT_TRUE(ui_scroll_get(app_->ui_ctx, "list_clip", &position, nullptr, nullptr));
  // Half the thumb's travel is half the list's scroll range (a pixel of rounding
  // either way); the kit keeps a scrolled position negative.
  const float range = content - viewport, per_pixel = range / (bar.height - thumb);
  EXPECT_NEAR(-range / 2, position, 1.5f * per_pixel);
  send(SDL_MOUSEBUTTONUP, grab + travel);
  send(SDL_MOUSEMOTION, bar.y);
  float after = 1;
  ASSERT_TRUE(ui_scroll_get(app_->ui_ctx, "list_clip", &after, nullptr, nullptr));
  EXPECT_FLOAT_EQ(position, after) << "a move after the release scrolls nothing";
  // A second press near the top of the moved thumb grabs it where it was
  // pressed: the list does not jump.
  const float near_top = bar.y + travel + 2;
  send(SDL_MOUSEMOTION, near_top);
  send(SDL_MOUSEBUTTONDOWN, near_top);
  send(SDL_MOUSEMOTION, near_top);
  ASSERT_TRUE(ui_scroll_get(app_->ui_ctx, "list_clip", &after, nullptr, nullptr));
  EXPECT_NEAR(position, after, 1.5f * per_pixel);
  send(SDL_MOUSEBUTTONUP, near_top);
  // Nothing in this test clears g_seen after SetUp, so this covers the whole run.
  EXPECT_TRUE(g_seen.empty() || std::none_of(g_seen.begin(), g_seen.end(), [](const UiEvent& e) {
    return e.kind == UI_EVENT_ROW;
  })) << "a press on the bar selects no row";
}

// ---- On the X display --------------------------------------------------------------------------

class FrameLoopXClipboard : public FrameLoopTest {
 protected:
  // The driver must be chosen before the base SetUp creates the app. Without a display the test
  // fails rather than being skipped, and its body does not run.
  void SetUp() override {
    const char* display = getenv("DISPLAY");
    if (!display || !display[0]) GTEST_FAIL() << kGuiTestNeedsDisplay;
    setenv("SDL_VIDEODRIVER", "x11", 1);
    FrameLoopTest::SetUp();
  }
};

TEST_F(FrameLoopXClipboard, DoubleClickedWordWithAnUnderscoreIsCopiedWhole) {
  start();
  AppState* s = &app_->state;
  s->current_folder = GUI_FOLDER_INBOX;
  FolderBlock& block = s->folders[GUI_FOLDER_INBOX];
  block.row_count = 1;
  block.rows[0] = scripted_message(77, GUI_FOLDER_INBOX, 1000);
  block.fetched[0].id = 77;
  std::snprintf(block.fetched[0].subject, sizeof block.fetched[0].subject, "Note");
  std::snprintf(block.fetched[0].body, sizeof block.fetched[0].body, "see snake_case_word here");
  s->selected_row = 0;
  ASSERT_TRUE(until([&] { return app_->reading_view != nullptr; }));
  char* plain = nullptr;
  char* html = nullptr;
  ASSERT_EQ(1, kwix_doc_export_text(app_->reading_view, &plain, &html));
  const char* at = std::strstr(plain, "snake_case_word");
  ASSERT_NE(nullptr, at);
  // "snake_" takes up offsets 0 to 5 of the word, so 7 is the "a" of "case". The selection has to
  // cross an underscore in both directions to cover the word.
  const uint64_t inside = static_cast<uint64_t>(at - plain) + 7;  // on "case"
  std::free(plain);
  std::free(html);
  uint64_t start_offset = 0, end_offset = 0;
  ASSERT_EQ(1, app_doc_select_unit(app_, inside, 2, &start_offset, &end_offset));
  s->doc_selection_start = static_cast<int32_t>(start_offset);
  s->doc_selection_end = static_cast<int32_t>(end_offset);
  // The copy is only requested here; the next frame carries it out and clears the request.
  s->doc_copy_request = 1;
  s->doc_copy_plain = 1;
  step();
  EXPECT_EQ(0, s->doc_copy_request);
  char* text = SDL_GetClipboardText();
  ASSERT_NE(nullptr, text);
  // SDL returns an empty string rather than null when it cannot read the clipboard, so this
  // comparison is the real check.
  EXPECT_STREQ("snake_case_word", text);
  SDL_free(text);
  platform_clipboard_clear_if_ours(nullptr);
}

}  // namespace
