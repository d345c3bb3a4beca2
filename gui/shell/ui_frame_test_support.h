// A scripted job loop whose frames are also laid out: the whole window drawn
// from the state by the frame layout (8 px a byte, nothing rendered), presses
// at the middle of its elements and typed text going into the state's ring.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gui/job_loop_test_support.h"
#include "gui/shell/ui_context.h"
#include "gui/shell/ui_widgets_test_support.h"
#include "gui/ui_event.h"
#include "gui/view_model.h"
#include "updates/theme_text.h"

class UiFrameJobLoop : public ScriptedJobLoop {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The window as the frame loop lays it out from the state.
  void draw();
  bool shows(const std::string& text) const;
  // A run that begins with `text` (a long line wraps into several runs).
  bool shows_start(const std::string& text) const;
  bool laid_out(const char* id, int32_t index = -1);
  // A press on the drawn element; its events join the state's ring.
  void press(const char* id, int32_t index = -1);
  // Text events, a byte each.
  void type_text(const char* text);
  // One frame that keeps every event it dispatches in `seen`.
  void recorded_frame();
  // Draws, presses `id`, types `text` and runs a recorded frame.
  void fill(const char* id, const char* text);
  // A press on the drawn Send button: the recorded frame's first event is
  // the send.
  void press_send();

  UiContext* ui = nullptr;
  ThemeRecord theme{};
  std::unique_ptr<ViewModel> vm;
  std::vector<UiTestText> texts;
  std::vector<UiEvent> seen;
};
