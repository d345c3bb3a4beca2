// The hosting commands of the user's hosting screen: show the status, save
// the settings, save and start the server, stop it, provision its keys,
// publish to or withdraw from the directory, test connectivity, switch the
// directory registration, detect the public address. A command runs on the
// calling thread under the same transaction rules as the tick: it refuses a
// request made from a stale `revision`, writes "ombrix-server.conf" (guarded
// by its digest) before the row, never holds the database lock while it
// waits on the network, and merges slow results back only when nothing
// changed meanwhile. After every command but the status query it starts the
// supervisor program when hosting is on or a withdrawal is owed.
//
// A HostingContext names one data folder; the desktop glue makes one per
// request, the supervisor program keeps one for its whole run.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hosting/hosting_state.h"
#include "hosting/hosting_tick.h"

// HostingOp (the screen sends these numbers).
enum : int32_t {
  HOSTING_OP_STATUS = 1,
  HOSTING_OP_SAVE = 2,
  HOSTING_OP_SAVE_START = 3,
  HOSTING_OP_STOP = 4,
  HOSTING_OP_PROVISION = 5,
  HOSTING_OP_PUBLISH = 6,
  HOSTING_OP_WITHDRAW = 7,
  HOSTING_OP_CONNECTIVITY = 8,
  HOSTING_OP_DIRECTORY_SWITCH = 9,
  HOSTING_OP_DETECT_ADDRESS = 10,
};

#define HOSTING_MSG_STALE "Hosting settings changed. Refresh before trying again."

// One screen request. The `glue_*` fields are filled by the desktop glue
// and passed through untouched.
struct HostingRequest {
  int32_t op;
  int64_t revision;  // the revision the screen showed
  int32_t glue_flag;
  char folder[HOSTING_FOLDER_SIZE];
  int32_t port;    // 1..65535
  int32_t access;  // 0 this computer only, 1 public
  int32_t glue_values[2];
  int32_t advertise;  // directory registration wanted
  char public_ip_override[HOSTING_HOST_SIZE];
  char public_ip_alternate[HOSTING_HOST_SIZE];  // used when the override is empty
  char glue_text[256];
  int32_t dn;
  uint32_t sn;  // 0: none
};

// The answer: the visible part of the state (`revision` .. `launch_sn`;
// the fields after it stay zero) and a message, empty on success unless a
// note applies.
struct HostingReply {
  HostingState state;
  char message[HOSTING_MESSAGE_SIZE];
};

struct HostingContext {
  char folder[HOSTING_PATH_SIZE];  // canonical data folder
  int32_t valid;
  HostingLockCallback lock;
  void* lock_argument;
};

// ---------------------------------------------------------------------------
// Context

// -1 without a context or folder; else the canonical folder (or the text as
// given when it cannot be made canonical), valid set; 0.
int hosting_context_init(HostingContext* context, const char* data_folder);
void hosting_context_clear(HostingContext* context);

// ---------------------------------------------------------------------------
// Commands

// Clears the reply and runs the command; -1 for an invalid context or no reply.
int hosting_command_execute(const HostingContext* context, const HostingRequest* request, HostingReply* reply);
// 0 on success, -1 with the reply's message set (without touching the reply
// when the request or the reply is missing).
int hosting_command_run(const HostingContext* context, const HostingRequest* request, HostingReply* reply);
// Command 1; copies the visible state and the message to the caller.
int hosting_status_query(const HostingContext* context, HostingState* state_out, char* message, size_t size);
// One tick with the context's folder and lock; 0 for an invalid context.
int hosting_tick_run(const HostingContext* context, int first_run);

// ---------------------------------------------------------------------------
// Programs

// Starts the supervisor program for the data folder, released at once.
// 0, or -1 (nothing left waiting).
int hosting_supervisor_start(const char* data_folder);

#ifdef OMBRIX_FAILPOINTS
// Tests: a hook asked at named points ("command.loaded": after the load and
// the checks, before the command acts; "command.row_write": each row write
// of a command, which fails on a true answer).
typedef bool (*HostingCommandFailpoint)(const char* point);
void hosting_command_test_set_failpoint(HostingCommandFailpoint hook);
#endif
