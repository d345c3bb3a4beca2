/*
 * Holds the rules for per-node coin statuses, denominations and coin classes, mostly as lookups in
 * constant tables. A status combines a verdict (unknown, authentic, failed) with the outcome of
 * the latest attempt; verdicts are bands of consecutive numbers, so counting and classifying are
 * range checks. Denominations are powers of ten, looked up by their offset from DENOM_MIN, with
 * exact integer units for sums and doubles for TK values. Making change combines these lookups
 * with callbacks that count and break the caller's coins. Nothing here keeps state between calls.
 */
#include "core/coin_status.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

struct StatusRow {
  const char* name;
  // What coin_node_status_outcome reads back. It can differ from the outcome recorded: an
  // authentic timeout is stored as Authentic/NetError and reads back as a net error.
  int outcome;
  char letter;
};

// Indexed by NodeCoinStatus 0 to 15 (names and letters are shown to users);
// the verdict of each follows from the bands.
constexpr StatusRow kStatusRows[16] = {
    {"Unknown/Untried", COIN_OUTCOME_NONE, '.'},
    {"Unknown/NetError", COIN_OUTCOME_NET_ERROR, 'n'},
    {"Unknown/ServerError", COIN_OUTCOME_SERVER_ERROR, 's'},
    {"Unknown/Timeout", COIN_OUTCOME_TIMEOUT, 't'},
    {"Reserved", COIN_OUTCOME_NONE, '?'},
    {"Reserved", COIN_OUTCOME_NONE, '?'},
    {"Reserved", COIN_OUTCOME_NONE, '?'},
    {"Authentic/Untried", COIN_OUTCOME_NONE, 'a'},
    {"Authentic/NetError", COIN_OUTCOME_NET_ERROR, 'N'},
    {"Authentic/ServerError", COIN_OUTCOME_SERVER_ERROR, 'S'},
    {"Authentic/Success", COIN_OUTCOME_SUCCESS, 'A'},
    {"Reserved", COIN_OUTCOME_TIMEOUT, '?'},
    {"Failed/Timeout", COIN_OUTCOME_TIMEOUT, 'T'},
    {"Failed/NetError", COIN_OUTCOME_NET_ERROR, 'X'},
    {"Failed/ServerError", COIN_OUTCOME_SERVER_ERROR, 'E'},
    {"Failed/Success", COIN_OUTCOME_SUCCESS, 'F'},
};

struct DenomRow {
  uint64_t units;
  // For display and approximate matching only; sums use the exact integer units.
  double tk;
  const char* name;
};

// Indexed by denomination + 8.
constexpr DenomRow kDenoms[DENOM_COUNT] = {
    {1ull, 0.00000001, "micro-micro"},
    {10ull, 0.0000001, "(reserved)"},
    {100ull, 0.000001, "micro"},
    {1000ull, 0.00001, "(reserved)"},
    {10000ull, 0.0001, "(reserved)"},
    {100000ull, 0.001, "milli"},
    {1000000ull, 0.01, "centi"},
    {10000000ull, 0.1, "deci"},
    {100000000ull, 1.0, "unit"},
    {1000000000ull, 10.0, "deka"},
    {10000000000ull, 100.0, "hecto"},
    {100000000000ull, 1000.0, "kilo"},
    {1000000000000ull, 10000.0, "10k"},
    {10000000000000ull, 100000.0, "100k"},
    {100000000000000ull, 1000000.0, "mega"},
    {1000000000000000ull, 10000000.0, "10M"},
    {10000000000000000ull, 100000000.0, "100M"},
    {100000000000000000ull, 1000000000.0, "giga"},
    {1000000000000000000ull, 10000000000.0, "10G"},
    {10000000000000000000ull, 100000000000.0, "100G"},
};

// Denominations above this are still valid. denom_to_tk gives 0.0 for them and denom_from_value
// finds no match, while denom_value_tk covers them all.
constexpr int kDenomToTkMax = 6;  // highest denomination denom_to_tk and denom_from_value know
// An absolute tolerance, far below the smallest value of 0.00000001, so two denominations can't
// both match. Near 1000000 doubles lie about 1e-10 apart, so a match there means equality in
// effect.
constexpr double kFromValueEpsilon = 1e-12;
// A relative allowance for rounding: an amount of 0.999995 still counts as 1 TK.
constexpr double kForAmountTolerance = 0.99999;

constexpr const char* kCoinClasses[COIN_CLASS_COUNT] = {"bit", "byte", "kilo", "mega", "giga", "epic"};

