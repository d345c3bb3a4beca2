/*
 * Checks how the mail list turns notices, page rows and search hits into one run of visible
 * positions, and how a snapshot keeps those positions steady while rows are acted on and pages
 * reload. The fixture writes straight into an AppState: page() and notices() play the part of a
 * reload, the mail_list functions are called, and visible() reads the result back as a string of
 * keys. Tests that act on a row follow one order: fill the page, hide a key, replace the page, run
 * the upkeep, then compare. The last two tests reach the upkeep through ui_event_dispatch instead
 * of calling it.
 */
#include "gui/mail_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui/app_state_test_support.h"
#include "gui/lookup_tables.h"
#include "gui/ui_dispatch.h"

namespace {

// One page row in short form. page() stores message_time as the row's sent_time, the second time
// that decides when sort times are equal.
struct Row {
  uint64_t key;
  int64_t sort_time;
  int64_t message_time;
  int32_t unread;
};

// One notice in short form. secondary_time becomes notification_time, which is weighed against a
// page row's sent_time on a tie.
struct Notice {
  uint64_t key;
  int64_t sort_time;
  int64_t secondary_time;
};

// Gives each test its own state. The tests change fields directly, so the order of those writes
// and the mail_list calls is what each of them examines.
class MailList : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = test_app_state();
    ASSERT_TRUE(state_);
    // Archive has no extra rows, so a visible position equals the page row index until a snapshot
    // holds hidden places. Tests about notices switch the folder themselves.
    state_->current_folder = GUI_FOLDER_ARCHIVE;
    state_->selected_row = -1;
  }

  AppState* state() { return state_.get(); }

  // Replaces the whole page of a folder, so a second call on the same folder acts as a reload. The
  // snapshot is not touched here; it learns of the new rows at the next upkeep. Callers pass at
  // most 16 rows, the most that a page counts for in the clamp test.
  void page(int32_t folder, const std::vector<Row>& rows) {
    FolderBlock& block = state_->folders[folder];
    block = FolderBlock{};
    for (const Row& r : rows) {
      MessageRow& row = block.rows[block.row_count++];
      row.id = r.key;
      row.sort_time = r.sort_time;
      row.sent_time = r.message_time;
      row.unread = r.unread;
    }
  }

  // For tests where just the order of keys matters: all times are 0 and the rows are read.
  void page_keys(int32_t folder, const std::vector<uint64_t>& keys) {
    std::vector<Row> rows;
    for (uint64_t key : keys) rows.push_back({key, 0, 0, 0});
    page(folder, rows);
  }

  void notices(int32_t folder, const std::vector<Notice>& list) {
    // Any folder other than Trash writes to the Inbox notices, so pass one of these two.
    NoticeRow* rows = folder == GUI_FOLDER_TRASH ? state_->trash_notices : state_->inbox_notices;
    int32_t* count = folder == GUI_FOLDER_TRASH ? &state_->trash_notice_count : &state_->inbox_notice_count;
    *count = 0;
    for (const Notice& n : list) {
      NoticeRow& row = rows[(*count)++];
      row = NoticeRow{};
      row.id = n.key;
      row.sort_time = n.sort_time;
      row.notification_time = n.secondary_time;
    }
  }

  // The visible list as keys, "-" for a position that shows nothing.
  std::string visible() {
    std::string out;
    int32_t extra_count = 0;
    const NoticeRow* extra = mail_list_extra_rows(state(), &extra_count);
    // Must match the source that the index g refers to: search hits in search mode, else the
    // current folder's page. It indexes folders by current_folder, so visible() needs a valid
    // folder; the unknown-folder check calls mail_list_row_count directly.
    const MessageRow* rows = state_->search_mode ? state_->search_hits : state_->folders[state_->current_folder].rows;
    for (int32_t p = 0; p < mail_list_row_count(state()); p++) {
      // Starting at -2 proves that the call itself wrote the -1 expected below for a position
      // without a row.
      int32_t e = -2, g = -2;
      if (!out.empty()) out += " ";
      // A return of 0 inside the row count means a hidden place that still takes up a position.
      // Otherwise one index is set: e for a notice, g for a page row or hit.
      if (!mail_list_row_at(state(), p, &e, &g)) {
        EXPECT_EQ(-1, e);
        EXPECT_EQ(-1, g);
        out += "-";
      } else if (e >= 0) {
        EXPECT_LT(e, extra_count);
        out += std::to_string(extra[e].id);
      } else {
        out += std::to_string(rows[g].id);
      }
    }
    return out;
  }

  // Counts snapshot entries kept as empty places; the sum works because a hidden flag is 0 or 1.
  int32_t hidden_entries() {
    int32_t hidden = 0;
    for (int32_t i = 0; i < state_->list_snapshot.length; i++) hidden += state_->list_snapshot.hidden[i];
    return hidden;
  }

  TestAppState state_;
};

