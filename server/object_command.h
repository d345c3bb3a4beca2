// Object commands of the content server: the server's side of the nine
// object-transfer commands (group 6, OBJECT_CMD_BEGIN .. OBJECT_CMD_DELETE,
// body version 1) that senders and recipients send inside a Type 9 session.
// The listener hands over the decrypted command code, the session's client
// identity and the request body; this file checks the body, works on the
// object store (server/object_store.h), asks the payment ledger about the
// upload's locker through the store's ledger link, and builds the status
// byte and reply body that go back. Bodies are read and written with the
// shared codec of transfer/object_cmd.h, so client and server agree on every
// byte.
//
// Threads: called on the listener thread only, one request at a time. Each
// command holds the store lock from its first lookup to the end of its reply;
// the ledger calls it makes take the ledger lock inside it (store, then
// ledger). The range hash of a PUT_RANGE is computed before the lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "server/object_store.h"
#include "transfer/object_cmd.h"

// The status byte of a head or body length the server cannot read (on the
// wire; the node status name table has no name for it).
enum : uint8_t { OBJECT_STATUS_MALFORMED = 240 };
// No memory for a buffer or a reply (on the wire).
enum : uint8_t { OBJECT_STATUS_MEMORY = 254 };

// What one command produced. The listener sends a result with has_status 1
// as a session reply of frame status 250 whose payload is `status` followed
// by `body`; a result with has_status 0 (not an object command) is refused
// by the listener itself.
//
// Ownership: `body` is malloc'd and belongs to the result until
// object_command_result_free; it is present only with OBJECT_STATUS_SUCCESS.
//
// A streamed result (server_object_command_streamed, a GET_RANGE answered
// with success) carries the reply's fixed part in `body` and leaves out the
// range's bytes: they are `data_length` bytes at `data_offset` of the data
// file `data_path`, opened as `data_fd` under the store lock (owned by the
// result). Data files are never written again once committed, only removed.
struct ServerObjectResult {
  uint8_t status;      // OBJECT_STATUS_*
  uint8_t has_status;  // 0: the command code is not one of 76..84
  uint8_t* body;
  uint64_t body_length;
  uint8_t streamed;  // 1: the range's bytes follow from the data file
  int data_fd;
  char* data_path;  // malloc'd
  uint64_t data_offset;
  uint64_t data_length;
};

// Handles one command. `client` is the mailbox coin that opened the session
// (null when the session has none): it owns the uploads and objects it
// creates, and BEGIN, PUT_RANGE, TRANSFER_STATUS, COMMIT, ABORT and DELETE
// are refused with OBJECT_STATUS_NOT_OWNER without it; INFO, GET_RANGE and
// CAPABILITIES serve any session. `result` is cleared first (a body it held
// must have been freed). Never fails otherwise: every refusal is a status.
void server_object_command(ObjectStore* store, uint8_t command, const ObjectOwner* client, const uint8_t* body,
                           size_t length, ServerObjectResult* result);

// The same, but a GET_RANGE answered with success is streamed (see above).
void server_object_command_streamed(ObjectStore* store, uint8_t command, const ObjectOwner* client, const uint8_t* body,
                                    size_t length, ServerObjectResult* result);

// Frees the reply body, closes and frees a streamed result's file, and
// clears the result.
void object_command_result_free(ServerObjectResult* result);
