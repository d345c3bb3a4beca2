/*
 * Checks which names automation_name_valid accepts: 40 characters pass and 41 fail, while empty,
 * null, slashes, spaces and non-ASCII bytes are refused.
 */
#include "gui/automation/automation.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(AutomationName, LengthAndCharacterTable) {
  const struct {
    std::string name;
    int valid;
  } cases[] = {
      {"a", 1},
      {"Run-1.main_B", 1},
      {std::string(40, 'x'), 1},
      {std::string(41, 'x'), 0},
      {"", 0},
      {"a/b", 0},
      {"a b", 0},
      {"../x", 0},
      {"na\xc3\xafve", 0},
      {"tab\t", 0},
      {"semi;colon", 0},
  };
  // The name is streamed so that a failure shows which entry broke.
  for (const auto& c : cases) EXPECT_EQ(c.valid, automation_name_valid(c.name.c_str())) << c.name;
  EXPECT_EQ(0, automation_name_valid(nullptr));
}

}  // namespace
