// Installs the server component (the two programs in the data folder's
// "Server"): normally from the verified release the update manifest
// describes, and, where the caller allows it, from a local build folder
// (the folder that holds the data folder) whose programs are copied as they
// are and recorded as "local-build (not verified)". Both end by starting the
// component installer for the staged transaction; nothing installed is
// touched before that.
//
// Runs on the caller's thread; keeps no state of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "updates/component_record.h"
#include "updates/update_staging.h"

// "settings.txt" line that turns on the developer switch (the last one
// decides; on when the character after "=" is '1').
#define SERVER_INSTALL_DEV_SWITCH_KEY "dev_local_components="

// Texts a caller shows.
#define SERVER_INSTALL_DEFAULT_MESSAGE "Could not verify the component inventory or download manifest."
#define SERVER_INSTALL_NEEDS_CLIENT_MESSAGE \
  "This server requires a newer Ombrix client. Install the client update first, then Download server."

// Fetches "ombrix_client_manifest": 0 with the text, 1 not published, -1
// any other failure.
typedef int (*UpdateManifestFetchFn)(std::string* text);
typedef bool (*DevSwitchFn)(const char* data_folder);

int update_fetch_manifest(std::string* text);
bool dev_local_components_enabled(const char* data_folder);

// 0 done (also nothing to do, with an empty message) or -1 with the message.
int update_server_install_verified(const char* data_folder, char* message, size_t message_size);
int update_server_install_allow_local_build(const char* data_folder, char* message, size_t message_size);
int update_server_install_run(const char* data_folder, bool allow_local_build, char* message, size_t message_size);
// The decision, with the folders and the fetcher given. `local_build_out`
// (optional) says whether the local build was taken.
int update_server_install(const char* data_folder, const char* program_folder, const char* local_build_folder,
                          UpdateManifestFetchFn fetch, DevSwitchFn dev_switch, bool* local_build_out,
                          bool allow_local_build, char* message, size_t message_size);

// Stages the local build's two programs, writes the plan and starts the
// installer; 0 or -1.
int update_install_local_build(const char* data_folder, const char* local_build_folder,
                               const char* client_program_path, const char* installer_folder,
                               const ComponentRecord records[COMPONENT_KIND_COUNT], UpdateTransaction* txn,
                               char* message, size_t message_size);
// Fills `txn` with the local build's two programs (copied into a fresh
// staging folder with their SHA-256) and the records. 1 or 0 with the
// message.
int update_txn_stage_local_build(UpdateTransaction* txn, const char* data_folder, const char* local_build_folder,
                                 const ComponentRecord records[COMPONENT_KIND_COUNT], int64_t now_ms, char* message,
                                 size_t message_size);
