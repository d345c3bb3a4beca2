/*
 * Decides whether a request may go on and turns lower-layer answers into the facade's codes. The
 * admit takes a request's rule and walks a fixed ladder of checks, stopping at the first that
 * fails; a refusal stores its code in the result and in *code_out together. The row form judges
 * its buffer arguments first and then takes the same ladder. The two converters serve the answer
 * that comes after the work and write to the result only on failure.
 */
#include "desktop_api/desktop_request_rules.h"

#include <atomic>

#include "desktop_api/context_flags.h"
#include "desktop_api/inproc_context.h"

namespace {

// A size of 0 is left alone even with a buffer, since there is no byte to hold the terminator.
void text_clear(const DesktopRequestRule* rule) {
  if (rule->text != nullptr && rule->text_size > 0) rule->text[0] = '\0';
}

// The constant false lets each check refuse in one return statement, and the caller's code is the
// one just stored in the result.
bool refuse(DesktopApiResult* result, DesktopApiCode code, const char* text, DesktopApiCode* code_out) {
  *code_out = desktop_api_result_set(result, code, text);
  return false;
}

}  // namespace

// A null context counts as not locked, so callers must test for null themselves: the admit does so
// before this call, desktop_api_send_prepare after it.
bool desktop_request_locked(const DesktopApiContext* ctx, bool refuse_offline) {
  if (ctx == nullptr) return false;
  return context_flag_load(ctx->locked) != 0 || (refuse_offline && ctx->offline_unconfirmed != 0);
}

bool desktop_request_admit(const DesktopApiContext* ctx, const DesktopRequestRule* rule, bool args_ok,
                           DesktopApiResult* result, DesktopApiCode* code_out) {
  DesktopApiCode ignored = 0;
  // From here on code_out can be written without a test; a caller that passes null only loses the
  // code.
  if (code_out == nullptr) code_out = &ignored;
  // With needs 0 and no text buffer, a missing rule still demands a context, an unlocked core,
  // good arguments and readiness, and skips the checks after those.
  static const DesktopRequestRule kNoRule{"args", 0, nullptr, nullptr, 0};
  if (rule == nullptr) rule = &kNoRule;
  const char* args_text = rule->args_text != nullptr ? rule->args_text : "args";

  if (ctx == nullptr) {
    desktop_api_result_clear(result);
    text_clear(rule);
    return refuse(result, DESKTOP_API_BAD_ARGUMENTS, args_text, code_out);
  }
  // Locked answers even a request with missing arguments, before anything
  // else is cleared.
  if (desktop_request_locked(ctx, (rule->needs & DESKTOP_REQUEST_REFUSE_OFFLINE) != 0)) {
    return refuse(result, DESKTOP_API_NOT_READY, DESKTOP_API_LOCKED_TEXT, code_out);
  }
  desktop_api_result_clear(result);
  text_clear(rule);
  if (!args_ok) return refuse(result, DESKTOP_API_BAD_ARGUMENTS, args_text, code_out);
  if (ctx->ready == 0) return refuse(result, DESKTOP_API_NOT_READY, DESKTOP_API_NOT_READY_TEXT, code_out);
  // The field is a plain integer; reading it through atomic_ref lets another thread set it
  // atomically without a data race.
  if ((rule->needs & DESKTOP_REQUEST_REFUSE_SHUTDOWN) != 0 &&
      std::atomic_ref<const uint64_t>(ctx->shutting_down).load() != 0) {
    return refuse(result, DESKTOP_API_NOT_READY, DESKTOP_API_SHUTTING_DOWN_TEXT, code_out);
  }
  if (ctx->mail_db_open == 0) {
    // Tested before the single-item bit, so a rule with both bits gets the empty success. The
    // transport and transfer checks below are then not reached.
    if ((rule->needs & DESKTOP_REQUEST_LIST) != 0) {
      *code_out = DESKTOP_API_OK;
      return false;
    }
    // A rule with neither database bit goes on although the database is closed.
    if ((rule->needs & DESKTOP_REQUEST_NEEDS_DB) != 0) {
      return refuse(result, DESKTOP_API_NOT_READY, DESKTOP_API_DB_NOT_OPEN_TEXT, code_out);
    }
  }
  if ((rule->needs & DESKTOP_REQUEST_NEEDS_TRANSPORT) != 0 && ctx->transport_installed == 0) {
    return refuse(result, DESKTOP_API_RESOURCES, DESKTOP_API_NO_TRANSPORT_TEXT, code_out);
  }
  if ((rule->needs & DESKTOP_REQUEST_NEEDS_TRANSFER) != 0 && ctx->transfer_manager_running == 0) {
    return refuse(result, DESKTOP_API_NOT_READY,
                  rule->not_ready_text != nullptr ? rule->not_ready_text : DESKTOP_API_NOT_READY_TEXT, code_out);
  }
  *code_out = DESKTOP_API_OK;
  return true;
}

