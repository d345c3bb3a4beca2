/*
 * Exercises reading and rewriting of a key=value settings file against real files in a folder of
 * the test's own. Most tests put exact bytes on disk, call the path-taking get or set, then
 * compare the whole file, so a lost, moved or leftover line shows. The entry points that resolve
 * their own path are called here with bad arguments, which are refused before the path is
 * resolved; valid calls run in a child process, because the path stays fixed once resolved. In
 * failpoint builds another child ends in mid-write to show what a crash leaves.
 */
#include "gui/shell/settings_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/atomic_file.h"
#include "core/file_io.h"
#include "core/paths.h"
#include "testing/file_test_support.h"
#include "testing/fs_test_support.h"
#include "testing/process_test_support.h"

namespace {

class SettingsFile : public ::testing::Test {
 protected:
  // A missing key and an empty value both come back as "", because the getter empties the buffer
  // first; pass `result` to tell them apart. Values over 1,023 bytes would come back cut.
  std::string get(const char* key, int* result = nullptr) {
    char buffer[1024];
    const int r = settings_file_get_at(path_.c_str(), key, buffer, sizeof buffer);
    if (result) *result = r;
    return buffer;
  }
  int set(const char* key, const char* value) { return settings_file_set_at(path_.c_str(), key, value); }
  std::string text() const { return test_read_file(path_); }

  // Names in the test's folder, so a temporary left beside the settings file can be seen.
  std::vector<std::string> entries() const { return test_list_dir(dir_.path()); }

