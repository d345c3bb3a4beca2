// Test support for the wallet pane and its forms: the whole window laid out
// by the frame layout with the wallet destination selected, plus lookups of
// the drawn texts, fills, icons and presses of its elements.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bindings/core_ops_records.h"
#include "gui/shell/ui_widgets_test_support.h"
#include "gui/view_model.h"
#include "updates/theme_text.h"

class WalletFrame {
 public:
  // 4 px a byte, so that the pane's longest texts stay on one line.
  WalletFrame();
  ~WalletFrame();
  WalletFrame(const WalletFrame&) = delete;
  WalletFrame& operator=(const WalletFrame&) = delete;

  ViewModel& view() { return *view_; }
  UiContext* ctx() { return ctx_; }
  const ThemeRecord& theme() const { return theme_; }
  uint32_t colour(int32_t key) const;

  // `count` wallets named "Default", "Mail", "Savings", ... with the
  // records in wallets[].
  void set_wallets(int32_t count);
  // A result to show (done = ok); null clears it.
  void set_result(const WalletActionResult* result);

  // Lays the window out; tall enough that nothing in the body is culled.
  void layout(float width = 3000, float height = 3000);

  std::vector<UiTestText> texts() const;
  bool has(const char* id, int32_t index = -1);
  KitBox rect(const char* id, int32_t index = -1);
  // The texts drawn inside the element's box, in drawing order.
  std::vector<UiTestText> texts_in(const char* id, int32_t index = -1);
  // The icon names drawn inside the element's box.
  std::vector<std::string> icons_in(const char* id, int32_t index = -1);
  // The colour of the filled rectangle that covers exactly the element's
  // box; 0 when it has none (transparent).
  uint32_t fill_of(const char* id, int32_t index = -1);
  // The colour of the border drawn around the element's box; 0 when none.
  uint32_t border_of(const char* id, int32_t index = -1);
  // The colour of the filled rectangle that covers exactly `box`; 0 when none.
  uint32_t fill_at(const KitBox& box) const;
  // A selected tab's look: its accent outline (the tab's own fill showing
  // 3 px on top and 1 px at the sides) and the fill inside it; both 0 when
  // the tab is drawn unselected.
  void selected_look(const char* id, uint32_t* outline, uint32_t* inside);
  // The rounded borders whose sides differ in width, which the renderer
  // draws with corners as thick as the thickest side.
  int32_t uneven_rounded_borders() const;
  // Whether the element lies below the top border of every bordered box
  // around it, rather than across that border.
  bool below_enclosing_borders(const char* id);
  // A press at the element's centre and the queued events, without the
  // root's focus-clearing event that every press queues.
  std::vector<UiEvent> press(const char* id, int32_t index = -1);
  std::vector<UiEvent> press_at(float x, float y);
  int32_t text_count(const std::string& text) const;

  BalanceInfo wallets[8]{};
  WalletActionResult result{};

 private:
  ThemeRecord theme_{};
  UiContext* ctx_ = nullptr;
  std::unique_ptr<ViewModel> view_;
};

// Whether `texts` holds a run that reads exactly `text`.
bool wallet_test_has_text(const std::vector<UiTestText>& texts, const std::string& text);
