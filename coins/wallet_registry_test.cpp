/*
 * Exercises the wallet registry against real folders, links and files in a temporary directory.
 * The WalletRegistry fixture gives a test its own directory and an empty registry, which matters
 * because the registry is one list for the whole process. Two child processes cover what would
 * disturb the test process itself: one is ended in the middle of a save, the other runs where no
 * file may grow. The parent judges them by their exit code and by the file left behind. Further
 * tests check the change notice, the mail name rule and use from several threads.
 */
#include "coins/wallet_registry.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "coins/t10_session.h"
#include "core/atomic_file.h"
#include "core/fs_durable.h"
#include "core/wallet_gate.h"
#include "testing/fs_test_support.h"
#include "testing/process_test_support.h"

namespace {

// The limit of one child: a sanitizer program's start and a registry save.
constexpr int kChildTimeoutMs = 60000;

// Binary mode keeps "\r\n" as it is, which the checks of line endings rely on. A file that cannot
// be opened reads as an empty string.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string path_at(int index) {
  char out[WALLET_REGISTRY_PATH_SIZE];
  return wallet_registry_path_at(index, out, sizeof out) ? out : "<none>";
}

// A registry of the "wallet" paths saved into "dir", the process ending
// with "code" just before the save's rename.
TEST_CHILD(RegistrySaveEndedBeforeRename) {
  std::string dir, code;
  wallet_registry_clear();
  for (const std::string& a : args) {
    // Answers 2 when an add fails, a code the parent can tell from the one it passed in. The 7
    // skips "wallet=".
    if (a.rfind("wallet=", 0) == 0 && wallet_registry_add(a.c_str() + 7, 0) != RESULT_SUCCESS) return 2;
    if (a.rfind("dir=", 0) == 0) dir = a.substr(4);
    if (a.rfind("code=", 0) == 0) code = a.substr(5);
  }
  // Set after the adds and right before the save, so the save is the write that gets cut short.
  atomic_file_test_exit_before_rename(atoi(code.c_str()));
  const CoreResult rc = wallet_registry_save(dir.c_str());
  printf("the save ran to its end: result %d\n", (int)rc);
  return 0;
}

// The start-up repair of the registry in "data" while no file may grow: 0
// when it failed to save (RESULT_FILE_ERROR) but repaired the list in memory.
TEST_CHILD(RegistryRepairWithoutRoomToSave) {
  const std::string data = args.at(0).substr(strlen("data="));
  // By default SIGXFSZ ends a process that writes past its file size limit. Ignored, the write
  // fails with an error instead, and the save can report it.
  signal(SIGXFSZ, SIG_IGN);
  // The limit holds for the whole process, which is why this runs in a child.
  struct rlimit limit = {0, 0};
  setrlimit(RLIMIT_FSIZE, &limit);
  wallet_registry_clear();
  int rebased = 0;
  const CoreResult rc = wallet_registry_rebase_report(data.c_str(), &rebased);
  // Index 0 is the only entry the parent wrote to the file, so it must now point below `data`.
  const bool repaired_in_memory = path_at(0) == data + "/Wallets/Default";
  if (rc == RESULT_FILE_ERROR && rebased == 1 && repaired_in_memory) return 0;
  // The output file cannot grow either: the answer alone tells.
  return rc != RESULT_FILE_ERROR ? 1 : rebased != 1 ? 2 : 3;
}

// Registry contents are process-wide, so the list is emptied on both sides of a test and nothing
// leaks into the next one.
class WalletRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string made = test_make_temp_dir("wallet_registry");
    ASSERT_FALSE(made.empty());
    char real[WALLET_REGISTRY_PATH_SIZE];
    // The temporary folder may itself be reached through a link. The registry stores real paths,
    // so expected values must be built from the real path too.
    ASSERT_NE(realpath(made.c_str(), real), nullptr);
    dir_ = real;
    wallet_registry_clear();
  }
  void TearDown() override {
    wallet_registry_clear();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string mkdirs(const std::string& relative) {
    std::filesystem::create_directories(dir_ + "/" + relative);
    return dir_ + "/" + relative;
  }

  std::string dir_;
};

