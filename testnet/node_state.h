// The simulated nodes' coin state kept in a folder across restarts, so a
// wallet outlives a restart of the network: every node's coin table and the
// next serial number to issue, in "nodes.state" (replaced atomically, mode
// 0600), guarded by a lock on "lock" so one network at a time uses the folder.
//
// Once attached, a request that changes a coin table is saved before its
// answer is sent (one write covers every change waiting at that moment); when
// the save fails the node withholds that answer and every later one until a
// save succeeds. A kill therefore loses only changes whose answers never
// left. Locker contents and the legacy shards are not kept: coins in a locker
// at a restart are lost to the network.
//
// The file holds the coins' authenticity numbers in clear, as a node's own
// store does; the folder is 0700 and the file 0600.
//
// Threads: every function may be called from any thread; saves are serialised.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"
#include "testnet/testnet.h"

#define TESTNET_STATE_FILE_NAME "nodes.state"
#define TESTNET_STATE_LOCK_NAME "lock"

// Serial-number blocks: each fresh state claims a block of its own on the
// machine, so two worlds on one machine never issue the same serial number
// (a receiver's identity lock is per serial number and machine). Block k
// (1 to TESTNET_SERIAL_BLOCK_COUNT) starts at BASE + (k - 1) * SIZE; a state
// never issues the last number of its block, so its next serial number
// always tells the block. States made before blocks go on below BASE (from
// 100001), where no claimed block lies. All blocks stay within the 24 bits
// of a mailbox address and above the conversion service's numbers.
enum : uint32_t {
  TESTNET_SERIAL_BLOCK_BASE = 4000001,
  TESTNET_SERIAL_BLOCK_SIZE = 100000,
  TESTNET_SERIAL_BLOCK_COUNT = 127,
};
// The claims: one file per block in the claims folder (the machine's
// temporary folder, or this variable's folder when set), naming the state
// folder that holds it. A block whose folder no longer exists is claimed
// again. Files are created 0600: another user's claims count as taken.
#define TESTNET_SERIAL_CLAIM_DIR "/tmp"
#define TESTNET_SERIAL_CLAIM_DIR_ENV "OMBRIX_TESTNET_SERIAL_DIR"
#define TESTNET_SERIAL_CLAIM_FORMAT "%s/ombrix-testnet-serials-%u"
enum { TESTNET_STATE_MESSAGE_SIZE = 512 };

struct TestnetState;

// Creates `dir` when missing, locks it and reads its state file when present;
// a state without one claims a serial-number block (its own again when a
// claim names the folder already).
// RESULT_INVALID_PARAM missing argument; RESULT_LOCKED another process holds
// the folder; RESULT_FILE_ERROR the folder or the file cannot be used;
// RESULT_BUSY every serial-number block is claimed;
// RESULT_CORRUPT_FILE the file is damaged (short, wrong kind or
// version, bad checksum, bad entry) and is left untouched. `message` gets a
// one-line reason on failure.
CoreResult testnet_state_open(const char* dir, TestnetState** out, char message[TESTNET_STATE_MESSAGE_SIZE]);
// Puts the kept coins into a freshly started network and saves each change
// from then on. The state must outlive the network (close it after
// testnet_stop). RESULT_INVALID_PARAM missing argument or already attached.
CoreResult testnet_state_attach(TestnetState* state, Testnet* net);
// Saves now when the network changed since the last save. RESULT_FILE_ERROR
// the write failed.
CoreResult testnet_state_save(TestnetState* state);
// Issues `count` coins of `denomination` into `folder` (testnet_issue_coins)
// under serial numbers never issued from this state before: the next serial
// moves past them and is saved before any coin is made. *first_out gets the
// first serial. RESULT_INVALID_PARAM bad arguments, not attached, or the
// coins do not fit in what is left of the state's block;
// RESULT_FILE_ERROR the state could not be saved (nothing issued); else testnet_issue_coins's result.
CoreResult testnet_state_issue(TestnetState* state, int8_t denomination, size_t count, const char* folder,
                               uint32_t* first_out);
uint32_t testnet_state_next_serial(TestnetState* state);
size_t testnet_state_coin_count(TestnetState* state);  // entries read at open (node x coin)
// Releases the lock and frees the state. Does not touch the network.
void testnet_state_close(TestnetState* state);
