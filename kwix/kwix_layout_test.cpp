/*
 * Checks the built-in layout table against counts, a bit rule and a transcribed list, and checks a
 * few small style functions by value. The table is read through its index, id and slug lookups,
 * and panes are compared as raw bytes, so a field in the wrong place fails as surely as a wrong
 * value. Named rows are turned into expected 14-byte panes, and the mobile form of each is then
 * derived from the desktop bytes just built. Legacy entries are compared with panes computed from
 * their id. The tests share no mutable state and can run in any order.
 */
#include "kwix/kwix_layout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The named layouts as published: id | slug | category | panes, each pane its
// bytes 0-5 and, after a slash, bytes 10-13 when these are not 02 02 02 02.
const char* const kPublishedNamed[] = {
    "| 0x100 | email-simple | email | 02 00 00 00 ff ff |",
    "| 0x101 | email-header-footer | email | 00 00 00 01 ff 0c; 02 00 00 00 ff ff; 04 00 00 00 ff 0a |",
    "| 0x102 | email-header-main | email | 00 00 00 01 ff 0c; 02 00 00 00 ff ff |",
    "| 0x103 | blog-right-sidebar | blog | 00 00 00 01 ff 0a; 02 00 00 00 46 ff; 03 00 00 00 1e ff; 04 00 00 00 ff 08 "
    "|",
    "| 0x104 | blog-left-sidebar | blog | 00 00 00 01 ff 0a; 01 00 00 00 19 ff; 02 00 00 00 4b ff; 04 00 00 00 ff 08 |",
    "| 0x105 | app-triple-column | app | 00 00 00 01 ff 08; 01 00 00 00 12 ff; 02 00 00 00 40 ff; 03 00 00 00 12 ff; "
    "04 00 00 00 ff 06 |",
    "| 0x106 | dashboard-left-rail | dashboard | 00 00 00 00 ff 08; 01 00 00 07 12 ff; 02 00 00 00 52 ff; 04 00 00 00 "
    "ff 06 |",
    "| 0x107 | dashboard-left-rail-nofooter | dashboard | 00 00 00 00 ff 08; 01 00 00 07 14 ff; 02 00 00 00 ff ff |",
    "| 0x108 | landing-hero | landing | 00 00 00 01 ff 1c / 03 04 03 04; 02 00 00 00 ff ff; 04 00 00 00 ff 0c |",
    "| 0x109 | split-screen-2 | landing | 00 00 00 01 ff 08; 02 00 00 00 32 ff; 02 01 00 00 32 ff |",
    "| 0x10a | split-screen-2-footer | landing | 00 00 00 01 ff 08; 02 00 00 00 32 ff; 02 01 00 00 32 ff; 04 00 00 00 "
    "ff 08 |",
    "| 0x10b | grid-3-col | grid | 00 00 00 01 ff 0a; 02 00 00 00 21 ff; 02 01 00 00 22 ff; 02 02 00 00 21 ff; 04 00 "
    "00 00 ff 08 |",
    "| 0x10c | grid-2x2 | grid | 00 00 00 01 ff 08; 02 00 00 00 ff ff; 02 01 00 00 ff ff; 02 00 01 00 ff ff; 02 01 01 "
    "00 ff ff; 04 00 00 00 ff 06 |",
    "| 0x10d | grid-2x2-bare | grid | 02 00 00 00 ff ff; 02 01 00 00 ff ff; 02 00 01 00 ff ff; 02 01 01 00 ff ff |",
    "| 0x10e | grid-3x2 | grid | 00 00 00 01 ff 08; 02 00 00 00 ff ff; 02 01 00 00 ff ff; 02 02 00 00 ff ff; 02 00 01 "
    "00 ff ff; 02 01 01 00 ff ff; 02 02 01 00 ff ff |",
    "| 0x10f | grid-4-col | grid | 00 00 00 01 ff 0a; 02 00 00 00 19 ff; 02 01 00 00 19 ff; 02 02 00 00 19 ff; 02 03 "
    "00 00 19 ff; 04 00 00 00 ff 08 |",
    "| 0x110 | shop-filters-left | ecommerce | 00 00 00 01 ff 0a; 01 00 00 00 16 ff; 02 00 00 00 4e ff; 04 00 00 00 ff "
    "08 |",
    "| 0x111 | shop-product-detail | ecommerce | 00 00 00 01 ff 0a; 02 00 00 00 32 ff; 02 01 00 00 32 ff; 04 00 00 00 "
    "ff 08 |",
    "| 0x112 | portfolio-3col | portfolio | 00 00 00 01 ff 08; 02 00 00 00 ff ff; 02 01 00 00 ff ff; 02 02 00 00 ff ff "
    "|",
    "| 0x113 | docs-full-left-nav | docs | 00 00 00 00 ff 08; 01 00 00 07 18 ff; 02 00 00 00 ff ff |",
    "| 0x114 | docs-left-right-toc | docs | 00 00 00 01 ff 08; 01 00 00 00 14 ff; 02 00 00 00 37 ff; 03 00 00 00 19 "
    "ff; 04 00 00 00 ff 06 |",
    "| 0x115 | magazine-main-rail | news | 00 00 00 01 ff 0c; 02 00 00 00 2d ff; 02 01 00 00 1e ff; 03 00 00 00 19 ff; "
    "04 00 00 00 ff 08 |",
    "| 0x116 | ombrix-receipt | email | 00 00 00 00 ff 0a; 02 00 00 00 ff ff |",
    "| 0x117 | ombrix-newsletter | email | 00 00 00 01 ff 0f; 02 00 00 00 32 ff; 02 01 00 00 32 ff; 04 00 00 00 ff 0c "
    "|",
    "| 0x118 | modal-center | overlay | 02 00 00 00 ff ff; 05 00 00 00 32 3c / 04 04 04 04 |",
    "| 0x119 | modal-over-app | overlay | 00 00 00 01 ff 08; 02 00 00 00 ff ff; 05 00 00 00 28 32 |",
    "| 0x11a | alert-banner-main | email | 00 00 00 00 ff 08; 02 00 00 00 ff ff; 04 00 00 00 ff 08 |",
    "| 0x11b | pricing-3 | landing | 00 00 00 01 ff 0c; 02 00 00 00 ff ff; 02 01 00 00 ff ff; 02 02 00 00 ff ff; 04 00 "
    "00 00 ff 0a |",
    "| 0x11c | contact-split | landing | 00 00 00 01 ff 0a; 02 00 00 00 ff ff; 02 01 00 00 ff ff; 04 00 00 00 ff 08 |",
    "| 0x11d | inbox-list-detail | app | 00 00 00 01 ff 08; 01 00 00 00 20 ff; 02 00 00 00 44 ff |",
    "| 0x11e | timeline-single | social | 00 00 00 01 ff 0a; 02 00 00 00 ff ff; 04 00 00 00 ff 08 |",
    "| 0x11f | settings-nav-main | app | 00 00 00 00 ff 08; 01 00 00 01 1c ff; 02 00 00 00 ff ff |",
    "| 0x120 | invoice-document | document | 00 00 00 00 ff 0f; 02 00 00 00 ff ff; 04 00 00 00 ff 0c |",
    "| 0x121 | compare-two | landing | 00 00 00 01 ff 0a; 02 00 00 00 ff ff; 02 01 00 00 ff ff; 04 00 00 00 ff 08 |",
    "| 0x122 | holy-grail | classic | 00 00 00 01 ff 0a; 01 00 00 00 14 ff; 02 00 00 00 3c ff; 03 00 00 00 14 ff; 04 "
    "00 00 00 ff 08 |",
    "| 0x123 | holy-grail-tall-sides | classic | 00 00 00 01 ff 0a; 01 00 00 06 12 ff; 02 00 00 00 ff ff; 03 00 00 06 "
    "12 ff; 04 00 00 00 ff 08 |",
    "| 0x124 | top-nav-main | classic | 00 00 00 01 ff 0c; 02 00 00 00 ff ff |",
    "| 0x125 | bottom-nav-shell | app | 02 00 00 00 ff ff; 04 00 00 01 ff 0a |",
    "| 0x126 | media-watch | media | 00 00 00 01 ff 08; 02 00 00 00 46 ff; 03 00 00 00 1e ff |",
    "| 0x127 | kanban-3 | app | 00 00 00 01 ff 08; 02 00 00 00 ff ff; 02 01 00 00 ff ff; 02 02 00 00 ff ff |",
    "| 0x128 | report-cover | document | 02 00 00 00 ff ff / 0a 0f 0a 0f |",
    "| 0x129 | report-body | document | 00 00 00 00 ff 06; 02 00 00 00 48 ff; 03 00 00 00 1c ff; 04 00 00 00 ff 06 |",
    "| 0x12a | auth-card | landing | 02 00 00 00 ff ff; 05 00 00 00 24 37 / 04 04 04 04 |",
    "| 0x12b | map-content | app | 00 00 00 01 ff 08; 02 00 00 00 48 ff; 03 00 00 00 1c ff |",
    "| 0x12c | wizard-steps | app | 00 00 00 00 ff 0c; 02 00 00 00 ff ff; 04 00 00 00 ff 0a |",
    "| 0x12d | empty-state | app | 02 00 00 00 ff ff / 0c 0f 0c 0f |",
    "| 0x12e | obweb-marketing-full | obweb | 00 00 00 01 ff 0a; 01 00 00 00 14 ff; 02 00 00 00 37 ff; 03 00 00 00 19 "
    "ff; 04 00 00 00 ff 0c |",
    "| 0x12f | legal-longform | document | 00 00 00 00 ff 0a; 02 00 00 00 ff ff; 04 00 00 00 ff 0a |",
    "| 0x130 | dual-list | app | 00 00 00 00 ff 08; 02 00 00 00 ff ff; 02 01 00 00 ff ff; 04 00 00 00 ff 08 |",
    "| 0x131 | status-1x4 | dashboard | 00 00 00 01 ff 08; 02 00 00 00 ff ff; 02 01 00 00 ff ff; 02 02 00 00 ff ff; 02 "
    "03 00 00 ff ff; 04 00 00 00 ff 06 |",
};

