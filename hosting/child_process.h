// Children that hosting runs in the background (the content server, the
// supervisor program). Every child is created behind a start gate: it waits
// on a socket pair until the parent sends the byte 1, so the parent can store
// the child's identity before the program runs, or drop it (the child then
// exits with 127 without running anything). A released child runs in a
// session of its own with its standard streams on /dev/null.
//
// A child is later recognised only by its pid together with its start time,
// its executable path and its owner, so a recycled pid is never reported
// alive nor signalled. None of these functions keeps state; a ChildProcess
// belongs to one thread at a time. The spawn is safe in multi-threaded
// processes: between fork and exec the child only reads, closes, calls
// setsid, opens /dev/null, duplicates descriptors and execs.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "hosting/hosting_state.h"

enum : int { CHILD_GATE_EXIT_CODE = 127 };  // exit status of a child whose gate closed

// ---------------------------------------------------------------------------
// Start

// Starts `program` gated with the arguments "--config" `config_argument`.
// 0 with the record filled (pid, start time, path, gate), or -1 with errno
// describing the failure (nothing left running).
int process_spawn_gated(const char* program, const char* config_argument, ChildProcess* child);
// Lets the gated child run: 0 when the byte was sent, -1 without a gate or
// when the send failed. The gate is closed and `gate_fd` 0 afterwards.
int process_spawn_release(ChildProcess* child);
// Drops a gated child: closes the gate and waits for the child (it exits
// with CHILD_GATE_EXIT_CODE). Nothing without an open gate.
void process_spawn_abort(ChildProcess* child);

// ---------------------------------------------------------------------------
// Recognising and stopping

// Field 22 of "/proc/<pid>/stat" (clock ticks since boot) and the state
// letter (optional); 0 when unreadable or malformed.
uint64_t process_start_time(int32_t pid, char* state_out);
// The process's exe link reads exactly `exe_path` and the process belongs
// to this effective user.
bool process_identity_check(const ChildProcess* child);
// The recorded process still runs: same start time, not a zombie (a zombie
// child is reaped here and counts as gone), same executable and owner.
bool process_alive(const ChildProcess* child);
// The recorded process runs (same start time, not a zombie, this user's)
// but is not yet the recorded program: a launch between its spawn and its
// exec, gated or just released.
bool process_launching(const ChildProcess* child);
// SIGTERM through a process descriptor opened before the checks of
// process_alive. 0 when sent, -1 otherwise.
int process_terminate(const ChildProcess* child);
// Non-blocking wait: 1 still running (also when interrupted), 0 gone with
// *exit_code the exit status, or -1 when a signal ended it.
int process_reap(int32_t pid, int* exit_code);
int32_t process_pid(const ChildProcess* child);
// Process handles need no release on this platform.
void process_handle_release(int32_t pid);

// ---------------------------------------------------------------------------
// Folder locks

// 0 when an exclusive lock on the folder could be taken (it is released at
// once), 1 when another process holds it, -1 on any other error.
int folder_lock_probe(const char* folder);