  TestDir dir_{"settings_file"};
  // Built from dir_, so it must stay declared after it.
  std::string path_ = dir_.file("settings.txt");
};

TEST_F(SettingsFile, MissingFileReadsAsNoValueAndTheFirstSetMakesIt) {
  // -1 is none of the result codes, so a result that was not stored cannot pass for one.
  int r = -1;
  EXPECT_EQ("", get("theme", &r));
  EXPECT_EQ(SETTINGS_FILE_NOT_FOUND, r);

  EXPECT_EQ(SETTINGS_FILE_OK, set("theme", "dark"));
  EXPECT_EQ("theme=dark\n", text());
  EXPECT_EQ("dark", get("theme", &r));
  EXPECT_EQ(SETTINGS_FILE_OK, r);
  struct stat st {};
  ASSERT_EQ(0, stat(path_.c_str(), &st));
  // The mask drops the file type bits of st_mode and leaves the permissions.
  EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(SettingsFile, SettingTheValueTheFileHoldsLeavesTheFileAlone) {
  ASSERT_TRUE(test_write_file(path_, "theme=dark\nsound_volume=70\n"));
  struct stat before {}, after {};
  ASSERT_EQ(0, stat(path_.c_str(), &before));
  EXPECT_EQ(SETTINGS_FILE_OK, set("theme", "dark"));
  ASSERT_EQ(0, stat(path_.c_str(), &after));
  // A rewrite renames a new file over the path, which would show another inode number.
  EXPECT_EQ(before.st_ino, after.st_ino) << "not replaced";
  // A file the rewrite would tidy (a second line of the key, a blank line) is
  // still written, as is a new value.
  ASSERT_TRUE(test_write_file(path_, "theme=dark\n\ntheme=light\n"));
  // The first line already says dark, but the set compares whole texts, not values: the 24 bytes
  // on disk differ from the 11 of the rewrite, so it writes.
  EXPECT_EQ(SETTINGS_FILE_OK, set("theme", "dark"));
  EXPECT_EQ("theme=dark\n", text());
  EXPECT_EQ(SETTINGS_FILE_OK, set("theme", "ocean"));
  EXPECT_EQ("theme=ocean\n", text());
}

TEST_F(SettingsFile, FirstOfTwoLinesWinsAndASetDropsTheSecond) {
  ASSERT_TRUE(test_write_file(path_, "theme=light\nsound_volume=70\ntheme=dark\n"));
  EXPECT_EQ("light", get("theme"));
  EXPECT_EQ(SETTINGS_FILE_OK, set("theme", "ocean"));
  // The new value takes the place of the key's first line, so the order of the keys holds.
  EXPECT_EQ("theme=ocean\nsound_volume=70\n", text());
}

TEST_F(SettingsFile, EmptyValueRemovesEveryLineOfTheKey) {
  ASSERT_TRUE(test_write_file(path_, "list_width_frac=0.4000\nui_zoom=1.2500\nlist_width_frac=0.5\n"));
  // The first match is marked as placed without being written, so neither line survives and
  // nothing is appended at the end.
  EXPECT_EQ(SETTINGS_FILE_OK, set("list_width_frac", ""));
  EXPECT_EQ("ui_zoom=1.2500\n", text());
  int r = -1;
  get("list_width_frac", &r);
  EXPECT_EQ(SETTINGS_FILE_NOT_FOUND, r);
  // Deleting a key that is not there still rewrites nothing else.
  EXPECT_EQ(SETTINGS_FILE_OK, set("absent", ""));
  // With no line to drop and no value to add, the new text equals the old and the set returns
  // before writing.
  EXPECT_EQ("ui_zoom=1.2500\n", text());
}

TEST_F(SettingsFile, KeyThatIsAPrefixOfAnotherDoesNotMatchIt) {
  ASSERT_TRUE(test_write_file(path_, "ui_zoom=1.5000\n"));
  int r = -1;
  get("ui", &r);
  // The byte after "ui" in the file's line is '_', not '=', so the line belongs to another key.
  EXPECT_EQ(SETTINGS_FILE_NOT_FOUND, r);
  EXPECT_EQ(SETTINGS_FILE_OK, set("ui", "x"));
  EXPECT_EQ("ui_zoom=1.5000\nui=x\n", text());
  EXPECT_EQ("1.5000", get("ui_zoom"));
}

TEST_F(SettingsFile, EveryLineOfALongFileIsKeptAndBlankLinesGo) {
  // The migration and update code share the file: no line may be lost.
  std::string original;
  std::string expected;
  for (int i = 0; i < 40; i++) {
    const std::string line = "key" + std::to_string(i) + "=" + std::to_string(i * 7);
    // Every fifth line, from key0 on, ends in CR LF and is followed by a blank line; the rewrite
    // turns both into a single LF.
    original += line + (i % 5 == 0 ? "\r\n\n" : "\n");
    expected += line + "\n";
  }
  ASSERT_TRUE(test_write_file(path_, original));
  EXPECT_EQ(SETTINGS_FILE_OK, set("theme", "dark"));
  EXPECT_EQ(expected + "theme=dark\n", text());
  // 39 * 7 = 273, read back from the rewritten file.
  EXPECT_EQ("273", get("key39"));
}

TEST_F(SettingsFile, LongLineIsKeptWholeAndItsTailIsNoKey) {
  // 600 bytes whose tail, from byte 511 on, reads like a line of "theme".
  const std::string head = "note=";
  // 5 bytes of head and 506 of 'a' put "theme=evil" at offset 511; its 10 bytes and 79 of 'b' make
  // 600. Reading in pieces of 511 bytes would start a new "line" exactly there.
  const std::string long_line = head + std::string(511 - head.size(), 'a') + "theme=evil" + std::string(79, 'b');
  ASSERT_EQ(600u, long_line.size());
  ASSERT_TRUE(test_write_file(path_, long_line + "\nsound_volume=40\n"));

  int r = -1;
  get("theme", &r);
  EXPECT_EQ(SETTINGS_FILE_NOT_FOUND, r);
  char big[700];
  ASSERT_EQ(SETTINGS_FILE_OK, settings_file_get_at(path_.c_str(), "note", big, sizeof big));
  EXPECT_EQ(long_line.substr(head.size()), big);

  EXPECT_EQ(SETTINGS_FILE_OK, set("sound_volume", "55"));
  // A rewrite that split the line would turn its tail into a real theme line, which the next
  // lookup would find.
  EXPECT_EQ(long_line + "\nsound_volume=55\n", text());
  get("theme", &r);
  EXPECT_EQ(SETTINGS_FILE_NOT_FOUND, r);
}

TEST_F(SettingsFile, ValueIsCutToTheBufferAndCarriageReturnsAreDropped) {
  ASSERT_TRUE(test_write_file(path_, "titlebar=#2F4F4F\r\ndisclaimer=accepted\n"));
  char small[5];
  // Five bytes hold four of the value and the terminator. A cut value still answers OK, so the
  // caller is not told of the cut.
  EXPECT_EQ(SETTINGS_FILE_OK, settings_file_get_at(path_.c_str(), "titlebar", small, sizeof small));
  EXPECT_STREQ("#2F4", small);
  EXPECT_EQ("#2F4F4F", get("titlebar"));
  EXPECT_EQ(SETTINGS_FILE_OK, set("disclaimer", "yes"));
  // The titlebar line loses its CR although another key was set, since a rewrite writes every kept
  // line with a plain LF.
  EXPECT_EQ("titlebar=#2F4F4F\ndisclaimer=yes\n", text());
}

TEST_F(SettingsFile, BadKeysAndValuesAreRefusedAndTheFileIsUnchanged) {
  const std::string original = "theme=dark\nsound_volume=70\n";
  ASSERT_TRUE(test_write_file(path_, original));
  // The first row would add a sound_volume line of its own if its value were accepted.
  const struct {
    const char* key;
    const char* value;
  } cases[] = {
      {"theme", "light\nsound_volume=0"}, {"theme", "light\r"}, {"theme", nullptr},    {nullptr, "x"},
      {"", "x"},                         {"a=b", "x"},         {"the\nme", "x"},      {"theme\r", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SETTINGS_FILE_BAD_ARGUMENT, set(c.key, c.value)) << (c.key ? c.key : "(null)");
    EXPECT_EQ(SETTINGS_FILE_BAD_ARGUMENT, platform_settings_set(nullptr, c.key, c.value));
    // Refused before settings_file_path is called. A valid call here would fix the path for the
    // whole test process and write outside the test's folder.
    EXPECT_EQ(SETTINGS_FILE_BAD_ARGUMENT, settings_file_set(c.key, c.value));
    EXPECT_EQ(original, text());
  }
  EXPECT_EQ(std::vector<std::string>{"settings.txt"}, entries()) << "a refused set left a file behind";
}

TEST_F(SettingsFile, BadReadArgumentsAreRefused) {
  // Both lines would match if the key check were skipped: "=x" for an empty key, and "a=b=c" for
  // the key "a=b".
  ASSERT_TRUE(test_write_file(path_, "=x\na=b=c\n"));
  // Starts non-empty to show that a refused key still empties the buffer.
  char buffer[16] = "stale";
  EXPECT_EQ(SETTINGS_FILE_BAD_ARGUMENT, settings_file_get_at(path_.c_str(), "", buffer, sizeof buffer));
  EXPECT_STREQ("", buffer);
  EXPECT_EQ(SETTINGS_FILE_BAD_ARGUMENT, settings_file_get_at(path_.c_str(), "a=b", buffer, sizeof buffer));
  EXPECT_EQ(SETTINGS_FILE_BAD_ARGUMENT, settings_file_get_at(path_.c_str(), nullptr, buffer, sizeof buffer));
  EXPECT_EQ(SETTINGS_FILE_BAD_ARGUMENT, settings_file_get_at(path_.c_str(), "a", nullptr, 16));
  EXPECT_EQ(SETTINGS_FILE_BAD_ARGUMENT, settings_file_get_at(path_.c_str(), "a", buffer, 0));
  EXPECT_EQ(SETTINGS_FILE_BAD_ARGUMENT, platform_settings_get(nullptr, nullptr, buffer, sizeof buffer));
  EXPECT_EQ(SETTINGS_FILE_BAD_ARGUMENT, platform_settings_get(nullptr, "a", nullptr, 16));
  EXPECT_EQ(SETTINGS_FILE_BAD_ARGUMENT, platform_settings_get(nullptr, "a", buffer, 0));
  EXPECT_EQ(SETTINGS_FILE_OK, settings_file_get_at(path_.c_str(), "a", buffer, sizeof buffer));
  // The value starts after the '=' that ends the key; later ones are part of it.
  EXPECT_STREQ("b=c", buffer);
}

TEST_F(SettingsFile, FileThatCannotBeReadIsNeverReplaced) {
  // Larger than any settings file: unread, so a rewrite would lose its lines.
  const std::string huge = "theme=dark\n" + std::string(SETTINGS_FILE_MAX_BYTES, 'x') + "\n";
  ASSERT_TRUE(test_write_file(path_, huge));
  // The text is 12 bytes over the limit, so the read fails with something other than "not found"
  // and the set stops before building a new text.
  EXPECT_EQ(SETTINGS_FILE_FAILED, set("sound_volume", "10"));
  EXPECT_EQ(huge, text());
  int r = -1;
  get("theme", &r);
  // A get reports an unreadable file like a missing key, even though theme is on the first line.
  EXPECT_EQ(SETTINGS_FILE_NOT_FOUND, r);

  // A missing folder cannot be written to.
  EXPECT_EQ(SETTINGS_FILE_FAILED, settings_file_set_at(dir_.file("gone/settings.txt").c_str(), "theme", "dark"));
}

// How long a child may take: a hang bound, not a speed goal.
constexpr int kChildLimitMs = 60000;

#ifdef OMBRIX_FAILPOINTS  // drives a test-only hook
// args: the settings file. Sets its theme to "stolen" and ends the process
// with 42 just before the rename.
TEST_CHILD(SettingsSetExitingBeforeTheRename) {
  atomic_file_test_exit_before_rename(42);
  const int r = settings_file_set_at(args.at(0).c_str(), "theme", "stolen");
  // Reached only if the set returned; the 1 below then differs from the 42 the parent expects.
  fprintf(stderr, "the set answered %d without reaching its rename\n", r);
  return 1;
}

TEST_F(SettingsFile, CrashBeforeTheRenameLeavesTheOldFileAndItsTemporaryUnread) {
  const std::string original = "theme=dark\nsound_volume=70\n";
  ASSERT_TRUE(test_write_file(path_, original));
  std::string output;
  const int code = test_child_run("SettingsSetExitingBeforeTheRename", {path_}, kChildLimitMs, &output);
  ASSERT_EQ(42, code) << "the writing child: " << test_child_result_text(code, kChildLimitMs) << "\n" << output;

  EXPECT_EQ(original, text());
  std::string stray;
  for (const std::string& name : entries())
    if (name != "settings.txt") stray = name;
  // rfind from position 0 tests for a prefix. If no other file was found, stray is empty and this
  // fails too.
  ASSERT_EQ(0u, stray.rfind("settings.txt.", 0)) << "no temporary left by the child";
  // The temporary already holds the complete new text, so the rename was what remained to be done.
  EXPECT_EQ("theme=stolen\nsound_volume=70\n", test_read_file(dir_.file(stray)));

  EXPECT_EQ("dark", get("theme"));
  EXPECT_EQ(SETTINGS_FILE_OK, set("ui_zoom", "1.2500"));
  // The next set starts from the old file, not from the temporary, so "stolen" does not come back.
  EXPECT_EQ(original + "ui_zoom=1.2500\n", text());
}
#endif  // OMBRIX_FAILPOINTS

// args: two data folders. Sets the theme with the first as the data folder,
// then reads it back after the data folder changed to the second: 0 when the
// first folder's settings file was kept, else the step that went wrong.
TEST_CHILD(SettingsPathResolvedOnce) {
  const std::string& data = args.at(0);
  // Must come before the first settings call, which resolves the path. Each step returns its own
  // number, so the parent's message tells where it stopped.
  if (paths_data_dir_override(data.c_str()) != 0) return 10;
  if (platform_settings_set(nullptr, "theme", "dark") != SETTINGS_FILE_OK) return 11;
  if (paths_data_dir_override(args.at(1).c_str()) != 0) return 12;
  char value[16];
  // Were the path resolved again, it would lead to the second folder, which has no settings file,
  // and this would fail with 13.
  if (platform_settings_get(nullptr, "theme", value, sizeof value) != SETTINGS_FILE_OK) return 13;
  if (std::string(value) != "dark") return 14;
  if (settings_file_path() != data + "/settings.txt") return 15;
  return 0;
}

TEST_F(SettingsFile, PathIsTheDataFoldersSettingsFileResolvedOnce) {
  // In a child: the path is kept for the process once resolved.
  const std::string data = dir_.file("data");
  const std::string later = dir_.file("later");
  // Both folders must exist beforehand, since a set does not create a missing one.
  ASSERT_EQ(0, mkdir(data.c_str(), 0700));
  ASSERT_EQ(0, mkdir(later.c_str(), 0700));
  std::string output;
  const int code = test_child_run("SettingsPathResolvedOnce", {data, later}, kChildLimitMs, &output);
  ASSERT_EQ(0, code) << "the child: " << test_child_result_text(code, kChildLimitMs) << "\n" << output;
  EXPECT_EQ("theme=dark\n", test_read_file(data + "/settings.txt"));
  // Shows that the second folder was not written to, which the child's own checks do not cover.
  EXPECT_FALSE(file_io_exists((later + "/settings.txt").c_str()));
}

}  // namespace
