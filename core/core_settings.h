// Core settings: the process-wide desktop values that the mail core reads
// after the core configuration file was loaded (inbox fee, upload fee and free
// allowance, pre-break targets, attachment limit), plus two fixed answers:
// the upload locker fee is 0 and locker funding is off.
//
// Thread safety: set once at start by the desktop facade before the workers
// that read them exist; the values are atomics anyway, so a late reader never
// sees a torn value. Any thread may read.
#pragma once

#include <cstdint>

// Attachments larger than this are refused when no limit was set (165 GiB).
enum : uint64_t { CORE_SETTINGS_DEFAULT_MAX_ATTACHMENT_BYTES = 177167400960 };

// Stores all six at once. Amounts are units (1 TK = 100,000,000 units).
void core_settings_set(uint64_t default_inbox_fee_units, uint64_t upload_fee_per_mb_units,
                       uint64_t upload_welfare_bytes, int32_t prebreak_dn1_target, int32_t prebreak_dn2_target,
                       uint64_t max_attachment_bytes);

// Readers: 0 before core_settings_set.
uint64_t core_settings_inbox_fee();
uint64_t core_settings_upload_fee_per_mb();
uint64_t core_settings_upload_welfare();
int32_t core_settings_prebreak_dn1_target();
int32_t core_settings_prebreak_dn2_target();
// A stored 0 reads as CORE_SETTINGS_DEFAULT_MAX_ATTACHMENT_BYTES.
uint64_t core_settings_max_attachment_bytes();

// Fixed values
uint64_t core_settings_upload_locker_fee();  // always 0
bool core_locker_funding_enabled();          // always false