TEST_F(WalletRegistry, AddNormalisesAndIgnoresRepeats) {
  std::string wallet = mkdirs("w/Default");
  // With dir_ "/t", the text becomes "\t\w\Default\", which must be stored as "/t/w/Default".
  std::string backslashed = wallet + "\\";
  for (char& c : backslashed)
    if (c == '/') c = '\\';
  ASSERT_EQ(wallet_registry_add(backslashed.c_str(), 0), RESULT_SUCCESS);
  EXPECT_EQ(wallet_registry_count(), 1);
  EXPECT_EQ(path_at(0), wallet);
  // The same folder again, written differently, changes nothing.
  for (std::string again : {wallet, wallet + "/", wallet + "//", dir_ + "/w/../w//Default", dir_ + "/./w/Default"}) {
    EXPECT_EQ(wallet_registry_add(again.c_str(), 0), RESULT_SUCCESS) << again;
    EXPECT_EQ(wallet_registry_count(), 1) << again;
  }
  WalletRegistrySnapshot snap;
  ASSERT_EQ(wallet_registry_snapshot(&snap), RESULT_SUCCESS);
  ASSERT_EQ(snap.count, 1);
  EXPECT_STREQ(snap.entries[0].name, "Default");
  EXPECT_EQ(snap.entries[0].kind, 0);
  wallet_registry_snapshot_free(&snap);
  EXPECT_EQ(snap.entries, nullptr);

  EXPECT_EQ(path_at(1), "<none>");
  EXPECT_EQ(path_at(-1), "<none>");
  char tiny[4];
  EXPECT_FALSE(wallet_registry_path_at(0, tiny, sizeof tiny));
}

TEST_F(WalletRegistry, LinksAndDotsResolveToOneWallet) {
  std::string wallet = mkdirs("real/Default");
  ASSERT_EQ(symlink((dir_ + "/real").c_str(), (dir_ + "/link").c_str()), 0);
  // Added through the link but stored under its real path, so adding the real path next finds it
  // already there.
  ASSERT_EQ(wallet_registry_add((dir_ + "/link/Default").c_str(), 0), RESULT_SUCCESS);
  EXPECT_EQ(path_at(0), wallet);
  ASSERT_EQ(wallet_registry_add(wallet.c_str(), 0), RESULT_SUCCESS);
  EXPECT_EQ(wallet_registry_count(), 1);

  // The files named here do not exist, so resolve appends them to the existing part. "Other" is
  // missing too: "real/Other/../Default/Bank" cannot be placed and counts as inside because the
  // registry is not empty. "real/Default/../Other/x.bin" does resolve, as "real/Default/.."
  // exists, and lands outside. The "X" case has the wallet's path as a prefix without a slash
  // after it.
  struct {
    std::string path;
    bool inside;
  } cases[] = {
      {wallet, true},
      {wallet + "/Bank/1 Tavisk #7.bin", true},
      {dir_ + "/link/Default/Bank/x.bin", true},
      {dir_ + "/link//Default/./Fracked/new.bin", true},
      {dir_ + "/real/Other/../Default/Bank", true},
      {wallet + "X/Bank/x.bin", false},
      {dir_ + "/real/Default/../Other/x.bin", false},
      {dir_ + "/real", false},
  };
  for (const auto& c : cases) EXPECT_EQ(wallet_path_is_registered(c.path.c_str()), c.inside) << c.path;
  EXPECT_FALSE(wallet_path_is_registered(""));
  EXPECT_FALSE(wallet_path_is_registered(nullptr));

  // The write gate's path test sees the same answer through the hooks.
  wallet_registry_install_gate_hooks();
  EXPECT_TRUE(fs_path_is_guarded((dir_ + "/link/Default/Bank/x.bin").c_str()));
  EXPECT_FALSE(fs_path_is_guarded((dir_ + "/real/Other/x.bin").c_str()));
}

