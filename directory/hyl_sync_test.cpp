#include "directory/hyl_sync.h"

#include <gtest/gtest.h>

namespace {

TEST(HylSync, SettingsAreClamped) {
  struct Row {
    HylSyncSettings in;
    HylSyncSettings out;
  } rows[] = {
      {{1, 1, 0, 0}, {1, 5, 1, 1}},
      {{1, 2000, 30, 500}, {1, 1440, 25, 200}},
      {{1, 0, -3, -1}, {1, 0, 1, 1}},       // kick-only
      {{0, -10, 25, 200}, {0, 0, 25, 200}},
      {{1, 60, 10, 200}, {1, 60, 10, 200}},
  };
  for (const Row& r : rows) {
    HylSyncSettings got = hyl_sync_settings_clamp(r.in);
    EXPECT_EQ(got.enabled, r.out.enabled);
    EXPECT_EQ(got.interval_minutes, r.out.interval_minutes);
    EXPECT_EQ(got.shards, r.out.shards);
    EXPECT_EQ(got.page_size, r.out.page_size);
  }
}

TEST(HylSync, DisabledStartKeepsClampedSettingsAndSucceeds) {
  HylSyncSettings s{0, 2, 40, 0};
  EXPECT_EQ(hyl_sync_start("", &s), RESULT_SUCCESS);
  HylSyncSettings cur = hyl_sync_settings_current();
  EXPECT_EQ(cur.interval_minutes, 5);
  EXPECT_EQ(cur.shards, 25);
  EXPECT_EQ(cur.page_size, 1);
  // Without a worker an enabled start must not pretend to run.
  EXPECT_EQ(hyl_sync_start("", nullptr), RESULT_NOT_SUPPORTED);
}

}  // namespace
