/*
 * Checks the path service through its public functions: defaults, trimming, length limits,
 * precedence, the fixed layout, freezing and joining. The overrides and the frozen flag outlive a
 * single test, so the fixture is built on reset_paths, and each test then sets up the state it
 * needs. Most checks store an override and read the result back through install() or data(), which
 * exercises storing and resolving together. Buffer checks look at the contents after a failure as
 * well as at the return code.
 */
#include "core/paths.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "core/core_test_support.h"

namespace {

// Works out the expected folder through std::filesystem, independently of the platform layer's own
// link reading.
std::string exe_folder() { return std::filesystem::read_symlink("/proc/self/exe").parent_path().string(); }

// Paths state is process-wide: start every test from no overrides, unfrozen.
void reset_paths() {
  // Unfreezing has to come first: while frozen, clearing an override that holds a value is
  // refused.
  paths_unfreeze();
  ASSERT_EQ(paths_install_dir_override(nullptr), 0);
  ASSERT_EQ(paths_data_dir_override(nullptr), 0);
}

class Paths : public ResetEachTest<reset_paths> {
 protected:
  // Uses EXPECT because ASSERT returns without a value and cannot be used in a function returning
  // a string. A failed lookup leaves the buffer empty, so the result is then "".
  static std::string install() {
    char out[PATHS_MAX + 1];
    EXPECT_EQ(paths_install_dir(out, sizeof out), 0);
    return out;
  }
  static std::string data() {
    char out[PATHS_MAX + 1];
    EXPECT_EQ(paths_data_dir(out, sizeof out), 0);
    return out;
  }
};

TEST_F(Paths, DefaultsComeFromTheExecutablesFolder) {
  EXPECT_EQ(install(), exe_folder());
  EXPECT_EQ(data(), exe_folder() + "/Client_Data");
  char out[PATHS_MAX + 1];
  ASSERT_EQ(paths_install_dir_of_exe(out, sizeof out), 0);
  EXPECT_EQ(std::string(out), exe_folder());
  EXPECT_EQ(paths_platform_default_root(out, sizeof out), -1);
  // The buffer still held the executable's folder from the call before, so an empty string proves
  // that the failure cleared it.
  EXPECT_STREQ(out, "");
}

TEST_F(Paths, OverridesAreTrimmed) {
  struct Row {
    const char* given;
    const char* stored;
  } rows[] = {
      {"/opt/ombrix///", "/opt/ombrix"},
      {"/opt/ombrix\\/\\", "/opt/ombrix"},
      {"/", "/"},
      {"///", "/"},
      {"C:/", "C:/"},
      {"C:\\\\", "C:\\"},
      {"relative/dir/", "relative/dir"},
  };
  // Each row overwrites the previous override, so no reset is needed between rows. The last row
  // shows that a relative path is trimmed but not made absolute.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.given);
    ASSERT_EQ(paths_install_dir_override(row.given), 0);
    EXPECT_EQ(install(), row.stored);
  }
  ASSERT_EQ(paths_install_dir_override("/"), 0);
  EXPECT_EQ(data(), "/Client_Data");  // never "//Client_Data"
  ASSERT_EQ(paths_install_dir_override(""), 0);
  EXPECT_EQ(install(), exe_folder());
}

TEST_F(Paths, TooLongOverrideIsRefusedAndKeepsTheOld) {
  ASSERT_EQ(paths_data_dir_override("/keep"), 0);
  // Exactly 4095 characters, the longest accepted; adding "b" makes 4096, the first length
  // refused.
  std::string max(PATHS_MAX_OVERRIDE, 'a');
  max[0] = '/';
  EXPECT_EQ(paths_data_dir_override((max + "b").c_str()), -1);
  EXPECT_EQ(data(), "/keep");
  EXPECT_EQ(paths_data_dir_override(max.c_str()), 0);
  // The longest override also has to come back whole: with its NUL it fills the 4096-byte buffer
  // in data() exactly.
  EXPECT_EQ(data(), max);
  EXPECT_EQ(paths_overrides_set_frozen((max + "b").c_str(), nullptr), -1);
  // A refused path must stop the call before it sets the flag, or the process would be frozen on
  // values nobody asked for.
  EXPECT_FALSE(paths_frozen());
}

TEST_F(Paths, DataOverrideWinsOverInstallFolder) {
  ASSERT_EQ(paths_install_dir_override("/opt/ombrix"), 0);
  EXPECT_EQ(data(), "/opt/ombrix/Client_Data");
  ASSERT_EQ(paths_data_dir_override("/var/ombrix-data/"), 0);
  char out[PATHS_MAX + 1];
  // Goes through a derived path to show that the data override reaches the folders below it, while
  // the install folder keeps its own value.
  ASSERT_EQ(paths_server_dir(out, sizeof out), 0);
  EXPECT_STREQ(out, "/var/ombrix-data/Server");
  EXPECT_EQ(install(), "/opt/ombrix");
}