TEST_F(WalletRegistry, RefusedAdditions) {
  EXPECT_EQ(wallet_registry_add(nullptr, 0), RESULT_INVALID_PARAM);
  EXPECT_EQ(wallet_registry_add("", 0), RESULT_INVALID_PARAM);
  // ".." below a folder that does not exist cannot be placed.
  EXPECT_EQ(wallet_registry_add((dir_ + "/missing/../w").c_str(), 0), RESULT_INVALID_PARAM);
  // A line break would split the saved list.
  EXPECT_EQ(wallet_registry_add((dir_ + "/a\nb").c_str(), 0), RESULT_INVALID_PARAM);
  // Too long once resolved: refused rather than cut to another folder.
  EXPECT_EQ(wallet_registry_add((dir_ + "/" + std::string(600, 'x')).c_str(), 0), RESULT_INVALID_PARAM);
  EXPECT_EQ(wallet_registry_count(), 0);

  // Folders that do not exist yet are registered as written below the
  // existing part.
  ASSERT_EQ(wallet_registry_add((dir_ + "/later//Wallets/New/").c_str(), 0), RESULT_SUCCESS);
  EXPECT_EQ(path_at(0), dir_ + "/later/Wallets/New");
}

TEST_F(WalletRegistry, RemoveByAnySpelling) {
  std::string a = mkdirs("a");
  std::string b = mkdirs("b");
  ASSERT_EQ(wallet_registry_add(a.c_str(), 0), RESULT_SUCCESS);
  ASSERT_EQ(wallet_registry_add(b.c_str(), 0), RESULT_SUCCESS);
  // "b/.." leads back to dir_, so this names "a" although it was added with another spelling.
  EXPECT_EQ(wallet_registry_remove((dir_ + "/b/../a/").c_str()), RESULT_SUCCESS);
  EXPECT_EQ(wallet_registry_count(), 1);
  EXPECT_EQ(path_at(0), b);
  EXPECT_EQ(wallet_registry_remove(a.c_str()), RESULT_ERROR);
  EXPECT_EQ(wallet_registry_remove(nullptr), RESULT_ERROR);
}

TEST_F(WalletRegistry, LoadSkipsEmptyLinesAndStopsAtTheLimit) {
  std::string text = "\r\n";
  // Writes 1,200 paths, more than the limit of 1,000, with every third line ended by "\r\n" and an
  // empty line after each hundredth. None of the folders exists; they are taken as written below
  // dir_.
  for (int i = 0; i < 1200; ++i) {
    text += dir_ + "/Wallets/w" + std::to_string(i) + (i % 3 == 0 ? "\r\n" : "\n");
    if (i % 100 == 0) text += "\n";
  }
  write_text(dir_ + "/wallet_paths.txt", text);
  ASSERT_EQ(wallet_registry_load(dir_.c_str()), RESULT_SUCCESS);
  EXPECT_EQ(wallet_registry_count(), WALLET_REGISTRY_MAX);
  EXPECT_EQ(path_at(0), dir_ + "/Wallets/w0");
  // Index 999 holding w999 shows that the empty lines used up no places.
  EXPECT_EQ(path_at(999), dir_ + "/Wallets/w999");
  EXPECT_EQ(wallet_registry_add((dir_ + "/one-more").c_str(), 0), RESULT_MEMORY_ERROR);
  // A path already registered still answers 0 when full.
  EXPECT_EQ(wallet_registry_add((dir_ + "/Wallets/w5").c_str(), 0), RESULT_SUCCESS);

  // Loading a folder without the file empties the registry.
  std::string empty = mkdirs("empty");
  ASSERT_EQ(wallet_registry_load(empty.c_str()), RESULT_SUCCESS);
  EXPECT_EQ(wallet_registry_count(), 0);
  EXPECT_EQ(wallet_registry_load(nullptr), RESULT_ERROR);
}

