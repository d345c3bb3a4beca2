// Test support for the layout kit: a context in a heap block with a fake
// measure of 8 px a byte (16 px high), an error log, declaration shorthands
// and a text form of render commands for golden lists.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "uikit/kit.h"

struct KitTestErrors {
  std::vector<KitErrorType> types;
  int count(KitErrorType t) const;
};

// 8 px a byte, 16 px high.
KitDims kit_test_measure8(KitStringSlice text, const KitTextConfig* config, void* user_data);

class KitTest : public ::testing::Test {
 protected:
  void TearDown() override;
  // A current context with the fake measure and culling off.
  void make(int32_t elements = 256, int32_t words = 1024, KitDims size = KitDims{800, 600});
  // One frame: begin, declare(), end.
  KitRenderCommandArray frame(const std::function<void()>& declare);
  KitBox box(const char* name, uint32_t index = 0);

  std::vector<unsigned char> block_;
  KitContext* ctx_ = nullptr;
  KitTestErrors errors_;
};

// Declaration shorthands.
KitElementDecl kit_test_decl(KitSizingAxis w, KitSizingAxis h, KitLayoutDirection dir = KIT_LEFT_TO_RIGHT);
void kit_test_el(KitElementId id, const KitElementDecl& d, const std::function<void()>& children = {});
KitTextConfig kit_test_text_config(KitWrapMode mode, uint16_t line_height = 0);

// One line per command: "TYPE name x,y wxh extra"; names from `names` (ids
// hashed from them; index 0), else the hex id.
std::string kit_test_format(const KitRenderCommandArray& commands, const std::vector<std::string>& names);