TEST_F(MailList, InboxShowsNoticesFirstWhateverTheSort) {
  state()->current_folder = GUI_FOLDER_INBOX;
  // The sort times 5, 1, 9 are out of order on purpose: Inbox notices keep their stored order and
  // are not sorted or merged.
  notices(GUI_FOLDER_INBOX, {{101, 5, 0}, {102, 1, 0}, {103, 9, 0}});
  page(GUI_FOLDER_INBOX, {{1, 90, 0, 0}, {2, 80, 0, 1}, {3, 70, 0, 0}, {4, 60, 0, 0}, {5, 50, 0, 0}});
  for (int32_t sort : {LIST_SORT_DATE, LIST_SORT_SENDER}) {
    state()->list_options.sort = sort;
    // Unread first is on for the date pass only. Row 2 is unread, yet it must not move ahead of
    // row 1 or the notices.
    state()->list_options.unread_first = sort == LIST_SORT_DATE;
    EXPECT_EQ("101 102 103 1 2 3 4 5", visible());
  }
  int32_t e = 0, g = 0;
  // Three notices take positions 0 to 2, so position 3 is page row 0. Position 8 is 3 + 5, one
  // past the end.
  mail_list_row_source(state(), 3, &e, &g);
  EXPECT_EQ(-1, e);
  EXPECT_EQ(0, g);
  mail_list_row_source(state(), 8, &e, &g);
  EXPECT_EQ(-1, e) << "past the end";
  EXPECT_EQ(-1, g);
  EXPECT_EQ(0, mail_list_row_at(state(), 8, nullptr, nullptr));
  EXPECT_EQ(0, mail_list_row_at(state(), -1, nullptr, nullptr));
  EXPECT_EQ(3, mail_list_extra_count(state()));
  // Key 2 is page row 1, so it stands at 3 + 1 = 4. Key 0 and an absent key have no position.
  EXPECT_EQ(4, mail_list_live_position(state(), 2));
  EXPECT_EQ(-1, mail_list_live_position(state(), 0));
  EXPECT_EQ(-1, mail_list_live_position(state(), 77));

  // The Inbox notice count is still 3 here; the folder alone makes the answer 0.
  state()->current_folder = GUI_FOLDER_SENT;
  EXPECT_EQ(0, mail_list_extra_count(state())) << "only Inbox and Trash have extra rows";
}

