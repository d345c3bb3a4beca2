#include "core/coin_status.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Zeroes the whole record first, so node statuses start as 0 (unknown, untried) and no field is
// indeterminate. Nothing is validated: tests pass serial 0 or denominations 12 and 40 to get
// invalid coins.
CoinRecord make_coin(uint32_t sn, int8_t dn) {
  CoinRecord c;
  std::memset(&c, 0, sizeof c);
  c.serial_number = sn;
  c.denomination = dn;
  return c;
}

// ---------------------------------------------------------------------------
// Packing

TEST(CoinNodeStatus, PackAllAuthenticSuccess) {
  uint8_t st[COIN_NODE_COUNT];
  // Status 10 is 0xA, so two nodes fill a byte as 0xAA. Node 24 has no partner: its nibble sits
  // above the check nibble 9, giving 0xA9.
  std::memset(st, COIN_NODE_STATUS_AUTHENTIC_SUCCESS, sizeof st);
  uint8_t packed[COIN_NODE_STATUS_PACKED_SIZE];
  coin_node_status_pack(st, packed);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(packed[i], 0xAA) << i;
  EXPECT_EQ(packed[12], 0xA9);
}

TEST(CoinNodeStatus, PackPutsEvenNodesHighAndRoundTrips) {
  uint8_t st[COIN_NODE_COUNT];
  // Runs through every nibble value: nodes 14 and 15 make 0xEF, then nodes 16 and 17 wrap to 0 and
  // 1, so byte 8 equals byte 0.
  for (int i = 0; i < COIN_NODE_COUNT; ++i) st[i] = static_cast<uint8_t>(i % 16);
  uint8_t packed[COIN_NODE_STATUS_PACKED_SIZE];
  // Junk first: a byte that packing skipped or merely merged into would keep bits of 0xEE and fail
  // below.
  std::memset(packed, 0xEE, sizeof packed);
  coin_node_status_pack(st, packed);
  EXPECT_EQ(packed[0], 0x01);
  EXPECT_EQ(packed[1], 0x23);
  EXPECT_EQ(packed[7], 0xEF);
  EXPECT_EQ(packed[8], 0x01);
  EXPECT_EQ(packed[12], 0x89);  // node 24 is 24 % 16 = 8, then the check nibble

  uint8_t back[COIN_NODE_COUNT];
  coin_node_status_unpack(packed, back);
  EXPECT_EQ(std::memcmp(back, st, sizeof st), 0);

  // Only the low four bits are kept; the check nibble is not read back.
  st[0] = 0x3A;
  coin_node_status_pack(st, packed);
  EXPECT_EQ(packed[0] >> 4, 0x0A);
  // The low half is now 0 instead of 9, yet node 24 still unpacks to 8 from the high half.
  packed[12] = 0x80;
  coin_node_status_unpack(packed, back);
  EXPECT_EQ(back[24], 8);
}

// The fill with 15 makes the clearing visible, since make_coin already returns zeroed statuses.
// The calls with null have no expectation; they pass by returning.
TEST(CoinNodeStatus, ClearAndMissingArguments) {
  CoinRecord c = make_coin(1, 0);
  std::memset(c.node_status, 15, sizeof c.node_status);
  coin_node_status_clear(&c);
  for (uint8_t s : c.node_status) EXPECT_EQ(s, 0);
  coin_node_status_clear(nullptr);
  coin_node_status_pack(nullptr, nullptr);
  coin_node_status_unpack(nullptr, nullptr);
}

// ---------------------------------------------------------------------------
// Make and record

