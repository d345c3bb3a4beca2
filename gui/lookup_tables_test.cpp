/*
 * Each test walks a table of inputs and expected answers through one group of accessors, going
 * past both ends of a range as well as inside it. Counts that bound later indexing are checked
 * with ASSERT, so a wrong size ends that test before a loop runs on it. The colour and sound tests
 * feed a table's own entries back through the reverse lookup, which ties the two directions
 * together. The ListOptions test changes one struct step by step, so its expectations depend on
 * the order of the statements.
 */
#include "gui/lookup_tables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gui/job_runners.h"

namespace {

TEST(LookupTables, StoredSoundNamesPickTheirRow) {
  struct SoundCase {
    const char* stored;
    int32_t row;
    const char* label;
  };
  // Matching is case-sensitive: "Ploops.mp3" is an older name for row 5, while "ploops.mp3" is
  // unknown and falls to row 0. A missing setting is not the same as an unknown one, since null
  // and "" give row 1.
  const std::vector<SoundCase> cases = {
      {nullptr, 1, "Default"},           {"", 1, "Default"},
      {"none", 0, "No sound"},           {"default.mp3", 1, "Default"},
      {"coin.mp3", 2, "coin"},           {"charge.mp3", 3, "charge"},
      {"cha-ching.mp3", 4, "cha-ching"}, {"8-bit.mp3", 5, "8-bit"},
      {"DingDing.mp3", 2, "coin"},       {"Chime.mp3", 3, "charge"},
      {"Notice.mp3", 4, "cha-ching"},    {"Ploops.mp3", 5, "8-bit"},
      {"ploops.mp3", 0, "No sound"},     {"other.wav", 0, "No sound"},
  };
  for (const SoundCase& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "(null)");
    EXPECT_EQ(c.row, sound_choice_index(c.stored));
    EXPECT_STREQ(c.label, sound_choice_label(sound_choice_index(c.stored)));
  }
  ASSERT_EQ(6, sound_choice_count());
  // Row 0 takes part as well: its file name "none" must read back as 0, or a saved choice of no
  // sound would turn into another row.
  for (int32_t i = 0; i < sound_choice_count(); i++)
    EXPECT_EQ(i, sound_choice_index(sound_choice_file(i))) << "a saved choice reads back as itself";
  EXPECT_STREQ("none", sound_choice_file(6));
  EXPECT_STREQ("none", sound_choice_file(-1));
  EXPECT_STREQ("", sound_choice_label(6));
}

