// The program's command line, start-up steps and shut-down, in process (the
// sample-data core on a scratch data folder).
#include "gui/shell/app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/paths.h"
#include "desktop_api/context_flags.h"
#include "desktop_api/desktop_api_context.h"
#include "gui/job_system.h"
#include "gui/scripted_core_test_support.h"
#include "gui/shell/app_test_support.h"
#include "gui/shell/skerro_log.h"
#include "gui/shell/start_page.h"
#include "testing/fs_test_support.h"

namespace {

// Puts the program's name first, as the system does in argv[0], so the rows below list only what a
// user would type after it.
int parse(std::vector<std::string> words, AppOptions* out) {
  words.insert(words.begin(), "Ombrix");
  ProgramArgs a(words);
  return app_options_parse(a.argc(), a.argv.data(), out);
}

TEST(AppOptions, EdgeCasesOfTheCommandLine) {
  struct Row {
    std::vector<std::string> words;
    int answer;
    int width, height, port, first_frame_exit;
    const char* screenshot;
  };
  // A window size takes effect only when both numbers are large enough: 639x900 fails on its width
  // and 1024x299 on its height, and each leaves the whole default 1440x900, while 640x300 is
  // accepted as it stands. The screenshot rows also expect first_frame_exit to be 1 although no
  // word asks for it. An option that needs a value is refused when it is the last word.
  const Row rows[] = {
      {{}, APP_CONTINUE, 1440, 900, 0, 0, ""},
      {{"--window=639x900"}, APP_CONTINUE, 1440, 900, 0, 0, ""},
      {{"--window=1024x299"}, APP_CONTINUE, 1440, 900, 0, 0, ""},
      {{"--window=640x300"}, APP_CONTINUE, 640, 300, 0, 0, ""},
      {{"--window=big"}, APP_CONTINUE, 1440, 900, 0, 0, ""},
      {{"--core-port", "random"}, APP_CONTINUE, 1440, 900, -1, 0, ""},
      {{"--core-port=4100"}, APP_CONTINUE, 1440, 900, 4100, 0, ""},
      {{"--screenshot", "a.bmp"}, APP_CONTINUE, 1440, 900, 0, 1, "a.bmp"},
      {{"--screenshot=b.bmp"}, APP_CONTINUE, 1440, 900, 0, 1, "b.bmp"},
      {{"--screenshot"}, APP_EXIT_BAD_COMMAND_LINE, 0, 0, 0, 0, nullptr},
      {{"--core-port"}, APP_EXIT_BAD_COMMAND_LINE, 0, 0, 0, 0, nullptr},
      {{"--data-dir"}, APP_EXIT_BAD_COMMAND_LINE, 0, 0, 0, 0, nullptr},
      {{"--core-token"}, APP_EXIT_BAD_COMMAND_LINE, 0, 0, 0, 0, nullptr},
      {{"--core=sdk"}, APP_EXIT_BAD_COMMAND_LINE, 0, 0, 0, 0, nullptr},
      {{"--core=x"}, APP_EXIT_BAD_COMMAND_LINE, 0, 0, 0, 0, nullptr},
      {{"--automation=a/b"}, APP_EXIT_BAD_COMMAND_LINE, 0, 0, 0, 0, nullptr},
      {{"--automation=" + std::string(41, 'a')}, APP_EXIT_BAD_COMMAND_LINE, 0, 0, 0, 0, nullptr},
      {{"--version", "--bogus"}, APP_EXIT_OK, 0, 0, 0, 0, nullptr},
  };
  skerro_log_set_quiet(true);
  for (const Row& row : rows) {
    AppOptions o;
    // The row without words has no first element to read, so it gets a label of its own.
    const std::string label = row.words.empty() ? "(none)" : row.words[0];
    ASSERT_EQ(row.answer, parse(row.words, &o)) << label;
    // Rows that end the program carry zeros and a null screenshot as fillers, so their options are
    // not compared.
    if (row.answer != APP_CONTINUE) continue;
    EXPECT_EQ(row.width, o.window_width) << label;
    EXPECT_EQ(row.height, o.window_height) << label;
    EXPECT_EQ(row.port, o.core_port) << label;
    EXPECT_EQ(row.first_frame_exit, o.first_frame_exit) << label;
    EXPECT_STREQ(row.screenshot, o.screenshot) << label;
    // No row that gets this far passes --core, so each must still have the default mode.
    EXPECT_STREQ("inproc", o.core_mode) << label;
  }
  skerro_log_set_quiet(false);
}

// Both spellings of the token option must vanish: "--core-token" takes the word after it along,
// and "--core-token=other" goes as one word. The program's name is left out too, and each
// remaining argument is quoted.
TEST(AppOptions, ArgumentsTextLeavesTheCoreTokenOut) {
  ProgramArgs a({"Ombrix", "--core=rest", "--core-token", "s3cret", "--core-token=other", "--data-dir", "/d"});
  char text[APP_ARGS_TEXT_SIZE];
  app_args_text(a.argc(), a.argv.data(), text, sizeof text);
  EXPECT_STREQ("\"--core=rest\" \"--data-dir\" \"/d\"", text);
  // The first quoted argument takes 13 characters. A space and "--data-dir" in quotes would make
  // it 26, more than the 19 that fit before the terminator, so the text ends after the first.
  char small[20];
  app_args_text(a.argc(), a.argv.data(), small, sizeof small);
  EXPECT_STREQ("\"--core=rest\"", small);  // whole arguments only
}

TEST(AppHelpers, PathsAndNotices) {
  char out[256];
  // The cut is at the last separator of either kind, so a path mixing both loses just its final
  // component; a name without a separator has no folder and gives an empty text.
  const std::pair<const char*, const char*> dirs[] = {
      {"/a/b/c", "/a/b"}, {"C:\\x\\y.exe", "C:\\x"}, {"a\\b/c", "a\\b"}, {"a/b\\c", "a/b"}, {"plain", ""}};
  for (const auto& [path, dir] : dirs) {
    path_dir_copy(path, out);
    EXPECT_STREQ(dir, out) << path;
  }
  skerro_log_set_quiet(true);
  char notice[APP_NOTICE_MAX + 1];
  // With the third argument 1 the notice says the mailbox is in use, names it by the folder's last
  // component and drops the error text "x". With 0, below, it gives the error, or "unknown error"
  // when that is empty, and the full folder.
  app_mailbox_failure_notice("/home/u/Mail box", "x", 1, 0, notice, sizeof notice);
  EXPECT_STREQ("This mailbox (Mail box) is already open in another Ombrix window.", notice);
  app_mailbox_failure_notice("/d", "", 0, 0, notice, sizeof notice);
  EXPECT_STREQ("Ombrix could not open this mailbox: unknown error\n\nSee Client_Data/main.log and "
               "Client_Data/skerro.log in /d.",
               notice);
  skerro_log_set_quiet(false);
}

// A path that ends in a separator has an empty last component: "dir/" gives "", not "dir".
TEST(AppHelpers, PathLastComponentTakesEitherSeparator) {
  const std::pair<const char*, const char*> paths[] = {
      {"/a/b/c.txt", "c.txt"}, {"C:\\x\\y.exe", "y.exe"}, {"a\\b/c", "c"}, {"a/b\\c", "c"},
      {"plain", "plain"},      {"dir/", ""},                   {"", ""}};
  for (const auto& [path, last] : paths) EXPECT_STREQ(last, path_last_component(path)) << path;
}

// Start-up with the sample-data core on a scratch data folder whose
// settings file holds `settings`; the settings file path is fixed for the
// process, so each test uses one folder.
class AppStartup : public AppSampleTest {
 protected:
  AppStartup() : AppSampleTest("appstartup") {}
  // The install folder override holds for the whole process, so it is cleared before the base
  // class removes the scratch folder.
  void TearDown() override {
    paths_install_dir_override(nullptr);
    AppSampleTest::TearDown();
  }
  // Reads the file from disk, not the app's memory, so a check on it proves that a value was
  // really saved.
  std::string settings() { return test_read_file(dir_ + "/Client_Data/settings.txt"); }
};

// Each start() replaces the settings file, so both halves begin from exactly the text they pass.
// Bad values are replaced without failing the start: "#12345" is one digit short and becomes
// #2F4F4F, and volumes of 250 and -3 become 100 and 0.
TEST_F(AppStartup, SavedSettingsAreMendedAndClamped) {
  App* app = start("titlebar=#12345\ntheme=no-such-theme\nsound_volume=250\n", {});
  ASSERT_NE(nullptr, app);
  EXPECT_STREQ("#2F4F4F", app->state.titlebar_colour);
  EXPECT_STREQ("#2F4F4F", app->state.titlebar_hex);
  EXPECT_NE(std::string::npos, settings().find("titlebar=#2F4F4F\n")) << settings();
  EXPECT_STREQ("dark", app->theme_id);
  EXPECT_STREQ("dark", app->state.theme_name);
  EXPECT_STREQ("Saved theme is unavailable. Download the theme pack; Dark is active meanwhile.", app->theme_notice);
  EXPECT_STREQ("Saved theme unavailable. Download the theme pack in Settings > Themes.", app->state.toast);
  EXPECT_EQ(10000, app->state.toast_ms);
  EXPECT_EQ(100, app->state.sound_volume);
  EXPECT_EQ(1440, app->state.window_width);
  EXPECT_EQ(0, app->core_bound);
  EXPECT_EQ(1, app->setup_folder_confirmed);
  EXPECT_EQ(0, app->state.mail_polling);  // no first requests without a live core
  // The second argument decides the answer: 0 gives APP_EXIT_OK, and the 3 passed at the end of
  // this test gives APP_EXIT_FAILED.
  EXPECT_EQ(APP_EXIT_OK, app_shutdown(app, 0));

  // A second start reads what the first wrote back, and a negative volume.
  app = start("titlebar=#2F4F4F\nsound_volume=-3\n", {"--window=800x600"});
  ASSERT_NE(nullptr, app);
  EXPECT_STREQ("#2F4F4F", app->state.titlebar_colour);
  EXPECT_EQ(0, app->state.sound_volume);
  // This start's settings have no theme line, and a theme that was never saved does not count as
  // missing.
  EXPECT_EQ(0, app->theme_missing);
  EXPECT_EQ(800, app->state.window_width);
  EXPECT_EQ(600, app->state.window_height);
  EXPECT_EQ(APP_EXIT_FAILED, app_shutdown(app, 3));
}

TEST_F(AppStartup, StartPagesSetWhatTheirRowSays) {
  struct Row {
    const char* page;
    void (*check)(const App* app);
  };
  // The part after a colon refines the page before it: "settings:3" opens pane 6 at section 3, and
  // "wallet:receipt" stays on the wallet's pane 2 but moves to tab 1 with a result shown. The
  // lambdas capture nothing, which lets them convert to the plain function pointer in Row.
  const Row rows[] = {
      {"wallet", [](const App* a) { EXPECT_EQ(2, a->state.dest_pane); }},
      {"help", [](const App* a) { EXPECT_EQ(5, a->state.dest_pane); }},
      {"settings:3",
       [](const App* a) {
         EXPECT_EQ(6, a->state.dest_pane);
         EXPECT_EQ(3, a->state.settings_section);
       }},
      {"listsf",
       [](const App* a) {
         EXPECT_EQ(4, a->state.dest_pane);
         EXPECT_EQ(1, a->state.lists_open);
         EXPECT_EQ(FOCUS_LIST_ALLOW, a->state.focus);
       }},
      {"filters:sort",
       [](const App* a) {
         EXPECT_EQ(1, a->state.list_options.read);
         EXPECT_EQ(2, a->state.list_options.from_contact);
         EXPECT_EQ(2, a->state.query_menu);
       }},
      {"recipient",
       [](const App* a) {
         EXPECT_EQ(1, a->state.compose_open);
         EXPECT_STREQ(START_PAGE_SAMPLE_ADDRESS_1, a->state.compose_to);
         EXPECT_EQ(FOCUS_COMPOSE_TO, a->state.focus);
         // A failed ASSERT returns from this lambda only, so the contacts are not read when there
         // are fewer than two, and the loop still shuts the app down.
         ASSERT_EQ(2, a->state.contact_count);
         EXPECT_STREQ("3.7@bit", a->state.contacts[0].address);
         EXPECT_STREQ("3.8@kilo", a->state.contacts[1].address);
       }},
      {"wallet:receipt",
       [](const App* a) {
         EXPECT_EQ(2, a->state.dest_pane);
         EXPECT_EQ(1, a->state.wallet_tab);
         EXPECT_STREQ("Deposited 300 TK", a->state.wallet_action_result.headline);
         EXPECT_STREQ("0 bank, 3 fracked, 0 limbo, 0 counterfeit, 0 duplicate", a->state.wallet_action_result.detail);
         EXPECT_NE('\0', a->state.wallet_action_result.path[0]);
       }},
  };
  for (const Row& row : rows) {
    App* app = start("", {std::string("--start=") + row.page});
    ASSERT_NE(nullptr, app) << row.page;
    // The checks do not know which page they belong to; the trace adds its name to their failures.
    SCOPED_TRACE(row.page);
    row.check(app);
    app_shutdown(app, 0);
  }
}

// A core thread keeps reporting progress while the main thread shuts the
// job system down: the wake target goes to none under the ring's lock first.
// Its own suite so that scripts/tsan.sh runs it under ThreadSanitizer.
class AppShutdownConcurrency : public AppStartup {};

TEST_F(AppShutdownConcurrency, ProgressCallbackWhileMainShutsDown) {
  App* app = start("", {});
  ASSERT_NE(nullptr, app);
  ASSERT_NE(nullptr, app->jobs);
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  // The thread drains up to 32 events after each report because no frame loop is running to empty
  // the ring.
  std::thread core([&] {
    while (!stop.load()) {
      app_core_progress_cb(app, 1, 6, 1);
      UiEvent drained[32];
      ui_event_ring_drain(&app->state.ring, drained, 32);
      calls++;
    }
  });
  while (calls.load() < 50) std::this_thread::yield();
  const int detached = app_shutdown_stop(app, 0);
  EXPECT_EQ(nullptr, app->jobs);
  // The thread still uses the app record after the job system is gone, so it is stopped and joined
  // before app_release.
  stop = true;
  core.join();
  EXPECT_EQ(0, detached);
  app_core_progress_cb(nullptr, 1, 2, 3);  // ignored
  app_release(app, detached);
}

// What a job thread left running at quit still uses: the record, its core
// table and the in-process core stay for the rest of the process.
App* g_busy_app = nullptr;
// Nothing deletes the core: a global keeps it reachable after the test body, for the job thread
// that was inside it.
ScriptedCore* g_busy_core = nullptr;
JobSystem* g_busy_jobs = nullptr;

// Quit while a job is inside the in-process core: the job thread is left
// running, and the core stays open under the call instead of being shut down.
TEST_F(AppShutdownConcurrency, ABusyJobKeepsTheCoreOpenUnderItsCall) {
  g_busy_app = start("", {});
  ASSERT_NE(nullptr, g_busy_app);
  g_busy_core = new ScriptedCore();
  scripted_core_fill(g_busy_core, &g_busy_app->ops);  // the table the job thread reads
  g_busy_app->desktop = new DesktopApiContext();
  g_busy_app->inproc_active = 1;
  // Kept apart from the record, since app_shutdown_stop can set app->jobs to null, as the test
  // above shows, and the exit check still needs the job system.
  g_busy_jobs = g_busy_app->jobs;
  // The block must be in place before the job is submitted, or the call could finish before the
  // stop begins.
  scripted_core_block(g_busy_core, "sync_now");
  ASSERT_NE(0, job_submit_buffer(g_busy_jobs, JOB_KIND_INBOX_SYNC, nullptr, 0));
  // Waiting for the entry makes sure the stop meets a job inside the core and not one still in the
  // queue.
  ASSERT_TRUE(scripted_core_wait_entered(g_busy_core, "sync_now", 1));

  // An answer of 1 means a job thread was left running; the same value goes to app_release below.
  EXPECT_EQ(1, app_shutdown_stop(g_busy_app, 0));
  EXPECT_EQ(0, context_flag_load(g_busy_app->desktop->locked));  // a shut-down core is left locked
  EXPECT_EQ(1, g_busy_app->inproc_active);

  scripted_core_release(g_busy_core, "sync_now");
  // The thread is let go and seen to exit before the release, so it no longer runs when the test
  // ends.
  EXPECT_TRUE(scripted_eventually([] { return g_busy_jobs->exited.load() != 0; }));
  app_release(g_busy_app, 1);
}

}  // namespace
