// Editing the configuration in place: what survives an edit byte for byte,
// where edits land, the refusals that write nothing, the hash guard, the lock
// held by another process, and the default file.
#include "hosting/config_edit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <string>

#include "testing/fs_test_support.h"
#include "testing/process_test_support.h"

namespace {

// Holds an exclusive flock on the file args[0] (made when missing) until killed.
TEST_CHILD(HoldConfigLock) {
  const int fd = open(args.at(0).c_str(), O_RDWR | O_CREAT, 0600);
  if (fd < 0 || flock(fd, LOCK_EX) != 0) return 1;
  // Signals only once the lock is held, so the parent cannot run its update too early.
  test_child_ready();
  // A signal handler that returns would end a single pause, so it is called again; the lock lasts
  // until the process is killed.
  for (;;) pause();
}

// Gives each test its own folder and configuration path, and keeps the last message and hash as
// members so that a test can look at them after update returns.
class ConfigEditFile : public ::testing::Test {
 protected:
  // Applies the edits to the file's text through server_config_update.
  int update(std::initializer_list<ConfigEdit> edits, const char* expected = nullptr) {
    // Cleared so that a message left by an earlier call cannot satisfy a later check.
    err_[0] = '\0';
    return server_config_update(path_.c_str(), expected, edits.begin(), edits.size(), hash_, err_, sizeof err_);
  }
  // Hashes the bytes now on disk, independently of the hash that the update reports.
  std::string hash_of_file() {
    const std::string text = test_read_file(path_);
    char hash[65];
    server_config_sha256_hex(text.data(), text.size(), hash);
    return hash;
  }

