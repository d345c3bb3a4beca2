/*
 * Puts known wallet data into the view of a window harness and answers questions about what the
 * layout then drew. Data goes in through set_wallets and set_result, which keep it in the frame
 * and give the view pointers to it. The lookups scan the render commands left in the context, so a
 * layout must run after the data changes and before they are called.
 */
#include "gui/screens/wallet_test_support.h"

#include <cstdio>

WalletFrame::WalletFrame() {
  view_->open_menu = -1;
  view_->destination = 2;
  view_->legacy_importing = -1;
}

void WalletFrame::set_wallets(int32_t count) {
  static const char* const kNames[] = {"Default", "Mail", "Savings", "Travel", "Shop", "Rent", "Gifts", "Spare"};
  for (int32_t i = 0; i < count && i < 8; i++) {
    // Only the fields set below are overwritten, so other values a test put in the record stay.
    BalanceInfo& w = wallets[i];
    std::snprintf(w.wallet_name, sizeof w.wallet_name, "%s", kNames[i]);
    w.online = 1;
    // The third wallet, "Savings", gets 300.0 here and in bank_value.
    w.total_value = 100.0 * (i + 1);
    w.bank_notes = 4;
    w.bank_value = 100.0 * (i + 1);
  }
  view_->wallets = wallets;
  view_->wallet_count = count;
}

void WalletFrame::set_result(const WalletActionResult* r) {
  if (!r) {
    view_->wallet_result = nullptr;
    return;
  }
  // Copied so that the view's pointer outlives the caller's result.
  result = *r;
  view_->wallet_result = &result;
}

uint32_t WalletFrame::fill_at(const KitBox& box) const {
  const KitRenderCommandArray& commands = ctx_->render_commands;
  // The first match in draw order wins, and edges must be exactly equal.
  for (int32_t i = 0; i < commands.length; i++) {
    const KitRenderCommand& c = commands.items[i];
    if (c.type == KIT_RENDER_RECTANGLE && c.box.x == box.x && c.box.y == box.y && c.box.width == box.width &&
        c.box.height == box.height)
      return screen_test_pack(c.rectangle.color);
  }
  return 0;
}

void WalletFrame::selected_look(const char* id, uint32_t* outline, uint32_t* inside) {
  // A tab at (10, 20) sized 100 by 40 is probed inside at (11, 23), sized 98 by 37, so both boxes
  // end at y 60.
  const KitBox box = rect(id);
  *outline = fill_of(id);
  *inside = fill_at(KitBox{box.x + 1, box.y + 3, box.width - 2, box.height - 3});
}

int32_t WalletFrame::uneven_rounded_borders() const {
  int32_t count = 0;
  const KitRenderCommandArray& commands = ctx_->render_commands;
  for (int32_t i = 0; i < commands.length; i++) {
    const KitRenderCommand& c = commands.items[i];
    if (c.type != KIT_RENDER_BORDER || c.border.corner_radius.top_left < 1) continue;
    const KitBorderWidth& w = c.border.width;
    // A missing top or bottom side is allowed: left 1, right 1, top 0 passes, top 3 counts.
    if ((w.left != w.right) || (w.top != 0 && w.top != w.left) || (w.bottom != 0 && w.bottom != w.left)) count++;
  }
  return count;
}

bool WalletFrame::below_enclosing_borders(const char* id) {
  const KitBox box = rect(id);
  const KitRenderCommandArray& commands = ctx_->render_commands;
  for (int32_t i = 0; i < commands.length; i++) {
    const KitRenderCommand& c = commands.items[i];
    if (c.type != KIT_RENDER_BORDER || c.border.width.top == 0) continue;
    const KitBox& b = c.box;
    // A box sharing the element's top left corner is not around it, which leaves out the element's
    // own border.
    const bool around = b.x <= box.x && b.y <= box.y && b.x + b.width >= box.x + box.width &&
                        b.y + b.height >= box.y + box.height && !(b.x == box.x && b.y == box.y);
    // With a border box at y 100 and a 3 px top, an element at y 102 fails and one at 103 passes.
    if (around && box.y < b.y + c.border.width.top) return false;
  }
  return true;
}

bool wallet_test_has_text(const std::vector<UiTestText>& texts, const std::string& text) {
  return ui_test_find_text(texts, text) != nullptr;
}
