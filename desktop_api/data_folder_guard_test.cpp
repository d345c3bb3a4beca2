#include "desktop_api/data_folder_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/fs_durable.h"
#include "core/paths.h"
#include "testing/file_test_support.h"
#include "testing/fs_test_support.h"
#include "testing/process_test_support.h"

namespace {

// A context as the desktop program hands it over: zeroed, on the heap (it is
// several kilobytes).
struct Context {
  DesktopApiContext* api = new DesktopApiContext{};
  ~Context() {
    data_folder_guard_release(api);
    delete api;
  }
};

// A refused acquire: the code with its text and facade code, and the context
// left holding nothing.
void expect_refused(const Context& context, DataFolderGuardCode code, DataFolderGuardCode expected, const char* text,
                    DesktopApiCode api_code) {
  EXPECT_EQ(expected, code);
  EXPECT_STREQ(text, data_folder_guard_text(code));
  EXPECT_EQ(api_code, data_folder_guard_api_code(code));
  EXPECT_EQ(-1, context.api->lock_fd);
  EXPECT_EQ(0u, context.api->lock_held);
  EXPECT_EQ(0u, context.api->folder_claim_held);
}

// How long a child may take: a hang bound, not a speed goal.
constexpr int kChildLimitMs = 120000;

// args: the data root. Takes its data folder as another Ombrix would and
// holds it until its test ends the process.
TEST_CHILD(DataFolderGuardHolder) {
  DesktopApiContext* context = new DesktopApiContext{};  // kept until the process ends
  const DataFolderGuardCode code = data_folder_guard_acquire(context, args.at(0).c_str(), 0);
  if (code != DATA_FOLDER_GUARD_OK) {
    fprintf(stderr, "the holder's acquire answered %d\n", (int)code);
    return 1;
  }
  test_child_ready();
  for (int i = 0; i < kChildLimitMs / 1000; ++i) sleep(1);
  fprintf(stderr, "the holder was never ended by its test\n");
  return 2;
}

// Another process holding the data folder of `root` until release() ends it.
class Holder {
 public:
  explicit Holder(const std::string& root) {
    int ready_fd = -1;
    pid_ = test_child_start_signalling("DataFolderGuardHolder", {root}, output_.file("holder.txt"), &ready_fd);
    held_ = pid_ > 0 && test_child_wait_ready(pid_, ready_fd, kChildLimitMs);
  }
  ~Holder() { release(); }
  // True once the holder took the folder (its output says why not).
  bool held() const { return held_; }
  std::string output() const { return test_read_file(output_.file("holder.txt")); }
  // Ends the holder (its lock goes with the process) and reaps it.
  void release() {
    if (pid_ > 0) test_program_kill(pid_);
    pid_ = -1;
  }

