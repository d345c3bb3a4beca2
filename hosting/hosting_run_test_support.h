// Test-only fixture of the hosting tests that load, tick, command and
// launch: a fresh data folder named as the process's data folder (so its
// "Server" and "Updates" folders are the ones hosting uses), copies (never
// links) of the built programs in its "Server" folder, a storage folder
// with a valid "ombrix-server.conf" for a class-3 identity, and a vault
// whose keys count as held by a chosen number of nodes (the push step is
// replaced; the end-to-end test provisions on the simulated network).
// Included by *_test.cpp files only.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "coins/locker_journal.h"
#include "coins/session_check.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "core/paths.h"
#include "core/sql.h"
#include "hosting/child_process.h"
#include "hosting/config_edit.h"
#include "hosting/hosting_state.h"
#include "hosting/server_config.h"
#include "hosting/server_launch.h"
#include "hosting/state_load.h"
#include "hosting/vault.h"
#include "testing/coin_test_support.h"
#include "testing/fs_test_support.h"
#include "testing/process_test_support.h"
#include "updates/component_record.h"

namespace hosting_run_test {

constexpr uint32_t kSerial = 0x4321;

inline int g_votes = 25;
inline int g_pushes = 0;
inline int push_votes(const char*, const uint8_t*, uint8_t, const uint8_t (*)[JKX_SECRET_LEN], int32_t* accepted,
                      int32_t* failed, uint32_t* bitmap) {
  g_pushes++;
  *accepted = g_votes;
  *failed = 25 - g_votes;
  *bitmap = g_votes >= 25 ? 0x1FFFFFFu : ((1u << g_votes) - 1);
  return VAULT_PUSH_DONE;
}

// Waits up to `timeout_ms` for the child `pid` of this process: its exit
// code or 128 + signal; -2 when it is not a child of this process; -3 when
// it was still running at the limit (it is then killed and reaped, and the
// test fails naming it).
inline int wait_exit(pid_t pid, int timeout_ms = 30000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  for (;;) {
    const pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) break;
    if (got < 0 && errno != EINTR) return -2;
    if (std::chrono::steady_clock::now() >= until) {
      ADD_FAILURE() << "child process " << pid << " did not end within " << timeout_ms / 1000 << " s; killed";
      kill(pid, SIGKILL);
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return -3;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Kills and reaps a child of this process at the end of its scope, or at
// end(), whichever comes first.
struct ChildEnd {
  pid_t pid = 0;
  ChildEnd() = default;
  explicit ChildEnd(pid_t p) : pid(p) {}
  ChildEnd(const ChildEnd&) = delete;
  ChildEnd& operator=(const ChildEnd&) = delete;
  ~ChildEnd() { end(); }
  // Its wait answer (wait_exit); -2 without a child.
  int end() {
    if (pid <= 0) return -2;
    kill(pid, SIGKILL);
    const int code = wait_exit(pid);
    pid = 0;
    return code;
  }
};

// A program started by test_program_start, killed and reaped at the end of
// its scope (before the folder it works in goes) unless it was waited for.
struct StartedProgramEnd {
  pid_t pid = 0;
  ~StartedProgramEnd() { test_program_end(pid); }
};

// A /proc file of `pid` (0: this process) whole; "" when unreadable.
inline std::string proc_file(pid_t pid, const char* name) {
  return test_read_file("/proc/" + (pid > 0 ? std::to_string(pid) : std::string("self")) + "/" + name);
}

inline std::string proc_exe(pid_t pid) {
  char exe[PATH_MAX];
  const std::string link = "/proc/" + (pid > 0 ? std::to_string(pid) : std::string("self")) + "/exe";
  const ssize_t n = readlink(link.c_str(), exe, sizeof exe - 1);
  return n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
}

// A child of this process that is still this test program with this
// command line: forked by hosting (a launch or a supervisor start) and not
// yet replaced by its program, which it may still become.
inline bool own_fork_before_exec(pid_t pid) {
  const std::string stat = proc_file(pid, "stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  char state = 0;
  int parent = 0;
  if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2 || state == 'Z' || parent != getpid())
    return false;
  return proc_exe(pid) == proc_exe(0) && proc_file(pid, "cmdline") == proc_file(0, "cmdline");
}

// One pass: SIGKILL to every process whose program lies in `folder` (a data
// folder's "Server": its supervisor and servers) and to every fork of this
// process that has not yet run its program; their pids.
inline std::vector<pid_t> kill_programs_in(const std::string& folder) {
  std::vector<pid_t> killed;
  char real[PATH_MAX];
  const std::string prefix = realpath(folder.c_str(), real) ? std::string(real) + "/" : std::string();
  DIR* proc = opendir("/proc");
  for (dirent* e; proc && (e = readdir(proc));) {
    const pid_t pid = atoi(e->d_name);
    if (pid <= 0 || pid == getpid()) continue;
    const std::string exe = proc_exe(pid);
    if (exe.empty()) continue;  // gone, a zombie, or not ours to read
    const bool program = !prefix.empty() && exe.compare(0, prefix.size(), prefix) == 0;
    if ((program || own_fork_before_exec(pid)) && kill(pid, SIGKILL) == 0) killed.push_back(pid);
  }
  if (proc) closedir(proc);
  return killed;
}

// Ends every program of `folder` (see kill_programs_in), whoever started
// it, and reaps those that are children of this process. Repeats until a
// pass finds none, since a supervisor may launch a server while it is being
// killed; fails the test naming what is left after `timeout_ms`.
inline void end_programs_in(const std::string& folder, int timeout_ms = 30000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::vector<pid_t> all, killed;
  while (!(killed = kill_programs_in(folder)).empty()) {
    all.insert(all.end(), killed.begin(), killed.end());
    if (std::chrono::steady_clock::now() >= until) {
      std::string left;
      for (pid_t pid : killed) left += " " + std::to_string(pid) + " (" + proc_exe(pid) + ")";
      ADD_FAILURE() << "programs of " << folder << " still running " << timeout_ms / 1000
                    << " s after being killed:" << left;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Those that are children of this process are reaped here (others were
  // reparented and are not ours to wait for).
  for (pid_t pid : all) {
    while (waitpid(pid, nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// How a test leaves a Mail wallet password-encrypted, as the wallet session
// does: a coin sealed as a Type 10 file, or only the sealed session check
// record an encrypted wallet keeps (its coins in plaintext or spent).
enum class MailSealing { kType10Coin, kCheckRecord };
inline const char* sealing_name(MailSealing how) {
  return how == MailSealing::kType10Coin ? "a Type 10 coin file" : "only the session check record";
}

// Encrypts `wallet` one of those ways: `coin` (a plaintext file in its Bank)
// is sealed in place, or the check record is written beside it (its seal is
// never opened here: the scan reads the record's head).
inline void seal_mail_wallet(const std::string& wallet, const CoinRecord& coin, MailSealing how) {
  if (how == MailSealing::kType10Coin) {
    const std::string file = wallet + "/Bank/" + test_coin_file_name(coin);
    ASSERT_EQ(unlink(file.c_str()), 0) << file;
    const uint8_t key[32] = {1}, salt[16] = {2}, nonce[12] = {3};
    ASSERT_TRUE(test_write_file(file, test_coin_type10(coin, key, salt, nonce)));
    return;
  }
  std::string record;
  ASSERT_EQ(recovery_journal_path(wallet.c_str(), SESSION_CHECK_NAME, &record), RESULT_SUCCESS);
  std::filesystem::create_directories(std::filesystem::path(record).parent_path());
  std::vector<uint8_t> bytes(RECOVERY_JOURNAL_SEAL_HEAD + 32, 0x5a);
  memcpy(bytes.data(), RECOVERY_JOURNAL_MAGIC, 4);
  bytes[4] = RECOVERY_JOURNAL_SEALED;
  ASSERT_TRUE(test_write_file(record, bytes));
}

using State = HostingStatePtr;
inline State new_state() { return hosting_state_new(); }

class HostingRun : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.file("Client_Data");
    storage_ = dir_.file("storage");
    ASSERT_EQ(mkdir(data_.c_str(), 0700), 0);
    paths_unfreeze();
    ASSERT_EQ(paths_data_dir_override(data_.c_str()), 0);
    setenv("XDG_CONFIG_HOME", dir_.file("xdg").c_str(), 1);
    vault_set_provision_hook(push_votes);
    g_votes = 25;
  }
  void TearDown() override {
    // Before the folder goes: a supervisor left running would make it again.
    end_programs_in(data_ + "/Server");
    vault_set_provision_hook(nullptr);
    hosting_test_set_now(0);
    paths_data_dir_override(nullptr);
    wallet_registry_clear();
  }

  // "<data>/Wallets/Mail" made afresh and registered alone (the registry
  // cleared), with the identity coin in its Bank in plaintext. Its path.
  std::string mail_wallet(CoinRecord* coin_out = nullptr) {
    const std::string mail = data_ + "/Wallets/Mail";
    test_remove_tree(mail);
    wallet_registry_clear();
    EXPECT_EQ(wallet_create_folders(mail.c_str()), RESULT_SUCCESS);
    EXPECT_EQ(wallet_registry_add(mail.c_str(), 0), RESULT_SUCCESS);
    const CoinRecord coin = test_coin(3, kSerial, 7);
    EXPECT_TRUE(test_write_file(mail + "/Bank/" + test_coin_file_name(coin), test_coin_tkv3(coin)));
    if (coin_out) *coin_out = coin;
    return mail;
  }

  // Copies of the built programs in "Server".
  void install_programs() {
    std::string server = data_ + "/Server";
    std::filesystem::create_directories(server);
    std::filesystem::copy_file(OMBRIX_SERVER_PROGRAM, server + "/ombrix-server");
    std::filesystem::copy_file(OMBRIX_SUPERVISOR_PROGRAM, server + "/ombrix-host-supervisor");
  }
  void accept_programs() {
    char message[256] = "";
    ASSERT_EQ(component_server_accept_current(data_.c_str(), message, sizeof message), 0) << message;
  }

  std::string conf_path() const { return storage_ + "/" SERVER_CONFIG_FILE_NAME; }
  // A valid configuration in the storage folder; `hosting` sets hosting_enabled.
  void write_config(bool hosting, bool hyl = false, const char* extra_key = nullptr, const char* extra_value = nullptr) {
    std::filesystem::create_directories(storage_);
    chmod(storage_.c_str(), 0700);
    char err[320] = "";
    if (!std::filesystem::exists(conf_path())) {
      ASSERT_EQ(server_config_write_default(conf_path().c_str(), err, sizeof err), 0) << err;
    }
    std::string serial = std::to_string(kSerial);
    ConfigEdit edits[] = {{"storage_dir", storage_.c_str()},
                          {"cs_denomination", "3"},
                          {"cs_serial", serial.c_str()},
                          {"bind_address", "127.0.0.1"},
                          {"hosting_enabled", hosting ? "true" : "false"},
                          {"hyl_enabled", hyl ? "true" : "false"},
                          {"wallets_root", data_.c_str()},
                          {extra_key ? extra_key : "autostart", extra_key ? extra_value : "true"}};
    ASSERT_EQ(server_config_update(conf_path().c_str(), nullptr, edits, 8, nullptr, err, sizeof err), 0) << err;
  }
  // Row 1 naming the storage folder and identity (and hosting on or off).
  void write_row(bool enabled) {
    sqlite3* db = open_db();
    ASSERT_NE(db, nullptr);
    State st = new_state();
    ASSERT_EQ(hosting_row_read(db, st.get()), 1);
    snprintf(st->folder, sizeof st->folder, "%s", storage_.c_str());
    st->dn = 3;
    st->sn = kSerial;
    st->enabled = enabled;
    st->port = 40000;
    ASSERT_EQ(hosting_row_write(db, st.get()), 1);
    sqlite3_close(db);
  }
  // The vault and its record: keys held by `votes` nodes.
  void provision(int votes) {
    g_votes = votes;
    ProvisionRequest request = {data_.c_str(), storage_.c_str(), 3, kSerial, 1, 0};
    ProvisionResult result;
    vault_provision(&request, &result);
  }
  // Everything a launch needs: programs accepted, configuration, row, keys.
  void ready_to_host(bool enabled, int votes = 25) {
    install_programs();
    accept_programs();
    write_config(enabled);
    write_row(enabled);
    provision(votes);
  }

  sqlite3* open_db() {
    sqlite3* db = nullptr;
    if (hosting_db_open(data_.c_str(), 1, &db) != 0 || !hosting_db_bootstrap(db) || !hosting_schema_migrate(db)) {
      sqlite3_close(db);
      return nullptr;
    }
    return db;
  }
  // One load in its own transaction, committed.
  State load(int* rc_out = nullptr, std::string* message = nullptr) {
    State st = new_state();
    snprintf(st->data_folder, sizeof st->data_folder, "%s", data_.c_str());
    sqlite3* db = open_db();
    char text[320] = "";
    hosting_db_begin(db);
    int rc = hosting_state_load(st.get(), db, 0, 0, text, sizeof text);
    sql_exec(db, rc == 0 ? "COMMIT" : "ROLLBACK");
    sqlite3_close(db);
    if (rc_out) *rc_out = rc;
    if (message) *message = text;
    return st;
  }
  // Row 1 as stored.
  State row() {
    State st = new_state();
    sqlite3* db = open_db();
    hosting_row_read(db, st.get());
    sqlite3_close(db);
    return st;
  }
  void set_row(const std::string& sql) {
    sqlite3* db = open_db();
    ASSERT_EQ(sql_exec(db, sql.c_str()), SQLITE_OK) << sql;
    sqlite3_close(db);
  }
  // Records `child` in row 1 as the launched server, under the exe path
  // its process shows now.
  void record_child(const ChildProcess& child) {
    char exe[4096];
    ssize_t n = readlink(("/proc/" + std::to_string(child.pid) + "/exe").c_str(), exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = '\0';
    set_row("UPDATE hosting SET pid=" + std::to_string(child.pid) + ",born='" + std::to_string(child.start_time) +
            "',exe='" + exe + "' WHERE id=1");
  }
  void write_status(const std::string& text) {
    ASSERT_TRUE(test_write_file(storage_ + "/" HOSTING_STATUS_FILE, text));
  }

  TestDir dir_{"hosting_run"};
  std::string data_;
  std::string storage_;
};

// A program that records its run: a shell script writing its arguments to
// `marker`, then sleeping when `linger` is set.
inline std::string write_script(const std::string& path, const std::string& marker, bool linger) {
  std::string body = "#!/bin/sh\necho \"$@\" > '" + marker + "'\n" + (linger ? "exec sleep 30\n" : "");
  test_write_file(path, body);
  chmod(path.c_str(), 0700);
  return path;
}

}  // namespace hosting_run_test
