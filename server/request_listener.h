// The content server's network face. One listening TCP socket; every
// connection carries one request frame, gets at most one reply frame and is
// closed. A frame is an object probe (answered here with the probe limiter
// and the store), a Type 9 session open (handed to server_session_open), or
// a request inside a session, which is authenticated, ordered, decrypted and
// answered: an echo, or an object command run by server_object_command.
// The frame handling has a room of its own (server/request_frame.h), as do
// stored ranges' replies, sent from their file piece by piece
// (server/reply_stream.h); this file's code is the loop around them.
//
// The listener loop serves connections concurrently: an event loop over
// non-blocking sockets reads every connection's frame within its deadlines
// and writes its reply, so a slow or silent client holds only its own
// connection. Open connections are capped overall and per address; a full
// table makes room for a new address by closing the connection with least
// progress of the address holding most (server/room_policy.h). Whole
// frames are handled one at a time on a handler thread the loop owns, the
// frame whose body came at the best pace first (so a frame sent at full
// speed, whatever its size and however long it waited for room, is not
// queued behind a crowd of trickled ones), but every other
// frame handed over is the one whole longest ago once it has waited
// ROOM_READY_AGE_MS; the RequestContext
// (protocol limits, the links the server start sets, its counters) is used
// by that thread only.
//
// Spool. A frame above SERVER_BODY_MEMORY_MAX is read into a file of its own
// in spool_dir (created private and unlinked at once, so nothing outlives the
// connection; leftovers of a crash are removed when the loop starts), and
// the handler reads it back from there. Before its first body byte is read
// such a body reserves its whole announced length against spool_limit and
// its address's share of it (spool_per_address); a body that does not fit
// waits without reading, on its own body clock, and those behind it that fit
// go first, so one address's bodies never hold up another's. Large bodies
// never hold up small ones: frames in memory need no spool, and frames above
// SERVER_SPOOL_LARGE_FRAME leave the spool's last eighth to those below it.
// A reserved body never waits again: it keeps the minimum rate or is dropped.
// A body whose file cannot be made, written or read back (a full or failing
// disk) gives its room back, is read to its end and refused with status 106,
// as when memory runs short. The loop thread writes spooled bytes itself, so
// while the spool's disk stalls, every connection stalls with it.
//
// Memory. The frame bytes read and the replies not yet sent are held against
// buffered_limit:
// - a body's buffer grows as its bytes arrive, to at most twice what has
//   arrived (at least 4 KiB, or the whole frame when smaller; counting the
//   bytes already waiting in its socket), so a slow body holds what it
//   sent, not what it announced; only frames of at most
//   SERVER_BODY_MEMORY_MAX bytes are held in memory;
// - a body and a reply must each move 1 MiB (or their rest) every
//   body_timeout_ms, or the connection is dropped;
// - before the handler takes a frame, room for the largest reply it may
//   hold is set aside (a streamed range's piece and state for an object
//   command, a whole echo for the rest); an answer whose reply would pass
//   reply_limit is refused with status 106;
// - a stored object's range is not held whole: its reply is sealed in a
//   first read of the file and sent from it piece by piece, a piece read
//   only once the last is in the socket (server/room_policy.h);
// - a reply counts until its connection closes; one whose socket has taken
//   no byte of the server's sends for half a second while anyone waits for
//   room is dropped, so clients that stop reading cannot hold the room
//   others need;
// - bodies that find no room wait, without reading but on their body
//   clock. Who gets room, and in what order, is the room policy's
//   (server/room_policy.h): bodies whose every byte has arrived first, and
//   they alone in the last eighth of the shared room, so memory goes where
//   it is freed soonest; then by arrival, never by address or hash order,
//   so a body under way is not held behind a newcomer. Room for one whole
//   frame and its reply is always kept back for the first body in turn,
//   so waiting bodies cannot block each other for good. While a handler's
//   worth of whole frames waits (ROOM_READY_DEPTH), no body takes room,
//   so a newcomer is never behind more than that many frames sent as fast.
// So the frames and replies held never pass buffered_limit, but for the
// 32-byte refusals of oversized headers and of bodies the spool failed (sent
// at once, one per connection at most). Besides them the process holds each
// open connection's fixed record, one 64 KiB buffer the loop reads spooled
// bodies through, the handler's working copies of the one frame in hand, not
// counted in buffered (a spooled frame read back whole, up to frame_limit
// bytes, its decrypted payload, up to three further copies of its reply and
// a piece of a range it seals), and the last reply of every session, which
// the session table keeps for retransmissions within its kept limit (a
// range's without its bytes).
//
// Counters: the connection, memory and spool counters are written by the
// loop thread, the probe counters by both threads. All are atomic, so any
// thread may read them while the loop runs.
//
// Every reply buffer is wiped after sending; decrypted payloads, frame hashes
// and copied keys are wiped before they are freed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct VaultKeySet;
struct SessionTable;
struct TicketRedeemer;
struct ObjectStore;
struct ProbeLimiter;

