// The GUI settings file, "settings.txt" in the data folder: lines of
// key '=' value, one key per line, each written with "\n" ("\r\n" is read
// too). A line belongs to a key when it begins with the key immediately
// followed by '='; the first such line gives the value. Lines are read whole,
// so a long line's tail is never taken for a key of its own. The migration
// and update code keep their own keys in the same file: a rewrite keeps
// every non-empty line it does not change.
//
// Rewrites go through atomic_file_write (mode 0600): a reader, or a crash,
// sees the old file or the new one, never a part; a stray temporary beside
// the file is never read. Main thread only for writes; the file is not
// locked against other processes.
#pragma once

#include <cstddef>
#include <string>

// Small results, as the platform services table reports them.
enum : int {
  SETTINGS_FILE_OK = 0,
  SETTINGS_FILE_BAD_ARGUMENT = 1,
  SETTINGS_FILE_NOT_FOUND = 3,
  SETTINGS_FILE_FAILED = 5,
};

// Files larger than this are not read (a settings file is a few hundred bytes).
enum : size_t { SETTINGS_FILE_MAX_BYTES = 1 << 20 };

#define SETTINGS_FILE_FALLBACK_NAME "skerro-settings.txt"

// The file's path, resolved at the first call and kept for the process:
// paths_settings_file, or SETTINGS_FILE_FALLBACK_NAME in the working folder
// when the data folder cannot be resolved.
const char* settings_file_path();

// A key is non-empty and holds no '=', CR or LF; a value holds no CR or LF
// (either would let a value write a line of its own).
bool settings_key_valid(const char* key);
bool settings_value_valid(const char* value);

// The value of `key` into `buffer` (cut to size - 1 bytes, always terminated;
// emptied first). SETTINGS_FILE_OK; SETTINGS_FILE_NOT_FOUND when the file is
// missing, unreadable or holds no line of the key; SETTINGS_FILE_BAD_ARGUMENT
// for a missing buffer, a size of 0 or an invalid key.
int settings_file_get(const char* key, char* buffer, size_t size);
// Rewrites the file with the first line of `key` set to `value` (appended
// when there is none) and its other lines dropped; an empty value drops every
// line of the key. SETTINGS_FILE_OK when written (also when the folder sync
// could not be confirmed); SETTINGS_FILE_BAD_ARGUMENT for an invalid key or
// value (nothing changed); SETTINGS_FILE_FAILED when the old file stays as it
// was (it could not be read, or the write failed).
int settings_file_set(const char* key, const char* value);

// The same on the file at `path`.
int settings_file_get_at(const char* path, const char* key, char* buffer, size_t size);
int settings_file_set_at(const char* path, const char* key, const char* value);

// The file's text, without the file: the value of the first line of `key`
// (false when none), and the text a rewrite writes. `key` and `value` must
// be valid.
bool settings_text_find(const std::string& text, const char* key, std::string* value);
std::string settings_text_rewrite(const std::string& text, const char* key, const char* value);

// Platform services slots 5 and 6 (the user data word is not used).
// settings_get: SETTINGS_FILE_BAD_ARGUMENT for a missing key or buffer or a
// size of 0, else settings_file_get. settings_set: SETTINGS_FILE_BAD_ARGUMENT
// for an invalid key or value, else settings_file_set.
int platform_settings_get(void* user_data, const char* key, char* buffer, size_t size);
int platform_settings_set(void* user_data, const char* key, const char* value);
