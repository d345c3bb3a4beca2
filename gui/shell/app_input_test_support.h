// A bare application record with an offscreen window and a real settings
// file for the input and window tests.
#pragma once

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <string>

#include "gui/shell/app.h"
#include "gui/shell/ui_context.h"

struct InputTestApp {
  App* app = nullptr;
  UiContext* ui = nullptr;  // zero-filled, no kit
  std::string folder;
  std::string settings_path;  // "settings.txt" in folder
  std::string clipboard;      // what the clipboard-get slot answers
  bool clipboard_fails = false;
};

// Starts SDL video (offscreen in the tests' environment), makes the record
// with its window (width x height) and a settings-get/set pair over a file of
// its own. Answers false with SDL's error in *why.
bool input_test_app_start(InputTestApp* t, int width, int height, std::string* why);
void input_test_app_stop(InputTestApp* t);
// The settings value of key, or "<none>".
std::string input_test_setting(const InputTestApp* t, const char* key);
// Empties SDL's queue.
void input_test_flush_events();

// The record (width x height, zoom 1) for each test, stopped after it.
class InputTestAppFixture : public ::testing::Test {
 protected:
  InputTestAppFixture(int width, int height) : width_(width), height_(height) {}
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(input_test_app_start(&t_, width_, height_, &why)) << why;
    app_ = t_.app;
    app_->zoom = 1.0f;
  }
  void TearDown() override { input_test_app_stop(&t_); }

  InputTestApp t_;
  App* app_ = nullptr;

 private:
  int width_, height_;
};