// Content-server statuses (reply header byte 2; on the wire).
enum : uint8_t {
  SERVER_STATUS_BAD_CHALLENGE = 37,  // encrypted, no body
  SERVER_STATUS_TENTATIVE = 100,     // encrypted, no body
  SERVER_STATUS_CLOSED = 101,        // encrypted, no body
  SERVER_STATUS_NO_SESSION = 102,    // refusal frame
  SERVER_STATUS_REPLAY = 103,        // refusal frame
  SERVER_STATUS_TABLE_FULL = 104,    // refusal frame
  SERVER_STATUS_AUTH_FAILED = 105,   // refusal frame
  SERVER_STATUS_MALFORMED = 106,     // refusal before decryption, encrypted after
  SERVER_STATUS_UNPAID = 107,        // encrypted, no body
  SERVER_STATUS_SUCCESS = 250,
};

// Frame sizes and limits (on the wire).
enum : size_t {
  SERVER_REQUEST_HEADER = 64,
  SERVER_REFUSAL_LEN = 32,
  SERVER_OPEN_BODY = 175,
  SERVER_PROBE_BODY = 35,
  SERVER_PROBE_REPLY_LEN = 74,
  SERVER_PROBE_HEAD = 48,
  SERVER_ECHO_MAX = 65536,
  SERVER_IN_SESSION_MIN_BODY = 18,  // challenge and trailer
  SERVER_OBJECT_MIN_PAYLOAD = 16,
  SERVER_ADDRESS_MAX = 45,
};
enum : uint64_t {
  SERVER_FRAME_LIMIT_DEFAULT = 8388690,  // 8 MiB payload, header, challenge and trailer
  SERVER_MAX_PAYLOAD_DEFAULT = 8388608,
  SERVER_MAX_REQUESTS_DEFAULT = 16777216,
  SERVER_MAX_REQUESTS_CEILING = 4294967296ull,
};
enum : uint32_t {
  SERVER_HEADER_TIMEOUT_MS_DEFAULT = 5000,
  SERVER_BODY_TIMEOUT_MS_DEFAULT = 15000,  // per started MiB of the announced body
  SERVER_OPEN_WINDOW_SEC_DEFAULT = 300,
  SERVER_TICKET_LIFETIME_SEC_DEFAULT = 86400,
  SERVER_PLAIN_LIFETIME_SEC_DEFAULT = 3600,
  SERVER_ACCEPT_WAIT_MS = 100,
  SERVER_LISTEN_BACKLOG = 4096,  // the kernel keeps it within net.core.somaxconn
  SERVER_MAX_CONNECTIONS_DEFAULT = 4096,
  SERVER_MAX_PER_ADDRESS_DEFAULT = 64,
  SERVER_SPARE_FILES = 64,  // kept below the file limit for the store and logs
  SERVER_SPOOL_DIR_MAX = 511,
};
enum : uint64_t {
  SERVER_BUFFERED_LIMIT_DEFAULT = 67108864,  // 64 MiB of frames and replies in hand
  SERVER_REPLY_OVERHEAD = 34,                // reply header and trailer around the payload
  SERVER_REPLY_LIMIT_DEFAULT = 16777247,     // the largest reply frame: 16,777,213 payload bytes
  SERVER_REPLY_LIMIT_MIN = 65570,            // a whole echo reply
  SERVER_BODY_STEP = 4096,                   // smallest body buffer
  SERVER_BODY_MEMORY_MAX = 131072,           // frames above it are read into a spool file
  SERVER_SPOOL_LIMIT_DEFAULT = 268435456,    // 256 MiB of spool files in flight
  SERVER_SPOOL_SHARES = 8,                   // an address may hold an eighth of the spool
  SERVER_SPOOL_LARGE_FRAME = 1114112,        // frames above it leave the spool's last eighth free
  SERVER_REPLY_PIECE = 262144,       // a stored range's reply is read and sent this many payload bytes at a time
  SERVER_REPLY_STREAM_STATE = 8192,  // what a streamed reply holds beside its piece (counted with it)
};

