// The REST client: the filling of the core operations table (core_ops.h)
// that names each operation of a separate core process by its REST operation
// name, hands an argument text to the transport's hooks and reads the JSON
// reply. The GUI sees 64-bit message keys only; the client keeps the map from
// the keys it handed out to the core's text email ids.
//
// One client per process, cleared by its table filling and never torn down.
// Threads: the GUI's one job thread calls every slot; nothing is locked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bindings/core_ops.h"
#include "bindings/gui_helpers.h"

struct RestTransportHooks;

enum : int {
  REST_IDMAP_SIZE = CORE_MESSAGE_ID_MEMORY,  // keys remembered, oldest dropped first
  REST_EMAIL_ID_SIZE = 40,                   // an email id of up to 39 characters
};

struct RestIdEntry {
  uint64_t key;
  char email_id[REST_EMAIL_ID_SIZE];
};

// The client's state: the table's state word. Starts with the last error.
struct RestClient {
  CoreBindingHeader header;             // last error; a success leaves it as it was
  const RestTransportHooks* transport;  // null: "no transport"
  ByteArena* reply_arena;               // handed unchanged to every hook call; never reset here
  RestIdEntry id_map[REST_IDMAP_SIZE];  // oldest first
  int32_t id_count;                     // 0..192
  CoreProgressFn progress;              // null by default
  void* progress_context;
};

// ---------------------------------------------------------------------------
// Set-up (start-up thread, before the job thread runs)

// Clears the client, keeps the hook table and the reply arena (both must live
// for the process; either may be null) and, for a table, makes the client its
// state, fills 44 slots and empties slots 61 to 64. Other slots are left as
// they are: the start-up hands a zero-filled table.
void rest_client_ops_init(CoreOps* ops, const RestTransportHooks* transport, ByteArena* reply_arena);
// Keeps the GUI's progress pair in the client and, for a table, in slots 47
// and 48. Call after rest_client_ops_init, which clears it.
void rest_client_set_notify(CoreOps* ops, CoreProgressFn progress, void* context);

// ---------------------------------------------------------------------------
// The common call

// Calls `op` with `argument` (null for none) through the transport's call
// hook. *reply is null or a text in the reply arena, valid until the arena is
// reset. Answers CORE_CODE_REFUSED with "no transport"; any transport status
// but CORE_CODE_DONE and CORE_CODE_FAILED as it came, with "<op>: transport
// error <n>"; those two with a reply as they came (the caller reads the reply
// either way); without a reply CORE_CODE_FAILED with "<op>: core unreachable".
CoreCode rest_call(RestClient* client, const char* op, const char* argument, const char** reply);

// ---------------------------------------------------------------------------
// Message id map

// Remembers `email_id` (cut at 39 characters) for `key`: a key already there
// takes the new id in its place; a new key goes last, dropping the oldest
// when all 192 entries are in use. Nothing for a null client.
void rest_idmap_remember(RestClient* client, uint64_t key, const char* email_id);
// The email id remembered for `key` (oldest entry first), or null when the
// key is not there. The text lives until the entry is replaced or dropped.
const char* rest_idmap_find(const RestClient* client, uint64_t key);

#ifdef OMBRIX_FAILPOINTS
// Test builds only: the waits of a setup action's task poll go to `sleep`
// (milliseconds) instead of sleeping; null restores the real sleep.
void rest_client_set_sleep(void (*sleep)(int32_t ms));
#endif
