/*
 * Drives the panel with hand-made replies, so its rules can be tested without a server handler. A
 * test applies an action or a tick, looks at the request the panel has put in flight, and feeds
 * back a reply carrying that request's id; the panel state is what both sides share. The order
 * counts: a reply answers the request now in flight, and a status must be loaded before the tests
 * of saving and turning on. Folder checks run on real temporary folders, and the view functions
 * are called directly on a state filled by hand.
 */
#include "gui/server_panel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/fs_durable.h"
#include "gui/app_state.h"
#include "gui/job_result.h"
#include "gui/job_runners.h"
#include "testing/fs_test_support.h"

namespace {

// Replaces the whole content of the field. `text` must not be null, as its length is taken with
// strlen.
void type_into(TextField* field, const char* text) {
  text_field_clear(field);
  text_field_insert(field, text, static_cast<int32_t>(strlen(text)));
}

// The zeroed record leaves `report_presence` at 0, so a row has no measured values until a test
// sets them. The revision 10 comes back as `expected_revision` in requests about the row.
ServerRow row_of(const char* key, const char* name, int32_t port, int32_t in_use, int32_t state = -1) {
  ServerRow row;
  memset(&row, 0, sizeof row);
  snprintf(row.server_key, sizeof row.server_key, "%s", key);
  snprintf(row.name, sizeof row.name, "%s", name);
  snprintf(row.host, sizeof row.host, "127.0.0.1");
  row.port = port;
  row.revision = 10;
  row.second_endpoint_value = in_use;
  row.connection_state = state;
  return row;
}

// Holds one panel and one reply buffer. The helpers contain fatal assertions, which end the helper
// but not the test calling it; a test using start_check therefore asks HasFatalFailure() before
// going on.
class ServerPanel : public ::testing::Test {
 protected:
  void SetUp() override {
    panel_.reset(new ServerPanelState());
    server_panel_state_init(p());
    result_.reset(new JobResultServer());
  }
  void TearDown() override {
#ifdef OMBRIX_FAILPOINTS
    // Both overrides live outside the fixture, so they are undone here as well; a test that stops
    // at a failed assertion would otherwise pass them on to the next one.
    fs_test_clear_free_space();
    server_panel_test_fail_write_probe(0);
#endif
  }
  ServerPanelState* p() { return panel_.get(); }

  // A reply to the request in flight, filled by `fill`.
  template <typename Fill>
  void answer(int32_t status, Fill fill) {
    // Clearing first means that `fill` has to set just the fields its reply is about. The cast to
    // void* tells the compiler that overwriting the object as raw bytes is intended.
    memset(static_cast<void*>(result_.get()), 0, sizeof *result_);
    // The panel matches a reply to its request by this id. A shift of 0 answers the request in
    // flight, while -1 or 1 makes the reply belong to a neighbouring one.
    result_->request_id = p()->request.id + id_shift_;
    result_->operation = p()->request.kind;
    result_->status = status;
    fill(&result_->reply);
    // Copied after `fill` has run, so a message set there also arrives as the result's text.
    snprintf(result_->text, sizeof result_->text, "%s", result_->reply.message);
    server_op_result_apply(p(), result_.get());
  }
  void answer_ok() {
    answer(0, [](ServerOpReply*) {});
  }
  // The rows are copied without a bound, so `rows` must fit the reply's fixed array.
  void answer_list(const std::vector<ServerRow>& rows, int32_t busy = 0) {
    answer(0, [&](ServerOpReply* r) {
      r->registry_present = 1;
      r->registry_section = 1;
      r->registry_count = static_cast<int32_t>(rows.size());
      for (size_t i = 0; i < rows.size(); i++) r->registry_rows[i] = rows[i];
      r->server_busy = busy;
    });
  }

  // A status reply to a background refresh: the server stopped, components
  // installed, identity eligible, hosting on `folder`.
  void load_status(const std::string& folder, int32_t port = 40123) {
    // The refresh puts the status request in flight which the reply below then answers. The
    // revision 77 and the port are values that tests find again in later requests.
    server_panel_refresh(p());
    answer(0, [&](ServerOpReply* r) {
      r->hosting_present = 1;
      r->hosting_header_a = 1;
      r->hosting_header_b = 3;
      r->hosting.revision = 77;
      snprintf(r->hosting.folder, sizeof r->hosting.folder, "%s", folder.c_str());
      r->hosting.port = port;
      r->hosting.status = HOSTING_STATE_STOPPED;
      r->hosting.identity_ok = 1;
      r->hosting.component.state = 2;
    });
    ASSERT_EQ(1, p()->status_loaded);
    ASSERT_EQ(0, p()->request_busy);
  }