TEST(LookupTables, MenuBarShapeAndOutOfRangeAnswers) {
  // The loop below indexes the eight expected rows by menu number, so a different count has to
  // stop the test here.
  ASSERT_EQ(8, menu_bar_count());
  const std::vector<std::pair<std::string, int32_t>> menus = {{"File", 5},    {"Edit", 5},    {"Mailbox", 6},
                                                              {"Wallet", 10}, {"Profile", 6}, {"View", 7},
                                                              {"Server", 3},  {"Help", 5}};
  for (int32_t m = 0; m < 8; m++) {
    EXPECT_EQ(menus[m].first, menu_bar_title(m));
    EXPECT_EQ(menus[m].second, menu_bar_item_count(m)) << menus[m].first;
    for (int32_t i = 0; i < menu_bar_item_count(m); i++) {
      // This ties the two tables together: an action code added to the unavailable set while a
      // menu still carries it fails here.
      EXPECT_EQ(0, menu_action_unavailable(menu_bar_item_action(m, i))) << "menu items are all runnable";
      EXPECT_NE('\0', menu_bar_item_label(m, i)[0]);
    }
  }
  // The File menu: shortcuts and lines as the bar draws them.
  EXPECT_EQ(20, menu_bar_item_action(0, 0));
  EXPECT_STREQ("Ctrl+N", menu_bar_item_shortcut(0, 0));
  EXPECT_EQ(0, menu_bar_item_separator(0, 0));
  EXPECT_STREQ("Settings...", menu_bar_item_label(0, 3));
  EXPECT_STREQ("Ctrl+,", menu_bar_item_shortcut(0, 3));
  EXPECT_EQ(1, menu_bar_item_separator(0, 3));
  EXPECT_EQ(72, menu_bar_item_action(2, 0));
  EXPECT_STREQ("F5", menu_bar_item_shortcut(2, 0));
  EXPECT_STREQ("Move everything in Trash back to Inbox", menu_bar_item_label(2, 5));
  EXPECT_STREQ("", menu_bar_item_shortcut(1, 99));

  struct OutOfRange {
    int32_t menu;
    int32_t item;
  };
  // File has five items, so {0, 5} is one past its last item 4 and {8, 0} is one past the last
  // menu. The other two pairs cover a negative item and a negative menu.
  for (const OutOfRange& c : std::vector<OutOfRange>{{0, 5}, {0, -1}, {8, 0}, {-1, 0}}) {
    SCOPED_TRACE(testing::Message() << c.menu << "," << c.item);
    EXPECT_EQ(0, menu_bar_item_action(c.menu, c.item));
    EXPECT_STREQ("", menu_bar_item_label(c.menu, c.item));
    EXPECT_STREQ("", menu_bar_item_shortcut(c.menu, c.item));
    EXPECT_EQ(0, menu_bar_item_separator(c.menu, c.item));
  }
  EXPECT_STREQ("", menu_bar_title(8));
  EXPECT_EQ(0, menu_bar_item_count(-1));

  for (int32_t code : {13, 14, 34, 45, 57}) EXPECT_EQ(1, menu_action_unavailable(code)) << code;
  // Codes 12 and 15 sit on either side of the unavailable pair 13 and 14, and 58 follows 57, so a
  // check that is one too wide on those sides shows up here.
  for (int32_t code : {0, 12, 15, 58, 72}) EXPECT_EQ(0, menu_action_unavailable(code)) << code;
  for (int32_t d : {0, 7}) EXPECT_EQ(1, destination_available(d)) << d;
  for (int32_t d : {-1, 8}) EXPECT_EQ(0, destination_available(d)) << d;
}

TEST(LookupTables, LinksAndSetupSteps) {
  // The address constant and the link table are separate definitions; comparing them keeps the two
  // from drifting apart.
  EXPECT_STREQ(SUPPORT_MAILBOX_ADDRESS, builtin_link_text(2)) << "the support message goes to link 2";
  for (int32_t i = 0; i < 4; i++) {
    EXPECT_NE('\0', builtin_link_text(i)[0]) << i;
    // strstr gives null when the text does not occur, so the expected null means that no link
    // contains the plain scheme.
    EXPECT_EQ(nullptr, std::strstr(builtin_link_text(i), "http://")) << "never a plain-text link";
  }
  EXPECT_STREQ("", builtin_link_text(4));
  EXPECT_STREQ("", builtin_link_text(-1));
  EXPECT_STREQ("Reading the disclaimer...", setup_step_text(0));
  EXPECT_STREQ("Checking your Ombrix identity...", setup_step_text(5));
  // Step 5 is the last with its own text; 6 and -1 both take the closing text, so a negative step
  // does not index the table.
  EXPECT_STREQ("Finishing up...", setup_step_text(6));
  EXPECT_STREQ("Finishing up...", setup_step_text(-1));
}