// Strips spaces only, not tabs or line ends. The npos test covers an empty or all-space string,
// for which substr would throw.
std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// Empty pieces at the front or in the middle are kept, but getline yields nothing after a final
// separator. A row such as "| a | b |" therefore gives three pieces: an empty one, " a " and " b
// ".
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) out.push_back(cur);
  return out;
}

// Reads tokens parted by whitespace as base 16, so "ff 0a" gives 255 and 10. Any '/' or ';' has to
// be split off first, because stoul throws on a token that does not start with a hex number.
std::vector<uint8_t> hex_bytes(const std::string& s) {
  std::vector<uint8_t> out;
  std::istringstream in(s);
  std::string tok;
  while (in >> tok) out.push_back((uint8_t)std::stoul(tok, nullptr, 16));
  return out;
}

// Copies the pane's first 14 bytes as they lie in memory, which ties the tests to the field order
// of KwixPane: role at 0, column at 1, row at 2, width at 4. The pointer must not be null.
std::vector<uint8_t> pane_bytes(const KwixPane* p) {
  const uint8_t* b = (const uint8_t*)p;
  return std::vector<uint8_t>(b, b + 14);
}

// The totals follow from the two id blocks. There are 256 legacy and 50 named layouts, each with a
// mobile partner, so 2 * 306 = 612. Legacy panes add up to 2112 and named ones to 181, so 2 * 2293
// = 4586. Adding a layout changes both figures and the loop bounds below.
TEST(KwixLayoutTable, CountsAndOrder) {
  EXPECT_EQ(kwix_layout_count(), 612u);
  EXPECT_EQ(kwix_layout_pane_table_size(), 4586u);
  EXPECT_EQ(kwix_layout_at(612), nullptr);
  size_t panes = 0;
  std::set<std::string> slugs;
  for (size_t i = 0; i < 612; ++i) {
    const KwixLayout* e = kwix_layout_at(i);
    ASSERT_NE(e, nullptr);
    if (i) {
      // Strictly rising ids also prove that no id occurs twice.
      EXPECT_LT(kwix_layout_at(i - 1)->id, e->id);
    }
    // Comparing addresses, not contents, shows that both lookups lead to the very entry that the
    // index gives.
    EXPECT_EQ(kwix_layout_find(e->id), e);
    EXPECT_EQ(kwix_layout_find_slug(kwix_layout_slug(e)), e);
    EXPECT_TRUE(slugs.insert(kwix_layout_slug(e)).second);
    // Pairing has to be mutual: going to the partner and back must end at the starting id.
    EXPECT_EQ(kwix_layout_find(e->paired_id)->paired_id, e->id);
    // Desktop ids end at 0x131 and mobile ids start at 0x200, so the id alone decides the flag.
    EXPECT_EQ(e->mobile, e->id >= 0x200 ? 1 : 0);
    // Twenty is the legacy maximum, a 4 by 4 grid of main panes plus four bars.
    EXPECT_LE(e->pane_count, 20);
    panes += e->pane_count;
  }
  EXPECT_EQ(panes, 4586u);
  // These ids sit at the edges of the gaps: just past the named block, just before the mobile
  // block and just past its end. 0x10000 would turn into the valid id 0 if it were cut to 16 bits.
  EXPECT_EQ(kwix_layout_find(0x132), nullptr);
  EXPECT_EQ(kwix_layout_find(0x1FF), nullptr);
  EXPECT_EQ(kwix_layout_find(0x332), nullptr);
  EXPECT_EQ(kwix_layout_find(0x10000), nullptr);
  EXPECT_EQ(kwix_layout_paired_id(0x132), 0xFFFFFFFFu);
  // Legacy slugs stop at "legacy-ff"; id 0x100 is already the first named layout.
  EXPECT_EQ(kwix_layout_find_slug("legacy-100"), nullptr);
  EXPECT_EQ(kwix_layout_find_slug(nullptr), nullptr);
  EXPECT_STREQ(kwix_layout_slug(nullptr), "");
  EXPECT_STREQ(kwix_layout_category(nullptr), "");
  EXPECT_EQ(kwix_layout_pane_count(nullptr), 0u);
  EXPECT_EQ(kwix_layout_pane(nullptr, 0), nullptr);
  EXPECT_EQ(kwix_layout_is_legacy(0xFF), 1);
  EXPECT_EQ(kwix_layout_is_legacy(0x100), 0);
}

