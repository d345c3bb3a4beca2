// What each node last said about a coin, and what coins are worth.
//
// Every coin keeps one NodeCoinStatus (0 to 15) per node: a verdict
// (unknown, authentic, failed) combined with the outcome of the last attempt.
// Coin files keep them packed two per byte. Denominations are signed bytes -8
// to 11, worth 10^n TK; 1 TK is 100,000,000 units and unit arithmetic is
// unsigned 64-bit. All functions are pure and safe from any thread; returned
// strings are constant and live for the whole process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/coin_record.h"
#include "core/result.h"
#include "core/units.h"  // UNITS_PER_TK

// ---------------------------------------------------------------------------
// Per-node status values (stored in coin files: do not renumber)

typedef uint8_t NodeCoinStatus;

enum : uint8_t {
  COIN_NODE_STATUS_UNKNOWN_UNTRIED = 0,
  COIN_NODE_STATUS_UNKNOWN_NET_ERROR = 1,
  COIN_NODE_STATUS_UNKNOWN_SERVER_ERROR = 2,
  COIN_NODE_STATUS_UNKNOWN_TIMEOUT = 3,
  COIN_NODE_STATUS_AUTHENTIC_UNTRIED = 7,
  COIN_NODE_STATUS_AUTHENTIC_NET_ERROR = 8,
  COIN_NODE_STATUS_AUTHENTIC_SERVER_ERROR = 9,
  COIN_NODE_STATUS_AUTHENTIC_SUCCESS = 10,
  COIN_NODE_STATUS_FAILED_TIMEOUT = 12,
  COIN_NODE_STATUS_FAILED_NET_ERROR = 13,
  COIN_NODE_STATUS_FAILED_SERVER_ERROR = 14,
  COIN_NODE_STATUS_FAILED_SUCCESS = 15,
};

// Verdict bands: unknown 0-6, authentic 7-11, failed 12 and above. The one
// definition of the bands: verdicts, counts and the grade rule all use it.
enum : uint8_t {
  COIN_NODE_STATUS_FIRST_AUTHENTIC = 7,
  COIN_NODE_STATUS_FIRST_FAILED = 12,
};

enum : int {
  COIN_VERDICT_UNKNOWN = 0,
  COIN_VERDICT_AUTHENTIC = 1,
  COIN_VERDICT_FAILED = 2,
};

// Outcome of the last attempt at a node.
enum : int {
  COIN_OUTCOME_NONE = 0,
  COIN_OUTCOME_NET_ERROR = 1,
  COIN_OUTCOME_SERVER_ERROR = 2,
  COIN_OUTCOME_TIMEOUT = 3,
  COIN_OUTCOME_SUCCESS = 4,
};

// Packed form in coin files: 25 nibbles in node order (even node high), then
// the check nibble 9 in the low half of the last byte.
enum : int {
  COIN_NODE_STATUS_PACKED_SIZE = 13,
  COIN_NODE_STATUS_CHECK_NIBBLE = 9,
  COIN_NODE_STATUS_STRING_SIZE = 30,  // 25 letters, 4 spaces, terminator
};

// ---------------------------------------------------------------------------
// Packing and recording

// Keeps the low 4 bits of each status. Nothing for a missing argument.
void coin_node_status_pack(const uint8_t statuses[COIN_NODE_COUNT], uint8_t out[COIN_NODE_STATUS_PACKED_SIZE]);
// Ignores the check nibble. Nothing for a missing argument.
void coin_node_status_unpack(const uint8_t in[COIN_NODE_STATUS_PACKED_SIZE], uint8_t statuses[COIN_NODE_COUNT]);
void coin_node_status_clear(CoinRecord* coin);

// The status for a verdict and an outcome (unknown verdicts read as unknown).
NodeCoinStatus coin_node_status_make(int verdict, int outcome);
// The status after one attempt at a node: an answer (COIN_OUTCOME_SUCCESS)
// sets the verdict from passed; any other outcome keeps the previous verdict.
NodeCoinStatus coin_node_status_record(NodeCoinStatus previous, bool passed, int outcome);

// ---------------------------------------------------------------------------
// Reading statuses

int coin_node_status_verdict(NodeCoinStatus status);
int coin_node_status_outcome(NodeCoinStatus status);  // COIN_OUTCOME_NONE above 15
const char* coin_node_status_name(NodeCoinStatus status);
char coin_node_status_letter(NodeCoinStatus status);

