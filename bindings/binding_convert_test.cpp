/*
 * Checks the conversion routines with tables of inputs and expected results, plus a few cases that
 * need real files or a real transaction list. The label tests share a fixture that pins the time
 * zone, and the path tests create files in a test folder to make names taken. Buffers and rows are
 * filled with a marker byte before a call, so that stale or untouched memory can be told from a
 * written result. The last test sends a row through the wallet's own list writer and reads it
 * back, which ties the parser to the format really written.
 */
#include "bindings/binding_convert.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "coins/tx_list.h"
#include "testing/fs_test_support.h"
#include "testing/zone_test_support.h"

namespace {

// ---------------------------------------------------------------------------
// Time labels

// Labels are local time: the tests pin the zone.
class TimeLabel : public ::testing::Test {
 protected:
  // The expected texts use the same clock as these arguments: a message at 18:30 must read
  // "18:30". That holds only while zone_ keeps local time equal to UTC.
  static int64_t at(int year, int month, int day, int hour, int minute) {
    return test_utc_time(year, month, day, hour, minute);
  }
  static std::string label(int64_t time, int64_t now) {
    char buffer[CORE_TIME_LABEL_SIZE];
    // The filler makes a missing terminator or an unwritten buffer show up as stray text, not as
    // an accidental empty label.
    memset(buffer, 'z', sizeof buffer);
    msg_time_label_format(time, now, buffer, sizeof buffer);
    return buffer;
  }
  // googletest builds a new fixture for each test, so the zone is set before the test body runs.
  TestTimeZone zone_;
};

struct LabelCase {
  const char* what;
  int64_t time;
  int64_t now;
  const char* text;
};

TEST_F(TimeLabel, DayYesterdayWeekdayAndMonth) {
  // One minute past midnight lets a message two minutes old count as yesterday's, which shows that
  // the calendar day decides and not the age.
  const int64_t now = at(2024, 3, 5, 0, 1);  // a Tuesday
  // The two cases near 48 hours differ in calendar days: 46.5 hours back to the previous day is
  // "Yesterday", while 47 hours that span two midnights give the weekday. The last pair of ages
  // sits on either side of the seven-day limit.
  const LabelCase cases[] = {
      {"same day", at(2024, 3, 5, 0, 0), now, "00:00"},
      {"later today", at(2024, 3, 5, 18, 30), now, "18:30"},
      {"a later day", at(2024, 3, 7, 9, 0), now, "Mar 7"},
      {"23:59 yesterday at 00:01", at(2024, 3, 4, 23, 59), now, "Yesterday"},
      {"across new year", at(2023, 12, 31, 23, 59), at(2024, 1, 1, 0, 1), "Sunday"},
      {"the day before, 46 hours", at(2024, 3, 3, 0, 30), at(2024, 3, 4, 23, 0), "Yesterday"},
      {"two calendar days, 47 hours", at(2024, 3, 3, 1, 0), at(2024, 3, 5, 0, 0), "Sunday"},
      {"604,799 seconds", now - 604799, now, "Tuesday"},
      {"604,800 seconds", now - 604800, now, "Feb 27"},
      {"time 0", 0, now, ""},
      {"negative time", -5, now, ""},
  };
  for (const LabelCase& c : cases) EXPECT_EQ(label(c.time, c.now), c.text) << c.what;
}

TEST_F(TimeLabel, CutToTheBufferAndNothingForNoBuffer) {
  char small[3];
  msg_time_label_format(at(2024, 3, 4, 23, 59), at(2024, 3, 5, 0, 1), small, sizeof small);
  // Three bytes hold two characters and the terminator.
  EXPECT_STREQ(small, "Ye");
  char untouched = 'q';
  msg_time_label_format(at(2024, 3, 4, 23, 59), at(2024, 3, 5, 0, 1), &untouched, 0);
  EXPECT_EQ(untouched, 'q');
  // No expectation follows; the call only has to return without an overflow in the age.
  msg_time_label_format(1, INT64_MIN, small, sizeof small);  // no overflow
}

// ---------------------------------------------------------------------------
// Folders

TEST(FolderMap, MapsBothWaysAndSendsStrangersToInbox) {
  // Plain numbers are used instead of the enum names, so that renumbering either side fails here;
  // the core codes travel on the wire. The last three pairs lie outside 0..5.
  const int32_t to_core[][2] = {{0, 0}, {1, 4}, {2, 1}, {3, 2}, {4, 5}, {5, 3}, {6, 0}, {-1, 0}, {INT32_MIN, 0}};
  for (const auto& c : to_core) EXPECT_EQ(gui_folder_to_core(c[0]), c[1]) << c[0];
  EXPECT_EQ(gui_folder_from_core(3), GUI_FOLDER_TRASH);
  EXPECT_EQ(gui_folder_from_core(6), GUI_FOLDER_INBOX);
  EXPECT_EQ(gui_folder_from_core(-1), GUI_FOLDER_INBOX);
  // Going round in both directions shows that the two tables are inverses. A single wrong or
  // repeated entry in one table would break it.
  for (int32_t code = 0; code < GUI_FOLDER_COUNT; code++) {
    EXPECT_EQ(gui_folder_from_core(gui_folder_to_core(code)), code);
    EXPECT_EQ(gui_folder_to_core(gui_folder_from_core(code)), code);
  }
  EXPECT_STREQ(gui_folder_name(GUI_FOLDER_STARRED), "Starred");
  EXPECT_STREQ(gui_folder_name(6), "");
}

// ---------------------------------------------------------------------------
// Download paths

std::string unique_path(const std::string& folder, const char* name, size_t size = 1024) {
  // `size` must be at least 1: with 0 nothing is written, and there would be no terminated text to
  // return.
  std::vector<char> path(size, 'z');
  download_path_make_unique(folder.c_str(), name, path.data(), size);
  return path.data();
}

// Raw pointers allow a null name among the cases. Those taken from c_str() stay valid because
// their strings outlive the table.
struct NameCase {
  const char* name;
  const char* chosen;
};

TEST(DownloadPath, ReducesTheNameToItsLastComponent) {
  TestDir dir("download_names");
  // With the dot this is one character past the extension limit, so it stays in the stem, while
  // the shorter one is split off. Both must come back unchanged, because the first candidate joins
  // stem and extension again.
  const std::string long_extension = "x." + std::string(63, 'e');  // 64 characters with the dot
  const std::string short_extension = "x." + std::string(62, 'e');
  const NameCase cases[] = {
      {"C:\\docs\\report.pdf", "report.pdf"},
      {"/etc/passwd", "passwd"},
      {"a/b/", "b"},
      {"a\\b\\\\", "b"},
      {"..", "attachment"},
      {"a/..", "attachment"},
      {".", "attachment"},
      {"/", "attachment"},
      {"", "attachment"},
      {nullptr, "attachment"},
      {"report\n.pdf", "attachment"},
      {"tab\there", "attachment"},
      {".profile", ".profile"},
      {long_extension.c_str(), long_extension.c_str()},
      {short_extension.c_str(), short_extension.c_str()},
  };
  // The null check is needed for the message, since streaming a null char pointer is undefined.
  for (const NameCase& c : cases)
    EXPECT_EQ(unique_path(dir.path(), c.name), dir.path() + "/" + c.chosen) << (c.name ? c.name : "null");
}

TEST(DownloadPath, NumbersPastTakenNamesIncludingDanglingLinks) {
  TestDir dir("download_taken");
  // Nothing is created for this check: as long as no such file exists, even a missing folder
  // leaves the bare name free.
  EXPECT_EQ(unique_path("/home/u/Downloads", "C:\\docs\\report.pdf"), "/home/u/Downloads/report.pdf");
  ASSERT_TRUE(test_write_file(dir.file("report.pdf"), "a"));
  ASSERT_TRUE(test_write_file(dir.file("report (2).pdf"), "b"));
  // The bare name and number 2 are taken, so the search stops at 3.
  EXPECT_EQ(unique_path(dir.path(), "report.pdf"), dir.file("report (3).pdf"));

  // A link to nowhere is taken: writing through it would create its target.
  ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), dir.file("notes.txt").c_str()), 0);
  EXPECT_EQ(unique_path(dir.path(), "notes.txt"), dir.file("notes (2).txt"));

  ASSERT_TRUE(test_write_file(dir.file(".profile"), "c"));
  // The number goes at the end because the leading dot does not begin an extension.
  EXPECT_EQ(unique_path(dir.path(), ".profile"), dir.file(".profile (2)"));
}