// ASCII-only, so the result never depends on the process locale.
bool equals_ignoring_case(const char* a, const char* b) {
  for (;; ++a, ++b) {
    char x = *a, y = *b;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    // A shorter string differs at its terminator, so "kil" does not match "kilo" and neither
    // string is read past its end.
    if (x != y) return false;
    if (x == '\0') return true;
  }
}

// Both bounds are inclusive. A null coin counts as 0 in every band.
int count_band(const CoinRecord* coin, uint8_t low, uint8_t high) {
  if (coin == nullptr) return 0;
  int n = 0;
  for (uint8_t s : coin->node_status)
    if (s >= low && s <= high) ++n;
  return n;
}

}  // namespace

// ---------------------------------------------------------------------------
// Packing and recording

void coin_node_status_pack(const uint8_t statuses[COIN_NODE_COUNT], uint8_t out[COIN_NODE_STATUS_PACKED_SIZE]) {
  if (statuses == nullptr || out == nullptr) return;
  // Needed because the statuses are merged in with OR; old bits in the buffer would mix with them.
  std::memset(out, 0, COIN_NODE_STATUS_PACKED_SIZE);
  for (int i = 0; i < COIN_NODE_COUNT; ++i) {
    // Only four bits are kept, so 0x1A would be packed as 0x0A.
    const uint8_t nib = statuses[i] & 0x0F;
    // Two nodes share a byte, the even one in the high half: node 0 and node 1 fill byte 0. Node
    // 24 takes the high half of byte 12, whose low half belongs to no node.
    out[i / 2] |= (i % 2 == 0) ? static_cast<uint8_t>(nib << 4) : nib;
  }
  out[COIN_NODE_STATUS_PACKED_SIZE - 1] |= COIN_NODE_STATUS_CHECK_NIBBLE;
}

// The inverse of packing for statuses 0 to 15. It reads the 25 node halves and does not look at
// the check nibble.
void coin_node_status_unpack(const uint8_t in[COIN_NODE_STATUS_PACKED_SIZE], uint8_t statuses[COIN_NODE_COUNT]) {
  if (in == nullptr || statuses == nullptr) return;
  for (int i = 0; i < COIN_NODE_COUNT; ++i)
    statuses[i] = (i % 2 == 0) ? static_cast<uint8_t>(in[i / 2] >> 4) : (in[i / 2] & 0x0F);
}

void coin_node_status_clear(CoinRecord* coin) {
  if (coin == nullptr) return;
  // Zero is Unknown/Untried, so clearing also drops any earlier verdict.
  std::memset(coin->node_status, 0, sizeof coin->node_status);
}

// Builds a status from scratch, without regard to an earlier one. Not every pair has a number of
// its own, so some share one; a verdict other than authentic or failed is treated as unknown.
NodeCoinStatus coin_node_status_make(int verdict, int outcome) {
  switch (verdict) {
    case COIN_VERDICT_AUTHENTIC:
      switch (outcome) {
        case COIN_OUTCOME_NET_ERROR:
        // There is no authentic status for a timeout, so it shares the one for net errors.
        case COIN_OUTCOME_TIMEOUT:
          return COIN_NODE_STATUS_AUTHENTIC_NET_ERROR;
        case COIN_OUTCOME_SERVER_ERROR:
          return COIN_NODE_STATUS_AUTHENTIC_SERVER_ERROR;
        case COIN_OUTCOME_SUCCESS:
          return COIN_NODE_STATUS_AUTHENTIC_SUCCESS;
        default:
          return COIN_NODE_STATUS_AUTHENTIC_UNTRIED;
      }
    case COIN_VERDICT_FAILED:
      switch (outcome) {
        case COIN_OUTCOME_NET_ERROR:
          return COIN_NODE_STATUS_FAILED_NET_ERROR;
        case COIN_OUTCOME_SERVER_ERROR:
          return COIN_NODE_STATUS_FAILED_SERVER_ERROR;
        case COIN_OUTCOME_SUCCESS:
          return COIN_NODE_STATUS_FAILED_SUCCESS;
        // There is no untried status for a failed verdict, so COIN_OUTCOME_NONE ends up as
        // Failed/Timeout.
        default:
          return COIN_NODE_STATUS_FAILED_TIMEOUT;
      }
    default:
      switch (outcome) {
        case COIN_OUTCOME_NET_ERROR:
          return COIN_NODE_STATUS_UNKNOWN_NET_ERROR;
        case COIN_OUTCOME_SERVER_ERROR:
          return COIN_NODE_STATUS_UNKNOWN_SERVER_ERROR;
        case COIN_OUTCOME_TIMEOUT:
          return COIN_NODE_STATUS_UNKNOWN_TIMEOUT;
        default:
          return COIN_NODE_STATUS_UNKNOWN_UNTRIED;
      }
  }
}