bool desktop_request_admit_rows(const DesktopApiContext* ctx, const DesktopRequestRule* rule, const void* rows,
                                int32_t capacity, int32_t* count_out, DesktopApiResult* result,
                                DesktopApiCode* code_out) {
  // Zeroed before any check, so even the locked refusal leaves a caller that loops over the rows
  // nothing to read.
  if (count_out != nullptr) *count_out = 0;
  // Null rows with capacity 0 pass; null rows with capacity 10, or a capacity of -1, are refused.
  const bool args_ok = count_out != nullptr && capacity >= 0 && (rows != nullptr || capacity == 0);
  return desktop_request_admit(ctx, rule, args_ok, result, code_out);
}

DesktopApiCode desktop_api_result_from_inproc(DesktopApiResult* result, InprocResult inproc, const char* text) {
  switch (inproc) {
    case INPROC_OK:
      // Returns without a write, so a message already in the result stays.
      return DESKTOP_API_OK;
    case INPROC_BAD_ARGUMENT:
    case INPROC_BAD_RECIPIENT:
      return desktop_api_result_set(result, DESKTOP_API_BAD_ARGUMENTS, text);
    case INPROC_NOT_FOUND:
      return desktop_api_result_set(result, DESKTOP_API_NOT_FOUND, text);
    case INPROC_NO_IDENTITY:
      return desktop_api_result_set(result, DESKTOP_API_NOT_READY, DESKTOP_API_NO_IDENTITY_TEXT);
    case INPROC_INBOX_FEE_FUNDS:
    case INPROC_INSUFFICIENT_FUNDS:
      return desktop_api_result_set(result, DESKTOP_API_RESOURCES, DESKTOP_API_INSUFFICIENT_TEXT);
    case INPROC_FOREIGN_ATTACHMENT:
      return desktop_api_result_set(result, DESKTOP_API_BAD_ARGUMENTS, DESKTOP_API_FOREIGN_ATTACHMENT_TEXT);
    case INPROC_DOWNLOAD_FAILED:
      return desktop_api_result_set(result, DESKTOP_API_FAILED, DESKTOP_API_DOWNLOAD_FAILED_TEXT);
    case INPROC_NO_TRANSPORT:
      return desktop_api_result_set(result, DESKTOP_API_RESOURCES, DESKTOP_API_NO_TRANSPORT_TEXT);
    case INPROC_LOCKER_NOT_FOUND:
      return desktop_api_result_set(result, DESKTOP_API_NOT_FOUND, DESKTOP_API_LOCKER_NOT_FOUND_TEXT);
    case INPROC_LOCKER_REFUSED:
      return desktop_api_result_set(result, DESKTOP_API_FAILED, DESKTOP_API_LOCKER_REFUSED_TEXT);
    case INPROC_DESTINATION_EXISTS:
      return desktop_api_result_set(result, DESKTOP_API_CONFLICT, text);
    case INPROC_EXPORT_FAILED:
      return desktop_api_result_set(result, DESKTOP_API_FAILED, DESKTOP_API_EXPORT_FAILED_TEXT);
    // A value without a case of its own counts as a failure, never as success.
    default:
      return desktop_api_result_set(result, DESKTOP_API_FAILED, text);
  }
}

DesktopApiCode desktop_api_result_from_store(DesktopApiResult* result, CoreResult store, const char* text) {
  if (store == RESULT_SUCCESS) return DESKTOP_API_OK;
  if (store == RESULT_INVALID_PARAM) return desktop_api_result_set(result, DESKTOP_API_BAD_ARGUMENTS, text);
  if (store == RESULT_NOT_FOUND) return desktop_api_result_set(result, DESKTOP_API_NOT_FOUND, text);
  // RESULT_ERROR, for example, ends here as code 6.
  return desktop_api_result_set(result, DESKTOP_API_FAILED, text);
}