TEST_F(Paths, LayoutMembers) {
  ASSERT_EQ(paths_install_dir_override("/opt/o"), 0);
  struct Row {
    int (*fn)(char*, size_t);
    const char* expected;
  } rows[] = {
      {paths_data_dir, "/opt/o/Client_Data"},
      {paths_server_dir, "/opt/o/Client_Data/Server"},
      {paths_themes_dir, "/opt/o/Client_Data/Themes"},
      {paths_updates_dir, "/opt/o/Client_Data/Updates"},
      {paths_cache_dir, "/opt/o/Client_Data/Cache"},
      {paths_settings_file, "/opt/o/Client_Data/settings.txt"},
      {paths_migration_file, "/opt/o/Client_Data/migration.txt"},
      {paths_server_config_file, "/opt/o/Client_Data/Server/ombrix-server.conf"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    char out[128];
    ASSERT_EQ(row.fn(out, sizeof out), 0);
    EXPECT_STREQ(out, row.expected);

    // Exactly fitting works; one byte short fails and leaves the buffer empty.
    size_t need = strlen(row.expected) + 1;
    char exact[128];
    // For "/opt/o/Client_Data" the text is 18 characters, so a size of 19 succeeds and 18 fails.
    EXPECT_EQ(row.fn(exact, need), 0);
    EXPECT_STREQ(exact, row.expected);
    char shortbuf[128];
    // Filled with a non-zero byte so that the empty string checked below can only come from the
    // failing call.
    memset(shortbuf, 'z', sizeof shortbuf);
    EXPECT_EQ(row.fn(shortbuf, need - 1), -1);
    EXPECT_STREQ(shortbuf, "");
  }
  char out[128];
  ASSERT_EQ(paths_data_child(out, sizeof out, "Wallets"), 0);
  EXPECT_STREQ(out, "/opt/o/Client_Data/Wallets");
  EXPECT_EQ(paths_data_child(out, sizeof out, ""), -1);
  // The successful call above left a path here, so this also shows that an empty name clears old
  // output.
  EXPECT_STREQ(out, "");
  EXPECT_EQ(paths_data_child(out, sizeof out, nullptr), -1);
}

TEST_F(Paths, FrozenOverridesAcceptOnlyTheSameValue) {
  // Stored as "/home/u/Ombrix" after trimming; the comparisons below are against that text.
  ASSERT_EQ(paths_overrides_set_frozen("/home/u/Ombrix/", nullptr), 0);
  EXPECT_TRUE(paths_frozen());
  EXPECT_EQ(paths_install_dir_override("/home/u/Ombrix"), 0);
  EXPECT_EQ(paths_install_dir_override("/home/u/Ombrix//"), 0);  // same once trimmed
  EXPECT_EQ(paths_install_dir_override("/elsewhere"), -1);
  // Null trims to "", which differs from the stored path, so clearing counts as a change and is
  // refused.
  EXPECT_EQ(paths_install_dir_override(nullptr), -1);
  EXPECT_EQ(paths_data_dir_override("/elsewhere"), -1);
  EXPECT_EQ(paths_data_dir_override(""), 0);  // already clear
  EXPECT_EQ(install(), "/home/u/Ombrix");
  EXPECT_EQ(data(), "/home/u/Ombrix/Client_Data");

  // Already frozen, yet the same pair succeeds: "" and null both match the cleared data override.
  EXPECT_EQ(paths_overrides_set_frozen("/home/u/Ombrix", ""), 0);
  // One differing half is enough to refuse the pair, here "/d" against an empty data override.
  EXPECT_EQ(paths_overrides_set_frozen("/home/u/Ombrix", "/d"), -1);
  EXPECT_EQ(paths_overrides_set_frozen("/other", nullptr), -1);
  EXPECT_EQ(install(), "/home/u/Ombrix");

  paths_unfreeze();
  EXPECT_FALSE(paths_frozen());
  EXPECT_EQ(paths_install_dir_override("/elsewhere"), 0);
  EXPECT_EQ(install(), "/elsewhere");

  // Freezes what is stored now, install "/elsewhere" and no data override, so "/d" is refused
  // while "/elsewhere/" still matches once trimmed.
  EXPECT_EQ(paths_freeze(), 0);
  EXPECT_EQ(paths_data_dir_override("/d"), -1);
  EXPECT_EQ(paths_install_dir_override("/elsewhere/"), 0);
}

TEST_F(Paths, DataDirOfAndJoin) {
  char out[64];
  ASSERT_EQ(paths_data_dir_of("/x/y", out, sizeof out), 0);
  EXPECT_STREQ(out, "/x/y/Client_Data");
  EXPECT_EQ(paths_data_dir_of("", out, sizeof out), -1);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(paths_data_dir_of(nullptr, out, sizeof out), -1);

  ASSERT_EQ(path_join(out, sizeof out, "/a", "b"), 0);
  EXPECT_STREQ(out, "/a/b");
  ASSERT_EQ(path_join(out, sizeof out, "/a/", "b"), 0);
  EXPECT_STREQ(out, "/a/b");
  // "/a/b" takes 4 characters plus the NUL, so 5 is the smallest size that works.
  ASSERT_EQ(path_join(out, 5, "/a", "b"), 0);
  EXPECT_EQ(path_join(out, 4, "/a", "b"), -1);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(path_join(out, sizeof out, nullptr, "b"), -1);
  EXPECT_EQ(path_join(out, sizeof out, "", "b"), -1);
  EXPECT_EQ(path_join(out, sizeof out, "/a", nullptr), -1);
  EXPECT_EQ(path_join(nullptr, 10, "/a", "b"), -1);
  // A size of 0 leaves no room even for the NUL, so the call must fail despite a valid pointer.
  EXPECT_EQ(path_join(out, 0, "/a", "b"), -1);
}

}  // namespace