TEST_F(WalletRegistry, SaveIsAtomicAndPrivate) {
  std::string a = mkdirs("Wallets/A");
  std::string b = mkdirs("Wallets/B");
  ASSERT_EQ(wallet_registry_add(a.c_str(), 0), RESULT_SUCCESS);
  ASSERT_EQ(wallet_registry_add(b.c_str(), 0), RESULT_SUCCESS);
  ASSERT_EQ(wallet_registry_save(dir_.c_str()), RESULT_SUCCESS);
  std::string file = dir_ + "/wallet_paths.txt";
  EXPECT_EQ(read_text(file), a + "\n" + b + "\n");
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A save killed before its rename leaves the previous list whole.
  ASSERT_EQ(wallet_registry_remove(b.c_str()), RESULT_SUCCESS);
  std::string output;
  // The child registers only `a`, so a completed save would leave one line. The file must still
  // show both, and 42 differs from the child's own codes 0 and 2.
  const int rc = test_child_run("RegistrySaveEndedBeforeRename", {"wallet=" + a, "dir=" + dir_, "code=42"}, kChildTimeoutMs,
                          &output);
  EXPECT_EQ(rc, 42) << "awaited a registry save ended before its rename (exit code 42): "
                    << test_child_result_text(rc, kChildTimeoutMs) << "; its output:\n"
                    << output;
  EXPECT_EQ(read_text(file), a + "\n" + b + "\n");

  ASSERT_EQ(wallet_registry_load(dir_.c_str()), RESULT_SUCCESS);
  EXPECT_EQ(wallet_registry_count(), 2);
  EXPECT_EQ(wallet_registry_save(nullptr), RESULT_ERROR);
}

TEST_F(WalletRegistry, RebaseMovesWalletsUnderTheNewRoot) {
  std::string old_root = dir_ + "/old/Client_Data";
  std::string new_root = mkdirs("new/Client_Data");
  mkdirs("new/Client_Data/Wallets/Default");
  // Exists on purpose: cutting at the first "Client_Data/Wallets" pair would find this folder and
  // raise the count to 3. Cutting at the last pair aims at "Wallets/Inner", which is absent.
  mkdirs("new/Client_Data/Wallets/Nested/Client_Data/Wallets/Inner");
  std::string outside = mkdirs("elsewhere/Mine");

  ASSERT_EQ(wallet_registry_add((old_root + "/Wallets/Default").c_str(), 0), RESULT_SUCCESS);
  ASSERT_EQ(wallet_registry_add((old_root + "/Wallets/Gone").c_str(), 0), RESULT_SUCCESS);
  ASSERT_EQ(wallet_registry_add(outside.c_str(), 0), RESULT_SUCCESS);
  ASSERT_EQ(wallet_registry_add((new_root + "/Wallets/Default").c_str(), 0), RESULT_SUCCESS);
  // The last "Client_Data/Wallets" pair marks the old root.
  ASSERT_EQ(wallet_registry_add((dir_ + "/x/Client_Data/Wallets/Nested/Client_Data/Wallets/Inner").c_str(), 0),
            RESULT_SUCCESS);

  int changed = -1;
  // The trailing slash is removed before the root's last component is taken; otherwise that name
  // would be empty and the call refused.
  ASSERT_EQ(wallet_registry_rebase((new_root + "/").c_str(), &changed), RESULT_SUCCESS);
  // Default rebased; its copy already registered under the new root dropped;
  // Inner rebased to "<new root>/Wallets/Inner", which does not exist: kept.
  EXPECT_EQ(changed, 2);
  ASSERT_EQ(wallet_registry_count(), 4);
  // Five entries went in. The moved one keeps index 0, and the equal one that came later is the
  // one dropped.
  EXPECT_EQ(path_at(0), new_root + "/Wallets/Default");
  EXPECT_EQ(path_at(1), old_root + "/Wallets/Gone");
  EXPECT_EQ(path_at(2), outside);
  EXPECT_EQ(path_at(3), dir_ + "/x/Client_Data/Wallets/Nested/Client_Data/Wallets/Inner");

  EXPECT_EQ(wallet_registry_rebase("", &changed), RESULT_INVALID_PARAM);
  EXPECT_EQ(wallet_registry_rebase("/", &changed), RESULT_INVALID_PARAM);
  // Set to 0 even when the root is refused, so the 2 from before does not survive.
  EXPECT_EQ(changed, 0);
  EXPECT_EQ(wallet_registry_rebase(nullptr, nullptr), RESULT_INVALID_PARAM);
}

