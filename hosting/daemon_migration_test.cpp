/*
 * Runs the merge on real files and checks what it leaves behind in the canonical file, the
 * journal, the backup folder and the hosting row. Apart from the case without an older file, a
 * test writes the canonical file and the row through the base fixture, adds the older file and
 * then calls migrate. Results are read back both as parsed values and as raw text, because the
 * notes left by the merge are comment lines that the parsed configuration cannot show.
 */
#include "hosting/daemon_migration.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "hosting/hosting_run_test_support.h"

using hosting_run_test::HostingRun;
using hosting_run_test::kSerial;

namespace {

class DaemonMigration : public HostingRun {
 protected:
  std::string daemon_path() const { return data_ + "/" HOSTING_DAEMON_CONFIG_FILE; }
  std::string journal() const { return data_ + "/migration.txt"; }
  // The older file: the five keys it owns, port 28091, and `extra` lines.
  void write_daemon(uint32_t serial = kSerial, const std::string& extra = "", const char* eol = "\n") {
    std::string text = "bind_address = 127.0.0.1\nport = 28091\nstorage_dir = " + storage_ +
                       "\ncs_denomination = 3\ncs_serial = " + std::to_string(serial) + "\n" + extra;
    // Line ends are converted last, over the whole text, so the lines in `extra` get the same
    // ending as the fixed keys.
    ASSERT_TRUE(test_write_file(daemon_path(), with_line_ends(text, eol)));
  }
  static std::string with_line_ends(const std::string& text, const char* eol) {
    // Expects bare line feeds: text that already holds CR LF would come out as CR CR LF when `eol`
    // is CR LF.
    std::string out;
    for (char c : text) {
      if (c == '\n') out += eol;
      else out += c;
    }
    return out;
  }
  ServerConfig read_config() {
    ServerConfig config;
    char err[320] = "";
    // A non-fatal check, since ASSERT cannot be used in a function that returns a value; after a
    // failure the caller still gets a config and goes on.
    EXPECT_EQ(server_config_read(conf_path().c_str(), &config, nullptr, nullptr, err, sizeof err), 0) << err;
    return config;
  }
  int migrate(std::string* message) {
    // Starts empty, so a message from an earlier call never survives in `*message`.
    char text[320] = "";
    int rc = hosting_daemon_config_migrate(data_.c_str(), text, sizeof text);
    *message = text;
    return rc;
  }
  // The operator's file with port 2000 and the older file with 28091, migrated.
  void migrate_over_operator_port(std::string* message) {
    write_config(false, false, "port", "2000");
    write_row(false);
    write_daemon();
    // ASSERT leaves this helper but not the test that called it, which is why callers wrap the
    // call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(migrate(message), 0) << *message;
  }
  std::vector<std::string> backups() {
    std::vector<std::string> names;
    // Iterating a folder that does not exist would throw, so a missing backup folder gives an
    // empty list. The names come in no fixed order.
    if (std::filesystem::exists(data_ + "/Server/backup"))
      for (auto& e : std::filesystem::directory_iterator(data_ + "/Server/backup"))
        names.push_back(e.path().filename().string());
    return names;
  }
};

TEST_F(DaemonMigration, NoOlderFileWritesNothing) {
  std::string message;
  EXPECT_EQ(migrate(&message), 1);
  EXPECT_NE(access(journal().c_str(), F_OK), 0);
}

TEST_F(DaemonMigration, OlderPortReplacesTheOperatorsWithANote) {
  std::string message;
  ASSERT_NO_FATAL_FAILURE(migrate_over_operator_port(&message));
  std::string text = test_read_file(conf_path());
  ServerConfig config;
  char err[320] = "";
  ASSERT_EQ(server_config_read(conf_path().c_str(), &config, nullptr, nullptr, err, sizeof err), 0) << err;
  EXPECT_EQ(config.port, 28091);
  EXPECT_NE(text.find("# port: operator value '2000' replaced by the generated daemon value '28091'\n"),
            std::string::npos);
  EXPECT_NE(text.find("# preferences imported once from hosting.sqlite: hosting_enabled=false"), std::string::npos);
  // One backup for the canonical file and one for the older file.
  EXPECT_EQ(backups().size(), 2u);
  EXPECT_NE(test_read_file(journal()).find("server_config=done "), std::string::npos);
  // Done: the next run returns at once, changing nothing.
  EXPECT_EQ(migrate(&message), 0);
  EXPECT_EQ(test_read_file(conf_path()), text);
}

TEST_F(DaemonMigration, CrLfFilesMergeWithTheirLineEndsKept) {
  write_config(false, false, "port", "2000");
  // Both files written on a system that ends lines with CR LF.
  ASSERT_TRUE(test_write_file(conf_path(), with_line_ends(test_read_file(conf_path()), "\r\n")));
  write_row(false);
  write_daemon(kSerial, "node_id = 7\n", "\r\n");
  std::string message;
  ASSERT_EQ(migrate(&message), 0) << message;
  const std::string text = test_read_file(conf_path());
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
    // A line feed at offset 0 has nothing before it; this stops the test before `at - 1` wraps
    // around.
    ASSERT_GT(at, 0u);
    ASSERT_EQ(text[at - 1], '\r') << "a bare line feed at " << at << " in\n" << text;
  }
  EXPECT_NE(text.find("# port: operator value '2000' replaced by the generated daemon value '28091'\r\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\r\n# ---- migrated "), std::string::npos) << text;
  EXPECT_NE(text.find(" from ombrix-hosting-daemon.conf; backups in Server/backup ----\r\n"), std::string::npos)
      << text;
  // The older file's values arrive without their CR.
  const ServerConfig config = read_config();
  EXPECT_EQ(config.port, 28091);
  EXPECT_STREQ(config.storage_dir, storage_.c_str());
  EXPECT_STREQ(config.bind_address, "127.0.0.1");
  EXPECT_EQ(config.cs_serial, kSerial);
  EXPECT_NE(test_read_file(journal()).find("server_config=done "), std::string::npos);
}