  // A list of two servers in use and one not, then the check of those in use
  // started (the first check request in flight).
  void start_check() {
    // Reloading comes first, and its list decides what is checked: of the three rows "1" and "3"
    // are in use, so the total is 2 and "2" is passed over. The reply sends nothing by itself; the
    // tick starts the first check.
    server_panel_apply(p(), SERVER_ACTION_RELOAD_AND_CHECK, 0);
    answer_list({row_of("1", "a", 1001, 1), row_of("2", "b", 1002, 0), row_of("3", "c", 1003, 1)});
    ASSERT_EQ(2, p()->check_total);
    server_panel_tick(p(), 16);
    ASSERT_EQ(1, p()->request_busy);
    ASSERT_EQ(1, p()->background_refresh);
    ASSERT_EQ(SERVER_REQUEST_CHECK, p()->request.kind);
    ASSERT_STREQ("1", p()->request.key);
  }

  // A status on a fresh folder, then that check.
  void start_check_after_status() {
    dir_ = std::make_unique<TestDir>("panel");
    // The status goes first because the panel has one request at a time and start_check leaves one
    // in flight.
    load_status(dir_->path());
    start_check();
  }

  // Kept in the fixture so that the folder outlives the helper that makes it; an action waiting
  // behind the check still needs it when it runs.
  std::unique_ptr<TestDir> dir_;
  std::unique_ptr<ServerPanelState> panel_;
  std::unique_ptr<JobResultServer> result_;
  int64_t id_shift_ = 0;  // a reply to another request than the one in flight
};

// ---- panel --------------------------------------------------------------------

TEST(ServerPanelText, PortTextReadsOnlyPlainNumbersInRange) {
  struct Case {
    const char* text;
    int32_t ok;
  } cases[] = {{"0", 0},        {"65536", 0},   {"80a", 0}, {"65535", 1}, {"1", 1},
               {"", 0},         {" 80", 0},     {"-1", 0},  {"+80", 0},   {"99999999999999999999999", 0}};
  for (const Case& c : cases) {
    int32_t out = -1;
    EXPECT_EQ(c.ok, parse_port_text(c.text, 1, 65535, &out)) << c.text;
    auto panel = std::make_unique<ServerPanelState>();
    server_panel_state_init(panel.get());
    type_into(&panel->port_field, c.text);
    // Masked to the port bit, because a fresh panel may have other problems that are not the
    // subject here.
    EXPECT_EQ(c.ok ? 0 : HOSTING_CHECK_PORT, hosting_panel_check(panel.get()) & HOSTING_CHECK_PORT) << c.text;
  }
  int32_t out = -1;
  // With a minimum of 0 the empty text is accepted and reads 0, while the same text with a minimum
  // of 1 is refused in the table above.
  EXPECT_EQ(1, parse_port_text("", 0, 65535, &out));
  EXPECT_EQ(0, out);
}

// Refused by their text alone: the folder a ".." would lead to is never made.
TEST_F(ServerPanel, RelativeAndDotFoldersAreRefusedBeforeAnyDiskAccess) {
  TestDir dir("panel");
  load_status("");
  const std::string through_dots = dir.path() + "/missing/../made";
  const std::string through_dot = dir.path() + "/./made";
  // Dots are refused at the end of a path as well as in the middle, and the last case shows that a
  // backslash also counts as a separator.
  for (const std::string& folder : {std::string("relative/store"), through_dots, through_dot,
                                    dir.path() + "/made/..", dir.path() + "\\..\\made"}) {
    type_into(&p()->storage_folder_field, folder.c_str());
    server_panel_apply(p(), SERVER_REQUEST_SAVE, 0);
    EXPECT_STREQ("Use an absolute folder path without . or .. components.", p()->folder_error) << folder;
    EXPECT_EQ(0, p()->request_busy) << folder;
  }
  struct stat st;
  // To reach "made" through "missing/..", the folder "missing" would have to be made first.
  // Neither of them existing shows that the path was refused before anything was created.
  EXPECT_NE(0, stat(dir.file("made").c_str(), &st));
  EXPECT_NE(0, stat(dir.file("missing").c_str(), &st));
}

TEST_F(ServerPanel, TurningOnWithAnEmptyPortFieldUsesTheStoredPort) {
  TestDir dir("panel");
  load_status(dir.path(), 40123);
  // Cleared after the load, because the status reply has filled the field.
  text_field_clear(&p()->port_field);
  server_panel_apply(p(), SERVER_REQUEST_START, 0);
  ASSERT_EQ(1, p()->request_busy) << p()->general_error << p()->folder_error;
  EXPECT_EQ(SERVER_REQUEST_START, p()->request.kind);
  EXPECT_EQ(40123, p()->request.hosting.port);
  // The fallback is also written back to the field, so the screen shows the port that was sent.
  EXPECT_STREQ("40123", p()->port_field.buffer);
  EXPECT_EQ(1, p()->request.force);
  // The request's `server_id` carries the hosting revision here, 77 from load_status.
  EXPECT_EQ(77, p()->request.server_id);
  // The write test left nothing behind.
  struct stat st;
  // lstat looks at the name itself, so even a dangling link left there would be noticed.
  EXPECT_NE(0, lstat(dir.file(".ombrix-write-test").c_str(), &st));
}

TEST_F(ServerPanel, TheSameSortColumnTwiceSortsDescendingAThirdTimeAscending) {
  p()->registry_page = 2;
  // Sort actions start at 32 for column 0, so 33 is column 1. A new order makes the old page
  // meaningless, hence the return from page 2 to page 0.
  server_panel_apply(p(), 33, 0);
  EXPECT_EQ(1, p()->sort_column);
  EXPECT_EQ(0, p()->sort_descending);
  EXPECT_EQ(0, p()->registry_page);
  server_panel_apply(p(), 33, 0);
  EXPECT_EQ(1, p()->sort_descending);
  server_panel_apply(p(), 33, 0);
  EXPECT_EQ(0, p()->sort_descending);
  // Header 2 is the combined timing; header 6 is no header.
  server_panel_apply(p(), SERVER_ACTION_HEADER_SORT, 2);
  // A header index is not a column number: it is mapped to a sort key, here 2 to 7. A second click
  // on the same header turns the order round, just as with the column actions.
  EXPECT_EQ(7, p()->sort_column);
  server_panel_apply(p(), SERVER_ACTION_HEADER_SORT, 2);
  EXPECT_EQ(1, p()->sort_descending);
  server_panel_apply(p(), SERVER_ACTION_HEADER_SORT, 6);
  EXPECT_EQ(7, p()->sort_column);
  EXPECT_EQ(1, p()->sort_descending);
}

TEST_F(ServerPanel, AReplyToAnotherRequestChangesNothing) {
  server_panel_apply(p(), SERVER_REQUEST_LIST, 0);
  ASSERT_EQ(1, p()->request_busy);
  // The whole state is copied and later compared byte by byte, so a change in a field this test
  // does not name is caught too.
  auto before = std::make_unique<ServerPanelState>(*p());
  for (int64_t shift : {-1, 1}) {
    id_shift_ = shift;
    answer_list({row_of("1", "a", 1001, 1)});
    EXPECT_EQ(0, memcmp(before.get(), p(), sizeof *p())) << shift;
  }
  // The foreign replies must also leave the request in flight. The right id is still accepted now,
  // and the list arrives.
  id_shift_ = 0;
  answer_list({row_of("1", "a", 1001, 1)});
  EXPECT_EQ(1, p()->registry_count);
}

TEST_F(ServerPanel, RandomPortsLieInTheDynamicRange) {
  // The seeds include the largest value and one with just the top bit set. The seed is looked at
  // after each draw and must not become 0.
  for (uint32_t seed : {1u, 2u, 0x74517A31u, 0xFFFFFFFFu, 0x80000000u}) {
    p()->port_seed = seed;
    for (int i = 0; i < 500; i++) {
      server_panel_apply(p(), SERVER_ACTION_RANDOM_PORT, 0);
      int32_t port = 0;
      // The parser does the range check: 49152 and 65535 are both allowed, and anything but plain
      // digits in the field would fail as well.
      ASSERT_EQ(1, parse_port_text(p()->port_field.buffer, 49152, 65535, &port)) << p()->port_field.buffer;
      ASSERT_NE(0u, p()->port_seed);
    }
  }
}

// The removal the server warned about is resent acknowledging the value the
// warning named.
TEST_F(ServerPanel, RemoveDespiteTheRiskResendsWithTheWarnedValue) {
  server_panel_apply(p(), SERVER_REQUEST_LIST, 0);
  answer_list({row_of("5", "a", 1001, 1)});
  // The argument is the row index. Selecting a row that is in use asks for its removal, so
  // `put_in_use` is 0.
  server_panel_apply(p(), SERVER_REQUEST_SELECT, 0);
  ASSERT_EQ(0, p()->request.put_in_use);
  // The refusal needs both the failure status and `confirmation_needed`. The panel keeps the value
  // 912 to send it back, so that the user agrees to this very warning.
  answer(5, [](ServerOpReply* r) {
    r->confirmation_needed = 1;
    r->assessment_to_confirm = 912;
    snprintf(r->message, sizeof r->message, "Removing it leaves stripes on too few servers.");
  });
  EXPECT_EQ(1, p()->remove_needs_confirm);
  EXPECT_STREQ("Removing it leaves stripes on too few servers.", p()->general_error);
  server_panel_apply(p(), SERVER_ACTION_REMOVE_ANYWAY, 0);
  ASSERT_EQ(1, p()->request_busy);
  EXPECT_EQ(1, p()->request.force);
  ServerOpRequest op;
  // Checks the repeated request as the handler would see it: `force` becomes `acknowledged`, the
  // warned value travels with it, and the key "5" and revision 10 are still those of the row.
  memset(&op, 0, sizeof op);
  server_op_request_fill(&p()->request, &op);
  EXPECT_EQ(SERVER_REQUEST_SELECT, op.kind);
  EXPECT_STREQ("5", op.server_key);
  EXPECT_EQ(10, op.expected_revision);
  EXPECT_EQ(0, op.select);
  EXPECT_EQ(1, op.acknowledged);
  EXPECT_EQ(912, op.acknowledged_assessment);
}

// ---- busy rules -----------------------------------------------------------------

TEST_F(ServerPanel, WhileAUserSaveIsInFlightOnlyTheHeaderSortWorks) {
  TestDir dir("panel");
  load_status(dir.path());
  server_panel_apply(p(), SERVER_REQUEST_LIST, 0);
  std::vector<ServerRow> rows;
  // 40 rows fill three pages of 16 (16, 16 and 8). With fewer than 17 the page could not move
  // anyway, and the page check below would prove nothing.
  for (int i = 0; i < 40; i++) rows.push_back(row_of(std::to_string(i + 1).c_str(), "s", 2000 + i, 1));
  answer_list(rows);
  // Differs from the loaded 40123, so there is an edit to save, and the value also shows later
  // whether the random port action touched the field.
  type_into(&p()->port_field, "40500");
  server_panel_apply(p(), SERVER_REQUEST_SAVE, 0);
  ASSERT_EQ(1, p()->request_busy) << p()->general_error << p()->folder_error;
  // The save is the user's own request. Behind a background check, some actions wait instead of
  // being dropped.
  ASSERT_EQ(0, p()->background_refresh);

  for (int32_t action : std::initializer_list<int32_t>{32, 34, 64, 67, SERVER_ACTION_IN_USE_NEXT, SERVER_ACTION_AVAILABLE_NEXT,
                         SERVER_ACTION_ROW_MENU_IN_USE, SERVER_ACTION_ROW_MENU_AVAILABLE, SERVER_REQUEST_CONNECTIVITY,
                         SERVER_REQUEST_DETECT, SERVER_REQUEST_STOP, SERVER_ACTION_TOGGLE_ACCESS,
                         SERVER_ACTION_RANDOM_PORT, SERVER_ACTION_DISMISS_ERROR, SERVER_ACTION_CUSTOM_PORT})
    server_panel_apply(p(), action, 1);
  EXPECT_EQ(0, p()->sort_column);
  EXPECT_EQ(0, p()->registry_page);
  EXPECT_EQ(-1, p()->row_menu[0]);
  // Ignored means forgotten: none of these actions may be kept to run once the save has ended.
  EXPECT_EQ(0, p()->pending_check);
  EXPECT_EQ(0, p()->pending_detect);
  EXPECT_EQ(0, p()->pending_toggle_access);
  EXPECT_EQ(0, p()->deferred_action);
  EXPECT_STREQ("40500", p()->port_field.buffer);
  EXPECT_EQ(SERVER_REQUEST_SAVE, p()->request.kind);

  // The header action is still obeyed, as it reorders what is shown and needs no request.
  server_panel_apply(p(), SERVER_ACTION_HEADER_SORT, 1);
  EXPECT_EQ(1, p()->sort_column);
}

TEST_F(ServerPanel, DuringTheCheckTheLastOfSaveTurnOnAndStopRunsAfterIt) {
  start_check_after_status();
  if (HasFatalFailure()) return;
  // There is one place for a waiting action, so each of the three replaces the one before. The
  // check in flight is not interrupted.
  server_panel_apply(p(), SERVER_REQUEST_SAVE, 0);
  EXPECT_EQ(SERVER_REQUEST_SAVE, p()->deferred_action);
  server_panel_apply(p(), SERVER_REQUEST_START, 0);
  EXPECT_EQ(SERVER_REQUEST_START, p()->deferred_action);
  server_panel_apply(p(), SERVER_REQUEST_STOP, 0);
  EXPECT_EQ(SERVER_REQUEST_STOP, p()->deferred_action);
  EXPECT_EQ(SERVER_REQUEST_CHECK, p()->request.kind);

  // Server "1" comes back connected, which gives its row state 2. The waiting stop then takes the
  // free request ahead of the check of "3", and it goes out as a user request, not as a background
  // one.
  answer_list({row_of("1", "a", 1001, 1, 1), row_of("2", "b", 1002, 0), row_of("3", "c", 1003, 1)});
  EXPECT_EQ(2, p()->check_state[0]);
  EXPECT_EQ(0, p()->deferred_action);
  ASSERT_EQ(1, p()->request_busy);
  EXPECT_EQ(SERVER_REQUEST_STOP, p()->request.kind);
  EXPECT_EQ(0, p()->background_refresh);
}

// When every check reply fails, what waited still runs once the check ends.
TEST_F(ServerPanel, ActionsWaitingForAFailedCheckRunWhenTheCheckEnds) {
  start_check_after_status();
  if (HasFatalFailure()) return;
  server_panel_apply(p(), SERVER_REQUEST_STOP, 0);
  // Two servers are in use, so two checks fail. After the first failure the tick sends the check
  // of "3"; after the second it finds no row left, ends the check and starts the stop. The failed
  // replies themselves start nothing, which is why the panel is not busy before the tick.
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(SERVER_REQUEST_CHECK, p()->request.kind);
    answer(5, [](ServerOpReply* r) { snprintf(r->message, sizeof r->message, "no route"); });
    EXPECT_EQ(0, p()->request_busy);
    server_panel_tick(p(), 16);
  }
  EXPECT_EQ(-1, p()->check_cursor);
  ASSERT_EQ(1, p()->request_busy);
  EXPECT_EQ(SERVER_REQUEST_STOP, p()->request.kind);
}