TEST(DownloadPath, EveryNumberTakenGivesNoPath) {
  TestDir dir("download_full");
  ASSERT_TRUE(test_write_file(dir.file("r.pdf"), ""));
  // Together with the bare name this makes 999 files, one for each candidate.
  for (int n = 2; n <= DOWNLOAD_NAME_NUMBER_MAX; n++)
    ASSERT_TRUE(test_write_file(dir.file("r (" + std::to_string(n) + ").pdf"), "")) << n;
  EXPECT_EQ(unique_path(dir.path(), "r.pdf"), "");
  // Freeing the last number shows that 999 itself is still tried; a loop that stopped one short
  // would give an empty path.
  ASSERT_EQ(unlink(dir.file("r (999).pdf").c_str()), 0);
  EXPECT_EQ(unique_path(dir.path(), "r.pdf"), dir.file("r (999).pdf"));
}

TEST(DownloadPath, EmptyFolderGivesTheBareNameAndACutPathGivesNone) {
  // A bare name is looked up in the working directory, so the test uses a name unlikely to exist
  // there.
  EXPECT_EQ(unique_path("", "ombrix-no-such-file.pdf"), "ombrix-no-such-file.pdf");
  // A path cut to the buffer would name another file, perhaps in another folder.
  EXPECT_EQ(unique_path("/home/u/Downloads", "report.pdf", 20), "");
  // The path has 28 characters, so 29 bytes is the smallest buffer that holds it with its
  // terminator.
  EXPECT_EQ(unique_path("/home/u/Downloads", "report.pdf", 29), "/home/u/Downloads/report.pdf");
  char untouched = 'q';
  download_path_make_unique("/tmp", "a", &untouched, 0);
  EXPECT_EQ(untouched, 'q');
  download_path_make_unique("/tmp", "a", nullptr, 10);
}

