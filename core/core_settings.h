// Core settings: the process-wide desktop values that the mail core reads
// after the core configuration file was loaded (inbox fee, upload fee and free
// allowance, pre-break targets, attachment limit), plus two fixed answers:
// the upload locker fee is 0 and locker funding is off.
//
// Thread safety: set once at start by the desktop facade, on the thread that
// starts the core and before the workers that read them exist. The values
// are atomics anyway, so a late reader never sees a torn value. Any thread
// may read.
#pragma once

#include <cstddef>
#include <cstdint>

// Attachments larger than this are refused when no limit was set (165 GiB).
enum : uint64_t { CORE_SETTINGS_DEFAULT_MAX_ATTACHMENT_BYTES = 177167400960 };

// ---------------------------------------------------------------------------
// Setting

// Stores all six at once; the facade passes the fields of the loaded
// CoreConfig. Amounts are units (1 TK = 100,000,000 units), sizes bytes.
void core_settings_set(uint64_t default_inbox_fee_units, uint64_t upload_fee_per_mb_units,
                       uint64_t upload_welfare_bytes, int32_t prebreak_dn1_target, int32_t prebreak_dn2_target,
                       uint64_t max_attachment_bytes);

// ---------------------------------------------------------------------------
// Reading (each 0 before core_settings_set)

uint64_t core_settings_inbox_fee();           // units this mailbox asks senders to pay
uint64_t core_settings_upload_fee_per_mb();   // units per MiB of per-server stripe data
uint64_t core_settings_upload_welfare();      // free bytes per server
int32_t core_settings_prebreak_dn1_target();  // coins of denomination -1 kept broken
int32_t core_settings_prebreak_dn2_target();  // coins of denomination -2 kept broken
// A stored 0 (also before core_settings_set) reads as
// CORE_SETTINGS_DEFAULT_MAX_ATTACHMENT_BYTES.
uint64_t core_settings_max_attachment_bytes();
// The refusal of a file past `limit` bytes, named `name`: "<name> is larger
// than the attachment limit of 165 GiB (177,167,400,960 bytes)". Cut to fit
// `size`; nothing for a null buffer or a size of 0.
void core_attachment_limit_text(const char* name, uint64_t limit, char* out, size_t size);

// Content servers named by a received tell (endpoint source 2) may sit on a
// loopback, private, link-local or "this network" address only while this is
// on. Off by default; the key is "allow_private_content_servers".
#define CORE_SETTING_ALLOW_PRIVATE_CONTENT_SERVERS "allow_private_content_servers"
void core_settings_set_allow_private_content_servers(bool on);
bool core_settings_allow_private_content_servers();

// ---------------------------------------------------------------------------
// Fixed values

uint64_t core_settings_upload_locker_fee();  // always 0; its configuration key is ignored
// Locker funding: false in the product, so the locker pool never funds
// lockers and sends pay no fees through them.
bool core_locker_funding_enabled();

#ifdef OMBRIX_FAILPOINTS
// Test builds only: lets the funding machinery be exercised. Reset to false
// when done; the product has no way to turn funding on.
void core_settings_test_set_locker_funding(bool on);
// Test builds only: every setting back to its value before core_settings_set.
void core_settings_test_reset();
#endif