// A legacy id describes its own panes. Bits 6-7 hold rows minus one, bits 4-5 columns minus one,
// and each set bit of the low four adds one bar.
TEST(KwixLayoutTable, LegacyEntries) {
  const KwixLayout* e = kwix_layout_find(0x205);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(kwix_layout_slug(e), "legacy-05-mobile");
  EXPECT_STREQ(kwix_layout_category(e), "legacy-mobile");
  EXPECT_EQ(e->paired_id, 0x005);
  EXPECT_EQ(kwix_layout_paired_id(0x005), 0x205u);
  EXPECT_STREQ(kwix_layout_slug(kwix_layout_find(0x0B)), "legacy-0b");
  EXPECT_STREQ(kwix_layout_category(kwix_layout_find(0x0B)), "legacy");

  // Room for the largest legacy layout, so the same buffer serves every id in the loop below.
  KwixPane panes[20];
  // A capacity below the 20 panes of 0xFF gives the first 16 instead of failing: header, left bar
  // and 14 of the 16 main panes.
  ASSERT_EQ(kwix_layout_legacy_panes(0xFF, panes, 16), 16u);
  EXPECT_EQ(panes[0].role, KWIX_PANE_HEADER);
  EXPECT_EQ(panes[1].role, KWIX_PANE_LEFT_BAR);
  // Main panes run row by row from index 2. Index 7, for example, gives 5 % 4 = column 1 and 5 / 4
  // = row 1. Four columns share 100, hence width 25.
  for (int i = 2; i < 16; ++i) {
    EXPECT_EQ(panes[i].role, KWIX_PANE_MAIN);
    EXPECT_EQ(panes[i].column, (i - 2) % 4);
    EXPECT_EQ(panes[i].row, (i - 2) / 4);
    EXPECT_EQ(panes[i].width, 25);
  }
  EXPECT_EQ(pane_bytes(&panes[0]), hex_bytes("00 00 00 01 ff 0a 00 00 00 00 01 02 01 02"));
  EXPECT_EQ(pane_bytes(&panes[1]), hex_bytes("01 00 00 00 14 ff 00 00 00 00 02 02 02 02"));
  EXPECT_EQ(kwix_layout_legacy_panes(0xFF, nullptr, 16), 0u);
  EXPECT_EQ(kwix_layout_legacy_panes(0xFF, panes, 0), 0u);
  // The rule covers one-byte ids only; 0x100 yields nothing even though the table has that layout.
  EXPECT_EQ(kwix_layout_legacy_panes(0x100, panes, 20), 0u);

  // Every legacy entry holds the rule's panes; 0xFF holds all 20.
  for (uint32_t id = 0; id < 256; ++id) {
    SCOPED_TRACE(id);
    size_t n = kwix_layout_legacy_panes(id, panes, 20);
    const KwixLayout* le = kwix_layout_find(id);
    ASSERT_EQ(kwix_layout_pane_count(le), n);
    // For 0x5A this is (1 + 1) rows times (1 + 1) columns plus 2 set low bits, so 6 panes.
    size_t expect = ((id >> 6) + 1) * (((id >> 4) & 3) + 1) + __builtin_popcount(id & 0x0F);
    EXPECT_EQ(n, expect);
    // The stored panes and the computed ones must agree byte for byte, padding zeros included.
    for (size_t k = 0; k < n; ++k) EXPECT_EQ(pane_bytes(kwix_layout_pane(le, (long)k)), pane_bytes(&panes[k]));
    char slug[16];
    snprintf(slug, sizeof(slug), "legacy-%02x", id);
    EXPECT_STREQ(kwix_layout_slug(le), slug);
  }
  const KwixLayout* full = kwix_layout_find(0xFF);
  EXPECT_EQ(full->pane_count, 20);
  // With every bar present, the right bar and the footer follow the 16 main panes, at 18 and 19.
  EXPECT_EQ(kwix_layout_pane(full, 18)->role, KWIX_PANE_RIGHT_BAR);
  EXPECT_EQ(pane_bytes(kwix_layout_pane(full, 19)), hex_bytes("04 00 00 00 ff 08 00 00 00 00 01 02 01 02"));
  EXPECT_EQ(kwix_layout_pane(full, 20), nullptr);
  EXPECT_EQ(kwix_layout_pane(full, -1), nullptr);
  // 0x20: one row of three columns, width 33.
  EXPECT_EQ(kwix_layout_legacy_panes(0x20, panes, 20), 3u);
  // 100 / 3 is cut to 33 and the last column does not take up the remainder, unlike the named
  // layout 0x10b, whose widths are 33, 34 and 33.
  EXPECT_EQ(panes[2].width, 33);
}

