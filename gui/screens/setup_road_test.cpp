// First start to first deposit through the real program in this process: the
// start-up of the desktop program with the in-process core on a fresh data
// folder beside the simulated nodes, the frame loop on SDL's offscreen
// driver, presses at the middle of the elements the last frame laid out, and
// a stand-in dialog program first on PATH that answers the chosen files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "coins/t10_session.h"
#include "core/paths.h"
#include "desktop_api/boot_sequence.h"
#include "desktop_api/core_startup.h"
#include "desktop_api/desktop_api_test_support.h"
#include "gui/app_state.h"
#include "gui/job_system.h"
#include "gui/setup_wizard.h"
#include "gui/shell/app.h"
#include "gui/shell/frame_loop.h"
#include "gui/shell/app_test_support.h"
#include "gui/shell/road_test_support.h"
#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_context.h"
#include "gui/ui_event.h"
#include "gui/view_model.h"
#include "testnet/coin_service.h"
#include "testing/fs_test_support.h"

namespace {

// A hung step fails instead of hanging the run; nothing is timed. The floor
// of a step's wait: road_wait_ms scales it with the machine's load.
constexpr int kPatienceMs = 60000;

std::vector<UiEvent> g_seen;

void observe(const UiEvent* event) { g_seen.push_back(*event); }

void no_sleep(int32_t) {}

class SetupRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SDL_RENDER_DRIVER", "software", 1);
    setenv("SDL_FRAMEBUFFER_ACCELERATION", "0", 1);
    ASSERT_EQ(RESULT_SUCCESS, world_.start_in_process());
    // The job thread's waits between reads pass at once.
    job_set_sleep_hook(no_sleep);
    incoming_ = test_make_temp_dir("setup_road_in");
    ASSERT_FALSE(incoming_.empty());
    const char* old_path = getenv("PATH");
    saved_path_ = old_path ? old_path : "";
    setenv("PATH", (incoming_ + ":" + saved_path_).c_str(), 1);

    args_ = std::make_unique<ProgramArgs>(
        std::vector<std::string>{"Ombrix", "--core=inproc", "--data-dir", world_.data_root()});
    int code = -1;
    frame_loop_test_startup(args_.get(), &app_, &code);
    if (HasFatalFailure()) return;
    ASSERT_NE(nullptr, app_) << code;
    g_seen.clear();
    frame_loop_test_set_observer(observe);
    ASSERT_EQ(FRAME_LOOP_OK, frame_loop_setup(app_, &loop_)) << SDL_GetError();
    started_ = true;
  }

  void TearDown() override {
    frame_loop_test_set_observer(nullptr);
    if (app_) {
      if (started_) frame_loop_teardown(app_, &loop_);
      app_shutdown(app_, 0);
    }
    job_set_sleep_hook(nullptr);
    t10_session_test_reset();
    setenv("PATH", saved_path_.c_str(), 1);
    unsetenv(DESKTOP_ENV_BOOT_HEALTH);
    unsetenv(DESKTOP_ENV_BOOT_RECOVERY);
    world_.stop();
    if (!incoming_.empty()) test_remove_tree(incoming_);
  }

  const ViewModel* view() const { return loop_.view; }

  // Frames until `done` holds.
  template <typename F>
  bool until(F done) {
    for (const RoadDeadline deadline(kPatienceMs); !deadline.passed();) {
      if (done()) return true;
      if (frame_loop_step(app_, &loop_) >= 0) return done();
    }
    return done();
  }

  bool shown(const char* name, int32_t index = -1) {
    return ui_element_rect(app_->ui_ctx, name, index, nullptr, nullptr, nullptr, nullptr) != 0;
  }

  // A press and release at the middle of the last frame's element, as the
  // window system sends them, then one frame.
  void click_at(const char* name, int32_t index = -1) {
    if (!frame_loop_test_press(app_, name, index)) return;
    g_seen.clear();
    frame_loop_step(app_, &loop_);
  }

  // The texts the last frame drew, one a line.
  std::string drawn_text() const { return frame_loop_test_drawn_text(app_); }

  // The end of the core's log, for a failed step's message.
  std::string core_log() const {
    const std::string log = test_read_file(world_.client_data() + "/main.log");
    return log.size() > 4000 ? log.substr(log.size() - 4000) : log;
  }

  bool drew(const std::string& text) const { return drawn_text().find(text) != std::string::npos; }

  // The stand-in dialog program answers `paths`, one a line.
  void dialog_answers(const std::vector<std::string>& paths) {
    const std::string path = incoming_ + "/zenity";
    std::ofstream out(path);
    out << "#!/bin/sh\n";
    for (const std::string& p : paths) out << "echo '" << p << "'\n";
    out << "exit 0\n";
    out.close();
    ASSERT_EQ(0, chmod(path.c_str(), 0755));
  }

  // Coin files the nodes know, written into a folder of their own.
  std::vector<std::string> issue(const std::string& name, int8_t denomination, uint32_t first_serial, size_t count) {
    const std::string folder = incoming_ + "/" + name;
    EXPECT_EQ(RESULT_SUCCESS,
              testnet_issue_coins(world_.net(), denomination, first_serial, count, folder.c_str(), nullptr));
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) files.push_back(entry.path().string());
    EXPECT_EQ(count, files.size());
    return files;
  }

  // The dialog's answer arrived and the chosen files are held.
  bool picked(int32_t count) {
    const bool answered = until([&] {
      for (const UiEvent& e : g_seen)
        if (e.kind == UI_EVENT_FILE_DIALOG_DONE) return true;
      return false;
    });
    return answered && until([&] { return view()->picked_file_count == count; });
  }

  DesktopTestWorld world_;
  std::string incoming_;
  std::string saved_path_;
  std::unique_ptr<ProgramArgs> args_;
  App* app_ = nullptr;
  FrameLoop loop_{};
  bool started_ = false;
};