#ifdef OMBRIX_FAILPOINTS
// The test-build counts file in storage_dir: lines "connections=%llu",
// "retransmissions=%llu" and "served_<group>_<command>=%llu" for every
// (group, command) served at least once (groups 0 and 6 only).
#define SERVER_TEST_COUNTS_FILE_NAME "ombrix-server.counts"
// Beside it, the loop's memory and spool counters, rewritten by the loop
// thread within about 100 ms of a change: lines "buffered=%llu",
// "buffered_peak=%llu", "bodies_open=%llu", "body_room_waits=%llu",
// "reply_room_waits=%llu", "spooled=%llu", "spooled_peak=%llu",
// "spooled_address_peak=%llu", "spool_written=%llu", "spool_files=%llu",
// "spool_waiting=%llu", "spool_waits=%llu" and
// "stalled_replies_dropped=%llu".
#define SERVER_TEST_LISTENER_FILE_NAME "ombrix-server.listener"
enum : size_t { SERVER_TEST_COUNTS_PATH_MAX = 511, SERVER_TEST_GROUPS = 2 };
#endif

// The spool folder the server start makes in its storage folder.
#define SERVER_SPOOL_FOLDER_NAME "spool"

// One session-open request seen recently (wiped when dropped).
struct ReplayEntry {
  uint8_t digest_prefix[16];  // of SHA-256 over open body bytes 1..46
  uint8_t nonce[12];          // the header nonce
  uint64_t expires_at;
};

struct RequestContext {
  const VaultKeySet* vault;
  SessionTable* sessions;
  const TicketRedeemer* redeemer;  // none: ticket sessions stay tentative
  uint8_t node_id;                 // 0 accepts any node index
  uint32_t open_window_sec;        // 0: 300
  uint32_t ticket_session_lifetime_sec;
  uint32_t plain_session_lifetime_sec;
  uint64_t max_payload;   // 0: 8 MiB
  uint64_t max_requests;  // 0: 16,777,216; above 2^32 counts as 2^32
  uint64_t echo_count;
  ReplayEntry* open_replays;  // owned
  size_t replay_count;
  size_t replay_capacity;
  ObjectStore* object_store;
  uint64_t object_command_count;
#ifdef OMBRIX_FAILPOINTS
  // Test builds: what the listener served, rewritten whole at
  // `test_counts_path` (when set) on every connection that brought a whole
  // frame and before every reply goes out, so a test holding a reply reads
  // counts that include it.
  char test_counts_path[SERVER_TEST_COUNTS_PATH_MAX + 1];
  uint64_t test_connections;
  uint64_t test_retransmissions;                  // answered from the cached reply
  uint64_t test_served[SERVER_TEST_GROUPS][256];  // new requests decrypted, by group slot and command
#endif
};

// A frame accepted by server_frame_accept; `frame` points into the caller's bytes.
struct ParsedRequest {
  uint8_t node_index;
  uint8_t group;
  uint8_t command;
  uint8_t session_id[5];
  uint32_t body_length;
  uint8_t nonce[12];
  uint64_t counter;
  const uint8_t* frame;
  uint64_t frame_length;
  uint8_t is_open;
  uint8_t header_version;
  uint16_t echo;
};

struct ServerListener {
  RequestContext* context;
  uint16_t port;
  char bind_address[SERVER_ADDRESS_MAX + 1];  // IPv4 literal; empty binds 127.0.0.1
  uint64_t frame_limit;                       // 0: 8,388,690
  uint64_t read_budget;                       // 0: 8,388,690
  uint32_t header_timeout_ms;                 // 0: 5000
  uint32_t body_timeout_ms;                   // 0: 15000; also the time for each MiB of a body or reply
  uint32_t max_connections;                   // 0: 4096; never above the file limit less 64
  uint32_t max_per_address;                   // 0: 64
  uint64_t buffered_limit;                    // 0: 64 MiB; never below frame_limit plus reply_limit, nor
                                              // below the room kept back for a frame and a reply (room rule 1), nor
                                              // below what the room policy keeps back (rule 1)
  uint64_t reply_limit;                       // 0: 16,777,247; never below 65,570
  char spool_dir[SERVER_SPOOL_DIR_MAX + 1];   // an existing private folder; empty: files in memory (memfd)
  uint64_t spool_limit;                       // 0: 256 MiB; never below frame_limit
  uint64_t spool_per_address;                 // 0: an eighth of spool_limit; within frame_limit..spool_limit
  std::atomic<uint16_t> bound_port;
  std::atomic<uint32_t> listening;
  std::atomic<uint32_t> stop;

