// The session cache: keeps Type 9 sessions with content servers across calls
// (opening one costs a key exchange with all 25 nodes) and gives every named
// request an exactly-once outcome across crashes and retries. A request is
// journalled with its encrypted bytes before it is sent and its reply when it
// arrives; asking again under the same name returns the recorded reply, and a
// request whose fate is unknown is resent byte for byte on the same session,
// or, when that session is gone, repeated only when the command is safe to
// repeat (echo and the reading object commands).
//
// The store and the context live in session_store.h. The cache reaches the
// network only through two callbacks: opening a session (default: key
// exchange, then cs_session_open) and one request/reply exchange (default:
// cs_tcp_exchange_numeric).
//
// Threads: one mutex per cache serialises every operation, held across the
// whole network exchange (and a session open with its node round). Parallel
// requests to one server use separate caches (different owner texts).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/endpoint.h"
#include "core/result.h"
#include "directory/jkx.h"
#include "directory/session_client.h"
#include "directory/session_store.h"

// Where a request stands when session_cache_exchange returns.
enum : int32_t {
  SESSION_PENDING_ANSWERED = 0,  // a reply (or the recorded reply) was handed out
  SESSION_PENDING_UNKNOWN = 1,   // sent, no answer known: settle it later under the same name
  SESSION_PENDING_NOT_SENT = 2,
};
enum : int32_t { SESSION_OPEN_TIMEOUT_MS = 5000 };

// Installs the callbacks (null: the default) and their user data.
void session_cache_set_callbacks(SessionCache* cache, SessionOpenFn open_fn, SessionTransportFn transport_fn,
                                 void* user);

// One named request to the server `endpoint` (an independent server with a
// resolved address). `name` is 1 to 128 characters; the payload at most
// 8 MiB. The reply (malloc'd, the caller wipes and frees it) and its status
// are handed out with pending 0; the status is -1 unless a reply status was
// handed out. Results: RESULT_SUCCESS; RESULT_NETWORK_ERROR (or the
// transport's code) with pending 1 when the outcome is unknown;
// RESULT_NETWORK_ERROR with pending 2 when the server did not process it
// (refusal 103, 104 or 106, or a reply that the session is tentative or
// closed: the name may be sent again); RESULT_INVALID_PARAM for bad
// arguments or a name that belongs to another request;
// RESULT_PERMISSION_DENIED for a wiped cache or one without an owner coin;
// RESULT_NOT_FOUND when the request was not and will not be sent under that
// name; RESULT_CORRUPT_FILE for a damaged record; RESULT_BUSY when another
// request is in flight on the session.
CoreResult session_cache_exchange(SessionCache* cache, const ServerEndpoint* endpoint, const char* name,
                                  bool resume_only, uint8_t group, uint8_t command, const uint8_t* payload,
                                  size_t payload_len, int32_t timeout_ms, int32_t* pending, int32_t* status,
                                  uint8_t** reply, size_t* reply_len);
// A later status query proved the outcome of `name` (group 6, command 78 or
// 81 with a 48-byte payload, recorded under `proof_name` as completed with
// 250 or 202): an abandoned name, or one completed with another status than
// 250, becomes retry-allowed. RESULT_SUCCESS; RESULT_INVALID_PARAM;
// RESULT_NOT_FOUND when either record is missing or the proof does not
// hold; RESULT_BUSY when the name is not in a state to retry;
// RESULT_FILE_ERROR.
CoreResult session_cache_allow_retry(SessionCache* cache, const ServerEndpoint* endpoint, const char* name,
                                     const char* proof_name, uint8_t command, const uint8_t* payload,
                                     size_t payload_len);
// Every journalled request whose name begins with `prefix` and that the
// server accepted (completed with 250) becomes retry-allowed, so its next
// send reaches the server instead of the stored reply. Only for requests the
// caller proved lost (a server restarted and forgot the upload they built).
// RESULT_SUCCESS; RESULT_INVALID_PARAM; RESULT_PERMISSION_DENIED for a wiped
// cache; RESULT_FILE_ERROR.
CoreResult session_cache_forget_accepted(SessionCache* cache, const char* prefix);
// Settles the request left in flight on the endpoint's session (after a
// restart): resends its stored bytes, or abandons it when its session expired.
CoreResult session_cache_recover(SessionCache* cache, const ServerEndpoint* endpoint, int32_t timeout_ms);
// True for RESULT_SUCCESS to RESULT_NETWORK_ERROR and for RESULT_BUSY.
bool session_cache_result_retryable(CoreResult result);
// Echo and the reading object commands (group 6: 78, 81, 82, 83).
bool session_cache_repeatable(uint8_t group, uint8_t command);

// Keys of one exchange ---------------------------------------------------------
// Session row key: 64 lower-case hex digits of SHA-256 over cs_id and the
// server key text "%s:%u:%u:%u" (address, port, node id, key id); the raw
// hash goes to `raw` when given. RESULT_SUCCESS, RESULT_INVALID_PARAM or
// RESULT_ERROR.
CoreResult session_cache_row_key(const ServerEndpoint* endpoint, char out[65], uint8_t raw[32]);
// SHA-256 over the raw row hash, group, command and payload.
CoreResult session_cache_request_digest(const uint8_t raw_row_hash[32], uint8_t group, uint8_t command,
                                        const uint8_t* payload, size_t payload_len, uint8_t out[32]);

// Opening a session ----------------------------------------------------------
// The key exchange described by `request` (its ticket coin, when set, pays
// for the session), then cs_session_open to the endpoint's address and port
// with tickets when the request asks for them. Wipes the key context.
CoreResult session_cache_open_via_jkx(const JkxShareRequest* request, const ServerEndpoint* endpoint,
                                      ContentServerSession* session, int32_t* status);
// The default callbacks.
CoreResult session_cache_default_open(void* user, const ServerEndpoint* endpoint, const CoinRecord* owner,
                                      ContentServerSession* session, int32_t* status);
CoreResult session_cache_default_transport(void* user, const ServerEndpoint* endpoint, const uint8_t* request,
                                           size_t request_len, int32_t timeout_ms, uint8_t** reply, size_t* reply_len);

#ifdef OMBRIX_FAILPOINTS
// Failpoints: the process kills itself (SIGKILL) at the named step.
enum : int {
  SESSION_FAILPOINT_NONE = 0,
  SESSION_FAILPOINT_AFTER_IN_FLIGHT = 1,  // the in-flight record is committed, nothing sent
  SESSION_FAILPOINT_AFTER_SEND = 2,       // the request was answered, the reply not yet recorded
};
void session_cache_test_set_failpoint(int failpoint);
#endif
