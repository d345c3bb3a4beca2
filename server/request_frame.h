// Frame handling: one whole request frame in, its reply out. A frame's
// header is checked (server_frame_accept); a session open goes to
// server_session_open; a request inside a session is authenticated,
// ordered against the session's last counter, decrypted and answered (an
// echo, or an object command run by server_object_command), and its reply
// is kept in the session for an exact retransmission. The listener loop
// reads frames and sends replies; this is what its handler thread runs.
//
// Limits: one frame at a time, on one thread (the RequestContext, the
// store and the test counts are that thread's). An answer whose reply
// would pass the reply limit is refused with status 106. A stored range's
// reply is not made here but sealed as a stream (server/reply_stream.h),
// sent from its file by the loop. Besides the frame the handler holds its
// decrypted payload, up to three copies of its reply and the frame's
// digest, each wiped before it is freed.
//
// The Part's interface (request_context_init, server_frame_accept,
// server_request_handle, server_status_reply, server_encrypted_reply) is
// declared in server/request_listener.h and defined here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "server/reply_stream.h"
#include "server/request_listener.h"

// Header bytes the listener reads before a frame is whole (on the wire).
enum : uint8_t {
  SERVER_HEADER_V1 = 1,
  SERVER_HEADER_V2 = 2,
  SERVER_GROUP_ECHO = 0,
  SERVER_COMMAND_ECHO = 0,
  SERVER_GROUP_OBJECT = 6,
  SERVER_GROUP_SESSION = 15,
  SERVER_COMMAND_SESSION_OPEN = 5,
  SERVER_PROBE_COMMAND = 93,  // group 6, plain: the object probe
};

// ---------------------------------------------------------------------------
// Handle

// The reply to one frame, refusing answers whose reply would pass
// `reply_limit` bytes: 0 with its bytes in *reply (malloc'd, wiped and
// freed by the caller; null for no reply) or, for a stored range, a stream
// of them in *stream (freed by the caller); -1 when no reply can be made.
int server_request_handle_streamed(RequestContext* context, const uint8_t* frame, size_t length, uint64_t reply_limit,
                                   uint8_t** reply, size_t* reply_length, ReplyStream** stream);

// ---------------------------------------------------------------------------
// Replies

// Wipes and frees a reply buffer of `length` bytes; null is allowed.
void server_reply_free(uint8_t* reply, size_t length);
// The echo a refusal of this frame carries: header bytes 14..15 for
// version 2, else 0.
uint16_t server_refusal_echo(const uint8_t* frame, size_t length);

#ifdef OMBRIX_FAILPOINTS
// Test builds: rewrites the counts file at the context's test_counts_path
// (when set). Handler thread only.
void server_test_counts_write(const RequestContext* context);
#endif
