// A content-server double on loopback: the server's side of Type 9 sessions.
// Tests that need a server run the real ombrix-server as a child process
// (directory/real_server_test_support.h); the double stays for what the real
// server cannot be made to do: forced refusals 102 to 106 and statuses 100,
// 101, 245 or 251 (content_server_force_refusal, content_server_force_status),
// dropped replies, a shifted clock, and the asynchronous commit 246 (the
// object service's async_commit knob). One listening socket, one connection
// at a time, one request frame per connection. It opens sessions (group 15
// command 5): it recomputes the key-exchange key K from the 25 node master
// secrets it is given (its "vault"), checks and decrypts the request, redeems
// the session's tickets through a pluggable redeem function (tests plug in
// JKX-REDEEM against the simulated nodes) and then activates the session as
// paid or closes it. Inside a session it authenticates, orders and answers
// requests: echo (group 0 command 0) itself, anything else through a request
// handler installed per (group, command) (the object commands of group 6 are
// answered this way by testnet/object_service once it is plugged in).
//
// An exact retransmission (same counter, nonce and frame hash) gets the cached
// reply again byte for byte; an older counter gets the refusal 103.
//
// Threads: the listener runs on its own thread between start and stop; every
// other function may be called from any thread (one mutex guards the state).
// Handlers and the redeem function run on the listener thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"

struct ContentServerDouble;

// Statuses the double sends (reply byte 2; on the wire).
enum : uint8_t {
  CSD_STATUS_BAD_CHALLENGE = 37,
  CSD_STATUS_TENTATIVE = 100,
  CSD_STATUS_CLOSED = 101,
  CSD_STATUS_NO_SESSION = 102,
  CSD_STATUS_REPLAY = 103,
  CSD_STATUS_TABLE_FULL = 104,
  CSD_STATUS_AUTH_FAILED = 105,
  CSD_STATUS_MALFORMED = 106,
  CSD_STATUS_UNPAID = 107,
  CSD_STATUS_SUCCESS = 250,
};
enum : uint32_t {
  CSD_DEFAULT_CAPACITY = 1024,
  CSD_DEFAULT_OPEN_WINDOW_S = 300,
  CSD_DEFAULT_TICKET_LIFETIME_S = 86400,
  CSD_DEFAULT_PLAIN_LIFETIME_S = 3600,
  CSD_DEFAULT_QUORUM = 13,
  CSD_ECHO_MAX = 65536,
  CSD_MAX_PAYLOAD = 8388608,
  CSD_FRAME_LIMIT = 8388690,  // header, 8 MiB payload, challenge and trailer
};

// One node's answer to a ticket redemption.
struct CsdRedeemNode {
  uint8_t answered;
  uint8_t success;
  int8_t denomination;
  uint32_t serial_number;
};
// Redeems the 25 tickets (0: no ticket; that node is not asked) for the
// expected coin; fills one slot per node. 0 when the round ran, else non-zero.
typedef int (*CsdRedeemFn)(const uint32_t tickets[25], int8_t denomination, uint32_t serial_number, void* user,
                           CsdRedeemNode nodes[25]);

// Answers one in-session request. For group 6 the reply is status 250 with
// `*status_out` as its first body byte (the object command's own status);
// for other groups `*status_out` is the reply status. `*body_out` is malloc'd
// (or null) and freed by the double. Non-zero return: status 106, no body.
struct CsdRequest {
  uint8_t group;
  uint8_t command;
  const uint8_t* payload;
  size_t payload_len;
  int8_t payer_denomination;  // paid sessions: the coin whose tickets were redeemed
  uint32_t payer_serial;
  uint8_t paid;
};
typedef int (*CsdHandlerFn)(const CsdRequest* request, void* user, uint8_t* status_out, uint8_t** body_out,
                            size_t* body_len_out);

