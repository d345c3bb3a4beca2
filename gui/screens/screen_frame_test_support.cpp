/*
 * Searches the laid-out elements for the hashed id and returns its action word; a missing element
 * fails the test and yields 0.
 */
#include "gui/screens/screen_frame_test_support.h"

#include <gtest/gtest.h>

#include "uikit/kit.h"

intptr_t ScreenFrame::word(const char* name, int32_t index) {
  const uint32_t id = screen_test_id(name, index).id;
  const int32_t count = kit_element_count();
  for (int32_t i = 0; i < count; i++) {
    KitElementInfo info{};
    if (kit_element_get(i, &info) && info.id.id == id) return info.hover ? info.hover_user_word : 0;
  }
  ADD_FAILURE() << "no element " << name << " " << index;
  return 0;
}