TEST_F(ServerPanel, ACheckReplyForARowThatLeftTheListStillAdvances) {
  start_check();
  if (HasFatalFailure()) return;
  // The checked server "1" is gone, and "3" now stands at index 0. The check counts as done, but
  // its outcome must not be credited to the row that moved into that place.
  answer_list({row_of("3", "c", 1003, 1)});
  EXPECT_EQ(1, p()->check_done);
  EXPECT_EQ(0, p()->check_state[0]);
  EXPECT_EQ(0, p()->request_busy);
  // The cursor has passed the rows that are left: the check ends.
  server_panel_tick(p(), 16);
  EXPECT_EQ(-1, p()->check_cursor);
  EXPECT_EQ(0, p()->request_busy);
}

TEST_F(ServerPanel, AFailedCheckOfAnOrdinaryRowOnlyMarksItUnreachable) {
  start_check_after_status();
  if (HasFatalFailure()) return;
  server_panel_apply(p(), SERVER_REQUEST_SAVE, 0);
  // An odd value that would show if the failed check restarted the refresh timer.
  p()->refresh_countdown = 1234;
  auto before = std::make_unique<ServerPanelState>(*p());
  // No background failure may write to the error texts, and the waiting save stays in place
  // because the check is not over.
  answer(5, [](ServerOpReply* r) { snprintf(r->message, sizeof r->message, "no route"); });
  EXPECT_EQ(3, p()->check_state[0]);
  EXPECT_EQ(1, p()->check_done);
  EXPECT_STREQ("", p()->general_error);
  EXPECT_STREQ("", p()->add_notice);
  EXPECT_EQ(1234, p()->refresh_countdown);
  EXPECT_EQ(SERVER_REQUEST_SAVE, p()->deferred_action);
  EXPECT_EQ(0, p()->request_busy);
  // Nothing else moved.
  before->check_state[0] = 3;
  // The time stamp is taken over from the panel, since its value is not the subject. The other
  // expected differences are set by hand, and the comparison then proves that nothing else
  // changed.
  before->check_time[0] = p()->check_time[0];
  before->check_done = 1;
  before->request_busy = before->request_wanted = before->background_refresh = 0;
  EXPECT_EQ(0, memcmp(before.get(), p(), sizeof *p()));
}

