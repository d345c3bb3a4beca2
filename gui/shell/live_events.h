// Live mail events: the core says at once when a message was stored
// ("new-mail") or the mailbox changed otherwise ("mail-changed"), so the GUI
// refreshes without waiting for a poll.
//
// Two kinds of source deliver them. The in-process bridge is called by the
// in-process core on its own threads; the SSE source runs a thread
// ("skerro-sse") that reads the event stream of a separate core process on
// 127.0.0.1 at the core port plus 100. Both wrap every event in a heap
// LiveRecord carried by an SDL user event of the source's own registered
// type; the main thread turns it into UI_EVENT_LIVE_MAIL with
// live_event_from_sdl, which frees the record.
//
// Threads: live_post_* may be called from any thread; the SSE thread and the
// bridge's callers never touch GUI state, they only allocate records and push
// SDL events (thread-safe in SDL). The source's mutex orders the socket
// hand-over between the SSE thread and live_source_free: the free only shuts
// the socket down (waking a blocked read), the thread alone closes it, once.
#pragma once

#include <SDL.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/thread_annotations.h"

struct UiEvent;  // gui/ui_event.h

enum : int32_t {
  LIVE_STATE_DISCONNECTED = 0,
  LIVE_STATE_CONNECTED = 1,  // also every event
  LIVE_EVENT_NAME_SIZE = 32,
  LIVE_EVENT_DATA_SIZE = 256,
  LIVE_LINE_MAX = 511,     // bytes a stream line keeps; the rest is dropped
  LIVE_READ_CHUNK = 1024,  // bytes per read of the stream
  LIVE_STREAM_PORT_OFFSET = 100,
  LIVE_GUID_MAX = 39,
};

// One event on its way to the main thread (heap; freed by whoever takes the
// SDL event that carries it in data1).
struct LiveRecord {
  int32_t state;  // LIVE_STATE_*
  char event[LIVE_EVENT_NAME_SIZE];
  char data[LIVE_EVENT_DATA_SIZE];
};

struct LiveSource {
  SDL_Thread* thread;  // none for the bridge
  std::atomic<int32_t> stop;
  std::atomic<int32_t> connected;  // written under `mutex`
  int32_t stream_port;             // core port + 100
  uint32_t event_type;             // registered SDL user event type
  Mutex mutex;
  int socket OMBRIX_GUARDED_BY(mutex) = -1;  // -1 when none
};

// The in-process bridge: a source without a thread. Posts a first record
// {1, "", ""} so the GUI knows the live path is up. None when no event type
// can be had.
LiveSource* live_inproc_bridge_create();
// Posts {1, "new-mail", "{\"guid\":\"<guid>\",\"sender_sn\":<n>}"} (a null
// guid counts as empty). Any thread.
void live_post_new_mail(LiveSource* source, const char* guid, int64_t sender_serial);
// Posts {1, "mail-changed", ""}. Any thread.
void live_post_mail_changed(LiveSource* source);

// The SSE source for a core at `core_port`: none for a port below 1 (the
// in-process core uses the bridge), or when the stream port would leave the
// port range, or when the event type or thread cannot be had.
LiveSource* live_sse_start(int32_t core_port);

// When `event` is of the source's type and carries a record: fills `out` from
// it, frees the record (data1 is cleared) and answers 1. Otherwise 0 and the
// event is left alone.
int32_t live_event_from_sdl(LiveSource* source, SDL_Event* event, UiEvent* out);
// Zero-fills `out` and makes it UI_EVENT_LIVE_MAIL from a record's parts:
// the GUID is the quoted text after "guid" (cut to 39 characters), the
// serial number the decimal after the ':' that follows "sender_sn"; missing
// keys leave them 0. A null name or data counts as empty. Answers 1.
int32_t live_event_to_ui_event(const char* name, const char* data, int32_t state, UiEvent* out);

// Stops the SSE thread (waking a blocked read or connect), waits for it, and
// frees the source. Records of its type still queued in SDL are taken out
// and freed. Null is allowed.
void live_source_free(LiveSource* source);

// A free TCP port on 127.0.0.1 as the system picks it; 0 on any failure.
int32_t net_pick_free_port();

// ---- The stream reader ---------------------------------------------------------
// Lines end at a line feed; carriage returns are dropped; a line keeps at most
// LIVE_LINE_MAX bytes. Until the first empty line (the response head) lines
// are ignored; that line posts {1, "", ""}. In the body "event:" sets the
// pending name and "data:" the pending data (leading blanks skipped, cut to
// 31 and 255 characters; a later line replaces an earlier one); an empty line
// posts {1, name, data} when either is set and clears both.

typedef void (*LivePostFn)(void* user, int32_t state, const char* name, const char* data);

struct LiveStreamReader {
  char line[LIVE_LINE_MAX + 1];
  int32_t line_length;
  int32_t in_body;
  char name[LIVE_EVENT_NAME_SIZE];
  char data[LIVE_EVENT_DATA_SIZE];
};

void live_stream_reader_init(LiveStreamReader* reader);
// Consumes `length` bytes, calling `post` for every record they complete.
void live_stream_reader_feed(LiveStreamReader* reader, const char* bytes, size_t length, LivePostFn post, void* user);

// Connects to 127.0.0.1 at the source's stream port: at most 12 waits of
// 250 ms, ended early by the stop flag. The blocking socket, or -1.
int live_sse_connect(LiveSource* source);
