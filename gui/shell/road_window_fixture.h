// The road tests' fixture: Ombrix as a child on the X display, on the
// simulated world, touched only through its automation socket. The renderer
// is the one the program picks under the display (the module's offscreen and
// software settings are taken away). File dialogs and the system opener are
// stubs first in PATH: the dialog answers, a second later, with the lines the
// test wrote, the opener notes what it was asked to open. Every step's
// screenshot is kept as a test artefact when the test fails.
#pragma once

#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "gui/automation/automation_transport.h"
#include "gui/shell/app_test_support.h"
#include "gui/shell/road_test_support.h"
#include "testing/fs_test_support.h"
#include "testing/process_test_support.h"
#include "testing/testnet_program_test_support.h"

// Floors of the waits (road_wait_ms scales them with the machine's load).
constexpr int kFrameWorkMs = 10000;    // a click's own work: a list, a local job
constexpr int kCoreWorkMs = 60000;     // a step that asks the nodes
constexpr int kMailWaitMs = 90000;     // a message through the nodes and the content servers
constexpr int kOutsideWaitMs = 30000;  // a stub program's answer (the dialog, the opener)
// A command's reply: its own wait at the most, then the frames to answer it.
inline const int kReplyWaitMs = road_wait_most_ms(kCoreWorkMs) + 60000;

inline std::string idle_wait(int floor_ms) { return "wait-idle " + std::to_string(road_wait_ms(floor_ms)); }

inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The box `ids` gives the element `ref`.
struct RoadRect {
  float x = 0, y = 0, w = 0, h = 0;
  bool found = false;
};

inline RoadRect rect_of(const std::string& ids, const std::string& ref) {
  RoadRect r;
  const size_t at = ids.find("{\"ref\":\"" + ref + "\",");
  if (at == std::string::npos) return r;
  const auto number = [&](const char* key) {
    const size_t k = ids.find(std::string("\"") + key + "\":", at);
    return k == std::string::npos ? 0.0f : std::strtof(ids.c_str() + k + std::strlen(key) + 3, nullptr);
  };
  r.x = number("x");
  r.y = number("y");
  r.w = number("w");
  r.h = number("h");
  r.found = true;
  return r;
}

// A number of the `ids` reply's layout (its first `key` member).
inline float layout_size(const std::string& ids, const char* key) {
  const size_t k = ids.find(std::string("\"") + key + "\":");
  return k == std::string::npos ? 0.0f : std::strtof(ids.c_str() + k + std::strlen(key) + 3, nullptr);
}

// The text of `key`'s string member in a reply ("" when absent), its JSON
// escapes undone.
inline std::string member_text(const std::string& reply, const std::string& key) {
  const std::string start = "\"" + key + "\":\"";
  const size_t at = reply.find(start);
  if (at == std::string::npos) return "";
  std::string out;
  for (size_t i = at + start.size(); i < reply.size() && reply[i] != '"'; i++) {
    if (reply[i] != '\\' || i + 1 >= reply.size()) {
      out += reply[i];
      continue;
    }
    const char c = reply[++i];
    out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
  }
  return out;
}

// The texts the window draws, one per line (the state reply's "texts").
inline std::string shown_texts(const std::string& state_reply) { return member_text(state_reply, "texts"); }

// Whether an `ids` reply lists the element `ref`.
inline bool shown(const std::string& ids, const std::string& ref) { return has(ids, "{\"ref\":\"" + ref + "\","); }

class RoadWindow : public TestnetProgramTest {
 protected:
  RoadWindow() : TestnetProgramTest("roadwindow") {}

