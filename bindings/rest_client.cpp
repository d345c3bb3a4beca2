// The REST client's state, common call, message id map and table filling.
#include "bindings/rest_client.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "bindings/rest_client_ops.h"
#include "bindings/rest_json.h"
#include "bindings/rest_transport.h"

// One client per process; only the job thread touches it after start-up.
static RestClient g_client;

// ---------------------------------------------------------------------------
// Last error and texts

void rest_error_set(RestClient* client, const char* text) { core_binding_set_last_error(&client->header, text); }

// The text is built in a local buffer before the header is written, so an argument may safely
// point at the current last error. Longer texts are cut to CORE_LAST_ERROR_SIZE, terminator
// included.
void rest_error_printf(RestClient* client, const char* format, ...) {
  char text[CORE_LAST_ERROR_SIZE];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  rest_error_set(client, text);
}

// Points into the client itself, so the next error that is set changes what the caller sees. Copy
// the text to keep it.
const char* rest_error(const RestClient* client) { return client->header.last_error; }

void rest_text_from_error(const RestClient* client, char* text, size_t text_size) {
  core_text_set(text, text_size, rest_error(client));
}

// Hands back the code it was given, so a caller can record the error and return in one statement.
CoreCode rest_bad_response(RestClient* client, const char* what, CoreCode code) {
  rest_error_printf(client, "%s: bad response", what);
  return code;
}

// Prefers the reader's own message; a null or empty one becomes "<op>: bad response". The last
// error is set before text is copied from it, which keeps the two the same.
CoreCode rest_reader_failed(RestClient* client, CoreCode code, const char* message, const char* op, char* text,
                            size_t text_size) {
  if (message && message[0]) {
    rest_error_set(client, message);
  } else {
    rest_bad_response(client, op, code);
  }
  rest_text_from_error(client, text, text_size);
  return code;
}

// ---------------------------------------------------------------------------
// The common call

CoreCode rest_call(RestClient* client, const char* op, const char* argument, const char** reply) {
  *reply = nullptr;
  const RestTransportHooks* transport = client->transport;
  if (!transport || !transport->call) {
    rest_error_set(client, REST_TEXT_NO_TRANSPORT);
    return CORE_CODE_REFUSED;
  }
  const char* text = nullptr;
  size_t length = 0;
  CoreCode status = transport->call(transport->record, op, argument, client->reply_arena, &text, &length);
  // FAILED is let through with DONE because a failed operation may still carry a reply for the
  // caller to read. Any other status ends here, with the reply left null.
  if (status != CORE_CODE_DONE && status != CORE_CODE_FAILED) {
    rest_error_printf(client, "%s: transport error %d", op, status);
    return status;
  }
  // An empty reply turns even DONE into FAILED, so a caller that gets DONE can rely on a non-empty
  // text.
  if (!text || length == 0 || !text[0]) {
    rest_error_printf(client, "%s: core unreachable", op);
    return CORE_CODE_FAILED;
  }
  *reply = text;
  return status;
}

// ---------------------------------------------------------------------------
// Argument texts

enum : size_t { REST_ARGS_LIMIT = 1 << 20 };

// Builds a flat tree in one array, the root first and its members behind it. A span counts the
// node itself, so two members give a root with span 3 and count 2. Keys and texts are borrowed and
// must live until the write is over.
bool rest_json_args(const RestArg* members, size_t count, std::string* out) {
  std::vector<RestJsonValue> tree(count + 1);
  RestJsonValue& root = tree[0];
  root.type = REST_JSON_OBJECT;
  root.span = (uint32_t)(count + 1);
  root.count = (uint32_t)count;
  for (size_t i = 0; i < count; i++) {
    RestJsonValue& member = tree[i + 1];
    member.key = members[i].key;
    member.key_length = (uint32_t)strlen(members[i].key);
    member.span = 1;
    // A non-null text makes a string member, even when it is empty. Null is what selects the
    // number.
    if (members[i].text) {
      member.type = REST_JSON_TEXT;
      member.text = members[i].text;
      member.text_length = (uint32_t)strlen(members[i].text);
    } else {
      member.type = REST_JSON_INT;
      member.integer = members[i].number;
    }
  }
  try {
    rest_json_write(&root, false, REST_ARGS_LIMIT, out);
  } catch (...) {  // out of memory
    return false;
  }
  // Reaching the limit counts as not fitting: a text of 1048576 bytes is already turned down.
  return out->size() < REST_ARGS_LIMIT;
}

