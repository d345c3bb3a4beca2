#include "directory/hyl_sync.h"

#include <mutex>

#include "core/log.h"

namespace {

std::mutex g_mutex;
HylSyncSettings g_settings = hyl_sync_settings_default();

int32_t clamp_positive(int32_t value, int32_t max) {
  if (value <= 0) return 1;
  return value > max ? max : value;
}

}  // namespace

HylSyncSettings hyl_sync_settings_default() { return HylSyncSettings{1, 60, 10, 200}; }

HylSyncSettings hyl_sync_settings_clamp(const HylSyncSettings& settings) {
  HylSyncSettings s = settings;
  if (s.interval_minutes > 0) {
    if (s.interval_minutes < HYL_SYNC_INTERVAL_MIN) s.interval_minutes = HYL_SYNC_INTERVAL_MIN;
    if (s.interval_minutes > HYL_SYNC_INTERVAL_MAX) s.interval_minutes = HYL_SYNC_INTERVAL_MAX;
  } else {
    s.interval_minutes = 0;
  }
  s.shards = clamp_positive(s.shards, HYL_SYNC_SHARDS_MAX);
  s.page_size = clamp_positive(s.page_size, HYL_SYNC_PAGE_SIZE_MAX);
  return s;
}

CoreResult hyl_sync_start(const char* data_dir, const HylSyncSettings* settings) {
  (void)data_dir;
  HylSyncSettings s = hyl_sync_settings_clamp(settings ? *settings : hyl_sync_settings_default());
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_settings = s;
  }
  if (!s.enabled) {
    log_info(LOG_GEN, "HYL-SYNC disabled (enabled=false) \xE2\x80\x94 worker not started");
    return RESULT_SUCCESS;
  }
  log_warn(LOG_GEN, "HYL-SYNC worker not available in this build");
  return RESULT_NOT_SUPPORTED;
}

HylSyncSettings hyl_sync_settings_current() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_settings;
}
