// The null binding, the server handler setter and the last error text.
#include "bindings/core_ops.h"

#include <cstddef>
#include <cstring>

#include "bindings/gui_helpers.h"

// The table's layout is what callers index by slot number.
static_assert(sizeof(CoreOps) == CORE_OPS_WORDS * sizeof(void*), "CoreOps is 65 pointer-sized words");
// The size check alone would still pass if two slots changed places; these offsets pin slots near
// both ends and the two callback pairs, so a shift of any of them stops the build. With 8-byte
// pointers, message_get must start at byte 136 (17 * 8).
static_assert(offsetof(CoreOps, status_summary) == 1 * sizeof(void*));
static_assert(offsetof(CoreOps, message_get) == 17 * sizeof(void*));
static_assert(offsetof(CoreOps, progress_callback) == 47 * sizeof(void*));
static_assert(offsetof(CoreOps, progress_context) == 48 * sizeof(void*));
static_assert(offsetof(CoreOps, server_handler) == 61 * sizeof(void*));
static_assert(offsetof(CoreOps, server_context) == 62 * sizeof(void*));
static_assert(offsetof(CoreOps, trashed_tells_list_ex) == 64 * sizeof(void*));

// Static storage keeps the pointer that core_ops_last_error returns valid after the call.
static const char EMPTY_TEXT[] = "";

static CoreCode null_status_summary(void*, StatusSummary*) { return CORE_CODE_UNAVAILABLE; }
static CoreCode null_identity_get(void*, IdentityInfo*) { return CORE_CODE_UNAVAILABLE; }
static CoreCode null_message_get(void*, uint64_t, MessageDetail*) { return CORE_CODE_UNAVAILABLE; }

static CoreCode null_folder_counts(void*, FolderCountRow*, int32_t, int32_t* count) {
  // The rows stay unwritten, so the zero count keeps a caller that loops up to it from reading
  // them.
  if (count) *count = 0;
  return CORE_CODE_UNAVAILABLE;
}

static CoreCode null_messages_list(void*, int32_t, MessageRow*, int32_t, int32_t* count) {
  if (count) *count = 0;
  return CORE_CODE_UNAVAILABLE;
}

// Replaces the whole table, so a server handler or progress pair set earlier is lost; set them
// after this call.
void null_core_ops_init(CoreOps* ops) {
  if (!ops) return;
  *ops = CoreOps{};
  ops->status_summary = null_status_summary;
  ops->identity_get = null_identity_get;
  ops->folder_counts = null_folder_counts;
  ops->messages_list = null_messages_list;
  ops->message_get = null_message_get;
}

void core_ops_set_server_handler(CoreOps* ops, CoreServerHandlerFn handler, void* context) {
  if (!ops) return;
  ops->server_handler = handler;
  ops->server_context = context;
}

const char* core_ops_last_error(const CoreOps* ops) {
  if (!ops || !ops->state) return EMPTY_TEXT;
  // The cast holds only while the header is the first member of the binding's state. The result
  // points into that state and is not a copy.
  return static_cast<const CoreBindingHeader*>(ops->state)->last_error;
}

void core_binding_set_last_error(CoreBindingHeader* header, const char* text) {
  if (!header) return;
  str_copy_bounded(header->last_error, sizeof header->last_error, text);
}

void core_text_set(char* text, size_t size, const char* value) {
  // With size 0 there is no room even for the terminator.
  if (text && size > 0) str_copy_bounded(text, size, value);
}

// `out` is written without a null test, so it must point to a record; zero it beforehand if the
// fields not set here must not keep old values.
void core_directory_user_found(DirectoryUser* out, int32_t denomination, int64_t serial_number, const char* first_name,
                               const char* last_name, const char* description) {
  out->registered = 1;
  out->denomination = denomination;
  out->serial_number = serial_number;
  str_copy_bounded(out->first_name, sizeof out->first_name, first_name);
  str_copy_bounded(out->last_name, sizeof out->last_name, last_name);
  str_copy_bounded(out->description, sizeof out->description, description);
}