void rest_encode(const char* value, char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  buffer[0] = '\0';
  size_t position = 0;
  const char* at = value ? value : "";
  // Byte by byte, so that a value that does not fit ends at a whole piece.
  for (; *at; at++) {
    // Remembers where this character's piece begins, so a piece that does not fit is cut off
    // whole. Encoding "a b" into 3 bytes gives "a", not "a" with part of %20.
    size_t before = position;
    if (!url_percent_encode(buffer, size, &position, at, 1)) {
      buffer[before] = '\0';
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// Message ids

void rest_idmap_remember(RestClient* client, uint64_t key, const char* email_id) {
  if (!client) return;
  for (int32_t i = 0; i < client->id_count; i++) {
    // A known key gets its new id in place, so the map holds each key once and the entry keeps its
    // position in the order.
    if (client->id_map[i].key == key) {
      str_copy_bounded(client->id_map[i].email_id, REST_EMAIL_ID_SIZE, email_id);
      return;
    }
  }
  // When the map is full, the entry at the front, the earliest added, is dropped and the others
  // move down one. The ranges overlap, hence memmove.
  if (client->id_count == REST_IDMAP_SIZE) {
    memmove(&client->id_map[0], &client->id_map[1], sizeof(RestIdEntry) * (REST_IDMAP_SIZE - 1));
    client->id_count--;
  }
  RestIdEntry* entry = &client->id_map[client->id_count++];
  entry->key = key;
  str_copy_bounded(entry->email_id, REST_EMAIL_ID_SIZE, email_id);
}

// The result points into the map. A later rest_idmap_remember may shift or rewrite entries, so it
// should be used or copied before then.
const char* rest_idmap_find(const RestClient* client, uint64_t key) {
  if (!client) return nullptr;
  for (int32_t i = 0; i < client->id_count; i++) {
    if (client->id_map[i].key == key) return client->id_map[i].email_id;
  }
  return nullptr;
}

const char* rest_email_id(RestClient* client, uint64_t key) {
  const char* email_id = rest_idmap_find(client, key);
  if (!email_id) rest_error_set(client, CORE_TEXT_UNKNOWN_MESSAGE_ID);
  return email_id;
}

// Takes the client as void* so that it fits a callback with an untyped context. The pointer passed
// must be a RestClient.
void rest_remember_row(void* client, uint64_t key, const char* email_id) {
  rest_idmap_remember(static_cast<RestClient*>(client), key, email_id);
}

int64_t rest_now() { return (int64_t)time(nullptr); }

// ---------------------------------------------------------------------------
// Sleep

#ifdef OMBRIX_FAILPOINTS
static void (*g_sleep)(int32_t ms) = nullptr;
// Passing null brings back the real sleep.
void rest_client_set_sleep(void (*sleep)(int32_t ms)) { g_sleep = sleep; }
#endif

void rest_sleep(int32_t ms) {
#ifdef OMBRIX_FAILPOINTS
  if (g_sleep) {
    g_sleep(ms);
    return;
  }
#endif
  sleep_ms(ms);
}

// ---------------------------------------------------------------------------
// Set-up

void rest_client_ops_init(CoreOps* ops, const RestTransportHooks* transport, ByteArena* reply_arena) {
  // Wipes the id map, the last error and the progress callback, so rest_client_set_notify has to
  // be called after this. The transport and arena are kept as pointers and must outlive the
  // client's use.
  memset(&g_client, 0, sizeof g_client);
  g_client.transport = transport;
  g_client.reply_arena = reply_arena;
  if (!ops) return;
  ops->state = &g_client;
  rest_mail_fill(ops);
  rest_account_fill(ops);
  // Cleared after the two fill calls, so these slots end up null whatever the fills did.
  ops->server_handler = nullptr;
  ops->server_context = nullptr;
  ops->trashed_tells_list = nullptr;
  ops->trashed_tells_list_ex = nullptr;
}

void rest_client_set_notify(CoreOps* ops, CoreProgressFn progress, void* context) {
  g_client.progress = progress;
  g_client.progress_context = context;
  if (!ops) return;
  ops->progress_callback = progress;
  ops->progress_context = context;
}
