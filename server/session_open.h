// Type 9 session open, server side: the server recomputes the session-open
// key K from its vault's per-node master secrets, checks the request (window,
// replay list, sealed part, tickets), redeems the client's tickets through
// the context's redeemer and creates a session whose fresh key goes back
// sealed under K. Refusals before decryption are plain frames; everything
// after it is sealed under K so the client can authenticate it.
//
// Runs on the listener's handler thread. The session table lock is held to
// check the request and create the session, and again to decide it, but not
// while the tickets are redeemed over the network: meanwhile the new slot is
// busy and unpublished, so other users of the table go on. K, shares and the
// decrypted part are wiped before return.
#pragma once

#include <cstddef>
#include <cstdint>

#include "server/request_listener.h"

// Session-open request body (on the wire; offsets into the 175-byte body).
enum : size_t {
  SESSION_OPEN_VERSION_AT = 0,
  SESSION_OPEN_IDENTITY_AT = 1,
  SESSION_OPEN_KEY_ID_AT = 17,
  SESSION_OPEN_TICKET_COIN_AT = 18,
  SESSION_OPEN_TIME_AT = 23,
  SESSION_OPEN_NONCE_AT = 31,
  SESSION_OPEN_BITMAP_AT = 47,
  SESSION_OPEN_TICKET_FLAG_AT = 51,
  SESSION_OPEN_SEALED_AT = 52,
  SESSION_OPEN_SEALED_LEN = 121,  // challenge 16, 25 tickets, ticket coin 5
  SESSION_OPEN_AAD_LEN = 100,     // header bytes 0..47 and body bytes 0..51
  SESSION_OPEN_REPLY_LEN = 56,
};
enum : uint8_t { SESSION_OPEN_VERSION = 2, SESSION_KIND_TICKETS = 1, SESSION_KIND_FREE = 2 };
enum : uint32_t { SESSION_REPLAY_MIN_LIFETIME_SEC = 600 };

// The reply to an accepted session-open frame: 0 with *reply (malloc'd; the
// caller wipes and frees it), -1 when no reply can be produced.
int server_session_open(RequestContext* context, const ParsedRequest* request, uint8_t** reply, size_t* reply_length);