// ---------------------------------------------------------------------------
// Transaction lines

struct LineCase {
  const char* what;
  const char* line;
  int result;
  // The defaults let a rejected line give just its text and result, and an accepted one leave off
  // trailing empty fields.
  const char* symbol = "";
  const char* task_id = "";
  const char* date = "";
  const char* description = "";
  double deposit = 0;
  double withdraw = 0;
  const char* memo = "";
  double balance = 0;
};

TEST(TransactionLine, ReadsFieldsQuotesAndDefaults) {
  const LineCase cases[] = {
      {"header", "Symbol,Task ID,Date,Description,Deposit,Withdraw,Memo,Balance\n", 0},
      {"quoted header", "\"Symbol\",\"Task ID\",Date,Description,Deposit,Withdraw,Memo,Balance", 0},
      {"eight empty fields", ",,,,,,,", 0},
      {"blank line", " \t ", 0},
      {"empty line", "", 0},
      {"plain row", "TK,t1,2024-03-04 12:15,Deposit,1.5,0,memo,11.5\r\n", 1, "TK", "t1", "2024-03-04 12:15", "Deposit",
       1.5, 0, "memo", 11.5},
      {"no description", "TK,,3/4/2024,,,2,,", 1, "TK", "", "3/4/2024", "Transaction", 0, 2, "", 0},
      {"quoted commas and quotes", "TK,,\"3/4/2024, 1:05 PM\",\"Paid \"\"inbox\"\" fee, twice\",,,\"a,b\",", 1, "TK",
       "", "3/4/2024, 1:05 PM", "Paid \"inbox\" fee, twice", 0, 0, "a,b", 0},
      {"text after closing quote", "TK,,\"2024-01-02\" x,d,,,,", 1, "TK", "", "2024-01-02 x", "d", 0, 0, "", 0},
      {"blanks trimmed", "  TK , t ,\t2024-01-02 ,  d\t,  3 ,x,m , 4abc", 1, "TK", "t", "2024-01-02", "d", 3, 0, "m",
       4},
      {"short line", "TK,,2024-01-02", 1, "TK", "", "2024-01-02", "Transaction", 0, 0, "", 0},
      {"long symbol cut", "ABCDEFGHIJ,,2024-01-02,d,,,,", 1, "ABCDEFG", "", "2024-01-02", "d", 0, 0, "", 0},
  };
  WalletRow wallet{};
  strcpy(wallet.name, "Default");
  strcpy(wallet.path, "/w/Default");
  for (const LineCase& c : cases) {
    TransactionRow row;
    // The filler serves both outcomes: a rejected line must leave it in place, and an accepted one
    // must replace it.
    memset(&row, 0x5A, sizeof row);
    ASSERT_EQ(wallet_transaction_row_parse(c.line, &wallet, &row), c.result) << c.what;
    if (c.result == 0) {
      EXPECT_EQ(row.symbol[0], 0x5A) << c.what << ": row untouched";
      continue;
    }
    EXPECT_STREQ(row.wallet_name, "Default");
    EXPECT_STREQ(row.wallet_path, "/w/Default");
    EXPECT_STREQ(row.symbol, c.symbol) << c.what;
    EXPECT_STREQ(row.task_id, c.task_id) << c.what;
    EXPECT_STREQ(row.date, c.date) << c.what;
    EXPECT_STREQ(row.description, c.description) << c.what;
    EXPECT_DOUBLE_EQ(row.deposit, c.deposit) << c.what;
    EXPECT_DOUBLE_EQ(row.withdraw, c.withdraw) << c.what;
    EXPECT_STREQ(row.memo, c.memo) << c.what;
    EXPECT_DOUBLE_EQ(row.balance, c.balance) << c.what;
    // The parser does not set this field itself, so a zero here shows that the row was cleared
    // before it was filled.
    EXPECT_EQ(row.core_flags, 0);
    // Only the link between date and key is checked here; the key's value has its own test below.
    EXPECT_EQ(row.time, transaction_date_key(c.date)) << c.what;
  }
}

