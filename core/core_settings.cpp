/*
 * Keeps the process-wide settings in separate atomics, which core_settings_set and the switch
 * setters store and the getters load. Zero is returned as it is, except for the attachment limit,
 * where the getter replaces it with the default. The refusal text uses none of this state: its
 * caller passes the limit in.
 */
#include "core/core_settings.h"

#include <atomic>
#include <cstdio>

#include "core/amount_text.h"

namespace {
std::atomic<uint64_t> g_inbox_fee{0};
std::atomic<uint64_t> g_upload_fee_per_mb{0};
std::atomic<uint64_t> g_upload_welfare{0};
std::atomic<int32_t> g_prebreak_dn1{0};
std::atomic<int32_t> g_prebreak_dn2{0};
std::atomic<uint64_t> g_max_attachment{0};
std::atomic<bool> g_allow_private_content_servers{false};
#ifdef OMBRIX_FAILPOINTS
std::atomic<bool> g_test_locker_funding{false};
#endif
}  // namespace

void core_settings_set(uint64_t default_inbox_fee_units, uint64_t upload_fee_per_mb_units,
                       uint64_t upload_welfare_bytes, int32_t prebreak_dn1_target, int32_t prebreak_dn2_target,
                       uint64_t max_attachment_bytes) {
  // Six separate stores, not one transaction: a reader running meanwhile could pair a new fee with
  // an old target. Set them before the readers start.
  g_inbox_fee = default_inbox_fee_units;
  g_upload_fee_per_mb = upload_fee_per_mb_units;
  g_upload_welfare = upload_welfare_bytes;
  g_prebreak_dn1 = prebreak_dn1_target;
  g_prebreak_dn2 = prebreak_dn2_target;
  g_max_attachment = max_attachment_bytes;
}

uint64_t core_settings_inbox_fee() { return g_inbox_fee; }
uint64_t core_settings_upload_fee_per_mb() { return g_upload_fee_per_mb; }
uint64_t core_settings_upload_welfare() { return g_upload_welfare; }
int32_t core_settings_prebreak_dn1_target() { return g_prebreak_dn1; }
int32_t core_settings_prebreak_dn2_target() { return g_prebreak_dn2; }

uint64_t core_settings_max_attachment_bytes() {
  // Loaded once, so the test and the returned value agree even if a store comes in between.
  uint64_t v = g_max_attachment;
  return v ? v : CORE_SETTINGS_DEFAULT_MAX_ATTACHMENT_BYTES;
}

void core_attachment_limit_text(const char* name, uint64_t limit, char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  // The largest uint64_t has 20 digits, or 26 characters with separators, so both buffers have
  // room.
  char digits[24], grouped[32];
  std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(limit));
  amount_text_group_digits(digits, grouped, sizeof grouped - 1);
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  int unit = -1;
  double value = static_cast<double>(limit);
  // 177167400960 is divided three times and ends as 165 with unit 2, GiB. The bound on unit keeps
  // larger values in TiB and the index inside kUnits.
  while (unit < 3 && value >= 1024.0) {
    value /= 1024.0;
    unit++;
  }
  const char* shown = name != nullptr && name[0] != '\0' ? name : "The attachment";
  if (unit < 0) {
    std::snprintf(out, size, "%s is larger than the attachment limit of %s bytes", shown, grouped);
    return;
  }
  // A whole number of units reads without its ".0".
  char figure[32];
  // 4096 gives "4 KiB" and 1536 gives "1.5 KiB". 1025 isn't whole and rounds to "1.0 KiB", which
  // is why the exact byte count follows in the message.
  if (value == static_cast<double>(static_cast<uint64_t>(value)))
    std::snprintf(figure, sizeof figure, "%llu %s", static_cast<unsigned long long>(value), kUnits[unit]);
  else
    std::snprintf(figure, sizeof figure, "%.1f %s", value, kUnits[unit]);
  std::snprintf(out, size, "%s is larger than the attachment limit of %s (%s bytes)", shown, figure, grouped);
}

void core_settings_set_allow_private_content_servers(bool on) { g_allow_private_content_servers = on; }
bool core_settings_allow_private_content_servers() { return g_allow_private_content_servers; }

uint64_t core_settings_upload_locker_fee() { return 0; }

bool core_locker_funding_enabled() {
#ifdef OMBRIX_FAILPOINTS
  return g_test_locker_funding;
#else
  return false;
#endif
}

#ifdef OMBRIX_FAILPOINTS
void core_settings_test_set_locker_funding(bool on) { g_test_locker_funding = on; }

// The two switches are cleared separately because core_settings_set doesn't touch them.
void core_settings_test_reset() {
  core_settings_set(0, 0, 0, 0, 0, 0);
  g_test_locker_funding = false;
  g_allow_private_content_servers = false;
}
#endif