// Walks the transcribed rows in order and checks the desktop entry first, then the mobile entry
// expected from the same bytes.
TEST(KwixLayoutTable, NamedLayoutsMatchPublishedTable) {
  ASSERT_EQ(sizeof(kPublishedNamed) / sizeof(kPublishedNamed[0]), 50u);
  uint32_t expect_id = 0x100;
  for (const char* row : kPublishedNamed) {
    SCOPED_TRACE(row);
    std::vector<std::string> cells = split(row, '|');
    // An empty piece before the first bar, then id, slug, category and panes. The closing bar adds
    // no sixth piece.
    ASSERT_EQ(cells.size(), 5u);
    uint32_t id = (uint32_t)std::stoul(trim(cells[1]), nullptr, 16);
    // Rows must be consecutive from 0x100, so a missing or swapped row shows up here.
    EXPECT_EQ(id, expect_id++);
    const KwixLayout* e = kwix_layout_find(id);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(kwix_layout_slug(e), trim(cells[2]));
    EXPECT_EQ(kwix_layout_category(e), trim(cells[3]));
    EXPECT_EQ(e->paired_id, id + 0x200);
    EXPECT_EQ(e->mobile, 0);
    std::vector<std::string> panes = split(cells[4], ';');
    ASSERT_EQ(kwix_layout_pane_count(e), panes.size());
    std::vector<std::vector<uint8_t>> desktop;
    for (size_t k = 0; k < panes.size(); ++k) {
      std::vector<std::string> parts = split(panes[k], '/');
      // Holds bytes 0-5 at first; four zeros and the last four bytes then bring it to the 14 that
      // pane_bytes returns.
      std::vector<uint8_t> want = hex_bytes(parts[0]);
      ASSERT_EQ(want.size(), 6u);
      want.insert(want.end(), 4, 0);
      // A row without a slash stands for 02 02 02 02 in bytes 10-13.
      std::vector<uint8_t> tail = parts.size() > 1 ? hex_bytes(parts[1]) : hex_bytes("02 02 02 02");
      ASSERT_EQ(tail.size(), 4u);
      want.insert(want.end(), tail.begin(), tail.end());
      EXPECT_EQ(pane_bytes(kwix_layout_pane(e, (long)k)), want);
      desktop.push_back(want);
    }
    // Mobile form: same panes stacked by role order, one per row, column 0, width 100.
    const KwixLayout* m = kwix_layout_find(id + 0x200);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(kwix_layout_slug(m), trim(cells[2]) + "-mobile");
    EXPECT_EQ(kwix_layout_category(m), trim(cells[3]) + "-mobile");
    EXPECT_EQ(m->paired_id, id);
    EXPECT_EQ(m->mobile, 1);
    ASSERT_EQ(kwix_layout_pane_count(m), desktop.size());
    size_t stacked = 0;
    // Main panes (2) come before the left bar (1) on mobile. Layout 0x104 has roles 0, 1, 2, 4 on
    // the desktop, so its left bar moves from second place to row 2, below the main pane.
    for (uint8_t role : {0, 2, 1, 3, 4, 5}) {
      // Going through the desktop panes in order keeps panes of one role in their original
      // sequence: the four main panes of 0x10c land on rows 1 to 4.
      for (const std::vector<uint8_t>& d : desktop) {
        if (d[0] != role) continue;
        std::vector<uint8_t> want = d;
        // Only column, row and width change; the other bytes must carry over from the desktop
        // pane.
        want[1] = 0;
        want[2] = (uint8_t)stacked;
        want[4] = 100;
        EXPECT_EQ(pane_bytes(kwix_layout_pane(m, (long)stacked)), want);
        ++stacked;
      }
    }
  }
}