// ---- validation over temporary folders ---------------------------------------------

#ifdef OMBRIX_FAILPOINTS
TEST_F(ServerPanel, TooLittleFreeSpaceIsRefused) {
  TestDir dir("panel");
  load_status(dir.path());
  type_into(&p()->port_field, "40500");
  // The limit is 100 * 1024 * 1024 = 104857600 bytes. One byte less is refused, and exactly the
  // limit is enough.
  fs_test_set_free_space(true, 104857599);
  server_panel_apply(p(), SERVER_REQUEST_SAVE, 0);
  EXPECT_STREQ("At least 100 MB of free space is needed here.", p()->folder_error);
  EXPECT_EQ(0, p()->request_busy);
  fs_test_set_free_space(true, 104857600);
  server_panel_apply(p(), SERVER_REQUEST_SAVE, 0);
  EXPECT_EQ(1, p()->request_busy) << p()->folder_error;
  // The error of the refused attempt is cleared when the next one passes.
  EXPECT_STREQ("", p()->folder_error);
}

TEST_F(ServerPanel, FoldersAFailedWriteTestMadeAreRemoved) {
  TestDir dir("panel");
  load_status(dir.path());
  ASSERT_TRUE(test_write_file(dir.file("keep"), "x"));
  // Three levels are missing, so cleaning up means removing all of them and not just the last.
  const std::string folder = dir.path() + "/one/two/three";
  type_into(&p()->storage_folder_field, folder.c_str());
  server_panel_test_fail_write_probe(1);
  server_panel_apply(p(), SERVER_REQUEST_SAVE, 0);
  EXPECT_STREQ("Ombrix cannot create or write to this folder.", p()->folder_error);
  EXPECT_EQ(0, p()->request_busy);
  struct stat st;
  // "one" is gone, while the folder that was there before, with its file, is untouched: the
  // clean-up must stop at what the write test itself made.
  EXPECT_NE(0, stat(dir.file("one").c_str(), &st));
  EXPECT_EQ(0, stat(dir.path().c_str(), &st));
  EXPECT_EQ("x", test_read_file(dir.file("keep")));
  // With the write test passing, the folders stay and the save goes out.
  server_panel_test_fail_write_probe(0);
  server_panel_apply(p(), SERVER_REQUEST_SAVE, 0);
  EXPECT_EQ(1, p()->request_busy) << p()->folder_error;
  EXPECT_EQ(0, stat(folder.c_str(), &st));
  // Folders made for the store are open to their owner alone. The mask keeps the permission bits
  // and drops the file type.
  EXPECT_EQ(0700u, st.st_mode & 0777u);
  EXPECT_STREQ(folder.c_str(), p()->request.hosting.storage_folder);
}
#endif