TEST_F(SetupRoad, FreshFolderToMailboxThenMoreCoinsByFiles) {
  const std::vector<std::string> first = issue("first", 1, 52001, 2);
  const std::vector<std::string> more = issue("more", 0, 52101, 1);
  const std::string note = incoming_ + "/note.txt";
  ASSERT_TRUE(test_write_file(note, "No coin in here, only words.\n"));

  // The installation check ends on the disclaimer.
  ASSERT_TRUE(until([&] { return view() && view()->setup_stage == SETUP_STAGE_DISCLAIMER && shown("setup_accept"); }))
      << (view() ? view()->setup_stage : -1);
  click_at("setup_accept");
  ASSERT_TRUE(until([&] { return view()->setup_stage == SETUP_STAGE_COINS && shown("setup_m_files"); }))
      << view()->setup_stage << " " << view()->setup_error;

  // Stage 5: the coin files come through the dialog and are imported.
  dialog_answers(first);
  click_at("setup_m_files");
  ASSERT_TRUE(picked(2));
  ASSERT_TRUE(until([&] { return shown("setup_import"); }));
  click_at("setup_import");
  ASSERT_TRUE(until([&] { return view()->setup_stage == SETUP_STAGE_PASSWORD && shown("setup_skip"); }))
      << view()->setup_stage << " " << view()->setup_error << "\n" << core_log();
  EXPECT_TRUE(drew("Protect your coin files"));

  // "Not now" on the password stage leads to the identity-ready page.
  click_at("setup_skip");
  ASSERT_TRUE(until([&] { return view()->setup_stage == SETUP_STAGE_IDENTITY_READY && shown("setup_continue"); }))
      << view()->setup_stage << " " << view()->setup_error;
  const char* address = view()->setup_status->identity_address[0] ? view()->setup_status->identity_address
                                                                   : view()->identity_address;
  ASSERT_NE('\0', address[0]);
  EXPECT_NE(nullptr, std::strchr(address, '@')) << address;
  EXPECT_TRUE(drew(address)) << drawn_text();
  EXPECT_FALSE(shown("setup_quit"));
  click_at("setup_continue");
  ASSERT_TRUE(until([&] { return view()->setup_stage == SETUP_STAGE_DONE && shown("list"); }));

  // Add funds by files: more coins go in, and the receipt opens.
  click_at("dest", 2);
  ASSERT_TRUE(until([&] { return shown("wtab_add"); }));
  click_at("wtab_add");
  ASSERT_TRUE(until([&] { return shown("add_files"); }));
  click_at("add_files");
  dialog_answers(more);
  ASSERT_TRUE(until([&] { return shown("wallet_pick_files"); }));
  click_at("wallet_pick_files");
  ASSERT_TRUE(picked(1));
  click_at("wallet_submit");
  ASSERT_TRUE(until([&] { return view()->wallet_result && !view()->wallet_busy; }));
  const WalletActionResult& deposit = *view()->wallet_result;
  EXPECT_EQ(1, deposit.done) << deposit.headline;
  EXPECT_STREQ("1 bank, 0 fracked, 0 limbo, 0 counterfeit, 0 duplicate", deposit.detail);
  EXPECT_TRUE(drew(deposit.detail)) << drawn_text();
  EXPECT_NE(nullptr, std::strstr(deposit.path, "Receipts")) << deposit.path;
  ASSERT_TRUE(until([&] { return shown("wallet_receipt"); })) << deposit.path;
  click_at("wallet_receipt");
  ASSERT_TRUE(until([&] { return view()->receipt_open && !view()->receipt_loading && shown("receipt_body"); }));
  ASSERT_NE(nullptr, view()->receipt_body);
  ASSERT_NE('\0', view()->receipt_body[0]) << (view()->receipt_error ? view()->receipt_error : "");
  const std::string body = view()->receipt_body;
  EXPECT_EQ(test_read_file(deposit.path), body);
  EXPECT_TRUE(drew(body.substr(0, body.find('\n')))) << body;
  click_at("modal_close");
  ASSERT_TRUE(until([&] { return !view()->receipt_open; }));

  // A text file holds no coin: it is not deposited and stays where it was.
  click_at("wallet_dismiss");
  ASSERT_TRUE(until([&] { return view()->wallet_result == nullptr; }));
  dialog_answers({note});
  click_at("wallet_pick_files");
  ASSERT_TRUE(picked(1));
  click_at("wallet_submit");
  ASSERT_TRUE(until([&] { return view()->wallet_result && !view()->wallet_busy; }));
  const WalletActionResult& refused = *view()->wallet_result;
  EXPECT_STREQ("Nothing was deposited (0 bank, 0 fracked, 0 limbo, 0 counterfeit, 0 duplicate)", refused.headline);
  EXPECT_STREQ("0 bank, 0 fracked, 0 limbo, 0 counterfeit, 0 duplicate", refused.detail);
  EXPECT_TRUE(drew(refused.detail)) << drawn_text();
  EXPECT_FALSE(shown("wallet_receipt"));
  EXPECT_EQ("No coin in here, only words.\n", test_read_file(note));
}