TEST(KwixLayoutTable, Categories) {
  std::map<std::string, int> counts;
  for (size_t i = 0; i < 612; ++i) counts[kwix_layout_category(kwix_layout_at(i))]++;
  const std::map<std::string, int> desktop = {
      {"legacy", 256},  {"app", 9},     {"landing", 7}, {"email", 6},     {"grid", 5}, {"document", 4},
      {"dashboard", 3}, {"classic", 3}, {"blog", 2},    {"ecommerce", 2}, {"docs", 2}, {"overlay", 2},
      {"portfolio", 1}, {"news", 1},    {"social", 1},  {"media", 1},     {"obweb", 1}};
  // This has to run before the loop, since counts[...] inserts a missing category with 0 and would
  // change the size. The 17 desktop names and their mobile twins make 34.
  EXPECT_EQ(counts.size(), desktop.size() * 2);
  for (const auto& [cat, n] : desktop) {
    EXPECT_EQ(counts[cat], n) << cat;
    EXPECT_EQ(counts[cat + "-mobile"], n) << cat;
  }
}

TEST(KwixStyleHelpers, Values) {
  EXPECT_EQ(kwix_scale_63_to_50(63), 50);
  EXPECT_EQ(kwix_scale_63_to_50(0), 0);
  // 1 * 50 / 63 is about 0.79, so this separates rounding from truncation, which would give 0.
  EXPECT_EQ(kwix_scale_63_to_50(1), 1);
  // The starting value differs from both expected results, so each call has to write its output.
  uint8_t v = 9;
  // The low nibble is the value and the high one is ignored. A low nibble of 0xF returns 1 and
  // gives 0 instead of 15.
  EXPECT_EQ(kwix_nibble_value(0xA7, &v), 0);
  EXPECT_EQ(v, 7);
  EXPECT_EQ(kwix_nibble_value(0x0F, &v), 1);
  EXPECT_EQ(v, 0);
  // With a second argument of 1, both 12 and 16 become 17, while 17 and 0xF800 stay as they are;
  // with 0, 12 is left alone.
  EXPECT_EQ(kwix_palette_theme_index(12, 1), 17);
  EXPECT_EQ(kwix_palette_theme_index(16, 1), 17);
  EXPECT_EQ(kwix_palette_theme_index(12, 0), 12);
  EXPECT_EQ(kwix_palette_theme_index(17, 1), 17);
  EXPECT_EQ(kwix_palette_theme_index(0xF800, 1), 0xF800);
}

}  // namespace
