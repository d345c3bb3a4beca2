// Server deletion of a sent message: removes every stored stripe of a
// message in Sent from the nodes and servers that hold it, through the
// transfer manager's deletion transfers, and then the local Sent message.
//
// Progress lives in the message's send receipt: each stripe entry records its
// deletion transfer ("delete_operation_id"), whether it is deleted and why
// not. A request that was interrupted, or that gave up waiting, is continued
// by the next one, which follows the recorded transfers instead of starting
// new ones.
//
// Runs on the calling thread (the GUI job thread) and polls the transfer
// store every 100 ms while the manager's workers delete; the wait ends when
// nothing is pending, at shut-down, or when no entry changed state for
// SENT_DELETE_IDLE_BOUND_MS.
#pragma once

#include <cstddef>
#include <cstdint>

#include "desktop_api/desktop_api_context.h"

enum : uint32_t {
  SENT_DELETE_POLL_MS = 100,
  SENT_DELETE_IDLE_BOUND_MS = 60000,  // no entry changed state for this long: stop waiting
};

// Deletes the server objects of the Sent message `guid`; *deleted_out and
// *stored_out (optional) get the counts. Success ("Deleted from Ombrix
// servers and Sent") removes the local message too; otherwise the message
// stays and the text says "%d of %d server objects deleted" with the first
// error. No lock check of its own.
DesktopApiCode desktop_api_delete_sent_objects(DesktopApiContext* ctx, const uint8_t guid[16], int32_t* deleted_out,
                                               int32_t* stored_out, char* text, size_t text_size,
                                               DesktopApiResult* result);
// The same, refused while locked or offline-unconfirmed.
DesktopApiCode desktop_api_delete_sent_objects_guarded(DesktopApiContext* ctx, const uint8_t guid[16],
                                                       int32_t* deleted_out, int32_t* stored_out, char* text,
                                                       size_t text_size, DesktopApiResult* result);

#ifdef OMBRIX_FAILPOINTS
// Test builds: the idle bound in ms (0 restores SENT_DELETE_IDLE_BOUND_MS).
void sent_delete_test_set_idle_bound_ms(uint32_t ms);
#endif