// The setup start pages through the real start-up and two frames: both open
// the wizard on the core's start-up progress (the sample core keeps no
// consent to ask for); "a" changes nothing drawn.
class SetupStartPages : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SDL_RENDER_DRIVER", "software", 1);
    setenv("SDL_FRAMEBUFFER_ACCELERATION", "0", 1);
    dir_ = test_make_temp_dir("setup_pages");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    paths_install_dir_override(nullptr);
    test_remove_tree(dir_);
  }
  std::string dir_;
};

TEST_F(SetupStartPages, BothPagesShowTheStartUpProgress) {
  struct Row {
    const char* page;
    const char* title;
    bool accept_button;
  };
  const Row rows[] = {{"setup:3", "Setting up", false}, {"setup:3a", "Setting up", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.page);
    ProgramArgs args({"Ombrix", "--core=fake", "--data-dir", dir_, std::string("--start=") + row.page});
    int code = -1;
    App* app = nullptr;
    frame_loop_test_startup(&args, &app, &code);
    if (HasFatalFailure()) return;
    ASSERT_NE(nullptr, app) << code;
    FrameLoop loop{};
    ASSERT_EQ(FRAME_LOOP_OK, frame_loop_setup(app, &loop)) << SDL_GetError();
    frame_loop_step(app, &loop);
    frame_loop_step(app, &loop);
    const std::string drawn = frame_loop_test_drawn_text(app);
    EXPECT_NE(std::string::npos, drawn.find(std::string(row.title) + "\n")) << drawn;
    EXPECT_NE(std::string::npos, drawn.find("50%\n")) << drawn;
    EXPECT_EQ(row.accept_button, ui_element_rect(app->ui_ctx, "setup_accept", -1, nullptr, nullptr, nullptr, nullptr) != 0);
    frame_loop_teardown(app, &loop);
    app_shutdown(app, 0);
  }
}

}  // namespace