// A link planted at the probe's name is neither followed nor removed, also
// when it dangles; a plain file there is replaced by the probe.
TEST_F(ServerPanel, ALinkAtTheProbeNameIsNeitherFollowedNorRemoved) {
  TestDir dir("panel");
  const std::string store = dir.path() + "/store";
  ASSERT_EQ(0, mkdir(store.c_str(), 0700));
  load_status(store);
  type_into(&p()->port_field, "40500");
  const std::string probe = store + "/.ombrix-write-test";
  ASSERT_TRUE(test_write_file(dir.file("target"), "precious"));
  // The first target exists and the second does not. Following the first link would overwrite the
  // target, and following the second would create a file at its far end; both are checked after
  // the loop.
  for (const std::string& target : {dir.file("target"), dir.file("absent")}) {
    // Does nothing in the first round and removes the first link in the second, since symlink
    // fails on a name that is taken.
    unlink(probe.c_str());
    ASSERT_EQ(0, symlink(target.c_str(), probe.c_str()));
    server_panel_apply(p(), SERVER_REQUEST_SAVE, 0);
    EXPECT_STREQ("Ombrix cannot create or write to this folder.", p()->folder_error) << target;
    EXPECT_EQ(0, p()->request_busy);
    struct stat st;
    // stat would follow the link and fail for the dangling one, so lstat is needed to see that the
    // link itself is still there.
    ASSERT_EQ(0, lstat(probe.c_str(), &st)) << target;
    EXPECT_TRUE(S_ISLNK(st.st_mode));
  }
  EXPECT_EQ("precious", test_read_file(dir.file("target")));
  struct stat st;
  EXPECT_NE(0, lstat(dir.file("absent").c_str(), &st));

  unlink(probe.c_str());
  // A plain file at this name, such as one left by an interrupted test, must not block saving for
  // good. It is replaced, and it is gone when the test ends.
  ASSERT_TRUE(test_write_file(probe, "left over"));
  server_panel_apply(p(), SERVER_REQUEST_SAVE, 0);
  EXPECT_EQ(1, p()->request_busy) << p()->folder_error;
  EXPECT_NE(0, lstat(probe.c_str(), &st));
}