TEST_F(DaemonMigration, TheOperatorsWalletsRootIsKeptWithANote) {
  const std::string older = dir_.file("older-wallets");
  // The exact line expected when both files name a wallets root and the two differ. With equal
  // values, or none from the operator, it must be absent.
  const std::string note = "# wallets_root = " + older + " (generated daemon value; the operator value was kept)\n";
  struct Case {
    const char* name;
    std::string canonical;  // the canonical file's wallets_root; empty: commented out
    std::string merged;
    bool noted;
  };
  const Case cases[] = {
      {"differs", "", data_, true},  // write_config's value (the data folder)
      {"equal", older, older, false},
      {"missing", "", older, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so each starts from a clean slate. A journal left from the
    // previous case would already say done, and migrate would return 0 without merging anything.
    std::filesystem::remove_all(storage_);
    std::filesystem::remove_all(data_ + "/Server");
    std::filesystem::remove(journal());
    write_config(false);
    char err[320] = "";
    if (std::string(c.name) != "differs") {
      // A null value comments the key out, which gives the "missing" case a canonical file without
      // a wallets root of its own.
      const ConfigEdit edit = {"wallets_root", c.canonical.empty() ? nullptr : c.canonical.c_str()};
      ASSERT_EQ(server_config_update(conf_path().c_str(), nullptr, &edit, 1, nullptr, err, sizeof err), 0) << err;
    }
    write_row(false);
    write_daemon(kSerial, "wallets_root = " + older + "\n");
    std::string message;
    ASSERT_EQ(migrate(&message), 0) << message;
    EXPECT_STREQ(read_config().wallets_root, c.merged.c_str());
    const std::string text = test_read_file(conf_path());
    // Compared with the flag rather than just searched for, so an unwanted note fails the test as
    // well.
    EXPECT_EQ(text.find(note) != std::string::npos, c.noted) << text;
  }
}

TEST_F(DaemonMigration, CrashAfterReplacementOnlyRecords) {
  std::string message;
  ASSERT_NO_FATAL_FAILURE(migrate_over_operator_port(&message));
  std::string merged = test_read_file(conf_path());
  // Back to the state right after the replacement: the journal without its
  // last two lines (canonical path, done).
  std::string lines = test_read_file(journal());
  // Cuts from the last canonical entry to the end, so the backup and pending entries stay and the
  // merge looks replaced but not yet recorded.
  size_t cut = lines.rfind(HOSTING_MIGRATION_KEY_CANONICAL "=");
  ASSERT_NE(cut, std::string::npos);
  ASSERT_TRUE(test_write_file(journal(), lines.substr(0, cut)));
  // Emptied so that the final check on config_path proves this run wrote the row again.
  set_row("UPDATE hosting SET config_path='' WHERE id=1");
  ASSERT_EQ(migrate(&message), 0) << message;
  EXPECT_EQ(test_read_file(conf_path()), merged);  // nothing merged twice
  EXPECT_NE(test_read_file(journal()).find("server_config=done "), std::string::npos);
  EXPECT_EQ(row()->config_path, conf_path());
}

TEST_F(DaemonMigration, OtherIdentityIsRefusedBeforeAnyBackup) {
  write_config(false);
  write_row(false);
  // The row says 123 and the older file 124, so the two identities conflict.
  set_row("UPDATE hosting SET sn=123 WHERE id=1");
  write_daemon(124);
  std::string before = test_read_file(conf_path());
  std::string message;
  EXPECT_EQ(migrate(&message), -1);
  EXPECT_EQ(message,
            "the generated daemon configuration names a different mailbox identity than hosting.sqlite; not merged");
  EXPECT_TRUE(backups().empty());
  EXPECT_EQ(test_read_file(conf_path()), before);
  // The gate shows it, which blocks hosting.
  HostingState gate = {};
  // The gate is given just the data folder; its text must be the fixed prefix followed by the
  // message migrate returned.
  snprintf(gate.data_folder, sizeof gate.data_folder, "%s", data_.c_str());
  hosting_migration_gate(&gate);
  EXPECT_EQ(std::string(gate.migration_message),
            "Configuration migration has not completed: " + message);
}

}  // namespace