struct ContentServerOptions {
  char address[64];  // loopback literal to bind; empty: 127.0.0.1
  uint16_t port;     // 0: any free port
  uint8_t cs_id[16];
  uint8_t key_id;
  uint8_t secrets[25][32];     // node master secrets of the server key
  uint8_t node_id;             // 0 accepts any node index
  uint32_t capacity;           // 0: 1024
  uint32_t open_window_s;      // 0: 300
  uint32_t ticket_lifetime_s;  // 0: 86400
  uint32_t plain_lifetime_s;   // 0: 3600
  CsdRedeemFn redeem;          // none: ticket sessions stay tentative
  void* redeem_user;
  int32_t quorum;  // 0 or less: 13
};

// Counters, for tests.
struct ContentServerStats {
  uint32_t opens_accepted;   // sessions created
  uint32_t requests_new;     // in-session requests decrypted (not retransmissions)
  uint32_t retransmissions;  // answered from the cached reply
  uint32_t refusals[8];      // by status 100 + i (102..106 used)
  uint32_t connections;
};

void content_server_options_init(ContentServerOptions* options);
// Options for a double that is the server coin (denomination, serial_number)
// with server key `key_id` on `address` (null: 127.0.0.1), holding the
// made-up secrets of jkx_service_made_up_secrets. RESULT_INVALID_PARAM for an
// address too long or a coin that makes no server id.
CoreResult content_server_options_for_coin(ContentServerOptions* options, const char* address, int8_t denomination,
                                           uint32_t serial_number, uint8_t key_id);
// Binds and starts the listener thread. RESULT_INVALID_PARAM for bad options,
// RESULT_NETWORK_ERROR when the socket cannot be set up, RESULT_MEMORY_ERROR
// for no memory.
CoreResult content_server_start(const ContentServerOptions* options, ContentServerDouble** out);
// Stops the listener, joins it and frees everything (keys wiped).
void content_server_stop(ContentServerDouble* server);
uint16_t content_server_port(const ContentServerDouble* server);
const char* content_server_address(const ContentServerDouble* server);

// Request handler for (group, command); null removes it.
CoreResult content_server_set_handler(ContentServerDouble* server, uint8_t group, uint8_t command, CsdHandlerFn fn,
                                      void* user);

// Knobs, for tests -----------------------------------------------------------
// The next `count` in-session requests get the plain refusal `status`
// (102..106) before anything else is looked at.
void content_server_force_refusal(ContentServerDouble* server, uint8_t status, uint32_t count);
// The next `count` in-session requests that decrypt get an encrypted reply
// with `status` and no body (e.g. 100 or 101) instead of their answer; the
// counter still moves.
void content_server_force_status(ContentServerDouble* server, uint8_t status, uint32_t count);
// The next `count` connections are closed after the frame was read and
// handled, without a reply (the request did reach the server).
void content_server_drop_replies(ContentServerDouble* server, uint32_t count);
// In-session requests of (group, command) that reach the server from now on
// are neither carried out nor answered: the connection stays open (and the
// single listener serves nothing else) until content_server_release_held,
// which also ends the knob, or the stop; then it closes without a reply.
// Unlike content_server_drop_replies, the request is not done.
void content_server_hold_requests(ContentServerDouble* server, uint8_t group, uint8_t command);
void content_server_release_held(ContentServerDouble* server);
uint32_t content_server_held_count(ContentServerDouble* server);  // requests held so far
// Forgets every session (a server restart).
void content_server_forget_sessions(ContentServerDouble* server);
// Moves the server clock by `seconds` (expiry and the open window).
void content_server_shift_clock(ContentServerDouble* server, int64_t seconds);
void content_server_stats(ContentServerDouble* server, ContentServerStats* out);
// In-session requests of (group, command) decrypted, retransmissions excluded.
uint32_t content_server_served(ContentServerDouble* server, uint8_t group, uint8_t command);
uint32_t content_server_active_sessions(ContentServerDouble* server);
// The state of the most recently created session: 1 tentative, 2 active, 3
// closed, 0 none; *paid 1 for a paid session.
int content_server_last_session_state(ContentServerDouble* server, uint8_t* paid);