// Only a completed exchange changes the verdict. Any other outcome keeps the previous verdict and
// replaces just the reason: Authentic/Success followed by a net error becomes Authentic/NetError,
// and a later success with passed false becomes Failed/Success. An outcome that is neither net
// error nor timeout, COIN_OUTCOME_NONE included, is stored as a server error.
NodeCoinStatus coin_node_status_record(NodeCoinStatus previous, bool passed, int outcome) {
  if (outcome == COIN_OUTCOME_SUCCESS)
    return passed ? COIN_NODE_STATUS_AUTHENTIC_SUCCESS : COIN_NODE_STATUS_FAILED_SUCCESS;
  switch (coin_node_status_verdict(previous)) {
    case COIN_VERDICT_FAILED:
      if (outcome == COIN_OUTCOME_NET_ERROR) return COIN_NODE_STATUS_FAILED_NET_ERROR;
      if (outcome == COIN_OUTCOME_TIMEOUT) return COIN_NODE_STATUS_FAILED_TIMEOUT;
      return COIN_NODE_STATUS_FAILED_SERVER_ERROR;
    case COIN_VERDICT_AUTHENTIC:
      if (outcome == COIN_OUTCOME_NET_ERROR || outcome == COIN_OUTCOME_TIMEOUT)
        return COIN_NODE_STATUS_AUTHENTIC_NET_ERROR;
      return COIN_NODE_STATUS_AUTHENTIC_SERVER_ERROR;
    default:
      if (outcome == COIN_OUTCOME_NET_ERROR) return COIN_NODE_STATUS_UNKNOWN_NET_ERROR;
      if (outcome == COIN_OUTCOME_TIMEOUT) return COIN_NODE_STATUS_UNKNOWN_TIMEOUT;
      return COIN_NODE_STATUS_UNKNOWN_SERVER_ERROR;
  }
}

// ---------------------------------------------------------------------------
// Reading statuses

int coin_node_status_verdict(NodeCoinStatus status) {
  // The failed band lies above the authentic one, so it must be tested first; in the other order
  // failed statuses would pass as authentic.
  if (status >= COIN_NODE_STATUS_FIRST_FAILED) return COIN_VERDICT_FAILED;
  if (status >= COIN_NODE_STATUS_FIRST_AUTHENTIC) return COIN_VERDICT_AUTHENTIC;
  return COIN_VERDICT_UNKNOWN;
}

int coin_node_status_outcome(NodeCoinStatus status) {
  return status < 16 ? kStatusRows[status].outcome : COIN_OUTCOME_NONE;
}

const char* coin_node_status_name(NodeCoinStatus status) { return status < 16 ? kStatusRows[status].name : "Reserved"; }

char coin_node_status_letter(NodeCoinStatus status) { return status < 16 ? kStatusRows[status].letter : '?'; }

int coin_node_status_count_authentic(const CoinRecord* coin) {
  return count_band(coin, COIN_NODE_STATUS_FIRST_AUTHENTIC, COIN_NODE_STATUS_FIRST_FAILED - 1);
}

int coin_node_status_count_failed(const CoinRecord* coin) {
  // The upper bound is UINT8_MAX rather than 15, so a stray byte counts as failed, just as
  // coin_node_status_verdict judges it. The three counts of a coin therefore add up to
  // COIN_NODE_COUNT.
  return count_band(coin, COIN_NODE_STATUS_FIRST_FAILED, UINT8_MAX);
}

int coin_node_status_count_unknown(const CoinRecord* coin) {
  return count_band(coin, 0, COIN_NODE_STATUS_FIRST_AUTHENTIC - 1);
}

// Writes 25 letters in groups of five with four spaces between, so out must hold 30 bytes with the
// terminator. With a null statuses or letter_of, out becomes an empty string. The letters come
// from the callback, so callers can choose their own alphabet.
void coin_node_status_string(const uint8_t statuses[COIN_NODE_COUNT], char (*letter_of)(NodeCoinStatus), char* out) {
  if (out == nullptr) return;
  out[0] = '\0';
  if (statuses == nullptr || letter_of == nullptr) return;
  size_t o = 0;
  for (int i = 0; i < COIN_NODE_COUNT; ++i) {
    if (i > 0 && i % 5 == 0) out[o++] = ' ';
    out[o++] = letter_of(statuses[i]);
  }
  out[o] = '\0';
}