 private:
  TestDir output_{"guard_holder"};
  pid_t pid_ = -1;
  bool held_ = false;
};

TEST(DataFolderGuard, SecondProcessGetsInUseUntilTheFirstExits) {
  TestDir root("guard");
  Holder first(root.path());
  ASSERT_TRUE(first.held()) << "the first process never took the folder within " << kChildLimitMs / 1000
                            << " s:\n"
                            << first.output();

  Context second;
  expect_refused(second, data_folder_guard_acquire(second.api, root.path().c_str(), 0), DATA_FOLDER_GUARD_IN_USE,
                 "Client_Data is already in use", DESKTOP_API_CONFLICT);
  EXPECT_FALSE(paths_frozen());

  first.release();
  ASSERT_EQ(DATA_FOLDER_GUARD_OK, data_folder_guard_acquire(second.api, root.path().c_str(), 1));
  EXPECT_EQ(1u, second.api->reserved_flag);
  EXPECT_EQ(root.path() + "/Client_Data", second.api->client_data_path);
  EXPECT_EQ(root.path() + "/Client_Data/.instance.lock", second.api->lock_path);
  EXPECT_TRUE(test_exists(root.path() + "/Client_Data/Tasks"));
  EXPECT_FALSE(test_exists(root.path() + "/Client_Data/.write-test.tmp"));
  // Programs the desktop starts later must not inherit the lock.
  EXPECT_TRUE(fcntl(second.api->lock_fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(paths_frozen());
  char install[PATHS_MAX + 1];
  ASSERT_EQ(0, paths_install_dir(install, sizeof install));
  EXPECT_EQ(root.path(), install);

  data_folder_guard_release(second.api);
  EXPECT_EQ(-1, second.api->lock_fd);
  EXPECT_FALSE(paths_frozen());
  EXPECT_TRUE(test_exists(root.path() + "/Client_Data/.instance.lock"));  // never deleted
  data_folder_guard_release(second.api);                                  // holding nothing: harmless
  data_folder_guard_release(nullptr);
}

TEST(DataFolderGuard, UnusableDataRootsAreRefusedBeforeAnythingIsMade) {
  // 1023 characters fit the root fields, but the Client_Data path formed from
  // them does not; 1024 do not fit at all.
  const std::string root_1023 = "/" + std::string(1022, 'r');
  const std::string root_1024 = "/" + std::string(1023, 'r');
  struct Case {
    const char* name;
    const char* root;
  };
  const Case cases[] = {{"1023 characters", root_1023.c_str()},
                        {"1024 characters", root_1024.c_str()},
                        {"empty", ""},
                        {"missing", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context context;
    expect_refused(context, data_folder_guard_acquire(context.api, c.root, 0), DATA_FOLDER_GUARD_BAD_PATH,
                   "the data folder path could not be resolved", DESKTOP_API_FAILED);
  }
  EXPECT_EQ(DATA_FOLDER_GUARD_NO_CONTEXT, data_folder_guard_acquire(nullptr, "/tmp", 0));
  EXPECT_STREQ("desktop startup failed", data_folder_guard_text(DATA_FOLDER_GUARD_NO_CONTEXT));
  EXPECT_STREQ("desktop startup failed", data_folder_guard_text(99));
}

// args: a data root. Gives up root's rights (77 when it cannot), then tries
// the folder: 5 when it is refused as not writable with no lock kept, else
// 100 + the answer.
TEST_CHILD(DataFolderGuardAsOtherUser) {
  if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 77;
  if (geteuid() == 0) return 77;
  DesktopApiContext* context = new DesktopApiContext{};
  const int code = data_folder_guard_acquire(context, args.at(0).c_str(), 0);
  return code == DATA_FOLDER_GUARD_NOT_WRITABLE && context->lock_fd == -1 ? 5 : 100 + code;
}

TEST(DataFolderGuard, ReadOnlyDataRootCannotBeWritten) {
  // Root writes anywhere: the check runs in a child that gives up root.
  char root_a[] = "/tmp/ombrix_guard_ro_XXXXXX";
  char root_b[] = "/tmp/ombrix_guard_ro_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(root_a));
  ASSERT_NE(nullptr, mkdtemp(root_b));
  // A: Client_Data cannot be made. B: it exists but nothing can be written in it.
  ASSERT_EQ(0, mkdir((std::string(root_b) + "/Client_Data").c_str(), 0555));
  ASSERT_EQ(0, chmod((std::string(root_b) + "/Client_Data").c_str(), 0555));
  ASSERT_EQ(0, chmod(root_a, 0555));
  ASSERT_EQ(0, chmod(root_b, 0555));
  std::string output_a, output_b;
  const int a = test_child_run("DataFolderGuardAsOtherUser", {root_a}, kChildLimitMs, &output_a);
  const int b = test_child_run("DataFolderGuardAsOtherUser", {root_b}, kChildLimitMs, &output_b);
  chmod(root_a, 0700);
  chmod(root_b, 0700);
  test_remove_tree(root_a);
  test_remove_tree(root_b);
  if (a == 77) GTEST_SKIP() << "no way to run as a user without root's rights";
  EXPECT_EQ(5, a) << "the child on the root without Client_Data: " << test_child_result_text(a, kChildLimitMs)
                  << "\n"
                  << output_a;
  EXPECT_EQ(5, b) << "the child on the root with a read-only Client_Data: "
                  << test_child_result_text(b, kChildLimitMs) << "\n"
                  << output_b;
  const char* text = data_folder_guard_text(DATA_FOLDER_GUARD_NOT_WRITABLE);
  EXPECT_EQ(0, strncmp(text, "Ombrix cannot write next to Ombrix.exe.", 39));
  EXPECT_NE(nullptr, strstr(text, "Documents\\Ombrix"));
  EXPECT_EQ(DESKTOP_API_FAILED, data_folder_guard_api_code(DATA_FOLDER_GUARD_NOT_WRITABLE));
}

TEST(DataFolderGuard, AnotherDataRootInTheSameProcessIsRefused) {
  TestDir first_root("guard_a");
  TestDir second_root("guard_b");
  Context first;
  ASSERT_EQ(DATA_FOLDER_GUARD_OK, data_folder_guard_acquire(first.api, first_root.path().c_str(), 0));
  Context second;
  expect_refused(second, data_folder_guard_acquire(second.api, second_root.path().c_str(), 0),
                 DATA_FOLDER_GUARD_OTHER_ROOT, "another data folder is already active in this process",
                 DESKTOP_API_BAD_ARGUMENTS);
  // Its lock was given back: anyone may take it now.
  const int fd = open((second_root.path() + "/Client_Data/.instance.lock").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(0, flock(fd, LOCK_EX | LOCK_NB));
  close(fd);

  data_folder_guard_release(first.api);
  EXPECT_EQ(DATA_FOLDER_GUARD_OK, data_folder_guard_acquire(second.api, second_root.path().c_str(), 0));
}

// Makes each folder of `folders` and an empty file at each of `files`
// (paths below `base`).
void make_tree(const std::string& base, const std::vector<std::string>& folders,
               const std::vector<std::string>& files) {
  for (const std::string& f : folders) ASSERT_EQ(RESULT_SUCCESS, fs_mkdir_p((base + "/" + f).c_str(), 0700));
  for (const std::string& f : files) ASSERT_TRUE(test_write_file(base + "/" + f, "x"));
}

TEST(DataFolderGuard, IdentityCoinScanSkipsPlaceholdersAndLinkedFolders) {
  struct Case {
    const char* name;
    std::vector<std::string> folders;
    std::vector<std::string> files;
    std::vector<std::pair<std::string, std::string>> links;  // link below Client_Data -> target
    bool present;
  };
  const std::string bank = "Wallets/Mail/Bank";
  const std::string fracked = "Wallets/Mail/Fracked";
  const std::vector<Case> cases = {
      {"no wallets", {}, {}, {}, false},
      {"only placeholders",
       {bank, fracked},
       {bank + "/Thumbs.db", bank + "/THUMBS.DB", bank + "/.gitkeep", bank + "/Desktop.ini", fracked + "/.DS_Store"},
       {},
       false},
      {"a coin two folders below Fracked", {fracked + "/a/b"}, {fracked + "/a/b/1.coin"}, {}, true},
      {"a coin whose name has capitals", {bank}, {bank + "/Coin.BIN"}, {}, true},
      {"a coin in another wallet only", {"Wallets/Default/Bank"}, {"Wallets/Default/Bank/1.coin"}, {}, false},
      // Two links to the folders above make a cycle that would never end.
      {"link cycle below Bank",
       {bank + "/sub"},
       {bank + "/.gitkeep"},
       {{bank + "/loop", ".."}, {bank + "/sub/up", "../.."}},
       false},
      {"a link to a coin file", {bank}, {"elsewhere.coin"}, {{bank + "/1.coin", "../../../elsewhere.coin"}}, true},
      {"a link to a folder with a coin",
       {bank, "outside"},
       {"outside/1.coin"},
       {{bank + "/out", "../../../outside"}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir root("identity");
    const std::string client_data = root.path() + "/Client_Data";
    make_tree(client_data, c.folders, c.files);
    for (const auto& link : c.links) {
      ASSERT_EQ(0, symlink(link.second.c_str(), (client_data + "/" + link.first).c_str()));
    }
    EXPECT_EQ(c.present, identity_coin_present(client_data.c_str()));
    Context context;
    ASSERT_EQ(DATA_FOLDER_GUARD_OK, data_folder_guard_acquire(context.api, root.path().c_str(), 0));
    EXPECT_EQ(c.present ? 1u : 0u, context.api->identity_coin_present);
  }
  EXPECT_FALSE(identity_coin_present(nullptr));
  EXPECT_FALSE(folder_has_file("/nonexistent/folder"));
}

TEST(DataFolderGuard, WindowSettingsAreNotedOnlyAsAFile) {
  TestDir root("window");
  {
    Context context;
    ASSERT_EQ(DATA_FOLDER_GUARD_OK, data_folder_guard_acquire(context.api, root.path().c_str(), 0));
    EXPECT_EQ(0u, context.api->window_settings_present);
  }
  ASSERT_EQ(0, mkdir(root.file("ombrix-window-settings.json").c_str(), 0700));
  {
    Context context;
    ASSERT_EQ(DATA_FOLDER_GUARD_OK, data_folder_guard_acquire(context.api, root.path().c_str(), 0));
    EXPECT_EQ(0u, context.api->window_settings_present);
  }
  ASSERT_EQ(0, rmdir(root.file("ombrix-window-settings.json").c_str()));
  ASSERT_TRUE(test_write_file(root.file("ombrix-window-settings.json"), "{}"));
  Context context;
  ASSERT_EQ(DATA_FOLDER_GUARD_OK, data_folder_guard_acquire(context.api, root.path().c_str(), 0));
  EXPECT_EQ(1u, context.api->window_settings_present);
}

TEST(DataFolderGuard, SmallFolderChecks) {
  TestDir dir("checks");
  EXPECT_TRUE(folder_write_test(dir.path().c_str()));
  EXPECT_FALSE(test_exists(dir.file(".write-test.tmp")));
  EXPECT_FALSE(folder_write_test(dir.file("missing").c_str()));
  EXPECT_FALSE(folder_write_test(("/" + std::string(1200, 'w')).c_str()));
  ASSERT_TRUE(test_write_file(dir.file("f"), "x"));
  EXPECT_TRUE(path_is_file(dir.file("f").c_str()));
  EXPECT_FALSE(path_is_dir(dir.file("f").c_str()));
  EXPECT_TRUE(path_is_dir(dir.path().c_str()));
  EXPECT_FALSE(path_is_file(dir.path().c_str()));
  EXPECT_FALSE(path_is_file(dir.file("missing").c_str()));
  EXPECT_FALSE(path_is_dir(nullptr));
}

// Run only as a copy of this program started by the test below: migrates the
// copy's own folder.
TEST(DesktopRunMigrationChild, MigratesTheProgramsOwnFolder) {
  if (getenv("OMBRIX_TEST_MIGRATION_CHILD") == nullptr) GTEST_SKIP() << "started by ProgramFolderKeepsItsHelpers";
  MigrationOutcome outcome;
  ASSERT_EQ(0, desktop_run_migration(nullptr, &outcome)) << outcome.message;
  EXPECT_EQ(2, outcome.steps_completed);
  EXPECT_EQ(2, outcome.helpers_published);
  EXPECT_EQ(0, outcome.helpers_removed);
}

TEST(DesktopRunMigration, ProgramFolderKeepsItsHelpers) {
  TestDir tmp("selfrun");
  const std::string program_dir = tmp.file("install");
  ASSERT_EQ(0, mkdir(program_dir.c_str(), 0700));
  char self[PATH_MAX];
  ASSERT_NE(nullptr, realpath("/proc/self/exe", self));
  const std::string program = program_dir + "/ombrix_desktop_api_tests";
  if (link(self, program.c_str()) != 0) {
    ASSERT_EQ(RESULT_SUCCESS, fs_copy_file(self, program.c_str()));
    ASSERT_EQ(0, chmod(program.c_str(), 0700));
  }
  ASSERT_TRUE(test_write_file(program_dir + "/ombrix-server", "server"));
  ASSERT_TRUE(test_write_file(program_dir + "/ombrix-host-supervisor", "supervisor"));

  // The copy runs the test above as a program of its own, from its folder.
  std::string output;
  const int code =
      test_program_run({"/usr/bin/env", "OMBRIX_TEST_MIGRATION_CHILD=1", program,
                        "--gtest_filter=DesktopRunMigrationChild.*"},
                       &output, kChildLimitMs);
  ASSERT_EQ(0, code) << "the program's copy: " << test_child_result_text(code, kChildLimitMs) << "\n" << output;

  const std::string data_dir = program_dir + "/Client_Data";
  EXPECT_EQ("server", test_read_file(data_dir + "/Server/ombrix-server"));
  EXPECT_EQ("supervisor", test_read_file(data_dir + "/Server/ombrix-host-supervisor"));
  EXPECT_EQ("server", test_read_file(program_dir + "/ombrix-server"));
  EXPECT_EQ("supervisor", test_read_file(program_dir + "/ombrix-host-supervisor"));
  const std::string journal = test_read_file(data_dir + "/migration.txt");
  EXPECT_NE(std::string::npos, journal.find("helpers.ombrix-server=published "));
  EXPECT_NE(std::string::npos, journal.find("\nhelpers=done "));
  EXPECT_EQ(std::string::npos, journal.find("removed"));
}

TEST(DesktopRunMigration, GivenDataRootIsMigrated) {
  TestDir root("migrate");
  MigrationOutcome outcome;
  ASSERT_EQ(0, desktop_run_migration(root.path().c_str(), &outcome)) << outcome.message;
  EXPECT_EQ(2, outcome.steps_completed);
  EXPECT_TRUE(test_exists(root.path() + "/Client_Data/migration.txt"));
  EXPECT_EQ(-1, desktop_run_migration(("/" + std::string(1100, 'd')).c_str(), &outcome));
  EXPECT_STREQ("the data folder path is too long", outcome.message);
}

}  // namespace