TEST(TransactionLine, LongFieldsAreCutNeverOverflowed) {
  const std::string memo(1000, 'm');
  const std::string line = "TK,,2024-01-02,\"" + std::string(600, 'd') + "\",1,2," + memo + ",3";
  TransactionRow row;
  ASSERT_EQ(wallet_transaction_row_parse(line.c_str(), nullptr, &row), 1);
  // Two cuts apply: the field reader keeps 255 of the 600 characters, and the row's description
  // then holds 63 of them.
  EXPECT_EQ(std::string(row.description), std::string(63, 'd'));
  EXPECT_EQ(std::string(row.memo), std::string(255, 'm'));
  EXPECT_DOUBLE_EQ(row.balance, 3);  // the field after the long one is still found
  EXPECT_STREQ(row.wallet_name, "");
  EXPECT_EQ(wallet_transaction_row_parse(nullptr, nullptr, &row), 0);
  // A null row is refused even though the line itself is valid.
  EXPECT_EQ(wallet_transaction_row_parse("TK,,2024-01-02,d", nullptr, nullptr), 0);
}

// Restates the key formula separately from the code under test. The 64-bit parameters keep the
// products from overflowing.
int64_t key_of(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute) {
  return (((year * 13 + month) * 32 + day) * 1440) + hour * 60 + minute;
}

