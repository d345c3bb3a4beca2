/*
 * Answers small status questions by checking the request, clearing the caller's struct and filling
 * it from the in-process layer or the mail store. Three of the calls pass a rule to
 * desktop_request_admit, which settles refusals before any data is read; the start-up flags do
 * their own checks. Missing data, such as a closed mail database for the balance, is answered with
 * success and zeros, while a failed lookup becomes an error code with a message.
 */
#include "desktop_api/status_requests.h"

#include <cstring>

#include "desktop_api/desktop_request_rules.h"
#include "desktop_api/facade_values.h"
#include "desktop_api/mailbox_text.h"
#include "mail/emails.h"

DesktopApiCode desktop_api_wallet_balance(DesktopApiContext* ctx, WalletBalance* out, DesktopApiResult* result) {
  const DesktopRequestRule rule{"wallet balance args", DESKTOP_REQUEST_REFUSE_SHUTDOWN, nullptr, nullptr, 0};
  DesktopApiCode code = 0;
  if (!desktop_request_admit(ctx, &rule, out != nullptr, result, &code)) return code;
  // Cleared only after admission, so a refused balance request leaves the caller's struct as it
  // was.
  memset(out, 0, sizeof *out);
  if (ctx->mail_db_open == 0) return DESKTOP_API_OK;
  WalletBalance balance{};
  const InprocResult rc = inproc_wallet_balance(&balance);
  if (rc != INPROC_OK) return desktop_api_result_from_inproc(result, rc, "wallet balance failed");
  wallet_summary_copy(out, &balance);
  return DESKTOP_API_OK;
}

DesktopApiCode desktop_api_folder_counts(DesktopApiContext* ctx, FolderCounts* out, DesktopApiResult* result) {
  const DesktopRequestRule rule{"folder_counts args", DESKTOP_REQUEST_LIST, nullptr, nullptr, 0};
  // Cleared before admission, unlike the balance, so even a refused caller reads zero counts.
  if (out != nullptr) memset(out, 0, sizeof *out);
  DesktopApiCode code = 0;
  if (!desktop_request_admit(ctx, &rule, out != nullptr, result, &code)) return code;
  if (folder_counts(out) != RESULT_SUCCESS) {
    // A failed count may have filled some entries; clearing again keeps partial numbers from the
    // caller.
    memset(out, 0, sizeof *out);
    return desktop_api_result_set(result, DESKTOP_API_FAILED, "ombrix_db_folder_counts failed");
  }
  return DESKTOP_API_OK;
}

DesktopApiCode desktop_api_identity_status(DesktopApiContext* ctx, ApiIdentityStatus* out, DesktopApiResult* result) {
  const DesktopRequestRule rule{"identity args", 0, nullptr, nullptr, 0};
  DesktopApiCode code = 0;
  if (!desktop_request_admit(ctx, &rule, out != nullptr, result, &code)) return code;
  memset(out, 0, sizeof *out);
  // Both must be missing to give up early: with the database closed but a data path known, the
  // identity is still looked up.
  if (ctx->mail_db_open == 0 && ctx->client_data_path[0] == '\0') return DESKTOP_API_OK;
  IdentityStatus status{};
  const InprocResult rc = inproc_identity_status(&status);
  if (rc != INPROC_OK) return desktop_api_result_from_inproc(result, rc, "identity status failed");
  out->confirmed = status.confirmed;
  out->serial_number = status.serial;
  out->klass = status.coin_class;
  // An address supplied by the lookup wins. Without one, it is built from serial and class, but
  // only for a confirmed identity; otherwise the text stays empty.
  if (status.address[0] != '\0') {
    text_copy_bounded(out->address, sizeof out->address, status.address);
  } else if (status.confirmed != 0) {
    mailbox_address_text(out->address, sizeof out->address, status.serial, int(status.coin_class));
  }
  return DESKTOP_API_OK;
}

DesktopApiCode desktop_api_startup_flags(DesktopApiContext* ctx, int32_t* identity_coin_present,
                                         int32_t* window_settings_present, DesktopApiResult* result) {
  desktop_api_result_clear(result);
  if (ctx == nullptr || identity_coin_present == nullptr || window_settings_present == nullptr) {
    return desktop_api_result_set(result, DESKTOP_API_BAD_ARGUMENTS, "status argument is null");
  }
  // Shutdown is not checked here either: once the context is ready, both flags are handed out.
  if (ctx->ready == 0) return desktop_api_result_set(result, DESKTOP_API_NOT_READY, "desktop api is not ready");
  *identity_coin_present = int32_t(ctx->identity_coin_present);
  *window_settings_present = int32_t(ctx->window_settings_present);
  return DESKTOP_API_OK;
}