// ---- view functions --------------------------------------------------------------------

TEST(ServerPanelView, OverridesThatAreNotPublicUnicastAddressesSetTheAddressBit) {
  struct Case {
    const char* text;
    bool problem;
  } cases[] = {
      {"10.1.2.3", true},     {"192.168.0.9", true},  {"100.64.0.1", true},   {"100.127.255.254", true},
      {"0.1.2.3", true},      {"224.0.0.1", true},    {"255.255.255.255", true}, {"8.8.08.8", true},
      {"08.8.8.8", true},     {"127.0.0.1", true},    {"172.31.0.1", true},   {"169.254.1.1", true},
      {"192.0.2.10", true},   {"198.19.0.1", true},   {"203.0.113.7", true},  {"1.2.3", true},
      {"1.2.3.4 ", true},     {"1.2.3.256", true},    {"8.8.8.8", false},     {"100.128.0.1", false},
      {"172.32.0.1", false},  {"198.20.0.1", false},  {"223.1.2.3", false},   {"203.0.114.7", false},
  };
  for (const Case& c : cases) {
    // A text in the field is judged the same whether or not the override is chosen.
    for (int32_t chosen : {0, 1}) {
      auto panel = std::make_unique<ServerPanelState>();
      server_panel_state_init(panel.get());
      panel->override_chosen = chosen;
      type_into(&panel->public_address_field, c.text);
      EXPECT_EQ(c.problem ? HOSTING_CHECK_ADDRESS : 0, hosting_panel_check(panel.get()) & HOSTING_CHECK_ADDRESS)
          << c.text << " chosen " << chosen;
    }
  }
  auto panel = std::make_unique<ServerPanelState>();
  server_panel_state_init(panel.get());
  // An empty field is fine as long as no override is chosen; choosing one makes the address
  // required.
  EXPECT_EQ(0, hosting_panel_check(panel.get()) & HOSTING_CHECK_ADDRESS);
  panel->override_chosen = 1;
  EXPECT_EQ(HOSTING_CHECK_ADDRESS, hosting_panel_check(panel.get()) & HOSTING_CHECK_ADDRESS);
}