// The start-up repair: load, rebase onto the data folder, save only when
// something changed.
TEST_F(WalletRegistry, RebaseReportRepairsTheFileAfterTheDataFolderMoved) {
  const std::string data = mkdirs("new/Client_Data");
  mkdirs("new/Client_Data/Wallets/Default");
  const std::string outside = mkdirs("elsewhere/Mine");
  const std::string file = data + "/" WALLET_REGISTRY_FILE;
  // Written with "\r\n" so the checks can see whether the file was saved again, since a save ends
  // lines with "\n".
  write_text(file, dir_ + "/old/Client_Data/Wallets/Default\r\n" + outside + "\r\n");

  int rebased = -1;
  ASSERT_EQ(wallet_registry_rebase_report(data.c_str(), &rebased), RESULT_SUCCESS);
  EXPECT_EQ(rebased, 1);
  EXPECT_EQ(read_text(file), data + "/Wallets/Default\n" + outside + "\n");
  ASSERT_EQ(wallet_registry_count(), 2);
  EXPECT_EQ(path_at(0), data + "/Wallets/Default");

  // Nothing to repair: the file is left exactly as it is.
  write_text(file, outside + "\r\n");
  ASSERT_EQ(wallet_registry_rebase_report(data.c_str(), &rebased), RESULT_SUCCESS);
  EXPECT_EQ(rebased, 0);
  EXPECT_EQ(read_text(file), outside + "\r\n");

  // No file: an empty registry and no file written.
  unlink(file.c_str());
  ASSERT_EQ(wallet_registry_rebase_report(data.c_str(), nullptr), RESULT_SUCCESS);
  EXPECT_EQ(wallet_registry_count(), 0);
  EXPECT_NE(access(file.c_str(), F_OK), 0);

  // A file that cannot be read is reported and the run goes on; a root the
  // rebase refuses is returned.
  ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
  // A folder now stands where the file should be, so reading fails. The registry is still empty
  // from the step before, which leaves nothing to rebase or save.
  EXPECT_EQ(wallet_registry_rebase_report(data.c_str(), &rebased), RESULT_SUCCESS);
  EXPECT_EQ(rebased, 0);
  EXPECT_EQ(wallet_registry_rebase_report("/", &rebased), RESULT_INVALID_PARAM);
}

// A repair that cannot be saved is returned; the file keeps its old paths.
TEST_F(WalletRegistry, RebaseReportSaveFailureKeepsTheOldFile) {
  const std::string data = mkdirs("new/Client_Data");
  mkdirs("new/Client_Data/Wallets/Default");
  const std::string file = data + "/" WALLET_REGISTRY_FILE;
  const std::string old_text = dir_ + "/old/Client_Data/Wallets/Default\n";
  write_text(file, old_text);
  // No file may grow in the child: the save's temporary file cannot be written.
  std::string output;
  const int rc = test_child_run("RegistryRepairWithoutRoomToSave", {"data=" + data}, kChildTimeoutMs, &output);
  EXPECT_EQ(rc, 0) << "awaited a repair repaired in memory whose save failed (exit code 0; 1: not a file error, "
                      "2: not rebased, 3: not repaired in memory): "
                   << test_child_result_text(rc, kChildTimeoutMs) << "; its output:\n"
                   << output;
  // The atomic writer works on a temporary file first, so its failure does not touch the existing
  // list.
  EXPECT_EQ(read_text(file), old_text);
}

