// Test support: a fixture holding an arena of `Size` bytes, made in SetUp and
// freed in TearDown.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>

#include "kwix/kwix_arena.h"

template <size_t Size>
class KwixArenaTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(kwix_arena_init(&arena, Size), KWIX_OK); }
  void TearDown() override { kwix_arena_free(&arena); }
  KwixArena arena;
};