  void SetUp() override {
    TestnetProgramTest::SetUp();
    if (!gui_program_test_display_env(true)) GTEST_FAIL() << kGuiTestNeedsDisplay;
    ASSERT_NO_FATAL_FAILURE(park_pointer());
    // The renderer the program picks for itself.
    unsetenv("SDL_VIDEODRIVER");
    unsetenv("SDL_RENDER_DRIVER");
    unsetenv("SDL_FRAMEBUFFER_ACCELERATION");
    // That renderer's GL driver is unloaded with the window, and its
    // process-long allocations then look leaked from an unknown module that no
    // suppression can name: the leak check of the program runs in the other
    // program tests, on the software renderer.
    const char* asan = std::getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS",
           (std::string(asan && asan[0] ? asan : "") + (asan && asan[0] ? ":" : "") + "detect_leaks=0").c_str(), 1);
    const std::string run = dir_ + "/run", bin = dir_ + "/bin";
    ASSERT_EQ(0, mkdir(run.c_str(), 0700));
    ASSERT_EQ(0, mkdir(bin.c_str(), 0700));
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    // The dialog takes a moment to answer, as a person does: the window's
    // idle wait after the click must include it.
    stub(bin + "/zenity", "#!/bin/sh\nsleep 1\ncat \"$OMBRIX_ROAD_DIALOG_ANSWER\"\n");
    stub(bin + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$OMBRIX_ROAD_OPENED\"\n");
    const char* path = std::getenv("PATH");
    setenv("PATH", (bin + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    setenv("OMBRIX_ROAD_DIALOG_ANSWER", (dir_ + "/dialog-answer").c_str(), 1);
    setenv("OMBRIX_ROAD_OPENED", (dir_ + "/opened").c_str(), 1);
    std::filesystem::create_directories(dir_ + "/shots");
  }

  void TearDown() override {
    for (Window& w : windows_) {
      if (w.pid > 0) {
        send(w, "quit");
        const int rc = test_program_wait(w.pid, kReplyWaitMs);
        if (rc != 0)
          ADD_FAILURE() << w.name << " after quit: " << test_child_result_text(rc, kReplyWaitMs) << "\n"
                        << test_read_file(w.output);
      }
    }
    // OMBRIX_ROAD_KEEP_SHOTS keeps a passing test's screenshots too, for a
    // person to look at.
    const char* keep = std::getenv("OMBRIX_ROAD_KEEP_SHOTS");
    if (HasFailure() || (keep && keep[0])) keep_shots();
    TestnetProgramTest::TearDown();
  }

  // The display's one real pointer starts at the screen's centre, inside
  // the windows (they open at the top left). Each window any test opens or
  // closes over it sends the window under it a motion to that spot, which can
  // move a driven click off its element between press and release. Parked in
  // the corner, it stays out of every window these tests open.
  static void park_pointer() {
    ASSERT_EQ(0, SDL_InitSubSystem(SDL_INIT_VIDEO)) << SDL_GetError();
    SDL_Rect bounds{};
    const int got = SDL_GetDisplayBounds(0, &bounds);
    const int corner_x = bounds.x + bounds.w - 1, corner_y = bounds.y + bounds.h - 1;
    int x = -1, y = -1;
    if (got == 0) {
      SDL_WarpMouseGlobal(corner_x, corner_y);
      SDL_GetGlobalMouseState(&x, &y);
    }
    const std::string error = got == 0 ? "" : SDL_GetError();
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    ASSERT_EQ(0, got) << error;
    EXPECT_EQ(corner_x, x) << "the pointer was not parked";
    EXPECT_EQ(corner_y, y) << "the pointer was not parked";
  }

  struct Window {
    std::string name, root, socket, output;
    pid_t pid = -1;
  };

  static void stub(const std::string& path, const std::string& text) {
    ASSERT_TRUE(test_write_file(path, text));
    ASSERT_EQ(0, chmod(path.c_str(), 0700));
  }

  // `program` (Ombrix) on the data folder `root` (its Client_Data made),
  // answering as `name`.
  Window& open_window(const std::string& name, const std::string& root, const char* program = OMBRIX_GUI_PROGRAM) {
    Window w;
    w.name = name;
    w.root = root;
    w.socket = dir_ + "/run/" + kAutomationSocketPrefix + name;
    w.output = dir_ + "/" + name + "-output.txt";
    std::filesystem::create_directories(root + "/Client_Data");
    w.pid = test_program_start({program, "--data-dir", root, "--automation=" + name}, w.output);
    windows_.push_back(w);
    return windows_.back();
  }

  std::string send(const Window& w, const std::string& line) {
    char* reply = nullptr;
    char error[AUTOMATION_TRANSPORT_ERROR_SIZE];
    if (!automation_client_send(w.socket.c_str(), line.c_str(), kReplyWaitMs, &reply, error, sizeof error))
      return std::string("no reply: ") + error;
    std::string text(reply);
    std::free(reply);
    return text;
  }

  // A command that must answer ok.
  void ok(const Window& w, const std::string& line) {
    const std::string reply = send(w, line);
    EXPECT_EQ(0u, reply.rfind("{\"ok\":true", 0)) << w.name << ": " << line << " -> " << reply;
  }

  // A click, then the frames until the application is idle again (given
  // kCoreWorkMs: the nodes' work the click started as well).
  void click(const Window& w, const std::string& element, int floor_ms = kFrameWorkMs) {
    ok(w, "click " + element);
    ok(w, idle_wait(floor_ms));
  }

  void shot(const Window& w, const std::string& step) {
    ok(w, "shot --overwrite " + dir_ + "/shots/" + std::to_string(++shots_) + "-" + w.name + "-" + step + ".png");
  }

  std::string state(const Window& w) { return send(w, "state"); }

  void dialog_answers(const std::vector<std::string>& paths) {
    std::string text;
    for (const std::string& p : paths) text += p + "\n";
    ASSERT_TRUE(test_write_file(dir_ + "/dialog-answer", text));
  }

  // The first start on an empty folder: the disclaimer, `coin` brought in
  // for the address, "Not now" to a password, then the mailbox.
  void first_start(const Window& w, const std::string& coin) {
    ok(w, idle_wait(kCoreWorkMs));  // the core started
    shot(w, "disclaimer");
    click(w, "setup_accept");
    dialog_answers({coin});
    click(w, "setup_pick_files");
    click(w, "setup_import", kCoreWorkMs);
    shot(w, "password");
    EXPECT_TRUE(has(state(w), "\"setup_stage\":4")) << state(w);
    click(w, "setup_skip");
    // The identity page takes clicks once no setup step runs: its heal
    // button is drawn only then (a click on a busy page is ignored).
    ASSERT_TRUE(wait_until(
        w, "identity page taking clicks",
        [&] { return has(state(w), "\"setup_stage\":6,") && shown(send(w, "ids"), "setup_heal"); }, kFrameWorkMs));
    click(w, "setup_continue");
    ASSERT_TRUE(wait_until(
        w, "mailbox open after the setup",
        [&] {
          const std::string now = state(w);
          return has(now, "\"setup_stage\":0,") && has(now, "\"modals\":[]");
        },
        kFrameWorkMs));
  }

  // From an empty folder and a world that issued four coins (`coins`): the
  // first start with the first, Add funds with the other three (3 TK in
  // Default), then a 3 TK locker upload while every node is paused (the
  // world's process stopped). *upload: the window's state once the upload
  // answered (*answered false: not within kCoreWorkMs), shot while the world
  // is still paused; the world goes on before this returns.
  void upload_with_nodes_paused(const Window& w, const std::vector<std::string>& coins, std::string* upload,
                                bool* answered) {
    *answered = false;
    ASSERT_EQ(4u, coins.size());
    ASSERT_NO_FATAL_FAILURE(first_start(w, coins[0]));
    click(w, "dest#2", kCoreWorkMs);  // Wallet
    click(w, "wtab_add");
    dialog_answers({coins[1], coins[2], coins[3]});
    click(w, "wallet_pick_files");
    click(w, "wallet_submit", kCoreWorkMs);
    ASSERT_TRUE(has(state(w), "{\"name\":\"Default\",\"total\":3.00,")) << state(w);

    click(w, "wtab_withdraw");
    click(w, "wd_locker");
    click(w, "wallet_amount");
    ok(w, "type 3");
    ASSERT_EQ(0, kill(pid_, SIGSTOP));
    ok(w, "click wallet_submit");
    *answered = wait_until(
        w, "the upload's answer", [&] { return has(state(w), "\"tab\":2,\"busy\":false"); }, kCoreWorkMs);
    *upload = state(w);
    shot(w, "upload-unknown");
    ASSERT_EQ(0, kill(pid_, SIGCONT));
  }

  // The coins the world issued into `folder`, in name order.
  static std::vector<std::string> issued(const std::string& folder) {
    std::vector<std::string> coins;
    for (const auto& e : std::filesystem::directory_iterator(folder)) coins.push_back(e.path().string());
    std::sort(coins.begin(), coins.end());
    return coins;
  }

  // A data folder `root` for a second window on the world whose node list
  // the data folder `world_root` holds.
  static void share_world(const std::string& world_root, const std::string& root) {
    std::filesystem::create_directories(root + "/Client_Data");
    std::filesystem::copy_file(world_root + "/Client_Data/kaldu_ips.csv", root + "/Client_Data/kaldu_ips.csv");
  }

  // The mailbox address the window shows.
  std::string address(const Window& w) {
    const std::string now = state(w);
    const std::string key = "\"address\":\"";
    const size_t at = now.find(key);
    if (at == std::string::npos) return "";
    const size_t from = at + key.size();
    return now.substr(from, now.find('"', from) - from);
  }

  // Frames (idle waits) until `done` holds; past the limit (`floor_ms`
  // scaled with the load) a failure naming `what`, the window's state and a
  // screenshot of it.
  template <class Done>
  bool wait_until(const Window& w, const std::string& what, Done done, int floor_ms) {
    const RoadDeadline deadline(floor_ms);
    while (!done()) {
      if (deadline.passed()) {
        const std::string now = state(w);
        shot(w, "timeout");
        ADD_FAILURE() << w.name << ": no " << what << " after " << deadline.waited_ms() << " ms (limit "
                      << deadline.limit_ms() << " ms at this load)\n"
                      << now;
        return false;
      }
      // Frames, busy or idle: only the state decides. A window that stopped
      // answering ends the wait.
      const std::string reply = send(w, idle_wait(kFrameWorkMs));
      if (reply.rfind("no reply: ", 0) == 0) {
        ADD_FAILURE() << w.name << ": waiting for " << what << ": " << reply << "\n" << test_read_file(w.output);
        return false;
      }
    }
    return true;
  }

  // Refresh once, as a person who expects mail does, then the window's own
  // checks until the shown folder lists `subject` as a stored message, with
  // no notice of a message still on the nodes beside it.
  bool wait_for_row(const Window& w, const std::string& subject) {
    // A click on a button drawn under an overlay lands on the overlay: the
    // refresh would then be left to the window's minute-long checks.
    const std::string ids = send(w, "ids");
    EXPECT_FALSE(covered(ids, "status_refresh")) << w.name << ": Refresh is under an overlay\n" << ids;
    click(w, "status_refresh");
    const std::string row = "\"subject\":\"" + subject + "\",";
    return wait_until(
        w, "row \"" + subject + "\" stored in the list",
        [&] {
          const std::string now = state(w);
          return has(now, row) && !has(now, "\"on_kaldu\":true,\"state\"");
        },
        kMailWaitMs);
  }

  // The text the world's log gives after `prefix` on its line.
  std::string logged(const std::string& prefix) {
    const std::string text = test_read_file(log_);
    const size_t at = text.find(prefix);
    if (at == std::string::npos) return "";
    const size_t from = at + prefix.size();
    return text.substr(from, text.find('\n', from) - from);
  }

  // Whether `ids` lists the element `ref` under an overlay that takes the
  // pointer at its centre.
  static bool covered(const std::string& ids, const std::string& ref) {
    const size_t at = ids.find("{\"ref\":\"" + ref + "\",");
    if (at == std::string::npos) return false;
    const size_t top = ids.find("\"top\":", at);
    return top != std::string::npos && ids.compare(top, 12, "\"top\":false") == 0;
  }

  // The label `ids` gives the element `ref`, or "" when it is not on screen.
  static std::string label_of(const std::string& ids, const std::string& ref) {
    const size_t at = ids.find("{\"ref\":\"" + ref + "\",");
    if (at == std::string::npos) return "";
    const std::string key = "\"label\":\"";
    const size_t from = ids.find(key, at);
    if (from == std::string::npos) return "";
    return ids.substr(from + key.size(), ids.find('"', from + key.size()) - from - key.size());
  }

  void keep_shots() {
    const std::string kept =
        gui_test_artifacts_dir() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::error_code ignored;
    std::filesystem::remove_all(kept, ignored);
    std::filesystem::copy(dir_ + "/shots", kept, std::filesystem::copy_options::recursive, ignored);
    for (const Window& w : windows_) {
      std::filesystem::copy_file(w.output, kept + "/" + w.name + "-output.txt", ignored);
      // The core's own logs say what the window could not.
      for (auto it = std::filesystem::recursive_directory_iterator(w.root, ignored);
           it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
        if (it->path().extension() == ".log")
          std::filesystem::copy_file(it->path(), kept + "/" + w.name + "-" + it->path().filename().string(), ignored);
    }
    std::filesystem::copy_file(log_, kept + "/world.log", ignored);
  }

  std::deque<Window> windows_;  // references stay good as windows open
  int shots_ = 0;
};
