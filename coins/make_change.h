// Make change: breaks one coin of a wallet into ten coins of the next lower
// denomination with MakeChange (group 9, command 90). The client proposes the
// ten new serial numbers (a random run of ten) and their 250 authenticity
// numbers; the nodes retire the old coin and issue the new ones.
//
// Durability: before 9/90 is sent, the start serial number and the proposed
// numbers are journalled in the wallet's Recovery folder ("<id>.mchange",
// sealed with the wallet key when the wallets are encrypted). The broken coin
// leaves Bank (or Fracked) for Changed only after all ten new coins are on
// disk in Suspect (tag "MakeChange"); then the journal is removed and the new
// coins are taken into ownership with the deposit's POWN phase and graded
// with its grading phase (Suspect -> Grade -> Bank, Fracked, ...); a failed
// POWN leaves them journalled in Suspect for the deposit recovery.
// The outcome is decided on 13 definite answers only: a lost, cut or late
// reply is none, so a run whose silent nodes may have issued the coins keeps
// its journal and sets the broken coin aside in Suspect (tag
// MAKE_CHANGE_RENUMBER_TAG), where nothing spends it, as a failed run on which
// some node issued them keeps its journal (the broken coin is then retired
// there). make_change_recover_journals settles every journal left behind from
// what the nodes hold; a request the nodes carry out late cannot outlive it.
//
// Also here: ensure_denominations (break until a wallet holds enough coins of
// one denomination) and the per-denomination count both use.
//
// Locks: cmd_make_change holds the wallet write gate shared for the whole
// run; the ownership and grading step also holds the coin pipeline lock. Runs on the caller's thread. Log lines are in
// category CMD; authenticity numbers are never logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "coins/locker_journal.h"  // MAKE_CHANGE_TAG, MAKE_CHANGE_RENUMBER_TAG, MAKE_CHANGE_JOURNAL_EXTENSION
#include "core/coin_record.h"
#include "core/coin_status.h"
#include "core/result.h"

struct ExecutorResults;

// On the wire.
enum : uint8_t {
  MAKE_CHANGE_GROUP = 9,
  MAKE_CHANGE_COMMAND = 90,
  MAKE_CHANGE_STATUS_ISSUED = 241,
  MAKE_CHANGE_STATUS_SN_CONFLICT = 215,
};
enum : int {
  MAKE_CHANGE_BODY_SIZE = 185,  // dn, sn (BE), AN, start sn (BE), ten proposed ANs
  MAKE_CHANGE_NEW_COINS = 10,
  MAKE_CHANGE_DEFAULT_ATTEMPTS = 3,
  MAKE_CHANGE_DENOM_MIN = -7,  // lowest breakable denomination
  MAKE_CHANGE_FOLDER_SCAN_MAX = 4096,
};
enum : uint32_t {
  MAKE_CHANGE_SN_BASE = 32768,  // start serial numbers lie in 32,768 .. 131,062
  MAKE_CHANGE_SN_SPAN = 98295,
};

struct MakeChangeRequest {
  const char* wallet_path;  // required; borrowed for the call
  int8_t denomination;      // of the coin to break
  int32_t attempt_limit;    // 3 when not positive
};

struct MakeChangeResult {
  uint8_t success;
  int32_t success_count;       // nodes that answered 241 (last attempt)
  int32_t other_status_count;  // any other status
  int32_t conflict_count;      // 215
  int32_t no_reply_count;      // timeouts and network errors
  int32_t skipped_count;       // not asked
  uint32_t broken_serial_number;
  int8_t broken_denomination;
  uint32_t start_serial_number;
  int8_t new_denomination;
  int32_t staged_count;                  // new coins written to Suspect
  int32_t attempt_index;                 // from 0
  uint8_t node_status[COIN_NODE_COUNT];  // 0 for a node that did not answer
};

// The per-node body input (make_change_body_build).
struct MakeChangeBodyInput {
  int8_t denomination;
  uint32_t serial_number;
  const uint8_t (*an)[COIN_AN_SIZE];  // the coin's 25 numbers
  uint32_t start_serial_number;
  const uint8_t (*proposed)[MAKE_CHANGE_NEW_COINS][COIN_AN_SIZE];  // 25 x 10 numbers
};

// ---------------------------------------------------------------------------
// Records

void make_change_request_init(MakeChangeRequest* request);
void make_change_result_init(MakeChangeResult* result);

// ---------------------------------------------------------------------------
// Running

// Inside the wallet write gate (shared): the gate's refusal unchanged (20
// while locked), else make_change_run's answer.
CoreResult cmd_make_change(const MakeChangeRequest* request, MakeChangeResult* result);
// The operation. 0 success (ten new coins on disk, the broken coin in Changed);
// RESULT_INVALID_PARAM bad argument or a denomination below -7; RESULT_ERROR no transport, the
// nodes did not issue on 13 nodes, the outcome is unknown (fewer than 13 definite answers either
// way), or a new coin could not be written; RESULT_NOT_FOUND no breakable coin; RESULT_LOCKED the
// wallets are encrypted and locked; the executor's or key setup's code. Whenever a node may have
// acted the journal stays for make_change_recover_journals and the broken coin where it was.
CoreResult make_change_run(const MakeChangeRequest* request, MakeChangeResult* result);

// -7 and above.
bool make_change_dn_breakable(int denomination);