// The cases cover both sides of noon and midnight, a marker in either letter case, a 24-hour time
// without one, and ISO dates with missing or extra time parts. "3/4/2024" gives 0 because the
// slash form needs a time.
TEST(TransactionDateKey, ReadsBothFormsAndTheDayHalf) {
  struct {
    const char* date;
    int64_t key;
  } cases[] = {
      {"3/4/2024, 12:15 AM", key_of(2024, 3, 4, 0, 15)},
      {"3/4/2024, 1:05 PM", key_of(2024, 3, 4, 13, 5)},
      {"3/4/2024, 12:05 pm", key_of(2024, 3, 4, 12, 5)},
      {"3/4/2024, 1:05 am", key_of(2024, 3, 4, 1, 5)},
      {"3/4/2024, 17:05", key_of(2024, 3, 4, 17, 5)},
      {"2024-03-04", key_of(2024, 3, 4, 0, 0)},
      {"2024-03-04 09:07:55", key_of(2024, 3, 4, 9, 7)},
      {"2024-03-04 09", key_of(2024, 3, 4, 9, 0)},
      {"March 4, 2024", 0},
      {"3/4/2024", 0},
      {"", 0},
      {nullptr, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(transaction_date_key(c.date), c.key) << (c.date ? c.date : "null");
  // Checks the helper against multiplied-out weights, a year being 13 * 32 * 1440 = 599,040 and a
  // month 32 * 1440 = 46,080, so that a slip in key_of cannot hide.
  EXPECT_EQ(key_of(2024, 3, 4, 0, 0), 2024 * 599040LL + 3 * 46080 + 4 * 1440);
}

// A row written by the wallet's own list writer reads back whole.
bool collect_line(const char* line, void* user) {
  // `user` must point to the vector of strings that the test hands to transactions_read. Each line
  // is copied into a string, so the vector does not depend on `line` afterwards.
  static_cast<std::vector<std::string>*>(user)->push_back(line);
  return true;
}

int64_t key_now() {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  // struct tm counts years from 1900 and months from 0. Seconds are left out, as in the key
  // itself.
  return key_of(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
}

TEST(TransactionLine, ReadsARowTheListWriterAppended) {
  TestDir wallet_dir("tx_wallet");
  // The key is taken before and after the append, because the minute may turn in between; the
  // row's time may match either one.
  int64_t before = key_now();
  ASSERT_EQ(transactions_append(wallet_dir.path().c_str(), TX_SYMBOL_TRANSFER_IN, "Savings", 150000000, 0, 1150000000),
            RESULT_SUCCESS);
  int64_t after = key_now();
  std::vector<std::string> lines;
  ASSERT_EQ(transactions_read(wallet_dir.path().c_str(), collect_line, &lines), RESULT_SUCCESS);
  // The first append to the new folder leaves two lines, the header and the row.
  ASSERT_EQ(lines.size(), 2u);

  WalletRow wallet{};
  strcpy(wallet.name, "Default");
  strcpy(wallet.path, wallet_dir.path().c_str());
  TransactionRow row;
  // The header the writer really produces must be recognised, not just the copy typed into the
  // table above.
  EXPECT_EQ(wallet_transaction_row_parse(lines[0].c_str(), &wallet, &row), 0) << lines[0];
  ASSERT_EQ(wallet_transaction_row_parse(lines[1].c_str(), &wallet, &row), 1) << lines[1];
  EXPECT_STREQ(row.symbol, "TRANSFE");  // seven characters fit the symbol field
  EXPECT_STREQ(row.description, "Savings");
  EXPECT_STREQ(row.memo, TX_DESCRIPTION_TRANSFER);
  // The writer was given whole numbers in units of 1/100,000,000: 150,000,000 reads back as 1.5,
  // and the balance of 1,150,000,000 as 11.5.
  EXPECT_DOUBLE_EQ(row.deposit, 1.5);
  EXPECT_DOUBLE_EQ(row.withdraw, 0);
  EXPECT_DOUBLE_EQ(row.balance, 11.5);
  EXPECT_TRUE(row.time == before || row.time == after) << row.date;
  EXPECT_NE(row.time, 0);
}

}  // namespace