TEST_F(WalletRegistry, ChangesInvalidateTheEncryptedFilesCache) {
  T10ScanResult complete{};
  complete.complete = true;
  std::string w = mkdirs("w");
  // Makes the cache valid again before a step, since the step before it cleared that state. A
  // failed assertion inside leaves only the lambda, not the test.
  auto refill = [&]() {
    t10_encrypted_cache_store(&complete);
    ASSERT_TRUE(t10_encrypted_cache_is_valid());
  };
  refill();
  ASSERT_EQ(wallet_registry_add(w.c_str(), 0), RESULT_SUCCESS);
  EXPECT_FALSE(t10_encrypted_cache_is_valid());
  refill();
  ASSERT_EQ(wallet_registry_remove(w.c_str()), RESULT_SUCCESS);
  EXPECT_FALSE(t10_encrypted_cache_is_valid());
  refill();
  // No file is present and the registry is already empty, yet a load still has to call the hook.
  ASSERT_EQ(wallet_registry_load(dir_.c_str()), RESULT_SUCCESS);
  EXPECT_FALSE(t10_encrypted_cache_is_valid());
  refill();
  int changed = 0;
  // Nothing is registered here, so nothing moves; the hook runs all the same.
  ASSERT_EQ(wallet_registry_rebase(dir_.c_str(), &changed), RESULT_SUCCESS);
  EXPECT_FALSE(t10_encrypted_cache_is_valid());
}

TEST(WalletRegistryNames, MailWallet) {
  // Covers other separators, a trailing one, a bare name, different case, Mail as a parent folder
  // and a name that merely starts with Mail.
  struct {
    const char* path;
    bool mail;
  } cases[] = {
      {"/d/Wallets/Mail", true},  {"/d/Wallets/Mail/", true}, {"C:\\d\\Mail\\", true}, {"Mail", true},
      {"/d/Wallets/mail", false}, {"/d/Mail/Default", false}, {"/d/Mailbox", false},   {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(wallet_is_mail_wallet(c.path), c.mail) << c.path;
  EXPECT_FALSE(wallet_is_mail_wallet(nullptr));
}

TEST_F(WalletRegistry, ReadersAndWritersOnManyThreads) {
  std::vector<std::string> wallets;
  // Eight folders bound the list: repeated adds change nothing, so the count can never exceed 8.
  for (int i = 0; i < 8; ++i) wallets.push_back(mkdirs("Wallets/T" + std::to_string(i)));
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&]() {
      while (!stop.load()) {
        int n = wallet_registry_count();
        for (int i = 0; i < n; ++i) {
          char out[WALLET_REGISTRY_PATH_SIZE];
          // False is allowed: the writer may remove an entry between the count and this call.
          if (wallet_registry_path_at(i, out, sizeof out)) {
            ASSERT_EQ(out[0], '/');
          }
        }
        WalletRegistrySnapshot snap;
        ASSERT_EQ(wallet_registry_snapshot(&snap), RESULT_SUCCESS);
        ASSERT_LE(snap.count, 8);
        wallet_registry_snapshot_free(&snap);
        wallet_path_is_registered(wallets[0].c_str());
      }
    });
  }
  // Goes round the eight folders 25 times. Rounds 0, 3, 6 and so on also remove the folder just
  // added, so the list both grows and shrinks.
  for (int round = 0; round < 200; ++round) {
    const std::string& w = wallets[round % wallets.size()];
    ASSERT_EQ(wallet_registry_add(w.c_str(), 0), RESULT_SUCCESS);
    if (round % 3 == 0) wallet_registry_remove(w.c_str());
  }
  // Must come before the joins, as the readers loop until they see it.
  stop.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_LE(wallet_registry_count(), 8);
}

}  // namespace