  // Written by the loop thread.
  std::atomic<uint64_t> oversize_refusals;
  std::atomic<uint64_t> read_timeouts;  // header or body too slow (the body's minimum rate included)
  std::atomic<uint64_t> over_budget_drops;
  std::atomic<uint64_t> connections_refused;  // over a connection cap, closed at once
  std::atomic<uint64_t> buffered;             // frame and reply bytes held now, the handler's reply room included
  std::atomic<uint64_t> buffered_peak;        // the most ever held at once
  std::atomic<uint64_t> bodies_open;          // connections past their header and short of a whole frame
  std::atomic<uint64_t> body_room_waits;      // times a body stopped reading for want of room
  std::atomic<uint64_t> reply_room_waits;     // frames that waited for room for their reply
  std::atomic<uint64_t> spooled;              // spool bytes reserved by bodies in flight now
  std::atomic<uint64_t> spooled_peak;
  std::atomic<uint64_t> spooled_address_peak;  // the most one address reserved at once
  std::atomic<uint64_t> spool_written;         // body bytes in spool files now (never above spooled)
  std::atomic<uint64_t> spool_files;           // bodies being read into a spool file now
  std::atomic<uint64_t> spool_waiting;         // bodies waiting for spool room now
  std::atomic<uint64_t> spool_waits;           // bodies that ever waited for spool room
  // Replies dropped: their socket took no byte of the server's sends for half a second while room was wanted.
  std::atomic<uint64_t> stalled_replies_dropped;
  std::atomic<uint64_t> replies_streamed;  // stored ranges' replies sent from their file, piece by piece
  std::atomic<uint64_t> streams_broken;    // of them, ended early: the file gone or changed since it was sealed
  // Frames the age rule handed to the handler ahead of frames that ranked before them.
  std::atomic<uint64_t> frames_aged;

  // The connection table, written by the loop thread.
  std::atomic<uint64_t> connections_displaced;  // closed to make room for a newcomer to a full table
  std::atomic<uint64_t> connections_open;       // in the table now (those being closed included)

  // Probes: the limiter is set before the loop starts; the counters are
  // written by the loop thread (a refused header) and the handler.
  ProbeLimiter* probe_limiter;
  std::atomic<uint64_t> probes_answered;
  std::atomic<uint64_t> probes_limited;
  std::atomic<uint64_t> probes_refused;
};

// ---------------------------------------------------------------------------
// Context (server/request_frame.cpp)

void request_context_init(RequestContext* context, const VaultKeySet* vault, SessionTable* sessions);
// Wipes and frees the replay list, zeroes the record.
void request_context_release(RequestContext* context);

// ---------------------------------------------------------------------------
// Listener

void server_listener_init(ServerListener* listener, RequestContext* context, uint16_t port);
// 0 when `text` is an IPv4 literal of 1..45 characters (stored); -1 otherwise.
int server_listener_set_address(ServerListener* listener, const char* text);
// 0 when `path` fits spool_dir (stored); -1 otherwise. The folder must exist
// and be private to the server; the loop removes what a crash left in it.
int server_listener_set_spool_dir(ServerListener* listener, const char* path);
// Binds, listens and serves until stop is set: 0 after an orderly end, -1
// when the socket or the handler thread could not be set up. Runs on the
// listener thread.
int server_listener_loop(ServerListener* listener);
// Any thread; the loop ends within one accept wait plus the frame the
// handler has in hand.
void server_listener_stop(ServerListener* listener);

#ifdef OMBRIX_FAILPOINTS
// Test builds, process-wide: the spool's next `count` file makings, writes
// or read-backs fail as on a full or failing disk (0 stops).
enum ServerSpoolFault { SERVER_SPOOL_FAIL_MAKE = 0, SERVER_SPOOL_FAIL_WRITE = 1, SERVER_SPOOL_FAIL_READ = 2 };
void server_listener_test_fail_spool(ServerSpoolFault what, int count);
// Test builds, process-wide: the handler sleeps `ms` before each frame, as
// on a machine too busy to keep up (0 stops).
void server_listener_test_slow_handler(int ms);
#endif

// ---------------------------------------------------------------------------
// Frames (server/request_frame.cpp)

// 0 and the parsed request, or -1 when the frame is not acceptable.
int server_frame_accept(const RequestContext* context, const uint8_t* frame, size_t length, ParsedRequest* out);
// The reply to one frame: 0 with *reply (malloc'd, wiped and freed by the
// caller; may be null for no reply), -1 when no reply can be produced. An
// answer too large for any reply frame is refused with status 106 (the
// listener refuses those above its reply_limit alike).
int server_request_handle(RequestContext* context, const uint8_t* frame, size_t length, uint8_t** reply,
                          size_t* reply_length);
// A 32-byte plain refusal for status 102..106; -1 for another status or no memory.
int server_status_reply(uint8_t node_index, uint8_t group, uint8_t status, uint16_t echo, uint8_t** reply,
                        size_t* reply_length);
// An encrypted reply (type 9) under `key` and the request nonce. -1 on bad
// arguments (payload above 16,777,213 bytes) or failure.
int server_encrypted_reply(uint8_t node_index, uint8_t group, uint8_t status, const uint8_t key[32],
                           const uint8_t nonce[12], const uint8_t* payload, size_t payload_length, uint16_t echo,
                           uint8_t** reply, size_t* reply_length);