// Statuses of the coin in each band; 0 for a missing coin.
int coin_node_status_count_authentic(const CoinRecord* coin);
int coin_node_status_count_failed(const CoinRecord* coin);
int coin_node_status_count_unknown(const CoinRecord* coin);

// Writes the 25 letters in five groups of five ("AAAAA AAAAA ...") into out,
// which holds COIN_NODE_STATUS_STRING_SIZE bytes. With a missing status array
// or callback, out gets the empty text; nothing for a missing out.
void coin_node_status_string(const uint8_t statuses[COIN_NODE_COUNT], char (*letter_of)(NodeCoinStatus), char* out);

// ---------------------------------------------------------------------------
// Denominations

enum : int {
  DENOM_MIN = -8,
  DENOM_MAX = 11,
  DENOM_COUNT = 20,  // arrays by denomination use index = denomination + 8
  DENOM_NONE = -9,   // answer of denom_smallest_enabled_above when none fits
};

bool denom_is_valid(int denomination);
bool coin_sn_is_valid(uint32_t serial_number);
bool coin_is_valid(const CoinRecord* coin);

uint64_t denom_units(int denomination);    // 0 when invalid
double denom_value_tk(int denomination);   // 0 when invalid
double denom_to_tk(int denomination);      // -8 to 6 only, else 0
const char* denom_name(int denomination);  // "invalid" when invalid

// "1", "100", "0.001", "0.00000001". RESULT_INVALID_PARAM for a missing
// output, size 0, an invalid denomination or an output too small (out then
// holds the empty text).
CoreResult denom_format_value(int denomination, char* out, size_t size);

// The denomination -8 to 6 whose TK value equals tk_value within 1e-12.
bool denom_from_value(double tk_value, int8_t* out);
// The largest denomination whose value times 0.99999 does not exceed the
// amount; -8 when none.
int denom_for_amount(double tk_amount);
// The largest denomination whose unit value is at most units and divides it;
// -8 for 0.
int denom_largest_divisor(uint64_t units);
// The smallest denomination from -7 up that is marked (non-zero) in enabled
// (DENOM_COUNT entries) and worth more than units; DENOM_NONE when none.
int denom_smallest_enabled_above(const uint8_t* enabled, uint64_t units);

// Sum of the unit values of count coins (invalid denominations skipped) into
// *total_units: answers 0 with the sum (0 for no coins), -1 when the sum
// would overflow 64 bits (*total_units then 0), RESULT_INVALID_PARAM for a
// missing total_units. The sum needs the full unsigned range (one 100G coin
// alone is 10^19 units), so it travels separately from the -1.
int coins_total_units(const CoinRecord* coins, size_t count, uint64_t* total_units);

// Break rounds allowed to get wanted coins of to_denomination out of
// from_denomination: 0 when the target is not lower; else the denomination
// steps between them plus max(wanted, 1) plus 1, saturating at UINT_MAX.
unsigned denom_change_budget(int from_denomination, int to_denomination, unsigned wanted);

// True when a denomination from -8 up to denomination - 1 has fewer coins
// than its target; only indexes below entries count. Arrays by index =
// denomination + 8.
bool denom_counts_short(const int* counts, const int* targets, int entries, int denomination);

// Fills counts[DENOM_COUNT] with the coins held per denomination; counts is
// zeroed before each call.
typedef void (*DenomCountFn)(int counts[DENOM_COUNT], void* context);
// Breaks one coin of denomination into smaller ones; answers 0 on success.
// counts are those seen just before the call.
typedef int (*DenomBreakFn)(int denomination, void* context, int wanted, const int counts[DENOM_COUNT]);

// Breaks larger coins, nearest first, until at least wanted coins of the
// denomination are held: 0 when reached, 1 when not (no larger coin, a break
// failed, a break gained nothing below it, or the budget of rounds - 1 when 0
// - ran out), RESULT_INVALID_PARAM for a missing callback or an invalid
// denomination. Callbacks run on the caller's thread.
int denom_ensure_count(int denomination, int wanted, unsigned budget, DenomCountFn count_coins, DenomBreakFn break_coin,
                       void* context);

// ---------------------------------------------------------------------------
// Coin classes: the words of mailbox addresses (on the wire: do not renumber)

enum : int { COIN_CLASS_COUNT = 6 };

// Case-insensitive; false for any other word or a missing argument.
bool coin_class_parse(const char* text, int* out);
// "bit", "byte", "kilo", "mega", "giga", "epic" for 0 to 5; nullptr otherwise.
const char* coin_class_name(int number);
