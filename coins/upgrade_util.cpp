#include "coins/upgrade_util.h"

bool legacy_coin_is_expired(const LegacyCoin*) { return false; }
void upgrade_sleep_ms(int64_t) {}
int folder_count_files(const char*) { return 0; }
CoreResult folder_list_files(const char*, std::vector<std::string>* names) {
  if (names) names->clear();
  return RESULT_SUCCESS;
}
int upgrade_count_incomplete(const char*) { return 0; }
int upgrade_move_processed_file(const char*, const char*, const char*, const char*, int, int) {
  return UPGRADE_MOVE_FAILED;
}
void upgrade_export_stack(const char*) {}
void upgrade_tally_batch(int, int, int, const ConvertCreditResult*, const int*, int*, int*, int32_t*, int32_t*,
                         LegacyConversionStats*) {}
void upgrade_report_phase(const char* task_id, int percent, const char* phase, const char* message,
                          CoinOpProgressFn callback, void* user) {
  deposit_report_phase(task_id, percent, phase, message, callback, user);
}
#ifdef OMBRIX_FAILPOINTS
void upgrade_test_set_today(int, int) {}
void upgrade_test_set_sleep(UpgradeSleepFn) {}
#endif
