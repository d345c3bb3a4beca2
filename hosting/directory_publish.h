// Publishing and withdrawing the hosted server's entry in the HYL directory
// on the 25 nodes. A registration carries the server's public address, port,
// key id, uptime and measured bandwidth; a withdrawal carries only the
// withdrawal marker. Both are signed with the key material of the mailbox
// coin and a distinct encryption coin (identity_keys.h). Every outcome is
// one sentence for the user, also appended to main.log in the data folder.
//
// Runs on the caller's thread and blocks until every node answered or timed
// out. The state is read, and only its `directory_votes` written.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hosting/hosting_state.h"

enum : int32_t {
  HOSTING_DIRECTORY_NODES = 25,
  HOSTING_NO_ENTRY_STATUS = 193,  // a node's answer to withdrawing an entry it does not hold
};
enum : uint32_t { HOSTING_ALL_NODES_MASK = 0x1FFFFFF };

// Called after every check passed and before anything is sent; must return
// non-zero to let the registration go on.
typedef int (*HostingIntentHook)(void* argument);

// Publishes (withdraw 0) or withdraws the entry of dn.sn. `mask_out`
// (optional) receives the nodes that confirmed a withdrawal. 1 only when all
// 25 nodes acknowledged, else 0; `message` always receives the outcome.
int hosting_directory_publish(int32_t denomination, uint32_t serial_number, HostingState* state,
                              uint32_t software_version, int withdraw, HostingIntentHook hook, void* hook_argument,
                              uint32_t* mask_out, char* message, size_t size);
// The same without hook or mask.
int hosting_directory_publish_version(int32_t denomination, uint32_t serial_number, HostingState* state,
                                      uint32_t software_version, int withdraw, char* message, size_t size);
int hosting_directory_publish_plain(int32_t denomination, uint32_t serial_number, HostingState* state, int withdraw,
                                    char* message, size_t size);

// Appends "[local time] [INFO/HOST ] <text>" to main.log in the data folder
// (created 0600); skipped when the line would pass 511 bytes or the time or
// folder cannot be had.
void hosting_main_log_line(const char* text);
