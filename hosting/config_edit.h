// In-place editing of "ombrix-server.conf". The file is never regenerated: a
// change is a list of key edits applied to the text as it stands, keeping
// every other byte (comments, blank lines, order, trailing comments, line
// ends). The result must parse before anything is written, and the file is
// replaced by an atomic rename under an advisory lock on "<path>.lock", only
// while its content still has the hash the editor saw.
//
// Writers in different processes serialise on the lock file (created 0600,
// never written, never removed); readers take no lock. Within one process
// nothing is locked. Every call may run on any thread.
#pragma once

#include <cstddef>

#include "hosting/server_config.h"

#define CONFIG_LOCK_SUFFIX ".lock"
enum : int {
  CONFIG_TEMP_NAME_SIZE = 4300,
  CONFIG_LOCK_ATTEMPTS = 40,
  CONFIG_LOCK_RETRY_MS = 50,
};

// Results of the replacing calls.
enum : int {
  CONFIG_WRITE_OK = 0,
  CONFIG_WRITE_FAILED = -1,   // with a message
  CONFIG_WRITE_CHANGED = -2,  // the file changed since it was read, or the hook refused
  CONFIG_WRITE_BUSY = -3,     // the lock could not be taken
};

// A value of null comments the key out; "" is a real (empty) value.
struct ConfigEdit {
  const char* key;
  const char* value;
};

// Called under the lock after the hash check, before anything is written;
// non-zero stops the replacement with CONFIG_WRITE_CHANGED and keeps the
// hook's own message.
typedef int (*ConfigPreWriteHook)(void* arg, char* err, size_t err_size);

// ---------------------------------------------------------------------------
// Documents in memory

// Builds a document from text (at most 1 MiB) exactly as config_doc_read
// would; existed 0. `path` may be null.
int config_doc_from_text(ConfigDocument* doc, const char* path, const char* text, size_t length, char* err,
                         size_t err_size);
// The document's text with the edits applied (the document is unchanged).
// The caller frees *out_text with free().
int config_doc_apply_edits(const ConfigDocument* doc, const ConfigEdit* edits, size_t count, char** out_text,
                           size_t* out_length, char* err, size_t err_size);

// ---------------------------------------------------------------------------
// Files

// "<target>.<pid>.<16 hex>.<counter>.tmp"; -1 when longer than 4299 characters.
int config_temp_name(const char* target, char out[CONFIG_TEMP_NAME_SIZE]);
// Creates or truncates (0600), writes, syncs; the file is removed on failure.
int config_file_write_all(const char* path, const void* data, size_t length, char* err, size_t err_size);
// Replaces the file under the lock when its hash still equals
// `expected_hash` (empty or null: the file must not exist). `out_hash`
// (65 bytes, optional) receives the new text's hash.
int server_config_replace_locked(const char* path, const char* expected_hash, const char* text, size_t length,
                                 ConfigPreWriteHook hook, void* hook_arg, char* out_hash, char* err, size_t err_size);
int server_config_replace(const char* path, const char* expected_hash, const char* text, size_t length,
                          char* out_hash, char* err, size_t err_size);
// Reads, edits, parses and replaces; `expected_hash` (optional) guards
// against a change since the caller's own read.
int server_config_update(const char* path, const char* expected_hash, const ConfigEdit* edits, size_t count,
                         char* out_hash, char* err, size_t err_size);
// Writes the default text to a path that must not exist yet.
int server_config_write_default(const char* path, char* err, size_t err_size);