// Unlike the Inbox, Trash places each notice among the page rows according to the list options.
TEST_F(MailList, TrashMergesNoticesIntoThePageRows) {
  // One set of options with its page rows and notices, and the keys expected from visible().
  struct MergeCase {
    const char* name;
    int32_t sort;
    int32_t direction;
    int32_t unread_first;
    std::vector<Row> rows;
    std::vector<Notice> notices;
    const char* expected;
  };
  // In the first case 101 (60) comes before row 1 (50), and 102 (35) falls between row 2 (40) and
  // row 3 (30). On equal sort times the second time decides, then the larger key. With unread
  // first, the notices come after unread row 1 and before the read rows, and rows 2 and 3 stay in
  // page order although 70 is newer than 60: the merge does not sort the page rows themselves.
  const std::vector<MergeCase> cases = {
      {"newest first: a newer notice leads",
       LIST_SORT_DATE,
       0,
       0,
       {{1, 50, 0, 0}, {2, 40, 0, 0}, {3, 30, 0, 0}},
       {{101, 60, 0}, {102, 35, 0}},
       "101 1 2 102 3"},
      {"oldest first", LIST_SORT_DATE, 1, 0, {{1, 10, 0, 0}, {2, 30, 0, 0}}, {{101, 20, 0}}, "1 101 2"},
      {"equal times: larger notice key first", LIST_SORT_DATE, 0, 0, {{5, 40, 10, 0}}, {{7, 40, 10}}, "7 5"},
      {"equal times: smaller notice key after", LIST_SORT_DATE, 0, 0, {{5, 40, 10, 0}}, {{3, 40, 10}}, "5 3"},
      {"equal sort times: secondary decides", LIST_SORT_DATE, 0, 0, {{5, 40, 10, 0}}, {{3, 40, 20}}, "3 5"},
      {"sender sort: rows first", LIST_SORT_SENDER, 1, 0, {{1, 10, 0, 0}, {2, 5, 0, 0}}, {{101, 99, 0}}, "1 2 101"},
      {"unread first: notices before read rows",
       LIST_SORT_DATE,
       0,
       1,
       {{1, 50, 0, 1}, {2, 60, 0, 0}, {3, 70, 0, 0}},
       {{101, 10, 0}, {102, 5, 0}},
       "1 101 102 2 3"},
      {"an undated notice after dated rows",
       LIST_SORT_DATE,
       0,
       0,
       {{1, 50, 0, 0}, {2, 40, 0, 0}},
       {{101, 0, 0}},
       "1 2 101"},
      {"only notices", LIST_SORT_DATE, 0, 0, {}, {{101, 3, 0}, {102, 2, 0}}, "101 102"},
  };
  state()->current_folder = GUI_FOLDER_TRASH;
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case set, so that a case depends on its own three options.
    state()->list_options = ListOptions{};
    state()->list_options.sort = c.sort;
    state()->list_options.direction = c.direction;
    state()->list_options.unread_first = c.unread_first;
    page(GUI_FOLDER_TRASH, c.rows);
    notices(GUI_FOLDER_TRASH, c.notices);
    EXPECT_EQ(c.expected, visible());
  }
}

// Counts come from the state as they are, so the list must bound them before using them as array
// limits. Inbox gives 64 notices plus 16 page rows, 80 in all.
TEST_F(MailList, CountsOutsideTheirRangesAreClamped) {
  state()->current_folder = GUI_FOLDER_INBOX;
  state()->inbox_notice_count = 99;
  state()->folders[GUI_FOLDER_INBOX].row_count = 40;
  EXPECT_EQ(64, mail_list_extra_count(state()));
  EXPECT_EQ(80, mail_list_row_count(state()));
  state()->current_folder = GUI_FOLDER_TRASH;
  state()->trash_notice_count = 70;  // the Trash page keeps 16
  // A negative count is taken as 0, so the 16 notices are the whole list.
  state()->folders[GUI_FOLDER_TRASH].row_count = -3;
  EXPECT_EQ(16, mail_list_extra_count(state()));
  EXPECT_EQ(16, mail_list_row_count(state()));
  // Search mode leaves the notices out although the Trash count is still 70, and 17 hits are cut
  // to 16.
  state()->search_mode = 1;
  state()->search_hit_count = 17;
  EXPECT_EQ(16, mail_list_row_count(state()));
  EXPECT_EQ(0, mail_list_extra_count(state()));
  state()->current_folder = 9;
  state()->search_mode = 0;
  EXPECT_EQ(0, mail_list_row_count(state())) << "an unknown folder shows nothing";
}