TEST(CoinNodeStatus, MakeTable) {
  // Columns: outcome 0 none, 1 net error, 2 server error, 3 timeout, 4 success, 9 other.
  const int outcomes[] = {0, 1, 2, 3, 4, 9};
  // expect[i] answers outcomes[i]. Bands lack some statuses, so outcomes fold: authentic has no
  // timeout and uses net error (8), failed has no untried and uses timeout (12), and unknown has
  // no success and uses untried (0).
  struct Row {
    int verdict;
    int expect[6];
  } rows[] = {
      {COIN_VERDICT_AUTHENTIC, {7, 8, 9, 8, 10, 7}},
      {COIN_VERDICT_FAILED, {12, 13, 14, 12, 15, 12}},
      {COIN_VERDICT_UNKNOWN, {0, 1, 2, 3, 0, 0}},
      {7, {0, 1, 2, 3, 0, 0}},  // any other verdict reads as unknown
  };
  for (const Row& r : rows)
    for (int i = 0; i < 6; ++i)
      EXPECT_EQ(coin_node_status_make(r.verdict, outcomes[i]), r.expect[i])
          << "verdict " << r.verdict << " outcome " << outcomes[i];
}

TEST(CoinNodeStatus, RecordTable) {
  // passed counts only with COIN_OUTCOME_SUCCESS; the other rows vary it to show it is ignored. An
  // outcome that is neither success, net error nor timeout is recorded as a server error: 11 with
  // COIN_OUTCOME_NONE gives 9, and 5 with the undefined outcome 9 gives 2, where
  // coin_node_status_make would give 7 and 0.
  struct Row {
    NodeCoinStatus previous;
    bool passed;
    int outcome;
    NodeCoinStatus expect;
  } rows[] = {
      // An answer decides the verdict whatever came before.
      {12, true, COIN_OUTCOME_SUCCESS, 10},
      {10, false, COIN_OUTCOME_SUCCESS, 15},
      {0, true, COIN_OUTCOME_SUCCESS, 10},
      // Otherwise the verdict stays and the outcome is remembered.
      {10, false, COIN_OUTCOME_TIMEOUT, 8},
      {10, true, COIN_OUTCOME_NET_ERROR, 8},
      {7, true, COIN_OUTCOME_SERVER_ERROR, 9},
      {11, false, COIN_OUTCOME_NONE, 9},
      {15, true, COIN_OUTCOME_NET_ERROR, 13},
      {15, true, COIN_OUTCOME_TIMEOUT, 12},
      {12, false, COIN_OUTCOME_SERVER_ERROR, 14},
      {200, false, COIN_OUTCOME_TIMEOUT, 12},  // above 15 counts as failed
      {0, false, COIN_OUTCOME_SERVER_ERROR, 2},
      {3, false, COIN_OUTCOME_NET_ERROR, 1},
      {1, false, COIN_OUTCOME_TIMEOUT, 3},
      {5, false, 9, 2},
  };
  for (const Row& r : rows)
    EXPECT_EQ(coin_node_status_record(r.previous, r.passed, r.outcome), r.expect)
        << int(r.previous) << " " << r.passed << " " << r.outcome;
}

// ---------------------------------------------------------------------------
// Names, letters, bands

