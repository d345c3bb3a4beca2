/*
 * Checks the journal's reader and appender against real files on disk. A table of line sets goes
 * through read_lines, which writes each set as a file and reads it back, and every row states the
 * view that must result. The remaining tests cover a missing path, a path that cannot be read, the
 * exact bytes and mode that appends leave behind, and an append that fails. Each test, and each
 * table row, makes its own TestDir, so none depends on files left by another.
 */
#include "updates/migration_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "testing/fs_test_support.h"

namespace {

// Exactly 64 characters, the length a published value needs before it is taken.
const std::string kDigestA(64, 'a');
// The closing 'c' is character 64, so a copy cut one short, or one that ran on into the text
// behind it, compares unequal.
const std::string kDigestB = std::string(63, 'b') + "c";

// Every line gets its own "\n", so an empty list makes an empty file, not a missing one. The view
// holds no pointers and is returned by value, so it does not depend on the file any more.
MigrationJournal read_lines(const std::vector<std::string>& lines) {
  TestDir dir("journal");
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  EXPECT_TRUE(test_write_file(dir.file("migration.txt"), text));
  MigrationJournal journal;
  EXPECT_EQ(0, migration_journal_read(dir.file("migration.txt").c_str(), &journal));
  return journal;
}

// What one file must read back as. The states are the MIGRATION_HELPER_ values, with the server as
// helper 0 and the supervisor as helper 1. There is no column for the supervisor's digest: a row
// that expects it published has to use kDigestB.
struct JournalCase {
  const char* name;
  std::vector<std::string> lines;
  int32_t server_state;
  std::string server_digest;
  int32_t supervisor_state;
  // These close each row in this order, so a tail of 0, 0, 1, 1 means helpers and settings done.
  uint8_t registry_done, component_done, helpers_done, settings_done;
};

// The two kinds of step differ: "settings=later" leaves a done step done, while
// "helpers.registry=no" undoes the registry step. A removed helper keeps the digest of its earlier
// published line. For the length limit, "helpers=done" is 12 characters and 1011 spaces bring it
// to 1023, which is still read; 1030 + 12 = 1042 is skipped whole.
TEST(MigrationJournal, LinesApplyInFileOrder) {
  const std::vector<JournalCase> cases = {
      {"empty", {}, 0, "", 0, 0, 0, 0, 0},
      {"steps done", {"settings=done 2026-10-01T00:00:00Z", "helpers=done"}, 0, "", 0, 0, 0, 1, 1},
      {"a done step is never reset", {"settings=done", "settings=later", "helpers=x"}, 0, "", 0, 0, 0, 0, 1},
      {"registry done then undone", {"helpers.registry=done", "helpers.registry=no"}, 0, "", 0, 0, 0, 0, 0},
      {"component done", {"helpers.component=done\r"}, 0, "", 0, 0, 1, 0, 0},
      {"published", {"helpers.ombrix-server=published " + kDigestA + "\r\r"}, 1, kDigestA, 0, 0, 0, 0, 0},
      {"published with a longer value keeps 64 characters",
       {"helpers.ombrix-host-supervisor=published " + kDigestB + "zz"},
       0,
       "",
       1,
       0,
       0,
       0,
       0},
      {"a short digest changes nothing",
       {"helpers.ombrix-server=published " + kDigestA.substr(0, 63)},
       0,
       "",
       0,
       0,
       0,
       0,
       0},
      {"published then removed",
       {"helpers.ombrix-server=published " + kDigestA, "helpers.ombrix-server=removed"},
       2,
       kDigestA,
       0,
       0,
       0,
       0,
       0},
      {"another value changes nothing",
       {"helpers.ombrix-server=removed", "helpers.ombrix-server=gone"},
       2,
       "",
       0,
       0,
       0,
       0,
       0},
      {"unknown helper and key, no '='",
       {"helpers.ombrix-server.exe=removed", "color=blue", "helpers", "=done"},
       0,
       "",
       0,
       0,
       0,
       0,
       0},
      {"key ends at the first '='", {"settings=done=x", "helpers.registry==done"}, 0, "", 0, 0, 0, 0, 1},
      // A piece of an over-long line never passes for a line of its own.
      {"over-long line skipped whole",
       {std::string(1030, 'x') + "helpers=done", "settings=done"},
       0,
       "",
       0,
       0,
       0,
       0,
       1},
      {"longest line read", {"helpers=done" + std::string(1023 - 12, ' ')}, 0, "", 0, 0, 0, 1, 0},
  };
  for (const JournalCase& c : cases) {
    // All rows fail on the same source lines, so the row's name is what tells them apart in the
    // output.
    SCOPED_TRACE(c.name);
    const MigrationJournal j = read_lines(c.lines);
    EXPECT_EQ(c.server_state, j.helper_state[0]);
    EXPECT_EQ(c.server_digest, j.helper_sha256[0]);
    EXPECT_EQ(c.supervisor_state, j.helper_state[1]);
    // Only a published supervisor has a digest to compare, and it is the fixed kDigestB.
    if (c.supervisor_state == 1) {
      EXPECT_EQ(kDigestB, j.helper_sha256[1]);
    }
    EXPECT_EQ(c.registry_done, j.registry_done);
    EXPECT_EQ(c.component_done, j.component_done);
    EXPECT_EQ(c.helpers_done, j.helpers_done);
    EXPECT_EQ(c.settings_done, j.settings_done);
  }
}

TEST(MigrationJournal, MissingFileReadsEmptyAndUnreadableFails) {
  TestDir dir("journal");
  MigrationJournal journal;
  // Filled with a non-zero byte, so the zeros expected below can only come from the read clearing
  // the view itself.
  memset(&journal, 0x5a, sizeof journal);
  EXPECT_EQ(0, migration_journal_read(dir.file("migration.txt").c_str(), &journal));
  EXPECT_EQ(0, journal.helper_state[0]);
  EXPECT_EQ(0, journal.settings_done);
  // A folder in its place cannot be read as a journal.
  ASSERT_EQ(0, mkdir(dir.file("migration.txt").c_str(), 0700));
  EXPECT_EQ(-1, migration_journal_read(dir.file("migration.txt").c_str(), &journal));
}

TEST(MigrationJournal, AppendedLinesAreSyncedThenTaken) {
  TestDir dir("journal");
  const std::string path = dir.file("migration.txt");
  // Starts all zero, as a read of a missing file would leave it, which the byte comparison at the
  // end relies on.
  MigrationJournal journal{};
  ASSERT_EQ(
      0, migration_journal_append(path.c_str(), &journal, "helpers.ombrix-server", ("published " + kDigestA).c_str()));
  EXPECT_EQ(1, journal.helper_state[0]);
  char done[40];
  migration_journal_done_now(done, sizeof done);
  ASSERT_EQ(0, migration_journal_append(path.c_str(), &journal, "settings", done));
  EXPECT_EQ(1, journal.settings_done);
  // A null view sends the line to the file only. The view has no field for archived files, so
  // reading this line back must change nothing.
  EXPECT_EQ(0, migration_journal_append(path.c_str(), nullptr, "legacy.core.port", "archived Legacy/x/core.port"));

  const std::string text = test_read_file(path);
  EXPECT_EQ("helpers.ombrix-server=published " + kDigestA + "\nsettings=" + done +
                "\nlegacy.core.port=archived Legacy/x/core.port\n",
            text);
  EXPECT_EQ(std::string("done 20"), std::string(done).substr(0, 7));
  EXPECT_EQ(25u, strlen(done));  // "done " and YYYY-MM-DDTHH:MM:SSZ
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);

  MigrationJournal again;
  ASSERT_EQ(0, migration_journal_read(path.c_str(), &again));
  // Compares whole structs, including the bytes behind a digest's end, so appending and reading
  // must leave identical memory and not just equal strings.
  EXPECT_EQ(0, memcmp(&again, &journal, sizeof again));
}

TEST(MigrationJournal, FailedAppendLeavesTheViewAlone) {
  TestDir dir("journal");
  MigrationJournal journal{};
  // The folder "none" is not there, so the file cannot be created and the line must not reach the
  // view.
  EXPECT_EQ(-1, migration_journal_append(dir.file("none/migration.txt").c_str(), &journal, "settings", "done"));
  EXPECT_EQ(0, journal.settings_done);
}

}  // namespace