  TestDir dir_{"config_edit"};
  // Initialised from dir_, so it must stay declared after it.
  std::string path_ = dir_.file(SERVER_CONFIG_FILE_NAME);
  char err_[SERVER_CONFIG_ERROR_SIZE] = "";
  char hash_[65] = "";
};

// One edit lands on a live line and one key is new, so both the splice and the append are covered.
// The appended line must use "\r\n" like the rest of the file.
TEST_F(ConfigEditFile, TrailingCommentAndCrLfSurvive) {
  ASSERT_TRUE(test_write_file(path_, "# head\r\nport = 1 # the port\r\n\r\nkey_id = 1\r\n"));
  ASSERT_EQ(update({{"port", "8080"}, {"cs_serial", "9"}}), 0) << err_;
  EXPECT_EQ(test_read_file(path_), "# head\r\nport = 8080 # the port\r\n\r\nkey_id = 1\r\ncs_serial = 9\r\n");
  // The reported hash must be that of the file as written, since callers use it to guard their
  // next change.
  EXPECT_EQ(std::string(hash_), hash_of_file());
}

TEST_F(ConfigEditFile, DefaultTextCommentedLineIsReplacedInPlace) {
  char err[SERVER_CONFIG_ERROR_SIZE];
  ASSERT_EQ(server_config_write_default(path_.c_str(), err, sizeof err), 0) << err;
  ASSERT_EQ(update({{"storage_dir", "/srv/ombrix"}, {"cs_serial", "12"}}), 0) << err_;
  // The expected text starts from the default text itself, so every byte outside the two replaced
  // lines is compared as well.
  std::string expected = server_config_default_text();
  const std::string old_storage = "\n# storage_dir = C:/OmbrixServer\n";
  const std::string old_serial = "\n# cs_serial = 12345\n";
  // The line breaks around the search text pin it to a whole line. If the default text no longer
  // holds that line, find returns npos and replace throws, which fails the test.
  expected.replace(expected.find(old_storage), old_storage.size(), "\nstorage_dir = /srv/ombrix\n");
  expected.replace(expected.find(old_serial), old_serial.size(), "\ncs_serial = 12\n");
  EXPECT_EQ(test_read_file(path_), expected);
  ServerConfig config;
  ASSERT_EQ(server_config_read(path_.c_str(), &config, nullptr, nullptr, err, sizeof err), 0) << err;
  EXPECT_STREQ(config.storage_dir, "/srv/ombrix");
}

// Runs on text in memory through config_doc_from_text and config_doc_apply_edits, so no file, lock
// or parse of the result is involved.
TEST_F(ConfigEditFile, PlacementOfEditsOnTheText) {
  struct Case {
    const char* name;
    std::string before;
    ConfigEdit edit;
    std::string after;
  };
  const Case cases[] = {
      {"last of two changes, earlier commented",
       "port = 1\n#\nport = 2 # b\n",
       {"port", "3"},
       "# port = 1\n#\nport = 3 # b\n"},
      {"removal comments out", "a\t= 1\nport = 2\n", {"port", nullptr}, "a\t= 1\n# port = 2\n"},
      {"removal of an absent key", "# port = 2\n", {"port", nullptr}, "# port = 2\n"},
      {"append after a missing newline", "#x", {"port", "5"}, "#x\nport = 5\n"},
      {"append to an empty file", "", {"port", "5"}, "port = 5\n"},
      {"byte-order mark kept", "\xEF\xBB\xBF", {"port", "5"}, "\xEF\xBB\xBFport = 5\n"},
      {"empty value is real", "storage_dir = /a\n", {"kaldu_map_file", ""}, "storage_dir = /a\nkaldu_map_file = \n"},
      {"commented line without a line end", "#port=1", {"port", "6"}, "port = 6"},
  };
  // Each case applies one edit to a fresh document and compares the whole output, including
  // whether the last line has a line end.
  for (const Case& c : cases) {
    ConfigDocument* doc = new ConfigDocument();
    char err[SERVER_CONFIG_ERROR_SIZE] = "";
    ASSERT_EQ(config_doc_from_text(doc, "p", c.before.data(), c.before.size(), err, sizeof err), 0) << c.name;
    char* text = nullptr;
    size_t length = 0;
    ASSERT_EQ(config_doc_apply_edits(doc, &c.edit, 1, &text, &length, err, sizeof err), 0) << c.name << err;
    // Built with the reported length, so a wrong out_length fails here as well as wrong text.
    EXPECT_EQ(std::string(text, length), c.after) << c.name;
    free(text);
    config_doc_free(doc);
    delete doc;
  }
}

TEST_F(ConfigEditFile, RefusalsLeaveTheFileUnchanged) {
  const std::string text = "storage_dir = /a\nport = 1\n";
  ASSERT_TRUE(test_write_file(path_, text));
  // These are stopped by the check on the edits themselves, before any new text is built. The '#'
  // case fails because a blank stands before it.
  const ConfigEdit unwritable[] = {{"port", "1\n2"}, {"port", "1 #2"}, {"port", "1 "},
                                   {"port", "\t1"},  {"a=b", "1"},     {"", "1"}};
  for (const ConfigEdit& e : unwritable) {
    ASSERT_EQ(update({e}), -1) << e.value;
    EXPECT_EQ(std::string(err_), std::string(e.key[0] ? e.key : "") + ": value cannot be written literally");
  }
  ASSERT_EQ(update({{nullptr, "1"}}), -1);
  EXPECT_STREQ(err_, "?: value cannot be written literally");
  ASSERT_EQ(update({{"storage_dir", ""}}), -1);
  EXPECT_EQ(std::string(err_), path_ + ":1: storage_dir: value is empty");
  ASSERT_EQ(update({{"mystery", "1"}}), -1);
  EXPECT_EQ(std::string(err_), path_ + ":3: unknown key 'mystery'");
  // One look at the end covers all the refusals above, as none of them may have touched the file.
  EXPECT_EQ(test_read_file(path_), text);
}

TEST_F(ConfigEditFile, HashGuardsAgainstAChangeSinceTheRead) {
  ASSERT_TRUE(test_write_file(path_, "port = 1\n"));
  const std::string seen = hash_of_file();
  ASSERT_TRUE(test_write_file(path_, "port = 2\n"));
  // The caller's hash belongs to "port = 1" while the disk holds "port = 2", so the update stops
  // before it applies the edit.
  ASSERT_EQ(update({{"port", "3"}}, seen.c_str()), -2);
  EXPECT_STREQ(err_, "the configuration changed on disk since it was read; reload and try again");
  EXPECT_EQ(test_read_file(path_), "port = 2\n");

  // Replacing: an expected hash that no longer matches, a file that appeared
  // where none was expected, and a refusing hook all give -2.
  char err[SERVER_CONFIG_ERROR_SIZE];
  // The text "x" is no valid setting, which does not matter here: the replacing calls do not parse
  // what they are given.
  EXPECT_EQ(server_config_replace(path_.c_str(), seen.c_str(), "x", 1, nullptr, err, sizeof err), -2);
  EXPECT_EQ(server_config_replace(path_.c_str(), "", "x", 1, nullptr, err, sizeof err), -2);
  auto refuse = [](void*, char* e, size_t n) {
    snprintf(e, n, "older file changed");
    return 1;
  };
  // The hash matches this time, so the hook is reached and its refusal alone stops the write. Its
  // own message must come through unchanged.
  EXPECT_EQ(server_config_replace_locked(path_.c_str(), hash_of_file().c_str(), "x", 1, refuse, nullptr, nullptr, err,
                                         sizeof err),
            -2);
  EXPECT_STREQ(err, "older file changed");
  EXPECT_EQ(test_read_file(path_), "port = 2\n");

  // A file deleted since the read fails its hash even when it was empty.
  ASSERT_TRUE(test_write_file(path_, ""));
  const std::string empty = hash_of_file();
  ASSERT_EQ(unlink(path_.c_str()), 0);
  EXPECT_EQ(server_config_replace(path_.c_str(), empty.c_str(), "x", 1, nullptr, err, sizeof err), -2);
  EXPECT_FALSE(test_read_file(path_).size());

  // With no file on disk and none expected, the replacement creates it; 9 is the length of "port =
  // 4\n".
  ASSERT_EQ(server_config_replace(path_.c_str(), "", "port = 4\n", 9, hash_, err, sizeof err), 0) << err;
  EXPECT_EQ(std::string(hash_), hash_of_file());
  struct stat st;
  // The lock file stays behind after a successful write, readable and writable by its owner only.
  ASSERT_EQ(stat((path_ + CONFIG_LOCK_SUFFIX).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigEditFile, LockHeldByAnotherProcessGivesBusy) {
  ASSERT_TRUE(test_write_file(path_, "port = 1\n"));
  const std::string lock_path = path_ + CONFIG_LOCK_SUFFIX;
  int ready = -1;
  const pid_t child = test_child_start_signalling("HoldConfigLock", {lock_path}, dir_.file("holder.out"), &ready);
  ASSERT_GT(child, 0);
  ASSERT_TRUE(test_child_wait_ready(child, ready, 30000))
      << "the child did not lock the configuration within 30 s: " << test_read_file(dir_.file("holder.out"));
  // Takes about two seconds, as the update goes through all its lock attempts before it reports
  // busy.
  const int rc = update({{"port", "2"}});
  // Copied because the second update clears err_. The checks on the result wait until the child
  // has been killed, so that it does not outlive a failure.
  const std::string message = err_;
  // 128 plus the signal number shows that the child was still holding the lock when it was killed,
  // and had not ended by itself.
  EXPECT_EQ(test_program_kill(child), 128 + SIGKILL);
  EXPECT_EQ(rc, -3);
  EXPECT_EQ(message, "another program is writing this configuration; try again");
  EXPECT_EQ(test_read_file(path_), "port = 1\n");
  // The lock file is still there, but the system dropped the lock when the holder's descriptor
  // closed, so the leftover file alone does not block a writer.
  ASSERT_EQ(update({{"port", "2"}}), 0) << err_;  // free once the holder is gone
  EXPECT_EQ(test_read_file(path_), "port = 2\n");
}

TEST_F(ConfigEditFile, DefaultFileIsNeverWrittenOverAnother) {
  char err[SERVER_CONFIG_ERROR_SIZE];
  ASSERT_EQ(server_config_write_default(path_.c_str(), err, sizeof err), 0) << err;
  EXPECT_EQ(test_read_file(path_), server_config_default_text());
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Different content makes an overwrite visible, which a second default text would not.
  ASSERT_TRUE(test_write_file(path_, "port = 1\n"));
  ASSERT_EQ(server_config_write_default(path_.c_str(), err, sizeof err), -1);
  EXPECT_EQ(std::string(err), path_ + " already exists; not overwriting");
  EXPECT_EQ(test_read_file(path_), "port = 1\n");
  // No temporary file is left beside it.
  int entries = 0;
  // The one entry is the configuration. Writing the default takes no lock, so no lock file is
  // counted either.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) entries += entry.exists();
  EXPECT_EQ(entries, 1);
}

TEST_F(ConfigEditFile, TemporaryNamesAreUnique) {
  // Both names come from the same target and process, so only the random part and the counter can
  // tell them apart.
  char a[CONFIG_TEMP_NAME_SIZE], b[CONFIG_TEMP_NAME_SIZE];
  ASSERT_EQ(config_temp_name("/x/c.conf", a), 0);
  ASSERT_EQ(config_temp_name("/x/c.conf", b), 0);
  EXPECT_STRNE(a, b);
  const std::string prefix = "/x/c.conf." + std::to_string(getpid()) + ".";
  EXPECT_EQ(std::string(a).rfind(prefix, 0), 0u);
  EXPECT_TRUE(std::regex_match(a, std::regex("/x/c\\.conf\\.[0-9]+\\.[0-9a-f]{16}\\.[0-9]+\\.tmp"))) << a;
  // The target alone already fills the 4300-byte buffer, leaving no room for the suffix or the
  // terminator.
  EXPECT_EQ(config_temp_name(std::string(4300, 'p').c_str(), a), -1);
}

}  // namespace
