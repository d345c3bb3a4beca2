// The transport under the REST client: the record naming the separate core
// process, the hook table the client calls through, the route table that
// gives each of the core's REST operation names its HTTP method and path,
// and the encoders that build argument texts.
//
// This program's transport reaches no core: a known operation answers
// CORE_CODE_UNAVAILABLE and an unknown one CORE_CODE_NOT_FOUND, so the
// client's start-up probe never succeeds. The route table and the argument
// forms still define the interface a transport to a separate core serves.
//
// Argument texts: none, a flat JSON object, or "query:", "form:" or "path:"
// followed by name=value pairs joined by "&".
#pragma once

#include <cstddef>
#include <cstdint>

#include "bindings/core_ops.h"
#include "bindings/gui_helpers.h"

enum : int {
  REST_TRANSPORT_TEXT_SIZE = 128,
  REST_ROUTE_COUNT = 146,
  REST_QUERY_VALUE_SIZE = 768,  // an encoded value of up to 255 bytes
};

// One per process, cleared by every rest_transport_init.
struct RestTransport {
  char host[REST_TRANSPORT_TEXT_SIZE];  // "127.0.0.1" when none is given
  int32_t port;
  char token[REST_TRANSPORT_TEXT_SIZE];  // empty when none is given
  uint64_t value;                        // written by the set-value hook; nothing reads it here
};

typedef void (*RestProgressFn)(void* context, int64_t done, int64_t total);

typedef CoreCode (*RestCallFn)(void* record, const char* op, const char* argument, ByteArena* arena,
                               const char** reply, size_t* reply_length);
typedef CoreCode (*RestSetValueFn)(void* record, void* ignored, uint64_t value);
typedef CoreCode (*RestDownloadFn)(void* record, const char* op, const char* argument, const char* destination,
                                   RestProgressFn progress, void* progress_context, ByteArena* arena,
                                   const char** reply);

// Four words, in this order; the first is passed as the first argument of
// every hook. A missing table, record word or hook is "no transport".
struct RestTransportHooks {
  void* record;
  RestCallFn call;
  RestSetValueFn set_value;
  RestDownloadFn download;
};

struct RestRoute {
  const char* op;
  const char* method;  // "GET", "POST" or "DELETE"
  const char* path;
};

// Clears the process's record, copies host and token (cut at 127
// characters), stores the port and, with a hook table, writes its four
// words. Any number of calls; each starts from a cleared record.
void rest_transport_init(RestTransportHooks* hooks, const char* host, int32_t port, const char* token);
// The process's record (what rest_transport_init filled).
const RestTransport* rest_transport_record();

// The hooks. Unknown or missing op: CORE_CODE_NOT_FOUND; a known op: the
// reply outputs are cleared and the answer is CORE_CODE_UNAVAILABLE. Nothing
// is sent, no arena byte used, no file written.
CoreCode rest_transport_call(void* record, const char* op, const char* argument, ByteArena* arena,
                             const char** reply, size_t* reply_length);
CoreCode rest_transport_set_value(void* record, void* ignored, uint64_t value);
// Also CORE_CODE_NOT_FOUND without a destination.
CoreCode rest_transport_download(void* record, const char* op, const char* argument, const char* destination,
                                 RestProgressFn progress, void* progress_context, ByteArena* arena,
                                 const char** reply);

// The hook table the client holds until a transport is set up: no record, a
// call hook that empties the reply and its length and answers
// CORE_CODE_UNAVAILABLE, a download hook that empties the reply and answers
// the same, and no set-value hook. Nothing for a null table.
void null_rest_client_init(RestTransportHooks* hooks);

// ---------------------------------------------------------------------------
// Route table

int32_t rest_route_count();
// 1 when `op` is a row (case-sensitive); the given outputs receive its
// method and path. 0 for a missing or unknown op.
int rest_route_lookup(const char* op, const char** method, const char** path);
// Row `index` (0-based); null outside the table.
const RestRoute* rest_route_at(int32_t index);

// ---------------------------------------------------------------------------
// Encoders

// Appends `bytes` percent-encoded (letters, digits, "-", ".", "_", "~"
// as they are; every other byte "%XX") at *position, advances it and
// terminates. 0 when a piece and the terminator do not fit: what was written
// stays, unterminated.
int url_percent_encode(char* buffer, size_t capacity, size_t* position, const void* bytes, size_t length);
// A whole text encoded from position 0; no text gives "" and 1; no buffer or
// capacity 0 gives 0.
int url_encode_value(const char* text, char* buffer, size_t capacity);
// Appends name=encoded value to a "query:" request text held in
// `text_size` bytes, with "&" once a pair is present; cut at the capacity.
void query_field_append(char* text, size_t text_size, const char* name, const char* value);
// The flat members of a JSON object as pair text (containers dropped,
// values as they stand, both sides encoded). 0 when a piece does not fit.
int json_object_to_query(const char* json, char* buffer, size_t capacity);