TEST(LookupTables, NamedColoursMatchByValueFirstNameWins) {
  ASSERT_EQ(148, named_colour_count());
  EXPECT_STREQ("#FFFFFF", named_colour_hex(0));
  EXPECT_STREQ("White", named_colour_name(0));
  EXPECT_STREQ("Crimson", named_colour_name(147));
  EXPECT_STREQ("", named_colour_hex(148));
  EXPECT_STREQ("", named_colour_name(-1));
  for (int32_t i = 0; i < named_colour_count(); i++) {
    const char* hex = named_colour_hex(i);
    // With all three outs null the parser acts as a pure validity check on the table row.
    ASSERT_EQ(1, colour_parse_hex(hex, nullptr, nullptr, nullptr)) << hex;
    // The scan starts after '#'. Capitals matter because the duplicate search below compares rows
    // with strcmp, where "#ff" and "#FF" would differ.
    for (const char* c = hex + 1; *c; c++) EXPECT_FALSE(*c >= 'a' && *c <= 'f') << "capitals: " << hex;
    // Every row's value names that row or an earlier one of the same value.
    const char* found = named_colour_for_hex(hex);
    int32_t first = -1;
    // Row i matches itself, so the scan always ends with first between 0 and i. An earlier row
    // with the same value wins, and its name is what the reverse lookup has to return.
    for (int32_t j = 0; j <= i && first < 0; j++)
      if (std::strcmp(named_colour_hex(j), hex) == 0) first = j;
    EXPECT_STREQ(named_colour_name(first), found) << hex;
  }
  struct HexCase {
    const char* text;
    const char* name;
  };
  // Lower-case input must find the capital rows. The last six cases give an empty name for
  // different reasons: a valid colour with no row, a bad digit, a missing '#', a seventh digit,
  // empty text and null.
  const std::vector<HexCase> cases = {
      {"#00ffff", "Aqua"},
      {"#FF00FF", "Fuchsia"},
      {"#d3d3d3", "LightGray"},
      {"#2f4f4f", "DarkSlateGray"},
      {"#808080", "Gray"},
      {"#663399", "RebeccaPurple"},
      {"#123456", ""},
      {"#12345G", ""},
      {"2F4F4F", ""},
      {"#2F4F4F0", ""},
      {"", ""},
      {nullptr, ""},
  };
  for (const HexCase& c : cases) EXPECT_STREQ(c.name, named_colour_for_hex(c.text)) << (c.text ? c.text : "(null)");
}

TEST(LookupTables, ColourParseHexTakesExactlySixDigits) {
  struct ParseCase {
    const char* text;
    int32_t ok;
  };
  const std::vector<ParseCase> cases = {
      {"#aBcDeF", 1}, {"#000000", 1}, {"abcdef", 0},   {"#abcde", 0},  {"#abcdef0", 0}, {"#abc", 0},
      {"#", 0},       {"", 0},        {"#ab cdef", 0}, {"#gg0000", 0}, {nullptr, 0},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    // The starting value 7 makes a write on refusal visible: a single zero written into one out
    // would bring the sum from 21 down to 14.
    uint8_t r = 7, g = 7, b = 7;
    EXPECT_EQ(c.ok, colour_parse_hex(c.text, &r, &g, &b));
    if (!c.ok) {
      EXPECT_EQ(7 * 3, r + g + b) << "outs untouched on refusal";
    }
  }
  uint8_t r = 0, g = 0, b = 0;
  ASSERT_EQ(1, colour_parse_hex("#aBcDeF", &r, &g, &b));
  EXPECT_EQ(0xAB, r);
  EXPECT_EQ(0xCD, g);
  EXPECT_EQ(0xEF, b);
  // Red still holds 0xAB from the call above, so reading 0x2F afterwards proves that this call
  // wrote it although the other two outs are null.
  EXPECT_EQ(1, colour_parse_hex("#2F4F4F", &r, nullptr, nullptr)) << "outs are optional";
  EXPECT_EQ(0x2F, r);
}