TEST_F(MailList, TrashingTheSecondOfFiveKeepsTheOthersInPlace) {
  page_keys(GUI_FOLDER_ARCHIVE, {1, 2, 3, 4, 5});
  // Hiding starts the snapshot: it records the five keys and marks key 2, whose place then shows
  // as "-".
  mail_list_hide_row(state(), 2);
  EXPECT_EQ("1 - 3 4 5", visible()) << "the row leaves at once";
  // The page still holds key 2 at this point. The upkeep must not bring it back just because the
  // reload has not come yet.
  mail_list_upkeep(state());
  EXPECT_EQ("1 - 3 4 5", visible());

  page_keys(GUI_FOLDER_ARCHIVE, {1, 3, 4, 5});  // the reload after the action
  mail_list_upkeep(state());
  EXPECT_EQ("1 - 3 4 5", visible()) << "rows below keep their positions after the reload";
  // The four rows left plus the hidden place of key 2.
  EXPECT_EQ(5, state()->list_snapshot.length);
  EXPECT_EQ(1, hidden_entries());

  mail_list_hide_row(state(), 4);
  mail_list_hide_row(state(), 4);
  EXPECT_EQ(2, state()->list_snapshot.acted_count) << "a key is acted on once";
  EXPECT_EQ("1 - 3 - 5", visible());

  state()->folder_pages[GUI_FOLDER_ARCHIVE] = 2;
  // Hiding lives in the snapshot alone. Once it is cleared, the page is shown as it stands, and
  // key 4 reappears because the page still lists it.
  mail_list_snapshot_clear(state());  // as a page change does
  EXPECT_EQ("1 3 4 5", visible());
}

// New keys enter the snapshot beside the neighbour they have on the page: 6 goes before 1, and 7
// goes between 3 and 4. The empty place of key 2 stays where it was.
TEST_F(MailList, ArrivalsLandUnderTheirNearestShownNeighbour) {
  page_keys(GUI_FOLDER_ARCHIVE, {1, 2, 3, 4, 5});
  mail_list_hide_row(state(), 2);
  page_keys(GUI_FOLDER_ARCHIVE, {6, 1, 3, 7, 4, 5});
  mail_list_upkeep(state());
  EXPECT_EQ("6 1 - 3 7 4 5", visible());
  EXPECT_EQ(1, hidden_entries());
  page_keys(GUI_FOLDER_ARCHIVE, {6, 1, 3, 7, 4, 5, 2});  // the acted row back (an undo) stays hidden
  mail_list_upkeep(state());
  EXPECT_EQ("6 1 - 3 7 4 5", visible());
}

// The snapshot has room for 80 keys, which 64 notices and 16 page rows fill completely. A new
// arrival then fits only if a hidden place is given up.
TEST_F(MailList, AFullSnapshotMakesRoomByDroppingHiddenEntries) {
  state()->current_folder = GUI_FOLDER_INBOX;
  std::vector<Notice> list;
  for (uint64_t k = 1; k <= 64; k++) list.push_back({1000 + k, 0, 0});
  notices(GUI_FOLDER_INBOX, list);
  std::vector<uint64_t> keys;
  for (uint64_t k = 1; k <= 16; k++) keys.push_back(k);
  page_keys(GUI_FOLDER_INBOX, keys);
  mail_list_hide_row(state(), 1001);
  ASSERT_EQ(80, state()->list_snapshot.length);

  // Notice 1001 goes and 2000 arrives, so there are 80 live keys again. With the hidden place of
  // 1001 that would make 81 entries.
  list.erase(list.begin());
  list.push_back({2000, 0, 0});
  notices(GUI_FOLDER_INBOX, list);
  mail_list_upkeep(state());
  ASSERT_EQ(1, state()->list_snapshot.active);
  EXPECT_EQ(80, state()->list_snapshot.length);
  EXPECT_EQ(0, hidden_entries());
  // Notices 1002 to 1064 fill entries 0 to 62, which puts 2000 at 63 and page key 1 at 64.
  EXPECT_EQ(2000u, state()->list_snapshot.keys[63]) << "after the last notice, before the page rows";
  EXPECT_EQ(1u, state()->list_snapshot.keys[64]);
}

// selected_row is an index into the page, while mail_list_open_row gives a visible position. The
// two differ as soon as a hidden place stands above the selected row.
TEST_F(MailList, SelectionFollowsItsMessageAcrossReloads) {
  page_keys(GUI_FOLDER_ARCHIVE, {1, 2, 3, 4, 5});
  state()->selected_row = 3;  // key 4
  mail_list_hide_row(state(), 2);
  EXPECT_EQ(3, mail_list_open_row(state()));
  page_keys(GUI_FOLDER_ARCHIVE, {1, 3, 4, 5});
  mail_list_upkeep(state());
  EXPECT_EQ(2, state()->selected_row) << "key 4 is now page row 2";
  EXPECT_EQ(3, mail_list_open_row(state())) << "and still shows at visible position 3";

  // A selection the user changed is left alone.
  state()->selected_row = 0;
  page_keys(GUI_FOLDER_ARCHIVE, {9, 1, 3, 4, 5});
  mail_list_upkeep(state());
  EXPECT_EQ(0, state()->selected_row);
  EXPECT_EQ(9u, state()->list_snapshot.stored_key);
}

