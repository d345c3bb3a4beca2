// Shared by the REST client's files (rest_client.cpp, rest_client_mail.cpp,
// rest_client_account.cpp): the steps every operation is built from. Not for
// other files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "bindings/rest_client.h"

#define REST_TEXT_NO_TRANSPORT "no transport"
#define REST_TEXT_UNREACHABLE "core unreachable"

// The client behind a slot's state word.
inline RestClient* rest_client_of(void* state) { return static_cast<RestClient*>(state); }

// Last error: a printf format or a plain text.
void rest_error_printf(RestClient* client, const char* format, ...) __attribute__((format(printf, 2, 3)));
void rest_error_set(RestClient* client, const char* text);
const char* rest_error(const RestClient* client);
// Writes the last error into a caller's text pair (when both are given).
void rest_text_from_error(const RestClient* client, char* text, size_t text_size);
// "<what>: bad response" as last error; answers `code`.
CoreCode rest_bad_response(RestClient* client, const char* what, CoreCode code);

// A reader's failure: its message, or "<op>: bad response" without one, as
// last error and text; answers `code`.
CoreCode rest_reader_failed(RestClient* client, CoreCode code, const char* message, const char* op, char* text,
                            size_t text_size);

// Calls `op` and hands its reply to `parse(reply)`: the call's failure as it
// came, a reader's failure as "<what>: bad response", else CORE_CODE_DONE.
template <typename Parse>
CoreCode rest_call_parse(RestClient* client, const char* op, const char* argument, const char* what, Parse parse) {
  const char* reply;
  CoreCode status = rest_call(client, op, argument, &reply);
  if (!reply) return status;
  CoreCode code = parse(reply);
  if (code != CORE_CODE_DONE) return rest_bad_response(client, what, code);
  return CORE_CODE_DONE;
}

// A JSON argument object, written with the JSON writer in member order.
struct RestArg {
  const char* key;
  const char* text;  // null: the member is the number
  int64_t number;
};
// An object of `count` members into *out; false when it cannot be written.
bool rest_json_args(const RestArg* members, size_t count, std::string* out);
// Percent-encodes `value` (null as "") into buffer[size], cut at a whole
// encoded byte when it does not fit.
void rest_encode(const char* value, char* buffer, size_t size);

// The message id of `key`, or null after CORE_CODE_NOT_FOUND's text
// "message id not in the last list" went to the last error.
const char* rest_email_id(RestClient* client, uint64_t key);
// A RestMessageRowFn whose context is the client: remembers every row.
void rest_remember_row(void* client, uint64_t key, const char* email_id);
// Wall-clock seconds, for readers that make time labels.
int64_t rest_now();
// Sleeps `ms` (the test build may redirect it).
void rest_sleep(int32_t ms);

// Slots of the two operation files.
void rest_mail_fill(CoreOps* ops);
void rest_account_fill(CoreOps* ops);
// Slot 35's call, also made by the status summary.
CoreCode rest_wallet_balance(void* state, const char* wallet_path, BalanceInfo* out);
