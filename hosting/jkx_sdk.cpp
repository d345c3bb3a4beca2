#include "hosting/jkx_sdk.h"

#include <cstring>

void jkx_sdk_options_init(JkxSdkOptions* options) {
  if (!options) return;
  memset(options, 0, sizeof *options);
  options->timeout_ms = JKX_SDK_DEFAULT_TIMEOUT_MS;
  options->max_concurrent = JKX_SDK_DEFAULT_MAX_CONCURRENT;
}

const char* jkx_sdk_state_name(uint32_t state) {
  switch (state) {
    case JKX_SDK_HEALTHY:
      return "HEALTHY";
    case JKX_SDK_DEGRADED:
      return "DEGRADED";
    default:
      return "NEEDS_PROVISIONING";
  }
}