// After the reload, row 1 holds key 3. An index left as it was would open a message the user never
// chose, so the selection ends with its message.
TEST_F(MailList, ActingOnTheSelectedMessageClearsTheSelection) {
  page_keys(GUI_FOLDER_ARCHIVE, {1, 2, 3, 4, 5});
  state()->selected_row = 1;  // key 2
  mail_list_hide_row(state(), 2);
  page_keys(GUI_FOLDER_ARCHIVE, {1, 3, 4, 5});
  mail_list_upkeep(state());
  EXPECT_EQ(-1, state()->selected_row) << "not moved onto key 3";
  EXPECT_EQ(-1, mail_list_open_row(state()));
}

TEST_F(MailList, ExtraRowSelectionFollowsItsNotice) {
  state()->current_folder = GUI_FOLDER_INBOX;
  notices(GUI_FOLDER_INBOX, {{101, 0, 0}, {102, 0, 0}, {103, 0, 0}});
  page_keys(GUI_FOLDER_INBOX, {1, 2});
  // Counts from 1, with 0 for no notice selected. While it is set it wins over selected_row, so
  // the open row is 1, the position of notice 102.
  state()->extra_row_selected = 2;  // notice 102
  state()->selected_row = 0;
  EXPECT_EQ(1, mail_list_open_row(state()));
  mail_list_hide_row(state(), 1);
  // Without 101, notice 102 becomes the first one, so the selection changes from 2 to 1. Its
  // visible position remains 1, because the snapshot still holds an empty place above it.
  notices(GUI_FOLDER_INBOX, {{102, 0, 0}, {103, 0, 0}});
  mail_list_upkeep(state());
  EXPECT_EQ(1, state()->extra_row_selected);
  EXPECT_EQ(0, state()->selected_row) << "an extra row leaves the page selection as it was";
  EXPECT_EQ(1, mail_list_open_row(state())) << "the snapshot keeps 101's place";

  // With no notice left to follow, both selections are cleared, so page row 0 does not open in its
  // place.
  notices(GUI_FOLDER_INBOX, {});
  mail_list_upkeep(state());
  EXPECT_EQ(0, state()->extra_row_selected) << "its notice is gone";
  EXPECT_EQ(-1, state()->selected_row);
}

// A snapshot is valid for one folder outside search. When either changes, the list ignores it at
// once, and the next upkeep ends it.
TEST_F(MailList, SnapshotEndsWithTheFolderOrSearch) {
  page_keys(GUI_FOLDER_ARCHIVE, {1, 2, 3});
  page_keys(GUI_FOLDER_SENT, {7, 8});
  mail_list_hide_row(state(), 2);
  state()->current_folder = GUI_FOLDER_SENT;
  EXPECT_EQ("7 8", visible()) << "the snapshot belongs to its folder";
  mail_list_upkeep(state());
  EXPECT_EQ(0, state()->list_snapshot.active);

  state()->current_folder = GUI_FOLDER_ARCHIVE;
  // Starts a new snapshot, so that the search part has an active one to ignore and then end.
  mail_list_hide_row(state(), 2);
  state()->search_mode = 1;
  state()->search_hit_count = 2;
  state()->search_hits[0].id = 3;
  state()->search_hits[1].id = 1;
  EXPECT_EQ("3 1", visible()) << "search shows hits only";
  mail_list_hide_row(state(), 3);
  EXPECT_EQ("3 1", visible()) << "no hiding in search mode";
  mail_list_upkeep(state());
  EXPECT_EQ(0, state()->list_snapshot.active);
}

