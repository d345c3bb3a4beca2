/*
 * One static record holds the data folder, the wallet paths and the borrowed transport that
 * in-process operations read. Setting it clears everything first and builds each path from the one
 * before, so a failure leaves the later fields empty. The deadline table wraps the transport found
 * in that record, so paths and transport must be set before it is built. Id parsing is layered:
 * the checked parser adds length rules to the plain one, and the lenient parser folds its errors
 * into one code.
 */
#include "desktop_api/inproc_context.h"

#include <cstdio>
#include <cstring>

#include "coins/boot_recovery.h"
#include "core/platform.h"
#include "core/wire_codec.h"
#include "desktop_api/wallet_locker_export.h"

static InprocPaths g_paths;

const InprocPaths* inproc_paths() { return &g_paths; }

// "<base>/<name>" into out; false when it does not fit.
static bool join_path(char* out, const char* base, const char* name) {
  // snprintf returns the length the whole path needs without its NUL, so a result of exactly 512
  // is already too long.
  const int n = snprintf(out, INPROC_PATH_SIZE, "%s%s%s", base, "/", name);
  if (n < 0 || n >= INPROC_PATH_SIZE) {
    out[0] = '\0';
    return false;
  }
  return true;
}

InprocResult inproc_set_paths(const char* client_data, const TransportOps* transport) {
  // The client_data text must lie outside this record, because it is read after this clear.
  memset(&g_paths, 0, sizeof g_paths);
  if (!client_data || !client_data[0]) return INPROC_BAD_ARGUMENT;
  if (strlen(client_data) >= INPROC_PATH_SIZE) return INPROC_BAD_ARGUMENT;
  memcpy(g_paths.client_data, client_data, strlen(client_data) + 1);
  if (!join_path(g_paths.wallets, g_paths.client_data, INPROC_WALLETS_DIR)) return INPROC_BAD_ARGUMENT;
  if (!join_path(g_paths.mail_wallet, g_paths.wallets, INPROC_MAIL_WALLET)) return INPROC_BAD_ARGUMENT;
  if (!join_path(g_paths.default_wallet, g_paths.wallets, INPROC_DEFAULT_WALLET)) return INPROC_BAD_ARGUMENT;
  g_paths.transport = transport;
  // The start's recovery sets aside what the Default wallet's locker-put journals name.
  coin_boot_recovery_set_put_journals(wallet_locker_put_journal_coins);
  return INPROC_OK;
}

uint32_t deadline_remaining_ms(int64_t deadline_ms) {
  const int64_t now = platform_monotonic_ms();
  if (now >= deadline_ms) return 0;
  // The difference is positive here, so the cast cannot wrap. 5,000,000,000 ms left is reported as
  // UINT32_MAX.
  const uint64_t left = static_cast<uint64_t>(deadline_ms - now);
  return left > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(left);
}

bool inproc_deadline_transport(TransportOps* out, DeadlineOpsContext* context, uint32_t budget_ms) {
  if (!out || !context) return false;
  memset(out, 0, sizeof *out);
  const TransportOps* wrapped = g_paths.transport;
  if (!wrapped || !wrapped->send_node) return false;
  deadline_ops_init(out, context, wrapped, platform_monotonic_ms() + static_cast<int64_t>(budget_ms));
  return true;
}

InprocResult guid_hex_parse(const char* text, uint8_t out[16]) {
  if (!text || !out) return INPROC_MALFORMED_ID;
  // Decoding into a local array leaves out untouched when a digit is bad.
  uint8_t bytes[16];
  for (int i = 0; i < 16; ++i) {
    // The end of a short text counts as a bad digit, so reading stops there. The pair "41" becomes
    // 4 << 4 | 1, which is 0x41.
    const int high = hex_digit_value(text[2 * i]);
    if (high < 0) return INPROC_MALFORMED_ID;
    const int low = hex_digit_value(text[2 * i + 1]);
    if (low < 0) return INPROC_MALFORMED_ID;
    bytes[i] = static_cast<uint8_t>(high << 4 | low);
  }
  memcpy(out, bytes, 16);
  return INPROC_OK;
}

InprocResult guid_text_parse_checked(const char* text, uint8_t out[16]) {
  if (!text || !text[0]) return INPROC_MISSING_ID;
  // Besides refusing other lengths, this guarantees the 32 characters that guid_hex_parse may
  // read.
  if (strlen(text) != 32) return INPROC_MALFORMED_ID;
  return guid_hex_parse(text, out);
}

InprocResult guid_text_parse_lenient(const char* text, uint8_t out[16]) {
  return guid_text_parse_checked(text, out) == INPROC_OK ? INPROC_OK : INPROC_BAD_ARGUMENT;
}
