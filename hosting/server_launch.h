// Starting the content server for a hosting state, and the files around a
// launch: the programs in the data folder's "Server" folder and their
// component record, the node map file the server reads, key edits of the
// state's "ombrix-server.conf", and the sign-in autostart entry that runs the
// supervisor program at login.
//
// A launch leaves the server gated (hosting/child_process.h): the caller
// stores the state's child in row 1, commits, and only then releases it
// (process_spawn_release), or aborts it when the store fails, so a server
// never runs unless its identity is committed. Every call runs on the
// caller's thread; messages go to caller buffers (an absent one gets none).
#pragma once

#include <cstddef>

#include "hosting/child_process.h"
#include "hosting/config_edit.h"
#include "hosting/hosting_state.h"

// Files in the data folder (on disk).
#define HOSTING_NODE_MAP_FILE "ombrix-hosting-kaldu.map"
#define HOSTING_SERVER_PROGRAM "ombrix-server"
#define HOSTING_SUPERVISOR_PROGRAM "ombrix-host-supervisor"
// Autostart entry: the name prefix, the FNV-1a parameters of its hash of the
// data folder path, and the file's content (on disk).
#define HOSTING_AUTOSTART_PREFIX "OmbrixHosting-"
#define HOSTING_AUTOSTART_SUFFIX ".desktop"
#define HOSTING_AUTOSTART_CONTENT \
  "[Desktop Entry]\nType=Application\nName=Ombrix Hosting\nExec=\"%s\" --config \"%s\"\nTerminal=false\n"
enum : unsigned long long {
  HOSTING_AUTOSTART_FNV_OFFSET = 0x14650fb0739d0383ULL,
  HOSTING_AUTOSTART_FNV_PRIME = 0x100000001b3ULL,
};
enum : size_t {
  HOSTING_NODE_MAP_PATH_MAX = 512,
  HOSTING_NODE_MAP_TMP_MAX = 540,
  HOSTING_COMPONENT_FILE_COUNT = 2,  // ombrix-server and ombrix-host-supervisor
};

// Texts callers compare or show.
#define HOSTING_UNVERIFIED_MESSAGE "Server components are unverified. Download server components before enabling hosting."
#define HOSTING_MEGA_MESSAGE "Hosting requires a Mega (1,000 TK, 0x03) or higher mailbox coin."
#define HOSTING_CONFIG_CHANGED_MESSAGE "The server configuration changed on disk. Refresh before trying again."

// ---------------------------------------------------------------------------
// Server components

// The data folder's "Server" folder joined with `name`; -1 when it does not fit.
int server_components_path(const char* name, char* out, size_t size);
// Both programs can be opened for reading. 0, or -1 with a message.
int server_components_check(char* message, size_t size);
// The server component record reads, is ready or has an update available,
// and lists both programs (the record read checks their bytes). 0, or -1
// with HOSTING_UNVERIFIED_MESSAGE.
int hosting_components_verified(const HostingState* state, char* message, size_t size);

// ---------------------------------------------------------------------------
// Configuration edits

// Applies the edits to the state's configuration (written from the default
// text first when it did not exist), only while the file still has
// `config_digest`, which then takes the new digest. 0, or -1 with a message
// (HOSTING_CONFIG_CHANGED_MESSAGE when someone else changed the file).
int hosting_config_edit(HostingState* state, const ConfigEdit* edits, size_t count, char* message, size_t size);

// ---------------------------------------------------------------------------
// Launch

// process_spawn_gated with a message on failure.
int hosting_server_spawn(const char* program, const char* config_path, ChildProcess* child, char* message, size_t size);
// Checks, node map, configuration check, gated spawn of the canonical path
// of "Server/ombrix-server". 0 with the state's child gated, or -1 with a
// message (empty for a few low-level failures; callers then use their own).
int hosting_server_launch(HostingState* state, char* message, size_t size);

// ---------------------------------------------------------------------------
// Sign-in autostart entry

// "OmbrixHosting-<16 hex>.desktop" for the data folder; -1 when it does not fit.
int hosting_autostart_name(const char* data_folder, char* out, size_t size);
// Writes (enable 1) or removes (enable 0) the entry. 0 or -1.
int hosting_autostart_update(const char* data_folder, int enable);