// A click carries the position and the key seen at that moment. The key decides and the position
// may be out of date.
TEST_F(MailList, ClickResolvesToWhereItsRowIsNow) {
  page_keys(GUI_FOLDER_ARCHIVE, {1, 2, 3, 4, 5});
  // Clicked position 4 (key 5), then a reload moved key 5 to position 2.
  page_keys(GUI_FOLDER_ARCHIVE, {1, 2, 5, 6, 7});
  struct ClickCase {
    int32_t position;
    uint64_t key;
    int32_t expected;
  };
  // Key 5 is found at 2 from either position, and key 7 at 4 even though position 9 is past the
  // end. An absent key gives -1. Key 0 means no key is known, so the position comes back
  // unchanged.
  for (const ClickCase& c : std::vector<ClickCase>{{4, 5, 2}, {2, 5, 2}, {4, 99, -1}, {4, 0, 4}, {9, 7, 4}}) {
    EXPECT_EQ(c.expected, mail_list_resolve_click(state(), c.position, c.key)) << c.position << "/" << c.key;
  }
  mail_list_hide_row(state(), 5);
  EXPECT_EQ(-1, mail_list_resolve_click(state(), 2, 5)) << "a hidden row is gone";
  // Key 6 keeps position 3, since the hidden place of key 5 still counts.
  EXPECT_EQ(3, mail_list_resolve_click(state(), 3, 6));

  state()->search_mode = 1;
  state()->search_hit_count = 3;
  state()->search_hits[0].id = 9;
  state()->search_hits[1].id = 8;
  state()->search_hits[2].id = 7;
  state()->search_hit_selected = 1;
  // Search hits follow the same rules. With key 0 even position 5 is returned, though there are
  // three hits, so the answer is not proof that a row exists there.
  for (const ClickCase& c : std::vector<ClickCase>{{2, 7, 2}, {0, 7, 2}, {1, 99, -1}, {5, 0, 5}}) {
    EXPECT_EQ(c.expected, mail_list_resolve_click(state(), c.position, c.key)) << "search " << c.position;
  }
  EXPECT_EQ(1, mail_list_open_row(state()));
}

// Dropping takes effect when the given key is the one selected now, and otherwise leaves both
// fields alone.
TEST_F(MailList, DropSelectionOnlyForThatRow) {
  struct DropCase {
    const char* name;
    int32_t folder;
    int32_t extra;
    int32_t page;
    int32_t search;
    uint64_t key;
    int32_t extra_after;
    int32_t page_after;
  };
  // The notice 101 is extra row 1, and page row 1 is key 2. Dropping 101 clears both selections.
  // Dropping key 2 while the notice is selected changes nothing, because the page row is not the
  // active selection then. Key 0 and search mode change nothing either.
  const std::vector<DropCase> cases = {
      {"selected page row", GUI_FOLDER_INBOX, 0, 1, 0, 2, 0, -1},
      {"another page row", GUI_FOLDER_INBOX, 0, 1, 0, 3, 0, 1},
      {"selected notice", GUI_FOLDER_INBOX, 1, 1, 0, 101, 0, -1},
      {"notice selection wins over the page row", GUI_FOLDER_INBOX, 1, 1, 0, 2, 1, 1},
      {"key 0", GUI_FOLDER_INBOX, 0, 0, 0, 0, 0, 0},
      {"search mode", GUI_FOLDER_INBOX, 0, 1, 1, 2, 0, 1},
  };
  notices(GUI_FOLDER_INBOX, {{101, 0, 0}});
  page_keys(GUI_FOLDER_INBOX, {1, 2, 3});
  for (const DropCase& c : cases) {
    SCOPED_TRACE(c.name);
    state()->current_folder = c.folder;
    state()->extra_row_selected = c.extra;
    state()->selected_row = c.page;
    state()->search_mode = c.search;
    mail_list_drop_selection(state(), c.key);
    EXPECT_EQ(c.extra_after, state()->extra_row_selected);
    EXPECT_EQ(c.page_after, state()->selected_row);
  }
}