TEST(CoinNodeStatus, NamesLettersVerdictsOutcomes) {
  // Values without a name still belong to a band: 4 and 6 read as unknown, 11 as authentic with a
  // timeout, 16 and 255 as failed with no outcome. Case matters in the letters: n is a net error
  // on an unknown coin, N on an authentic one.
  struct Row {
    NodeCoinStatus s;
    const char* name;
    char letter;
    int verdict;
    int outcome;
  } rows[] = {
      {0, "Unknown/Untried", '.', 0, 0},
      {1, "Unknown/NetError", 'n', 0, 1},
      {2, "Unknown/ServerError", 's', 0, 2},
      {3, "Unknown/Timeout", 't', 0, 3},
      {4, "Reserved", '?', 0, 0},
      {6, "Reserved", '?', 0, 0},
      {7, "Authentic/Untried", 'a', 1, 0},
      {8, "Authentic/NetError", 'N', 1, 1},
      {9, "Authentic/ServerError", 'S', 1, 2},
      {10, "Authentic/Success", 'A', 1, 4},
      {11, "Reserved", '?', 1, 3},
      {12, "Failed/Timeout", 'T', 2, 3},
      {13, "Failed/NetError", 'X', 2, 1},
      {14, "Failed/ServerError", 'E', 2, 2},
      {15, "Failed/Success", 'F', 2, 4},
      {16, "Reserved", '?', 2, 0},
      {255, "Reserved", '?', 2, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(int(r.s));
    EXPECT_STREQ(coin_node_status_name(r.s), r.name);
    EXPECT_EQ(coin_node_status_letter(r.s), r.letter);
    EXPECT_EQ(coin_node_status_verdict(r.s), r.verdict);
    EXPECT_EQ(coin_node_status_outcome(r.s), r.outcome);
  }
}

TEST(CoinNodeStatus, StringGroupsLettersInFives) {
  uint8_t st[COIN_NODE_COUNT];
  // Nodes 20 to 24 form the last group. The two odd statuses below land at the fourth place of
  // group one and the third place of group two, which would show a misplaced space.
  for (int i = 0; i < COIN_NODE_COUNT; ++i) st[i] = static_cast<uint8_t>(i < 20 ? 10 : 15);
  st[3] = 0;
  st[7] = 13;
  char out[COIN_NODE_STATUS_STRING_SIZE];
  coin_node_status_string(st, coin_node_status_letter, out);
  EXPECT_STREQ(out, "AAA.A AAXAA AAAAA AAAAA FFFFF");
  // 25 letters and 4 spaces, one less than the buffer size, which leaves room for the terminator.
  EXPECT_EQ(std::strlen(out), 29u);

  // A second letter function shows that the grouping is independent of the alphabet: 0 at node 3
  // becomes o, and 13 at node 7 becomes x.
  coin_node_status_string(
      st, [](NodeCoinStatus s) { return s >= 12 ? 'x' : 'o'; }, out);
  EXPECT_STREQ(out, "ooooo ooxoo ooooo ooooo xxxxx");

  // out still holds the previous text, so an empty result proves it was overwritten and not just
  // left alone.
  coin_node_status_string(nullptr, coin_node_status_letter, out);
  EXPECT_STREQ(out, "");
  coin_node_status_string(st, nullptr, out);
  EXPECT_STREQ(out, "");
}

TEST(CoinNodeStatus, CountsByBand) {
  CoinRecord c = make_coin(5, 0);
  // Band edges 6/7 and 11/12, and values above 15 counting as failed.
  const uint8_t st[COIN_NODE_COUNT] = {0,  1,  2,   3, 4, 6,  7,  8,  9,  10, 11,  12, 13,
                                       14, 15, 200, 0, 0, 10, 10, 10, 10, 12, 255, 5};
  std::memcpy(c.node_status, st, sizeof st);
  // Unknown: 0, 1, 2, 3, 4, 6, 0, 0, 5. Authentic: 7 to 11 and four more 10s. Failed: 12 to 15,
  // 200, 12, 255. The sum 9 + 9 + 7 = 25 shows that each node falls in exactly one band.
  EXPECT_EQ(coin_node_status_count_unknown(&c), 9);
  EXPECT_EQ(coin_node_status_count_authentic(&c), 9);
  EXPECT_EQ(coin_node_status_count_failed(&c), 7);
  EXPECT_EQ(coin_node_status_count_unknown(nullptr), 0);
  EXPECT_EQ(coin_node_status_count_authentic(nullptr), 0);
  EXPECT_EQ(coin_node_status_count_failed(nullptr), 0);
}

// ---------------------------------------------------------------------------
// Denomination table

TEST(Denomination, TableValuesAndNames) {
  // A null text marks an invalid denomination and so also sets the expected validity. -9 and 12
  // lie just outside the range on either side.
  struct Row {
    int dn;
    uint64_t units;
    double tk;
    const char* name;
    const char* text;
  } rows[] = {
      {-9, 0, 0, "invalid", nullptr},
      {-8, 1, 1e-8, "micro-micro", "0.00000001"},
      {-7, 10, 1e-7, "(reserved)", "0.0000001"},
      {-6, 100, 1e-6, "micro", "0.000001"},
      {-3, 100000, 0.001, "milli", "0.001"},
      {-1, 10000000, 0.1, "deci", "0.1"},
      {0, 100000000, 1, "unit", "1"},
      {2, 10000000000ull, 100, "hecto", "100"},
      {4, 1000000000000ull, 1e4, "10k", "10000"},
      {6, 100000000000000ull, 1e6, "mega", "1000000"},
      {7, 1000000000000000ull, 1e7, "10M", "10000000"},
      {11, 10000000000000000000ull, 1e11, "100G", "100000000000"},
      {12, 0, 0, "invalid", nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.dn);
    EXPECT_EQ(denom_is_valid(r.dn), r.text != nullptr);
    EXPECT_EQ(denom_units(r.dn), r.units);
    EXPECT_DOUBLE_EQ(denom_value_tk(r.dn), r.tk);
    // denom_to_tk ends at 6, so the rows for 7 and 11 expect 0 here although denom_value_tk gives
    // 1e7 and 1e11.
    EXPECT_DOUBLE_EQ(denom_to_tk(r.dn), r.dn <= 6 ? r.tk : 0.0);
    EXPECT_STREQ(denom_name(r.dn), r.name);
    char text[32] = "junk";
    if (r.text != nullptr) {
      EXPECT_EQ(denom_format_value(r.dn, text, sizeof text), RESULT_SUCCESS);
      EXPECT_STREQ(text, r.text);
    } else {
      EXPECT_EQ(denom_format_value(r.dn, text, sizeof text), RESULT_INVALID_PARAM);
    }
  }
  // Units are exact powers of ten across the whole table.
  for (int d = -7; d <= 11; ++d) EXPECT_EQ(denom_units(d), denom_units(d - 1) * 10) << d;
}

TEST(Denomination, FormatValueOutputRules) {
  char small[4];
  EXPECT_EQ(denom_format_value(0, nullptr, 8), RESULT_INVALID_PARAM);
  EXPECT_EQ(denom_format_value(0, small, 0), RESULT_INVALID_PARAM);
  EXPECT_EQ(denom_format_value(-3, small, sizeof small), RESULT_INVALID_PARAM);  // "0.001" needs 6
  EXPECT_STREQ(small, "");
  // The exact fit: five characters and the terminator.
  char fits[6];
  EXPECT_EQ(denom_format_value(-3, fits, sizeof fits), RESULT_SUCCESS);
  EXPECT_STREQ(fits, "0.001");
}

TEST(Denomination, ValidityOfCoins) {
  // A valid coin needs both a non-zero serial number and a denomination in range; each bad coin
  // here breaks just one of the two.
  const CoinRecord good = make_coin(1, 11);
  const CoinRecord no_sn = make_coin(0, 0);
  const CoinRecord bad_dn = make_coin(7, 12);
  EXPECT_TRUE(coin_is_valid(&good));
  EXPECT_FALSE(coin_is_valid(&no_sn));
  EXPECT_FALSE(coin_is_valid(&bad_dn));
  EXPECT_FALSE(coin_is_valid(nullptr));
  EXPECT_FALSE(coin_sn_is_valid(0));
  EXPECT_TRUE(coin_sn_is_valid(UINT32_MAX));
}

TEST(Denomination, FromValue) {
  // Values that must not match: 1e7 belongs to denomination 7, above the range searched; 0.0010001
  // is off by 1e-7, far more than 1e-12; 0.0 misses the smallest value by 1e-8.
  struct Row {
    double tk;
    bool found;
    int dn;
  } rows[] = {{0.00000001, true, -8}, {0.001, true, -3}, {1.0, true, 0},        {1000000.0, true, 6},
              {1e7, false, 0},        {0.5, false, 0},   {0.0010001, false, 0}, {0.0, false, 0}};
  for (const Row& r : rows) {
    // 99 is no denomination, so an output that was never written cannot pass for a found one.
    int8_t dn = 99;
    EXPECT_EQ(denom_from_value(r.tk, &dn), r.found) << r.tk;
    if (r.found) {
      EXPECT_EQ(dn, r.dn) << r.tk;
    }
  }
  EXPECT_FALSE(denom_from_value(1.0, nullptr));
}

TEST(Denomination, ForAmountAllowsTheTolerance) {
  // The value 1 needs 1 * 0.99999 = 0.99999: 0.999995 reaches it, while 0.99998 does not and drops
  // to -1. The value 10 needs 9.9999, which 9.99995 reaches. An answer of -8 does not prove that
  // the amount covers a coin, since 0 and -5 give it too.
  struct Row {
    double tk;
    int dn;
  } rows[] = {{0.999995, 0}, {0.99998, -1}, {1.0, 0},   {9.99995, 1}, {250.0, 2},
              {1e12, 11},    {0.0, -8},     {-5.0, -8}, {1e-9, -8}};
  for (const Row& r : rows) EXPECT_EQ(denom_for_amount(r.tk), r.dn) << r.tk;
}

TEST(Denomination, LargestDivisor) {
  // 250000000 leaves a remainder with 10^8 but is 25 times 10^7, hence -1. UINT64_MAX ends in 5,
  // so 1 is the only power of ten that divides it. 3 * 10^18 is less than 10^19, which rules out
  // 11, and is three times the value of 10.
  struct Row {
    uint64_t units;
    int dn;
  } rows[] = {{300000000, 0},
              {250000000, -1},
              {0, -8},
              {1, -8},
              {7, -8},
              {10, -7},
              {100000000, 0},
              {UINT64_MAX, -8},
              {10000000000000000000ull, 11},
              {3000000000000000000ull, 10}};
  for (const Row& r : rows) EXPECT_EQ(denom_largest_divisor(r.units), r.dn) << r.units;
}

TEST(Denomination, SmallestEnabledAbove) {
  uint8_t enabled[DENOM_COUNT] = {};
  enabled[-8 + 8] = 1;  // -8 is never considered
  enabled[-6 + 8] = 1;
  enabled[0 + 8] = 1;
  enabled[11 + 8] = 1;
  // The comparison is strict: 99 units still find -6 (100 units), but 100 units move on to 0.
  // UINT64_MAX exceeds even the 10^19 units of denomination 11, so nothing fits.
  struct Row {
    uint64_t units;
    int dn;
  } rows[] = {{0, -6}, {99, -6}, {100, 0}, {99999999, 0}, {100000000, 11}, {UINT64_MAX, DENOM_NONE}};
  for (const Row& r : rows) EXPECT_EQ(denom_smallest_enabled_above(enabled, r.units), r.dn) << r.units;
  EXPECT_EQ(denom_smallest_enabled_above(nullptr, 0), DENOM_NONE);
  // The initializer marks index 0 alone, which is -8; the search starts at -7 and finds nothing.
  const uint8_t only_min[DENOM_COUNT] = {1};
  EXPECT_EQ(denom_smallest_enabled_above(only_min, 0), DENOM_NONE);
}

TEST(Denomination, CoinsTotalUnits) {
  std::vector<CoinRecord> coins = {make_coin(1, 0), make_coin(2, -8), make_coin(3, 2), make_coin(4, 40) /* skipped */};
  // Starts non-zero so that a total that was never written is noticed.
  uint64_t total = 99;
  EXPECT_EQ(coins_total_units(coins.data(), coins.size(), &total), 0);
  EXPECT_EQ(total, 100000000ull + 1 + 10000000000ull);

  // A null array counts as no coins, whatever the count says.
  EXPECT_EQ(coins_total_units(nullptr, 3, &total), 0);
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(coins_total_units(coins.data(), 0, &total), 0);
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(coins_total_units(coins.data(), 1, nullptr), RESULT_INVALID_PARAM);

  // One 100G coin needs the full unsigned range; a second one overflows it.
  std::vector<CoinRecord> big = {make_coin(1, 11)};
  EXPECT_EQ(coins_total_units(big.data(), 1, &total), 0);
  EXPECT_EQ(total, 10000000000000000000ull);
  // 2 * 10^19 is more than 2^64 - 1, about 1.84 * 10^19. Callers must look at the return value,
  // because a total of 0 is also the correct sum of no coins.
  big.push_back(make_coin(2, 11));
  EXPECT_EQ(coins_total_units(big.data(), 2, &total), -1);
  EXPECT_EQ(total, 0u);
}

TEST(Denomination, ChangeBudget) {
  // From 2 to 0 for 5 coins: 2 + 5 + 1 = 8. From 20 to -20 is cut to 11 and -8, so 19 + 1 + 1 =
  // 21. Wanting UINT_MAX - 19 would come to UINT_MAX + 1 and is held at UINT_MAX; UINT_MAX - 21
  // comes to UINT_MAX - 1 and needs no cap.
  struct Row {
    int from, to;
    unsigned wanted;
    unsigned budget;
  } rows[] = {
      {0, 0, 5, 0},
      {-1, 0, 5, 0},  // target not lower
      {2, 0, 5, 8},
      {2, 0, 0, 4},
      {2, 0, 1, 4},                       // steps + max(wanted, 1) + 1
      {20, -20, 1, 21},                   // capped at 11 and -8
      {11, -8, UINT_MAX - 19, UINT_MAX},  // overflow saturates
      {11, -8, UINT_MAX - 21, UINT_MAX - 1},
  };
  for (const Row& r : rows)
    EXPECT_EQ(denom_change_budget(r.from, r.to, r.wanted), r.budget) << r.from << " -> " << r.to << " x" << r.wanted;
}

TEST(Denomination, CountsShortLooksOnlyBelowTheDenomination) {
  int counts[DENOM_COUNT] = {};
  int targets[DENOM_COUNT] = {};
  targets[-8 + 8] = 2;
  counts[-8 + 8] = 1;   // -8 short
  targets[-7 + 8] = 5;  // -7 short too, but only seen from -6 up
  counts[0 + 8] = 0;
  targets[0 + 8] = 3;  // 0 short
  // With 1 entry just -8 is looked at, and it is short (1 of 2); with 0 entries nothing is. For -8
  // and -100 no lower denomination exists, so neither can be short.
  struct Row {
    int entries, dn;
    bool shorter;
  } rows[] = {{20, -7, true}, {20, -8, false}, {20, 11, true}, {0, 11, false}, {1, 11, true}, {20, -100, false}};
  for (const Row& r : rows)
    EXPECT_EQ(denom_counts_short(counts, targets, r.entries, r.dn), r.shorter)
        << "entries " << r.entries << " dn " << r.dn;

  // -7 looks at -8 only: with -8 satisfied, -7's own shortage is not seen.
  counts[-8 + 8] = 2;
  EXPECT_FALSE(denom_counts_short(counts, targets, 20, -7));
  EXPECT_TRUE(denom_counts_short(counts, targets, 20, -6));
  // Only indexes below entries: 0 is at index 8.
  counts[-7 + 8] = 5;
  // 8 entries cover -8 to -1, which all meet their targets by now. The ninth adds denomination 0,
  // holding 0 of 3.
  EXPECT_FALSE(denom_counts_short(counts, targets, 8, 11));
  EXPECT_TRUE(denom_counts_short(counts, targets, 9, 11));
  EXPECT_FALSE(denom_counts_short(nullptr, targets, 20, 11));
  EXPECT_FALSE(denom_counts_short(counts, nullptr, 20, 11));
}

// ---------------------------------------------------------------------------
// Breaking coins until a count is reached

// A fake wallet: counts per denomination; a break turns one coin into ten of
// the next lower denomination unless told to fail or to gain nothing.
struct FakeWallet {
  int counts[DENOM_COUNT] = {};
  bool fail_breaks = false;
  bool breaks_gain_nothing = false;
  std::vector<int> broken;  // denominations asked to break, in order
  int count_calls = 0;

  // No range check: dn must lie between DENOM_MIN and DENOM_MAX.
  int& at(int dn) { return counts[dn - DENOM_MIN]; }

  // Counting the calls lets a test prove that an answer was given without asking for the counts.
  static void count(int out[DENOM_COUNT], void* ctx) {
    auto* w = static_cast<FakeWallet*>(ctx);
    ++w->count_calls;
    std::memcpy(out, w->counts, sizeof w->counts);
  }
  // The request is recorded before the failure switches are read, so broken lists attempts, not
  // successes. Value is preserved: one coin goes and ten worth a tenth each arrive. dn - 1 stays
  // in the table because the coin to break is larger than a valid target, so dn is at least -7.
  static int split(int dn, void* ctx, int, const int[DENOM_COUNT]) {
    auto* w = static_cast<FakeWallet*>(ctx);
    w->broken.push_back(dn);
    if (w->fail_breaks) return 1;
    // Reports success with unchanged counts, so the caller can notice the lack of progress from
    // the counts alone.
    if (w->breaks_gain_nothing) return 0;
    w->at(dn) -= 1;
    w->at(dn - 1) += 10;
    return 0;
  }
};

int ensure(FakeWallet& w, int dn, int wanted, unsigned budget) {
  return denom_ensure_count(dn, wanted, budget, FakeWallet::count, FakeWallet::split, &w);
}

TEST(DenomEnsureCount, ArgumentsAndImmediateAnswers) {
  FakeWallet w;
  EXPECT_EQ(denom_ensure_count(0, 1, 5, nullptr, FakeWallet::split, &w), RESULT_INVALID_PARAM);
  EXPECT_EQ(denom_ensure_count(0, 1, 5, FakeWallet::count, nullptr, &w), RESULT_INVALID_PARAM);
  EXPECT_EQ(ensure(w, 12, 1, 5), RESULT_INVALID_PARAM);
  EXPECT_EQ(ensure(w, 0, 0, 5), 0);
  // Covers the rejected calls above as well: they too ended before counting.
  EXPECT_EQ(w.count_calls, 0) << "nothing wanted: no count";
  // Holding exactly the wanted number is enough.
  w.at(0) = 3;
  EXPECT_EQ(ensure(w, 0, 3, 5), 0);
  EXPECT_TRUE(w.broken.empty());
}

TEST(DenomEnsureCount, NoLargerCoinAnswersOneWithoutBreaking) {
  FakeWallet w;
  // One of five is held and nothing larger exists, so the answer is 1 although ten rounds are
  // allowed. The fifty coins of -1 are not merged upwards.
  w.at(0) = 1;
  w.at(-1) = 50;  // smaller coins do not help
  EXPECT_EQ(ensure(w, 0, 5, 10), 1);
  EXPECT_TRUE(w.broken.empty());
}

TEST(DenomEnsureCount, BreaksNearestLargerCoinsUntilReached) {
  FakeWallet w;
  w.at(2) = 1;  // 100 TK
  w.at(5) = 1;  // never needed: the nearest larger coin goes first
  // Wanting 12 coins of 1 TK: break the 100 into ten 10s, one 10 into ten 1s,
  // then another 10.
  EXPECT_EQ(ensure(w, 0, 12, denom_change_budget(2, 0, 12)), 0);
  // The nearest larger coin is looked up again each round: first 2, then the new coins of 1. The
  // second break yields 10 coins, short of 12, and the third makes 20. That takes 3 of the 2 + 12
  // + 1 = 15 rounds allowed.
  EXPECT_EQ(w.broken, (std::vector<int>{2, 1, 1}));
  EXPECT_EQ(w.at(0), 20);
  EXPECT_EQ(w.at(5), 1);
}

TEST(DenomEnsureCount, StopsOnFailureNoProgressOrBudget) {
  // Each row holds one coin of 2 and wants 12 of 0, which takes three breaks. A budget of exactly
  // 3 succeeds, so the count is checked once more after the last allowed break.
  struct Row {
    const char* what;
    bool fail, nothing;
    unsigned budget;
    int rc;
    size_t breaks;
  } rows[] = {
      {"break fails", true, false, 10, 1, 1},         {"break gains nothing", false, true, 10, 1, 1},
      {"budget of one round", false, false, 1, 1, 1}, {"budget 0 means one round", false, false, 0, 1, 1},
      {"enough rounds", false, false, 3, 0, 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    FakeWallet w;
    w.at(2) = 1;
    w.fail_breaks = r.fail;
    w.breaks_gain_nothing = r.nothing;
    EXPECT_EQ(ensure(w, 0, 12, r.budget), r.rc);
    EXPECT_EQ(w.broken.size(), r.breaks);
  }
}

TEST(DenomEnsureCount, ProgressBelowTheTargetCounts) {
  // A break that only adds coins below the target is progress; the rounds go
  // on while the budget lasts.
  struct Ctx {
    // Lambdas without captures convert to the plain callback types, so their state has to travel
    // through the context pointer.
    int counts[DENOM_COUNT] = {};
    int rounds = 0;
  } ctx;
  // The break below never uses up these three coins, so a larger coin is always at hand and the
  // budget alone ends the loop: four rounds, then 1.
  ctx.counts[1 - DENOM_MIN] = 3;
  auto count = [](int out[DENOM_COUNT], void* c) {
    std::memcpy(out, static_cast<Ctx*>(c)->counts, sizeof(int) * DENOM_COUNT);
  };
  auto split = [](int, void* c, int, const int*) {
    auto* x = static_cast<Ctx*>(c);
    ++x->rounds;
    x->counts[-8 - DENOM_MIN] += 1;
    return 0;
  };
  EXPECT_EQ(denom_ensure_count(0, 1, 4, count, split, &ctx), 1);
  EXPECT_EQ(ctx.rounds, 4);
}

// ---------------------------------------------------------------------------
// Coin classes

TEST(CoinClass, ParseAndName) {
  // "meg" and "megas" show that the whole word must match, not a prefix of it.
  struct Row {
    const char* text;
    bool ok;
    int number;
  } rows[] = {{"bit", true, 0},  {"BYTE", true, 1},  {"Kilo", true, 2}, {"MEGA", true, 3},   {"giga", true, 4},
              {"epic", true, 5}, {"tera", false, 0}, {"meg", false, 0}, {"megas", false, 0}, {"", false, 0}};
  for (const Row& r : rows) {
    // -1 is no class number, so a missing write shows up as a mismatch.
    int n = -1;
    EXPECT_EQ(coin_class_parse(r.text, &n), r.ok) << r.text;
    if (r.ok) {
      EXPECT_EQ(n, r.number) << r.text;
    }
  }
  int n;
  EXPECT_FALSE(coin_class_parse(nullptr, &n));
  EXPECT_FALSE(coin_class_parse("bit", nullptr));
  EXPECT_STREQ(coin_class_name(0), "bit");
  EXPECT_STREQ(coin_class_name(5), "epic");
  // The first number past the end and the one before the start both give null, so callers must
  // check before printing the name.
  EXPECT_EQ(coin_class_name(6), nullptr);
  EXPECT_EQ(coin_class_name(-1), nullptr);
}

}  // namespace
