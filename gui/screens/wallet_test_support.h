// Test support for the wallet pane and its forms: the whole window laid out
// by the frame layout with the wallet destination selected, plus lookups of
// the drawn texts, fills, icons and presses of its elements.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bindings/core_ops_records.h"
#include "gui/screens/screen_test_support.h"

class WalletFrame : public ScreenHarness {
 public:
  // 4 px a byte, so that the pane's longest texts stay on one line.
  WalletFrame();

  const ThemeRecord& theme() const { return theme_; }

  // `count` wallets named "Default", "Mail", "Savings", ... with the
  // records in wallets[].
  void set_wallets(int32_t count);
  // Tab `tab` with `method` chosen for both the add and the withdraw forms.
  void show_form(int32_t tab, int32_t method) {
    view_->wallet_tab = tab;
    view_->add_method = method;
    view_->withdraw_method = method;
  }
  // A result to show (done = ok); null clears it.
  void set_result(const WalletActionResult* result);

  // Lays the window out; tall enough that nothing in the body is culled.
  void layout(float width = 3000, float height = 3000) { layout_window(screen_test_input(width, height)); }

  // The colour of the filled rectangle that covers exactly the element's
  // box; 0 when it has none (transparent).
  uint32_t fill_of(const char* id, int32_t index = -1) { return fill(id, index); }
  // The colour of the border drawn around the element's box; 0 when none.
  uint32_t border_of(const char* id, int32_t index = -1) { return border(id, index); }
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
  int32_t text_count(const std::string& text) const { return count_text(text); }

  BalanceInfo wallets[8]{};
  WalletActionResult result{};
};

// Whether `texts` holds a run that reads exactly `text`.
bool wallet_test_has_text(const std::vector<UiTestText>& texts, const std::string& text);
