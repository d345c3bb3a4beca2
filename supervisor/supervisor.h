// The supervisor program's own pieces: the folder locks it holds for its
// whole life (the data folder, and the storage folder once hosting is on),
// the node timing policy it loads, the node transport it gives the
// directory client, and short names of result codes for its messages.
//
// One thread: the program runs the hosting tick once a second on its main
// thread, and these functions are called only from it.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "core/transport.h"

// Exit codes of ombrix-host-supervisor.
enum : int {
  SUPERVISOR_EXIT_DONE = 0,     // nothing left to supervise, or the debt was abandoned
  SUPERVISOR_EXIT_FAILED = 1,   // abandoning the withdrawal debt failed
  SUPERVISOR_EXIT_USAGE = 2,    // command line, folder, lock or context
  SUPERVISOR_EXIT_RUNNING = 10, // another process holds the data folder's lock
};
enum : int { SUPERVISOR_TICK_MS = 1000, SUPERVISOR_COIN_TEXT_MAX = 63 };

// One held lock: a folder opened as a directory with an exclusive flock.
struct SupervisorLock {
  int fd;
  dev_t device;
  ino_t inode;
  SupervisorLock* next;
};

// Locks `folder` (made 0700 with its parents when missing) for this
// process. 1 when it is locked by this process afterwards (newly or
// already), 0 when refused or not set up. `list` is a SupervisorLock**.
int supervisor_folder_lock(void* list, const char* folder);
// Closes every held lock and frees the list.
void supervisor_locks_release(SupervisorLock** list);
// Turns off saving of node echo times and loads "vivu_roda.conf" from the
// data folder (a rejected timeout policy is logged; defaults then apply).
void supervisor_policy_load(const char* data_folder);
// The node transport table, initialised once; an empty table when the
// transport cannot start.
TransportOps supervisor_core_transport();
// "Success", "Error", ... for the codes this program shows; "Result %d"
// otherwise (a static buffer: one caller at a time).
const char* supervisor_result_name(int code);
// Reads "D.S" with D 3..5 and S non-zero, written exactly as "%u.%u" prints.
bool supervisor_coin_parse(const char* text, int32_t* dn, uint32_t* sn);
// The whole program; argv as main receives it.
int supervisor_main(int argc, char** argv);