// One cmd_make_change of a coin of `denomination` in the wallet with the
// default attempt limit; *success tells whether the nodes issued the new coins.
CoreResult make_change_break_one(const char* wallet, int denomination, bool* success);
// 32,768 + (r mod 98,295) for four random bytes r read big-endian.
uint32_t make_change_random_start_sn();
// Node `node_index`'s 185-byte body (malloc'd; the caller frees and wipes). RESULT_INVALID_PARAM
// missing input or node above 24; RESULT_MEMORY_ERROR no memory.
CoreResult make_change_body_build(int node_index, uint8_t** body_out, size_t* length_out,
                                  const MakeChangeBodyInput* input);

// ---------------------------------------------------------------------------
// Counting and breaking

// Coins per denomination (index denomination + 8) over Bank and Fracked (at
// most 4,096 files a folder): every readable Bank coin; a Fracked coin only
// when authentic on more than 12 nodes.
void make_change_count_denominations(const char* wallet_path, int32_t counts[DENOM_COUNT]);
// The same count of every coin the reader accepts in either folder when
// `breakable_only` is false (the first coin of a multi-coin file included);
// with it, the count above (multi-coin files left out).
void make_change_count_coins(const char* wallet_path, bool breakable_only, int32_t counts[DENOM_COUNT]);
// 0 when the wallet holds (or after breaking holds) at least `want` coins of
// `denomination`; 1 when it falls short.
int ensure_denominations(const char* wallet_path, int8_t denomination, int want);

// ---------------------------------------------------------------------------
// Recovery

// Settles every make-change journal of the wallet from what the nodes hold (DetectHash of the ten
// journalled coins and of the broken coin while the wallet holds it):
// - the change stands on some nodes while others still hold the broken coin: the journalled 9/90
//   is sent again to those others (same serial numbers and numbers), then the nodes are asked
//   again;
// - new coins passing on 13 or more nodes go to Suspect (tag MakeChange) with the nodes'
//   statuses, the broken coin to Changed, the journal closes and the coins are owned and graded;
// - none passing: a request still queued on a node may yet carry the change out, so while the
//   broken coin's old numbers (the ones the requests carried) stand on 13 nodes it is first given
//   fresh numbers: its file goes to Suspect (tag MAKE_CHANGE_RENUMBER_TAG) and the deposit's POWN
//   phase renumbers and grades it (Fracked when some nodes dropped it). The journal closes only
//   once 13 nodes refute the old numbers and each new coin; a file still holding old numbers
//   refuted by 13 nodes, with nothing of the change standing anywhere, goes to Changed;
// - a set-aside coin that a POWN journal names (its renumber's outcome unknown: answers lost or
//   late, or a kill before the file was rewritten) is settled from that journal first and is
//   never judged by its old numbers meanwhile: while the journal still covers it, nothing is
//   decided. Only this recovery gives a set-aside coin fresh numbers; every other POWN phase
//   leaves it alone while its journal is open.
// A coin with fewer than 13 definite answers decides nothing: the journal and every coin stay for
// the next start ("will retry"), as when neither side stands on 13 nodes. Journals of older builds
// without the broken coin's numbers are settled from its file while the wallet holds one.
// Answers RESULT_SUCCESS when every journal was resolved (or there was none); RESULT_INVALID_PARAM
// missing path; RESULT_LOCKED a sealed journal while the wallets are locked; else the first failure
// (the journal stays). `resolved_out` (optional) counts the journals closed.
CoreResult make_change_recover_journals(const char* wallet_path, int* resolved_out = nullptr);
// The Suspect file names the wallet's open make-change journals hold back from
// any POWN phase but their own recovery's: each journal's ten new coins (tag
// MakeChange) and its broken coin set aside (MAKE_CHANGE_RENUMBER_TAG). A
// change that closed its journal holds nothing back. False when a journal
// cannot be read (sealed while the wallets are locked, damaged): then which
// coins it holds is unknown, and the caller holds back every coin under
// either tag.
bool make_change_held_names(const char* wallet_path, std::vector<std::string>* names);
// A coin an open make-change journal names: the broken coin, whose numbers
// the journalled request may have retired on the nodes.
struct MakeChangeCoin {
  int8_t denomination;
  uint32_t serial_number;
};
// The broken coin of every open make-change journal of the wallet. False
// when a journal cannot be read (sealed while the wallets are locked,
// damaged): which coin it holds is then unknown.
bool make_change_open_coins(const char* wallet_path, std::vector<MakeChangeCoin>* coins);
// Sets aside, where no count and no spend sees it, the broken coin of every
// open make-change journal whose file still carries the numbers the
// journalled request carried (in Bank, Fracked or its source folder): the
// request may have been carried out, so they may be dead. The file goes to
// Suspect under MAKE_CHANGE_RENUMBER_TAG, where make_change_recover_journals
// finds it and settles it from the nodes' answers. No node is asked; a start
// runs this before a user can act. *set_aside_out (optional) counts the
// files moved. RESULT_SUCCESS (also with no journal); RESULT_RECOVERY_PENDING
// when a journal cannot be read; else the first failed move (the others are
// still done).
CoreResult make_change_set_aside_open(const char* wallet_path, int* set_aside_out);
// Whether a journal's payload reads as a whole journal (the fuzz target's
// entry to the reader the recovery uses).
bool make_change_journal_payload_ok(const uint8_t* payload, size_t length);
// Counts the nodes' answers to one attempt (their statuses) into the result.
void make_change_tally_answers(const ExecutorResults* results, MakeChangeResult* result);

#ifdef OMBRIX_FAILPOINTS
// Test builds: a named point of the run; the hook may _exit to simulate a
// crash there. Points: "after_journal", "after_nodes", "after_coins",
// "after_changed".
typedef void (*MakeChangeFailpointFn)(const char* point);
void make_change_test_set_failpoint(MakeChangeFailpointFn fn);
#endif