// ---------------------------------------------------------------------------
// Denominations

bool denom_is_valid(int denomination) { return denomination >= DENOM_MIN && denomination <= DENOM_MAX; }

bool coin_sn_is_valid(uint32_t serial_number) { return serial_number != 0; }

// Looks at the serial number and denomination only; authenticity numbers and node statuses play no
// part.
bool coin_is_valid(const CoinRecord* coin) {
  return coin != nullptr && coin_sn_is_valid(coin->serial_number) && denom_is_valid(coin->denomination);
}

// Returns 0 for an invalid denomination, which no valid one has; coins_total_units relies on this
// to skip such coins. Denomination -3 is row 5, 100000 units.
uint64_t denom_units(int denomination) {
  return denom_is_valid(denomination) ? kDenoms[denomination - DENOM_MIN].units : 0;
}

double denom_value_tk(int denomination) {
  return denom_is_valid(denomination) ? kDenoms[denomination - DENOM_MIN].tk : 0.0;
}

double denom_to_tk(int denomination) {
  return (denomination >= DENOM_MIN && denomination <= kDenomToTkMax) ? denom_value_tk(denomination) : 0.0;
}

const char* denom_name(int denomination) {
  return denom_is_valid(denomination) ? kDenoms[denomination - DENOM_MIN].name : "invalid";
}

CoreResult denom_format_value(int denomination, char* out, size_t size) {
  if (out == nullptr || size == 0 || !denom_is_valid(denomination)) return RESULT_INVALID_PARAM;
  const double tk = denom_value_tk(denomination);
  int n;
  if (denomination >= 0) {
    n = std::snprintf(out, size, "%.0f", tk);
  } else {
    // Fewest decimals that show a non-zero digit: exactly -denomination for a
    // power of ten below 1.
    n = std::snprintf(out, size, "%.*f", -denomination, tk);
  }
  if (n < 0 || static_cast<size_t>(n) >= size) {
    // A cut number would read as another amount, "1000000" as "100" in four bytes, so the text is
    // emptied instead.
    out[0] = '\0';
    return RESULT_INVALID_PARAM;
  }
  return RESULT_SUCCESS;
}

// Finds denominations -8 to 6 only, and leaves *out untouched when nothing matches.
bool denom_from_value(double tk_value, int8_t* out) {
  if (out == nullptr) return false;
  for (int d = DENOM_MIN; d <= kDenomToTkMax; ++d) {
    if (std::fabs(tk_value - denom_value_tk(d)) < kFromValueEpsilon) {
      *out = static_cast<int8_t>(d);
      return true;
    }
  }
  return false;
}

// Goes from the largest value down and takes the first that fits: 250 TK gives 2, the hundred.
// Zero, negative or tiny amounts fit nothing and fall back to DENOM_MIN, so the result alone does
// not show that the amount covers a coin.
int denom_for_amount(double tk_amount) {
  for (int d = DENOM_MAX; d >= DENOM_MIN; --d)
    if (denom_value_tk(d) * kForAmountTolerance <= tk_amount) return d;
  return DENOM_MIN;
}

// Finds the largest coin that can pay the amount exactly using that coin alone. For 150000000
// units, 100000000 leaves a remainder but 10000000 divides evenly, so the answer is -1.
int denom_largest_divisor(uint64_t units) {
  if (units == 0) return DENOM_MIN;
  for (int d = DENOM_MAX; d >= DENOM_MIN; --d) {
    const uint64_t u = denom_units(d);
    if (u <= units && units % u == 0) return d;
  }
  return DENOM_MIN;
}

int denom_smallest_enabled_above(const uint8_t* enabled, uint64_t units) {
  if (enabled == nullptr) return DENOM_NONE;
  // Starts one above DENOM_MIN, so the smallest denomination is never returned, even for 0 units.
  // The comparison is strict: 100000000 units need at least denomination 1.
  for (int d = DENOM_MIN + 1; d <= DENOM_MAX; ++d)
    if (enabled[d - DENOM_MIN] != 0 && denom_units(d) > units) return d;
  return DENOM_NONE;
}

int coins_total_units(const CoinRecord* coins, size_t count, uint64_t* total_units) {
  if (total_units == nullptr) return RESULT_INVALID_PARAM;
  *total_units = 0;
  if (coins == nullptr) return 0;
  uint64_t sum = 0;
  for (size_t i = 0; i < count; ++i) {
    const uint64_t u = denom_units(coins[i].denomination);  // 0 for invalid: skipped
    // Tested before adding, because unsigned addition would wrap silently. Two coins of
    // denomination 11 already exceed 64 bits; the caller then gets -1 and a total of 0, not a
    // partial sum.
    if (u > UINT64_MAX - sum) return -1;
    sum += u;
  }
  *total_units = sum;
  return 0;
}

