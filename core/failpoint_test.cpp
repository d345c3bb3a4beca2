/*
 * Checks that a hook is called with each point, in order, while it is set, and not before or
 * after; without failpoints, a pass must record nothing.
 */
#include "core/failpoint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> g_points;
// Only the failpoint build refers to this function, so the attribute prevents an unused warning
// elsewhere.
[[maybe_unused]] void record(const char* point) { g_points.push_back(point); }

TEST(FailpointHook, PassCallsTheHookSetAndNothingOnceCleared) {
  FailpointHook hook;
  g_points.clear();
  failpoint_hook_pass(&hook, "unset");  // no hook: nothing happens
#ifdef OMBRIX_FAILPOINTS
  failpoint_hook_set(&hook, record);
  failpoint_hook_pass(&hook, "after_journal");
  failpoint_hook_pass(&hook, "after_nodes");
  failpoint_hook_set(&hook, nullptr);
  failpoint_hook_pass(&hook, "cleared");
  EXPECT_EQ(g_points, (std::vector<std::string>{"after_journal", "after_nodes"}));
#else
  EXPECT_TRUE(g_points.empty());
#endif
}

}  // namespace
