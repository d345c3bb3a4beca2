// The path service: where a program lives and where its data lives. The
// install folder is the running executable's folder unless overridden; the
// data folder is "Client_Data" inside it unless overridden too. Fixed names
// below the data folder give the folders and files several subsystems share.
//
// Two process-wide overrides (install and data folder) and a frozen flag live
// under one mutex. Once the desktop core holds a data folder's lock it freezes
// them, so nothing can move the process to another folder while it runs.
// Stored overrides lose trailing '/' and '\\' (a lone "/" and a drive root such
// as "C:/" stay as they are).
//
// Every function answers 0 on success and -1 on failure; a failed call leaves
// a given output buffer empty. All functions may be called from any thread.
#pragma once

#include <cstddef>

// On-disk names inside the install and data folders; changing them moves
// every user's data.
#define PATHS_DATA_DIR_NAME "Client_Data"
#define PATHS_SERVER_DIR_NAME "Server"
#define PATHS_THEMES_DIR_NAME "Themes"
#define PATHS_UPDATES_DIR_NAME "Updates"
#define PATHS_CACHE_DIR_NAME "Cache"
#define PATHS_SETTINGS_FILE_NAME "settings.txt"
#define PATHS_MIGRATION_FILE_NAME "migration.txt"
#define PATHS_SERVER_CONFIG_FILE_NAME "ombrix-server.conf"

// Longest override text, in bytes; a buffer of PATHS_MAX + 1 holds any path
// the service produces from an override.
enum { PATHS_MAX_OVERRIDE = 4095, PATHS_MAX = 4095 };

// Overrides. A null or empty path clears one. While frozen a store is refused
// unless its trimmed value equals the stored one.
int paths_install_dir_override(const char* path);
int paths_data_dir_override(const char* path);
// Stores both (either may be null or empty to clear it) and freezes; refused
// when a path is too long or when already frozen with other values.
int paths_overrides_set_frozen(const char* install_path, const char* data_path);
int paths_freeze();
void paths_unfreeze();
bool paths_frozen();

// Install folder
int paths_install_dir_of_exe(char* out, size_t size);     // ignores the override
int paths_platform_default_root(char* out, size_t size);  // none on this platform: -1
int paths_install_dir(char* out, size_t size);

// Data folder and its fixed members
int paths_data_dir_of(const char* install_folder, char* out, size_t size);
int paths_data_dir(char* out, size_t size);
int paths_data_child(char* out, size_t size, const char* name);
int paths_server_dir(char* out, size_t size);
int paths_themes_dir(char* out, size_t size);
int paths_updates_dir(char* out, size_t size);
int paths_cache_dir(char* out, size_t size);
int paths_settings_file(char* out, size_t size);
int paths_migration_file(char* out, size_t size);
int paths_server_config_file(char* out, size_t size);

// folder + '/' + name (no second '/' when the folder already ends in one);
// -1 for a missing or empty argument or a result that does not fit.
int path_join(char* out, size_t size, const char* folder, const char* name);