// Allows one round for each step down, one for each coin wanted (at least one) and one spare. From
// 2 to -1 with 3 wanted that is 3 + 3 + 1 = 7.
unsigned denom_change_budget(int from_denomination, int to_denomination, unsigned wanted) {
  if (to_denomination >= from_denomination) return 0;
  const int from = from_denomination > DENOM_MAX ? DENOM_MAX : from_denomination;
  const int to = to_denomination < DENOM_MIN ? DENOM_MIN : to_denomination;
  // Clamping can reverse the order, as with from 15 and to 12, where from becomes 11; the test
  // keeps the difference from going negative.
  const uint64_t steps = from > to ? static_cast<uint64_t>(from - to) : 0;
  // Summed in 64 bits so that a huge wanted can't wrap to a small budget; the result is then
  // capped at UINT_MAX.
  const uint64_t budget = steps + (wanted > 1 ? wanted : 1u) + 1;
  return budget > UINT_MAX ? UINT_MAX : static_cast<unsigned>(budget);
}

// Reports whether some denomination strictly below the given one is under its target. The given
// one itself is not checked, and arrays shorter than the full range are read only up to entries.
bool denom_counts_short(const int* counts, const int* targets, int entries, int denomination) {
  if (counts == nullptr || targets == nullptr || entries < 1 || denomination < DENOM_MIN + 1) return false;
  for (int d = DENOM_MIN; d < denomination; ++d) {
    const int i = d - DENOM_MIN;
    if (i >= entries) break;
    if (counts[i] < targets[i]) return true;
  }
  return false;
}

// Breaks larger coins until the wanted number of the target denomination exists, recounting after
// each break. Returns 0 once the count is reached and 1 when it can't be: no larger coin, a failed
// break, no progress or no rounds left. Coins broken before a return of 1 stay broken.
int denom_ensure_count(int denomination, int wanted, unsigned budget, DenomCountFn count_coins, DenomBreakFn break_coin,
                       void* context) {
  if (count_coins == nullptr || break_coin == nullptr || !denom_is_valid(denomination)) return RESULT_INVALID_PARAM;
  if (wanted < 1) return 0;

  const int target = denomination - DENOM_MIN;
  int counts[DENOM_COUNT] = {};
  count_coins(counts, context);
  if (counts[target] >= wanted) return 0;

  // A budget of 0 still allows one break.
  const unsigned rounds = budget == 0 ? 1 : budget;
  for (unsigned r = 0; r < rounds; ++r) {
    int source = -1;
    // Picks the smallest coin above the target. If a break yields coins of the next size down, a
    // lone 2 reaches target 0 in two rounds: the 2 is broken first, then one of the resulting 1s.
    for (int i = target + 1; i < DENOM_COUNT; ++i) {
      if (counts[i] >= 1) {
        source = i;
        break;
      }
    }
    if (source < 0) return 1;

    // Kept for two uses: the callback sees the counts as they were before its break, and the
    // progress check compares against them.
    int before[DENOM_COUNT];
    std::memcpy(before, counts, sizeof counts);
    if (break_coin(source + DENOM_MIN, context, wanted, before) != 0) return 1;

    // Each count starts from zeros, like the first one, so old numbers can't remain or add up.
    std::memset(counts, 0, sizeof counts);
    count_coins(counts, context);
    bool progress = false;
    // Progress means more coins of some size below the one broken. Without this check a callback
    // that reports success but yields nothing smaller would be called again until the budget ran
    // out.
    for (int i = 0; i < source; ++i) progress = progress || counts[i] > before[i];
    if (!progress) return 1;
    if (counts[target] >= wanted) return 0;
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Coin classes

bool coin_class_parse(const char* text, int* out) {
  if (text == nullptr || out == nullptr) return false;
  for (int i = 0; i < COIN_CLASS_COUNT; ++i) {
    // The whole word must match, in either case: "KILO" gives 2, "kil" gives nothing and leaves
    // *out alone.
    if (equals_ignoring_case(text, kCoinClasses[i])) {
      *out = i;
      return true;
    }
  }
  return false;
}

const char* coin_class_name(int number) {
  // Unlike the names of statuses and denominations, an unknown number gives null here, so callers
  // must check before printing.
  return (number >= 0 && number < COIN_CLASS_COUNT) ? kCoinClasses[number] : nullptr;
}