// Both sets are plain arrays with a count, and key 0 is never a member of either.
TEST_F(MailList, PickedAndInFlightSets) {
  state()->picked[0] = 5;
  state()->picked_count = 1;
  EXPECT_EQ(1, mail_list_is_picked(state(), 5));
  EXPECT_EQ(0, mail_list_is_picked(state(), 0));
  EXPECT_EQ(0, mail_list_is_picked(state(), 6));

  const uint64_t keys[] = {1, 2, 3};
  for (uint64_t key : keys) state()->in_flight_keys[state()->in_flight_count++] = key;
  // Removal moves the last entry into the gap, so 1, 2, 3 becomes 3, 2. The order of the set is
  // not kept.
  mail_list_in_flight_remove(state(), 1);
  ASSERT_EQ(2, state()->in_flight_count);
  EXPECT_EQ(3u, state()->in_flight_keys[0]) << "the last entry takes its place";
  EXPECT_EQ(0, mail_list_in_flight(state(), 1));
  EXPECT_EQ(1, mail_list_in_flight(state(), 2));
  EXPECT_EQ(0, mail_list_in_flight(state(), 0));
  mail_list_in_flight_remove(state(), 42);
  EXPECT_EQ(2, state()->in_flight_count);
}

TEST_F(MailList, MissingStateAnswersSafely) {
  // The value 9 shows that the outputs are written even when there is no state.
  int32_t count = 9, e = 9, g = 9;
  EXPECT_EQ(nullptr, mail_list_extra_rows(nullptr, &count));
  EXPECT_EQ(0, count);
  EXPECT_EQ(0, mail_list_row_count(nullptr));
  EXPECT_EQ(0, mail_list_row_at(nullptr, 0, &e, &g));
  EXPECT_EQ(-1, e);
  EXPECT_EQ(-1, g);
  EXPECT_EQ(-1, mail_list_open_row(nullptr));
  EXPECT_EQ(-1, mail_list_live_position(nullptr, 1));
  EXPECT_EQ(-1, mail_list_resolve_click(nullptr, 2, 1));
  EXPECT_EQ(0, mail_list_in_flight(nullptr, 1));
  EXPECT_EQ(0, mail_list_is_picked(nullptr, 1));
  // These return nothing to compare; the check is that each call comes back without touching the
  // null state.
  mail_list_hide_row(nullptr, 1);
  mail_list_upkeep(nullptr);
  mail_list_snapshot_clear(nullptr);
  mail_list_drop_selection(nullptr, 1);
  mail_list_in_flight_remove(nullptr, 1);
}

// The test never calls the upkeep. A plain tick must carry the selection of key 5 from row 4 to
// row 3 and add key 6 at the end.
TEST_F(MailList, EveryDispatchedEventRunsTheUpkeep) {
  page_keys(GUI_FOLDER_ARCHIVE, {1, 2, 3, 4, 5});
  state()->selected_row = 4;  // key 5
  mail_list_hide_row(state(), 2);
  page_keys(GUI_FOLDER_ARCHIVE, {1, 3, 4, 5, 6});
  UiEvent tick{};
  tick.kind = UI_EVENT_TICK;
  ui_event_dispatch(state(), &tick);
  EXPECT_EQ(3, state()->selected_row);
  EXPECT_EQ("1 - 3 4 5 6", visible());
}

// While the coin files are locked the list shows nothing live to follow; the
// upkeep waits and catches up at the first event after the unlock.
TEST_F(MailList, UpkeepWaitsWhileTheCoinFilesAreLocked) {
  page_keys(GUI_FOLDER_ARCHIVE, {1, 2, 3, 4, 5});
  state()->selected_row = 4;  // key 5
  mail_list_hide_row(state(), 2);
  page_keys(GUI_FOLDER_ARCHIVE, {1, 3, 4, 5, 6});
  state()->setup_status_received = 1;
  state()->setup_status.login_required = 1;
  UiEvent tick{};
  tick.kind = UI_EVENT_TICK;
  ui_event_dispatch(state(), &tick);
  // Row 4 is key 6 by now, but the index must stay as it is while login is required. Key 5 must
  // also stay remembered, or the next tick could not find it at row 3.
  EXPECT_EQ(4, state()->selected_row);
  state()->setup_status.login_required = 0;
  ui_event_dispatch(state(), &tick);
  EXPECT_EQ(3, state()->selected_row);
  EXPECT_EQ("1 - 3 4 5 6", visible());
}

}  // namespace