TEST(ServerPanelView, RowsWithoutAMeasuredValueKeepTheNameOrderBothWays) {
  auto panel = std::make_unique<ServerPanelState>();
  server_panel_state_init(panel.get());
  // These two report nothing, so they stand for rows without a value. The names "zulu" and
  // "yankee" run against the values on purpose: sorted by name, `low` would come after both
  // `alpha` and `high`, so a comparison that fell back to names would be seen.
  ServerRow alpha = row_of("1", "alpha", 1, 1), beta = row_of("2", "beta", 2, 1);
  ServerRow low = row_of("3", "zulu", 3, 1), high = row_of("4", "yankee", 4, 1);
  low.report_presence = high.report_presence = SERVER_REPORT_UPLOAD | SERVER_REPORT_DOWNLOAD |
                                               SERVER_REPORT_STORAGE | SERVER_REPORT_JURISDICTION |
                                               SERVER_REPORT_PRESENT_TIME;
  low.upload_bps = low.download_bps = low.storage_bytes = low.jurisdiction = 1;
  high.upload_bps = high.download_bps = high.storage_bytes = high.jurisdiction = 9;
  for (int32_t key : {3, 4, 5, 7, 8}) {
    for (int32_t descending : {0, 1}) {
      panel->sort_column = key;
      panel->sort_descending = descending;
      // Direction turns measured values round but not the rest: rows without a value stay behind
      // the measured ones and in name order, ascending or descending.
      EXPECT_LT(server_list_row_compare(panel.get(), &alpha, &beta), 0) << key << " " << descending;
      EXPECT_GT(server_list_row_compare(panel.get(), &beta, &alpha), 0) << key << " " << descending;
      EXPECT_LT(server_list_row_compare(panel.get(), &low, &alpha), 0) << key << " " << descending;
      EXPECT_GT(server_list_row_compare(panel.get(), &alpha, &high), 0) << key << " " << descending;
      EXPECT_EQ(descending ? 1 : -1, server_list_row_compare(panel.get(), &low, &high)) << key;
    }
  }
  // A count of 0 is no value; the name column itself turns around.
  high.jurisdiction = 0;
  panel->sort_column = 8;
  panel->sort_descending = 1;
  EXPECT_LT(server_list_row_compare(panel.get(), &low, &high), 0);
  // The order is still descending from above, so "alpha" now comes after "beta".
  panel->sort_column = 0;
  EXPECT_GT(server_list_row_compare(panel.get(), &alpha, &beta), 0);
}

