#include "coins/upgrade_driver.h"

CoreResult upgrade_convert_legacy(const UpgradeDriverArgs* args) {
  if (!args) return RESULT_INVALID_PARAM;
  return RESULT_SUCCESS;
}
