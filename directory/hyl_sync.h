// Directory sync settings and the start of the background worker that keeps
// the local directory mirror current. The worker itself comes with the
// directory mirror; until then a start with sync enabled is refused.
#pragma once

#include <cstdint>

#include "core/result.h"

struct HylSyncSettings {
  uint8_t enabled;
  int32_t interval_minutes;  // 0 or less: the worker runs only when kicked
  int32_t shards;
  int32_t page_size;
};

enum {
  HYL_SYNC_INTERVAL_MIN = 5,
  HYL_SYNC_INTERVAL_MAX = 1440,
  HYL_SYNC_SHARDS_MAX = 25,
  HYL_SYNC_PAGE_SIZE_MAX = 200,
};

// Enabled, 60 minutes, 10 shards, 200 entries per page.
HylSyncSettings hyl_sync_settings_default();
// Interval above 0 to 5..1440 (0 or less kept as kick-only), shards to 1..25,
// page size to 1..200.
HylSyncSettings hyl_sync_settings_clamp(const HylSyncSettings& settings);

// Settings may be null (defaults). Disabled: logs and answers 0. Enabled:
// answers 18 until the worker exists.
CoreResult hyl_sync_start(const char* data_dir, const HylSyncSettings* settings);
// The settings of the last start, clamped.
HylSyncSettings hyl_sync_settings_current();
