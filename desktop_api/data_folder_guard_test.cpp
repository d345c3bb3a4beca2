#include "desktop_api/data_folder_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/fs_durable.h"
#include "core/paths.h"
#include "testing/file_test_support.h"
#include "testing/fs_test_support.h"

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

// A child process that runs `body` and then waits until `release` is called
// (or the child object goes away) before it exits.
class Holder {
 public:
  explicit Holder(const std::function<int()>& body) {
    if (pipe(up_) != 0 || pipe(down_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      const char answer = (char)body();
      if (write(up_[1], &answer, 1) != 1) _exit(1);
      char go;
      if (read(down_[0], &go, 1) < 0) _exit(1);
      _exit(0);
    }
    if (pid_ > 0 && read(up_[0], &answer_, 1) != 1) answer_ = -1;
  }
  ~Holder() { release(); }
  int answer() const { return answer_; }
  void release() {
    if (pid_ <= 0) return;
    if (write(down_[1], "g", 1) != 1) kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    for (int fd : {up_[0], up_[1], down_[0], down_[1]}) close(fd);
  }

 private:
  int up_[2] = {-1, -1};
  int down_[2] = {-1, -1};
  pid_t pid_ = -1;
  char answer_ = -1;
};

TEST(DataFolderGuard, SecondProcessGetsInUseUntilTheFirstExits) {
  TestDir root("guard");
  Holder first([&] {
    // Kept (never released) until the child exits.
    DesktopApiContext* context = new DesktopApiContext{};
    return data_folder_guard_acquire(context, root.path().c_str(), 0) == DATA_FOLDER_GUARD_OK ? 0 : 1;
  });
  ASSERT_EQ(0, first.answer());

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
  auto code_as_other_user = [](const char* root) {
    pid_t pid = fork();
    if (pid == 0) {
      if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(77);
      if (geteuid() == 0) _exit(77);
      DesktopApiContext* context = new DesktopApiContext{};
      const int code = data_folder_guard_acquire(context, root, 0);
      _exit(code == DATA_FOLDER_GUARD_NOT_WRITABLE && context->lock_fd == -1 ? 5 : 100 + code);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  const int a = code_as_other_user(root_a);
  const int b = code_as_other_user(root_b);
  chmod(root_a, 0700);
  chmod(root_b, 0700);
  test_remove_tree(root_a);
  test_remove_tree(root_b);
  if (a == 77) GTEST_SKIP() << "no way to run as a user without root's rights";
  EXPECT_EQ(5, a);
  EXPECT_EQ(5, b);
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

  fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("OMBRIX_TEST_MIGRATION_CHILD", "1", 1);
    const int quiet = open("/dev/null", O_WRONLY);
    if (quiet >= 0) dup2(quiet, STDOUT_FILENO);
    execl(program.c_str(), program.c_str(), "--gtest_filter=DesktopRunMigrationChild.*", (char*)nullptr);
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));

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
