#include "gui/view_model.h"

#include <cstring>

// Filled in with the view model.
void view_model_build(const AppState*, ViewModel* view) {
  if (view) std::memset(static_cast<void*>(view), 0, sizeof *view);
}
void view_model_copy(const ViewModel* from, ViewModel* to) {
  if (!from || !to || from == to) return;
  std::memcpy(static_cast<void*>(to), from, sizeof *to);
}
AvatarKey avatar_key_from_address(const char*) { return AvatarKey{0, 0, -1, -1}; }
const char* class_badge_text(int32_t) { return ""; }