TEST(ServerPanelView, TheCheckBusyTextCountsOneServerAsOneOfOne) {
  auto panel = std::make_unique<ServerPanelState>();
  server_panel_state_init(panel.get());
  // Starting at -1 shows that the counts are written even when there is no text to return.
  int32_t done = -1, total = -1;
  EXPECT_EQ(nullptr, server_list_working_text(panel.get(), &done, &total));
  EXPECT_EQ(0, done);
  panel->request_busy = 1;
  panel->background_refresh = 1;
  panel->request.kind = SERVER_REQUEST_CHECK;
  // The count shown includes the server being checked, so it is one more than those done but never
  // above the total: 1 of 3 done reads 2, and 3 of 3 stays 3. The wording for a single server is
  // also used for a total of 0.
  struct Case {
    int32_t total, done_before;
    const char* text;
    int32_t done;
  } cases[] = {{1, 0, "Checking the Ombrix server's availability", 1},
               {0, 0, "Checking the Ombrix server's availability", 0},
               {3, 1, "Checking your current Ombrix servers' availability", 2},
               {3, 3, "Checking your current Ombrix servers' availability", 3}};
  for (const Case& c : cases) {
    panel->check_total = c.total;
    panel->check_done = c.done_before;
    EXPECT_STREQ(c.text, server_list_working_text(panel.get(), &done, &total));
    EXPECT_EQ(c.done, done) << c.total;
    EXPECT_EQ(c.total, total);
  }
  // A background status request is not shown as work, whereas the same request made by the user
  // is. The last call passes null for both counts, which is allowed.
  panel->request.kind = SERVER_REQUEST_STATUS;
  EXPECT_EQ(nullptr, server_list_working_text(panel.get(), &done, &total));
  panel->background_refresh = 0;
  EXPECT_STREQ("Working", server_list_working_text(panel.get(), nullptr, nullptr));
}

TEST(ServerPanelView, AFailedServerShowsTheReasonAfterItsPrefix) {
  auto panel = std::make_unique<ServerPanelState>();
  server_panel_state_init(panel.get());
  char out[256];
  // Until a first status has arrived, this text is shown.
  EXPECT_STREQ("Checking status...", hosting_status_text(panel.get(), out, sizeof out));
  panel->status_loaded = 1;
  panel->server_handler_available = 1;
  panel->hosting.server_state = HOSTING_STATE_FAILED;
  panel->hosting.component_state = 2;
  // "Restart deferred: " and "Restart failed: " are cut off before the reason is judged. A
  // remainder that begins with "Download" advises downloading again, and others advise turning on
  // again. "Bind failed: Download" keeps its prefix, so "Download" is not at its start and the
  // advice is to retry. With an empty reason a general one is put in. The reason about unverified
  // components counts as no failure at all here, since the component state says they are
  // installed.
  struct Case {
    const char* last_error;
    const char* text;
  } cases[] = {
      {"Restart deferred: Download the server files: they are missing",
       "Stopped with an error: Download the server files: they are missing - click Download again"},
      {"Restart deferred: port in use", "Stopped with an error: port in use - click Turn on to retry"},
      {"Restart failed: Download incomplete", "Stopped with an error: Download incomplete - click Download again"},
      {"Bind failed: Download", "Stopped with an error: Bind failed: Download - click Turn on to retry"},
      {"", "Stopped with an error: server failed - click Turn on to retry"},
      {"Restart failed: Server components are unverified", "Off - ready to turn on"},
  };
  for (const Case& c : cases) {
    snprintf(panel->hosting.last_error, sizeof panel->hosting.last_error, "%s", c.last_error);
    EXPECT_STREQ(c.text, hosting_status_text(panel.get(), out, sizeof out)) << c.last_error;
  }
  // The last error of the table is still set and must not show while the server runs.
  panel->hosting.server_state = HOSTING_STATE_RUNNING;
  panel->hosting.public_access = 1;
  panel->hosting.listening_port = 40999;
  EXPECT_STREQ("Running - not reachable from the internet: forward TCP port 40999 on your router",
               hosting_status_text(panel.get(), out, sizeof out));
  EXPECT_EQ(40999, server_panel_listening_port(panel.get()));
  panel->hosting.server_state = HOSTING_STATE_STOPPED;
  // The stored port is still 40999; the state alone decides that nothing is listening.
  EXPECT_EQ(0, server_panel_listening_port(panel.get()));
}

}  // namespace