TEST(LookupTables, FilterChipAndSortLabels) {
  ASSERT_EQ(5, list_filter_count());
  ASSERT_EQ(4, list_sort_count());
  struct ChipCase {
    int32_t chip;
    int32_t state;
    const char* label;
  };
  // Chip 4 is the only one here tried with a third choice, state 3 "Income", next to its Paid and
  // Free states. Chips 5 and -1 lie outside the five chips and give empty text.
  const std::vector<ChipCase> chips = {
      {0, 0, "Read status"}, {0, 1, "Unread"},
      {0, 2, "Read"},        {1, 2, "Not starred"},
      {2, 1, "Has file"},    {3, 2, "Not a contact"},
      {4, 1, "Paid"},        {4, 2, "Free"},
      {4, 3, "Income"},      {5, 1, ""},
      {-1, 0, ""},
  };
  for (const ChipCase& c : chips)
    EXPECT_STREQ(c.label, list_filter_choice_label(c.chip, c.state)) << c.chip << "/" << c.state;
  EXPECT_STREQ("From contacts", list_filter_title(3));
  EXPECT_STREQ("", list_filter_title(5));

  struct SortCase {
    int32_t key;
    int32_t direction;
    const char* label;
  };
  // Direction 1 means oldest or lowest for Date and Income but A-Z for the text keys. The {3, 7}
  // case shows that a direction other than 1 can be passed and reads like 0.
  const std::vector<SortCase> sorts = {
      {0, 0, "Newest"},     {0, 1, "Oldest"},     {1, 0, "Highest income"}, {1, 1, "Lowest income"},
      {2, 1, "Sender A-Z"}, {2, 0, "Sender Z-A"}, {3, 1, "Subject A-Z"},    {3, 7, "Subject Z-A"},
      {4, 0, ""},           {-1, 1, ""},
  };
  for (const SortCase& c : sorts)
    EXPECT_STREQ(c.label, list_sort_label(c.key, c.direction)) << c.key << "/" << c.direction;
  // Indexed by sort key: Date and Income are not text, Sender and Subject are.
  const int32_t text_sort[] = {0, 0, 1, 1};
  for (int32_t key = 0; key < 4; key++) EXPECT_EQ(text_sort[key], list_sort_is_text(key)) << key;
  EXPECT_EQ(0, list_sort_is_text(4));
  EXPECT_STREQ("Subject", list_sort_title(3));
  EXPECT_STREQ("", list_sort_title(4));
}

TEST(LookupTables, ListOptionsCountsDefaultsAndOrderCode) {
  // Value initialisation zeroes every field, and that all-zero state is what counts as the
  // default; a null pointer is treated the same way.
  ListOptions options{};
  EXPECT_EQ(1, list_options_is_default(&options));
  EXPECT_EQ(1, list_options_is_default(nullptr));
  EXPECT_EQ(0, list_options_filter_count(nullptr));
  EXPECT_EQ(0, list_order_code(nullptr));

  options.read = 2;
  options.has_fee = 1;
  options.unread_first = 1;
  options.sort = LIST_SORT_SENDER;
  options.direction = 1;
  // Only the chips read and has_fee count, which gives 2; unread-first, the sort key and the
  // direction are set too but are not filters.
  EXPECT_EQ(2, list_options_filter_count(&options));
  EXPECT_EQ(0, list_options_is_default(&options));
  list_options_clear_filters(&options);
  EXPECT_EQ(0, list_options_filter_count(&options));
  EXPECT_EQ(0, options.unread_first);
  EXPECT_EQ(LIST_SORT_SENDER, options.sort) << "sort key stays";
  EXPECT_EQ(1, options.direction) << "direction stays";
  // Clearing the filters does not bring back the default, because the Sender sort and direction 1
  // are still set.
  EXPECT_EQ(0, list_options_is_default(&options));

  struct OrderCase {
    int32_t unread_first;
    int32_t sort;
    uint8_t starred;
    int32_t code;
  };
  // The first row meets all three conditions and gets 1, so unread-first outranks the Income sort,
  // which in turn outranks the Starred chip. Starred state 2 is the negative choice and gives 0.
  const std::vector<OrderCase> cases = {
      {1, LIST_SORT_INCOME, 1, 1}, {0, LIST_SORT_INCOME, 1, 2},  {0, LIST_SORT_DATE, 1, 3},
      {0, LIST_SORT_DATE, 2, 0},   {0, LIST_SORT_SUBJECT, 0, 0},
  };
  for (const OrderCase& c : cases) {
    ListOptions o{};
    o.unread_first = c.unread_first;
    o.sort = c.sort;
    o.starred = c.starred;
    EXPECT_EQ(c.code, list_order_code(&o)) << c.unread_first << "/" << c.sort << "/" << int(c.starred);
  }
  // Each pass leaves exactly one field off its default: flag 0 sets only unread-first, flag 1 sets
  // only the direction.
  for (int32_t flag : {0, 1}) {
    ListOptions o{};
    o.direction = flag;
    o.unread_first = 1 - flag;
    EXPECT_EQ(0, list_options_is_default(&o)) << "direction and unread-first count too";
  }
}

}  // namespace
