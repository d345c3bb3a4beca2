// The rules every request function of the facade shares: the order in which
// it refuses work (context, locked, arguments, readiness and shut-down, mail
// database, transport, transfer manager) and the conversion of lower-layer
// results into a DesktopApiCode with its text.
//
// A request function describes itself once in a DesktopRequestRule and asks
// desktop_request_admit before it touches anything; the admit answers whether
// to go on and, when not, the code it already stored in the result. Nothing
// here keeps state; any thread may call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"
#include "desktop_api/desktop_api_context.h"
#include "desktop_api/inproc_context.h"

// Texts the GUI shows as they stand.
#define DESKTOP_API_LOCKED_TEXT "Ombrix is locked"
#define DESKTOP_API_NOT_READY_TEXT "desktop api is not ready"
#define DESKTOP_API_SHUTTING_DOWN_TEXT "desktop api is shutting down"
#define DESKTOP_API_DB_NOT_OPEN_TEXT "mail database is not open"
#define DESKTOP_API_NO_TRANSPORT_TEXT "network transport is unavailable"
#define DESKTOP_API_NO_IDENTITY_TEXT "mail identity is missing"
#define DESKTOP_API_INSUFFICIENT_TEXT "wallet has insufficient funds"
#define DESKTOP_API_FOREIGN_ATTACHMENT_TEXT "attachment does not belong to this message"
#define DESKTOP_API_DOWNLOAD_FAILED_TEXT "attachment download failed"
#define DESKTOP_API_LOCKER_NOT_FOUND_TEXT "locker not found"
#define DESKTOP_API_LOCKER_REFUSED_TEXT "nothing was downloaded: the nodes did not release the locker"
#define DESKTOP_API_EXPORT_FAILED_TEXT "wallet export failed"

// What a request needs beyond a context, an unlocked core and its arguments.
enum : uint32_t {
  DESKTOP_REQUEST_REFUSE_OFFLINE = 1u << 0,   // coins, keys or network: also refused while offline-unconfirmed
  DESKTOP_REQUEST_REFUSE_SHUTDOWN = 1u << 1,  // 2 "desktop api is shutting down" while shutting down
  DESKTOP_REQUEST_NEEDS_DB = 1u << 2,         // single item or action: 2 "mail database is not open"
  DESKTOP_REQUEST_LIST = 1u << 3,             // a list: with the database closed, success with no rows
  DESKTOP_REQUEST_NEEDS_TRANSPORT = 1u << 4,  // 7 "network transport is unavailable"
  DESKTOP_REQUEST_NEEDS_TRANSFER = 1u << 5,   // 2 with `not_ready_text` while the transfer manager is stopped
};

// Borrowed for the call.
struct DesktopRequestRule {
  const char* args_text;       // the operation's refusal of bad arguments ("list_messages args")
  uint32_t needs;              // DESKTOP_REQUEST_*
  const char* not_ready_text;  // the transfer-manager refusal; null takes "desktop api is not ready"
  char* text;                  // optional success-text buffer of an action, emptied by the checks
  size_t text_size;
};

// Checks, in order: context missing (result and text cleared, 1 with the args
// text); locked, or offline-unconfirmed when the rule says so (2 "Ombrix is
// locked", written before the result is cleared); then the result and text
// are cleared; `args_ok` false (1 with the args text); not ready; shutting
// down; mail database; transport; transfer manager. True when the request
// may go on (the result is then cleared). False with the code stored in the
// result in *code_out; a list whose database is closed answers false with
// code 0: the caller leaves its zeroed outputs and returns.
bool desktop_request_admit(const DesktopApiContext* ctx, const DesktopRequestRule* rule, bool args_ok,
                           DesktopApiResult* result, DesktopApiCode* code_out);
// A request that fills up to `capacity` rows: *count_out cleared, then
// desktop_request_admit with the arguments judged (a count, a capacity of 0
// or more, rows unless the capacity is 0).
bool desktop_request_admit_rows(const DesktopApiContext* ctx, const DesktopRequestRule* rule, const void* rows,
                                int32_t capacity, int32_t* count_out, DesktopApiResult* result,
                                DesktopApiCode* code_out);
// The locked test of the rules: locked, or offline-unconfirmed when asked.
bool desktop_request_locked(const DesktopApiContext* ctx, bool refuse_offline);

// Result conversion
// An in-process wallet or mail operation's answer (InprocResult): 0 stays 0
// with the result untouched; bad argument and invalid recipient give 1 with
// `text`; not found 3 with `text`; the rest by their own texts or 6 with
// `text`. Returns the code stored.
DesktopApiCode desktop_api_result_from_inproc(DesktopApiResult* result, InprocResult inproc, const char* text);
// A mail-store answer: 0 stays 0; RESULT_INVALID_PARAM gives 1; RESULT_NOT_FOUND 3;
// anything else 6; always with `text`.
DesktopApiCode desktop_api_result_from_store(DesktopApiResult* result, CoreResult store, const char* text);
