/*
 * Runs the two migration entry points on real files in a scratch folder and checks the outcome
 * counters, the files left on disk and the text of the journal. The fixture prepares the program
 * folder and the parent of Client_Data; a test then seeds files, runs the migration and often runs
 * it again to see what the journal makes it skip. The resume tests let a child program stop at a
 * failpoint and finish the work in the test's own process, so the second run knows only what the
 * first left on disk. Those tests need a build with OMBRIX_FAILPOINTS.
 */
#include "updates/layout_migration.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "testing/file_test_support.h"
#include "testing/fs_test_support.h"
#include "testing/process_test_support.h"
#include "updates/component_record.h"
#include "updates/migration_journal.h"
#include "updates/platform_file.h"

namespace {

// Spelled out here instead of taken from COMPONENT_SERVER_PROGRAM and
// COMPONENT_SUPERVISOR_PROGRAM, so a changed program name makes the tests fail. The server is
// handled before the supervisor, and several expectations below depend on that order.
const char* const kServer = "ombrix-server";
const char* const kSupervisor = "ombrix-host-supervisor";

// A scratch installation: the program folder (empty unless a test puts
// helpers there) and the data root whose Client_Data the migration makes.
class LayoutMigration : public ::testing::Test {
 protected:
  // Makes only the parent of Client_Data. The migration has to create the folder itself, and a
  // test that seeds files in it must make it first.
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    ASSERT_EQ(0, mkdir(program_dir_.c_str(), 0700));
    ASSERT_EQ(0, mkdir(tmp_.file("root").c_str(), 0700));
  }

  // The zeroed request leaves stop_helper null, so no helper is asked to stop in tests that go
  // through here. `outcome` may be null, as the interface allows.
  int run(MigrationOutcome* outcome, const char* old_settings = nullptr) {
    MigrationRequest request{};
    request.program_dir = program_dir_.c_str();
    request.data_dir = data_dir_.c_str();
    request.old_settings_path = old_settings;
    return layout_migration_run(&request, outcome);
  }

  // The two contents differ so that a swapped copy would show. The server's text is 20 bytes long,
  // the size the component record is expected to carry, and the mode 0755 differs from the 0700
  // expected of the published copy.
  void put_helpers() {
    ASSERT_TRUE(test_write_file(helper_old(kServer), "server program bytes"));
    ASSERT_TRUE(test_write_file(helper_old(kSupervisor), "supervisor program bytes"));
    ASSERT_EQ(0, chmod(helper_old(kServer).c_str(), 0755));
    ASSERT_EQ(0, chmod(helper_old(kSupervisor).c_str(), 0755));
  }

#ifdef OMBRIX_FAILPOINTS
  void run_stopped_at(const char* point);
#endif

  std::string helper_old(const char* name) const { return program_dir_ + "/" + name; }
  std::string helper_new(const char* name) const { return data_dir_ + "/Server/" + name; }
  std::string journal() const { return test_read_file(data_dir_ + "/migration.txt"); }
  // The part of each journal line before its first '=', in file order with repeats kept: a helper
  // that went through the whole step appears twice, once as published and once as removed.
  std::vector<std::string> journal_keys() const {
    std::vector<std::string> keys;
    for (const std::string& line : test_split_lines(journal())) keys.push_back(line.substr(0, line.find('=')));
    return keys;
  }

  // Must stay declared before the two paths below: members are initialised in declaration order,
  // and both paths are built from it.
  TestDir tmp_{"migration"};
  const std::string program_dir_ = tmp_.file("program");
  const std::string data_dir_ = tmp_.file("root") + "/Client_Data";
};

// Tells a file that was left alone from one that was replaced by a new copy with the same bytes.
// Answers 0 when the file can't be examined, so a caller must rule out 0 before comparing.
ino_t inode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Client_Data does not exist yet, so the first run also has to create it. The counters swap
// between the runs: 2 completed and 0 skipped, then 0 completed and 2 skipped.
TEST_F(LayoutMigration, FreshInstallJournalsBothStepsOnceAndSkipsThemNextStart) {
  MigrationOutcome outcome;
  ASSERT_EQ(0, run(&outcome)) << outcome.message;
  EXPECT_EQ(2, outcome.steps_completed);
  EXPECT_EQ(0, outcome.steps_already_done);
  EXPECT_STREQ("", outcome.message);
  const std::vector<std::string> lines = test_split_lines(journal());
  ASSERT_EQ(2u, lines.size());
  // rfind with position 0 can match only at the start of the line, which makes it a prefix test;
  // the time that follows "done " changes from run to run and is left out.
  EXPECT_EQ(0u, lines[0].rfind("settings=done ", 0));
  EXPECT_EQ(0u, lines[1].rfind("helpers=done ", 0));
  EXPECT_FALSE(test_exists(data_dir_ + "/Server"));  // no helper, nothing to place

  // Comparing the whole text shows that a skipped step appends nothing, not even a line with a
  // newer time.
  const std::string before = journal();
  ASSERT_EQ(0, run(&outcome));
  EXPECT_EQ(0, outcome.steps_completed);
  EXPECT_EQ(2, outcome.steps_already_done);
  EXPECT_EQ(before, journal());
  EXPECT_EQ(0, run(nullptr));  // an outcome of its own
}

// The link sits in the middle of the path, with folders still to be created behind it. The message
// must name the link itself and not the full path, and the empty target shows that "deeper" was
// not created through it.
TEST_F(LayoutMigration, DataFolderBehindALinkFailsNamingTheLinkAndCreatesNothing) {
  ASSERT_EQ(0, mkdir(tmp_.file("real").c_str(), 0700));
  ASSERT_EQ(0, symlink(tmp_.file("real").c_str(), tmp_.file("link").c_str()));
  MigrationRequest request{};
  request.program_dir = program_dir_.c_str();
  const std::string data = tmp_.file("link") + "/deeper/Client_Data";
  request.data_dir = data.c_str();
  MigrationOutcome outcome;
  EXPECT_EQ(-1, layout_migration_run(&request, &outcome));
  EXPECT_EQ("a folder on the way to Client_Data is a link: " + tmp_.file("link"), outcome.message);
  EXPECT_TRUE(test_list_dir(tmp_.file("real")).empty());

  // The same for the program folder.
  const std::string linked_program = tmp_.file("link");
  // The data path is now a good one, so the refusal can come only from the program folder.
  // Client_Data must still be absent afterwards: both paths are checked before anything is
  // created.
  request.program_dir = linked_program.c_str();
  request.data_dir = data_dir_.c_str();
  EXPECT_EQ(-1, layout_migration_run(&request, &outcome));
  EXPECT_EQ("a folder on the way to the program folder is a link: " + tmp_.file("link"), outcome.message);
  EXPECT_FALSE(test_exists(data_dir_));
}

// A zeroed request has both required paths null. A null request gets the same -1 instead of a
// crash.
TEST_F(LayoutMigration, MissingFoldersAndLinkedFilesAreRefused) {
  MigrationOutcome outcome;
  MigrationRequest request{};
  EXPECT_EQ(-1, layout_migration_run(&request, &outcome));
  EXPECT_STREQ("migration: install folder and Client_Data are required", outcome.message);
  EXPECT_EQ(-1, layout_migration_run(nullptr, &outcome));

  ASSERT_EQ(0, mkdir(data_dir_.c_str(), 0700));
  // The link's target does not exist, so a check that follows links would take settings.txt for
  // missing. The run has to notice the link itself, even though no older settings file was passed,
  // and has to fail before the first journal line is written.
  ASSERT_EQ(0, symlink("/nonexistent", (data_dir_ + "/settings.txt").c_str()));
  EXPECT_EQ(-1, run(&outcome));
  EXPECT_EQ("settings.txt is a link: " + data_dir_ + "/settings.txt", outcome.message);
  EXPECT_FALSE(test_exists(data_dir_ + "/migration.txt"));
}

// A folder stands where the journal should be. On Linux fopen can open it for reading and the
// first read then fails, so the reader must report an error; taking it for an empty journal would
// run finished steps again.
TEST_F(LayoutMigration, UnreadableJournalFailsInsteadOfStartingOver) {
  ASSERT_EQ(0, mkdir(data_dir_.c_str(), 0700));
  ASSERT_EQ(0, mkdir((data_dir_ + "/migration.txt").c_str(), 0700));
  MigrationOutcome outcome;
  EXPECT_EQ(-1, run(&outcome));
  EXPECT_EQ("could not read migration.txt: " + data_dir_ + "/migration.txt", outcome.message);
  EXPECT_EQ(0, outcome.steps_completed);
}

// args: the lock file. Takes the migration's lock, says so and holds it
// until it is killed (or a minute has passed).
TEST_CHILD(MigrationLockHolder) {
  // O_CREAT lets the child take the lock without an earlier run having made the file. The lock
  // belongs to the open file and the kernel drops it when the process dies, so the parent frees it
  // by killing the child.
  const int fd = open(args.at(0).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
    perror("taking the migration lock");
    return 1;
  }
  test_child_ready();
  // 600 waits of 100000 microseconds make 60 seconds, which bounds how long a holder outlives a
  // test that ended early.
  for (int i = 0; i < 600; i++) usleep(100000);
  return 0;
}

// Client_Data is made first because the child opens the lock file inside it. The wait for the
// ready signal ensures that the lock is already held when the migration tries to take it.
TEST_F(LayoutMigration, SecondProcessIsRefusedWhileTheLockIsHeld) {
  ASSERT_EQ(0, mkdir(data_dir_.c_str(), 0700));
  const int kLimitMs = 60000;
  int ready_fd = -1;
  const std::string output = tmp_.file("holder.out");
  const pid_t pid =
      test_child_start_signalling("MigrationLockHolder", {data_dir_ + "/" MIGRATION_LOCK_FILE_NAME}, output, &ready_fd);
  ASSERT_GT(pid, 0) << "the lock holder did not start";
  ASSERT_TRUE(test_child_wait_ready(pid, ready_fd, kLimitMs))
      << "the lock holder did not take the lock within " << kLimitMs / 1000 << " s\n"
      << test_read_file(output);
  MigrationOutcome outcome;
  EXPECT_EQ(-1, run(&outcome));
  EXPECT_EQ("another migration is running for this Client_Data: " + data_dir_, outcome.message);
  EXPECT_FALSE(test_exists(data_dir_ + "/migration.txt"));
  // 128 + SIGKILL means the holder was still alive when killed. Any other answer means it had
  // ended by itself, and the refusal above would then prove little about a held lock.
  EXPECT_EQ(128 + SIGKILL, test_program_kill(pid)) << "the lock holder ended before it was killed\n"
                                                   << test_read_file(output);
  // The lock file is still on disk here. The run succeeds because what counts is the lock on the
  // file, not the file's presence.
  EXPECT_EQ(0, run(&outcome)) << outcome.message;
  EXPECT_EQ(2, outcome.steps_completed);
}

TEST_F(LayoutMigration, HelpersArePublishedRecordedAndRemoved) {
  put_helpers();
  MigrationOutcome outcome;
  ASSERT_EQ(0, run(&outcome)) << outcome.message;
  EXPECT_EQ(2, outcome.helpers_published);
  EXPECT_EQ(2, outcome.helpers_removed);
  EXPECT_EQ(2, outcome.steps_completed);
  EXPECT_EQ("server program bytes", test_read_file(helper_new(kServer)));
  EXPECT_EQ("supervisor program bytes", test_read_file(helper_new(kSupervisor)));
  EXPECT_FALSE(test_exists(helper_old(kServer)));
  EXPECT_FALSE(test_exists(helper_old(kSupervisor)));
  struct stat st;
  ASSERT_EQ(0, stat(helper_new(kServer).c_str(), &st));
  // The original had mode 0755; the copy keeps the owner's execute bit and loses all access for
  // group and others.
  EXPECT_EQ(0700u, st.st_mode & 0777);  // still a program; private like the data folder
  EXPECT_FALSE(test_exists(helper_new(kServer) + MIGRATION_STAGING_SUFFIX));

  // The order carries the guarantee: both copies are published, then the registry and component
  // lines follow, and only then are the originals removed. The second pair of helper keys holds
  // the "removed" lines, and the bare "helpers" key closes the step.
  const std::vector<std::string> want = {
      "settings",          "helpers.ombrix-server", "helpers.ombrix-host-supervisor", "helpers.registry",
      "helpers.component", "helpers.ombrix-server", "helpers.ombrix-host-supervisor", "helpers"};
  EXPECT_EQ(want, journal_keys());
  char digest[65];
  ASSERT_EQ(0, platform_file_sha256_hex(helper_new(kServer).c_str(), digest, sizeof digest));
  // The trailing newline pins the digest to the end of the line, so a longer value would not
  // match.
  EXPECT_NE(std::string::npos, journal().find(std::string("helpers.ombrix-server=published ") + digest + "\n"));
  EXPECT_NE(std::string::npos, journal().find("helpers.ombrix-host-supervisor=removed\n"));

  // The older text form of the server record, which the reader turns into JSON.
  const std::string text = test_read_file(data_dir_ + "/Server/component.txt");
  // These text checks must come before component_record_read below, because that call rewrites the
  // file as JSON.
  EXPECT_EQ(0u, text.rfind("component=server\nversion=legacy\ninstalled=", 0));
  EXPECT_NE(std::string::npos, text.find("\nsource=migration\n"));
  EXPECT_NE(std::string::npos, text.find(std::string("\nfile=ombrix-server;20;") + digest + "\n"));
  static ComponentRecord record;
  ASSERT_EQ(1, component_record_read(data_dir_.c_str(), "", COMPONENT_SERVER, &record));
  EXPECT_EQ(COMPONENT_STATE_READY, record.state);
  EXPECT_STREQ("legacy", record.installed_version);
  ASSERT_EQ(2u, record.file_count);
  EXPECT_STREQ(kServer, record.files[0].relative_path);
  EXPECT_STREQ(kSupervisor, record.files[1].relative_path);
  // The same file began with "component=" before the read, so a leading '{' shows that the
  // conversion reached the disk and not just the record in memory.
  EXPECT_EQ('{', test_read_file(data_dir_ + "/Server/component.txt")[0]);

  // Nothing left to do at the next start.
  ASSERT_EQ(0, run(&outcome));
  EXPECT_EQ(2, outcome.steps_already_done);
}

// A negative answer for the server, the first helper, has to end the step before that helper is
// copied. With an answer of 1 for each of the two helpers, helpers_stopped adds up to 2.
TEST_F(LayoutMigration, StopHelperIsAskedAndItsRefusalStopsTheStep) {
  put_helpers();
  struct Stops {
    std::vector<std::string> paths;
    int answer;
  } stops{{}, 1};
  MigrationRequest request{};
  request.program_dir = program_dir_.c_str();
  request.data_dir = data_dir_.c_str();
  request.stop_context = &stops;
  // A lambda without captures converts to the plain function pointer the request needs, so the
  // recorded paths and the chosen answer travel through stop_context.
  request.stop_helper = [](const char* path, void* context) {
    Stops* s = static_cast<Stops*>(context);
    s->paths.push_back(path);
    return s->answer;
  };
  stops.answer = -1;
  MigrationOutcome outcome;
  EXPECT_EQ(-1, layout_migration_run(&request, &outcome));
  EXPECT_EQ("could not stop a running helper: " + helper_old(kServer), outcome.message);
  EXPECT_FALSE(test_exists(helper_new(kServer)));

  // Also clears the path recorded by the refused run, so the list checked below belongs to the
  // second run alone.
  stops = {{}, 1};
  ASSERT_EQ(0, layout_migration_run(&request, &outcome)) << outcome.message;
  EXPECT_EQ(2, outcome.helpers_stopped);
  EXPECT_EQ((std::vector<std::string>{helper_old(kServer), helper_old(kSupervisor)}), stops.paths);
  EXPECT_EQ(1, outcome.steps_completed);  // settings was journalled by the failed run
  EXPECT_EQ(1, outcome.steps_already_done);
}

#ifdef OMBRIX_FAILPOINTS
// args: the failpoint, the program folder, Client_Data. Runs the migration
// and stops at the failpoint (TEST_CHILD_STOPPED).
TEST_CHILD(MigrationStoppedAt) {
  test_child_stop_at(layout_migration_test_set_failpoint, args.at(0).c_str());
  MigrationRequest request{};
  request.program_dir = args.at(1).c_str();
  request.data_dir = args.at(2).c_str();
  MigrationOutcome outcome;
  const int rc = layout_migration_run(&request, &outcome);
  // Reached only if the migration returned, which means the failpoint was never hit. The exit code
  // 1 and this text then end up in the failure message of run_stopped_at.
  fprintf(stderr, "the migration ended (%d: %s) without reaching %s\n", rc, outcome.message, args[0].c_str());
  return 1;
}

// Runs the migration in a child program that stops at `point`.
void LayoutMigration::run_stopped_at(const char* point) {
  const int kLimitMs = 60000;
  std::string output;
  const int rc = test_child_run("MigrationStoppedAt", {point, program_dir_, data_dir_}, kLimitMs, &output);
  // A failed ASSERT leaves only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // end the test as well.
  ASSERT_EQ(TEST_CHILD_STOPPED, rc) << "the migration child for " << point << ": "
                                    << test_child_result_text(rc, kLimitMs) << "\n"
                                    << output;
}

TEST_F(LayoutMigration, RunKilledBetweenJournalLinesFinishesWithoutCopyingAgain) {
  struct Case {
    const char* point;
    int published_on_rerun;  // helpers copied by the run that finishes
    int removed_on_rerun;
  };
  // Stopped after the server's published line, the rerun copies just the supervisor (1) and
  // removes both originals (2). Stopped after the component line, it copies nothing and removes
  // both. Stopped after the server's removed line, only the supervisor's original is left to
  // remove (1).
  const Case cases[] = {
      {MIGRATION_FAILPOINT_AFTER_PUBLISHED, 1, 2},  // after the server's line, before the supervisor's
      {MIGRATION_FAILPOINT_AFTER_COMPONENT, 0, 2},
      {MIGRATION_FAILPOINT_AFTER_REMOVED, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    // Each round needs a journal without the previous round's lines, and put_helpers has to
    // restore the originals that round removed.
    test_remove_tree(data_dir_);
    put_helpers();
    ASSERT_NO_FATAL_FAILURE(run_stopped_at(c.point));
    EXPECT_EQ(std::string::npos, journal().find("helpers=done"));
    // Taken between the stopped run and the rerun. Equal bytes alone would not reveal a second
    // copy, but a changed inode would.
    const ino_t copied = inode_of(helper_new(kServer));
    ASSERT_NE(0u, copied);

    MigrationOutcome outcome;
    ASSERT_EQ(0, run(&outcome)) << outcome.message;
    EXPECT_EQ(c.published_on_rerun, outcome.helpers_published);
    EXPECT_EQ(c.removed_on_rerun, outcome.helpers_removed);
    EXPECT_EQ(copied, inode_of(helper_new(kServer)));  // the published copy stayed
    EXPECT_EQ("server program bytes", test_read_file(helper_new(kServer)));
    EXPECT_EQ("supervisor program bytes", test_read_file(helper_new(kSupervisor)));
    EXPECT_FALSE(test_exists(helper_old(kServer)));
    EXPECT_FALSE(test_exists(helper_old(kSupervisor)));
    const std::string text = journal();
    // The first and last match being at the same place means that the rerun did not add a second
    // published line for the server.
    EXPECT_EQ(text.find("helpers.ombrix-server=published"), text.rfind("helpers.ombrix-server=published"));
    EXPECT_NE(std::string::npos, text.find("helpers=done"));
  }
}

// At this failpoint both helpers are published and both originals still exist. The journal's word
// is not enough for the rerun: it finds the altered server copy and replaces that one alone, hence
// a count of 1.
TEST_F(LayoutMigration, AlteredPublishedCopyIsCopiedAgainWhileItsSourceRemains) {
  put_helpers();
  ASSERT_NO_FATAL_FAILURE(run_stopped_at(MIGRATION_FAILPOINT_AFTER_COMPONENT));
  ASSERT_TRUE(test_write_file(helper_new(kServer), "tampered"));
  MigrationOutcome outcome;
  ASSERT_EQ(0, run(&outcome)) << outcome.message;
  EXPECT_EQ(1, outcome.helpers_published);
  EXPECT_EQ("server program bytes", test_read_file(helper_new(kServer)));
}

TEST_F(LayoutMigration, PublishedCopyGoneWithItsSourceFails) {
  put_helpers();
  ASSERT_NO_FATAL_FAILURE(run_stopped_at(MIGRATION_FAILPOINT_AFTER_REMOVED));
  // The server was removed beside the program; the supervisor was not yet.
  ASSERT_EQ(0, unlink(helper_new(kSupervisor).c_str()));
  // The journal still has the supervisor as published but not removed. With both the copy and the
  // original gone there is nothing to restore it from, so the run must fail and leave the step
  // open instead of marking it done.
  ASSERT_EQ(0, unlink(helper_old(kSupervisor).c_str()));
  MigrationOutcome outcome;
  EXPECT_EQ(-1, run(&outcome));
  EXPECT_EQ("a published helper is missing and its source is gone: " + helper_new(kSupervisor), outcome.message);
  EXPECT_EQ(std::string::npos, journal().find("helpers=done"));
}

TEST_F(LayoutMigration, RefusingDigestHookStopsTheHelpersStepBeforeAnyHelperLine) {
  put_helpers();
  // The result is kept in a variable so that the refusal is switched off again before the checks,
  // and later tests can hash files.
  platform_file_test_refuse(true);
  MigrationOutcome outcome;
  const int rc = run(&outcome);
  platform_file_test_refuse(false);
  EXPECT_EQ(-1, rc);
  EXPECT_EQ("could not hash the source file: " + helper_old(kServer), outcome.message);
  // The settings step was finished and journalled before the hash was refused. The Server folder
  // already exists by then, but it must hold nothing, not even a staging file, and both originals
  // must remain.
  EXPECT_EQ(std::vector<std::string>{"settings"}, journal_keys());
  EXPECT_TRUE(test_exists(data_dir_ + "/Server"));
  EXPECT_TRUE(test_list_dir(data_dir_ + "/Server").empty());
  EXPECT_TRUE(test_exists(helper_old(kServer)));
  EXPECT_TRUE(test_exists(helper_old(kSupervisor)));
}
#endif

TEST_F(LayoutMigration, OldSettingsAreCopiedOnlyFromInsideTheDataFolder) {
  ASSERT_EQ(0, mkdir(data_dir_.c_str(), 0700));
  ASSERT_TRUE(test_write_file(tmp_.file("outside.txt"), "outside"));
  MigrationOutcome outcome;
  // An older settings file outside Client_Data is passed over without an error: the step still
  // counts as completed, with nothing copied.
  ASSERT_EQ(0, run(&outcome, tmp_.file("outside.txt").c_str()));
  EXPECT_EQ(0, outcome.settings_copied);
  EXPECT_EQ(2, outcome.steps_completed);
  EXPECT_FALSE(test_exists(data_dir_ + "/settings.txt"));

  // The journal goes with the folder. If it stayed, the settings step would be skipped as done and
  // the second half would test nothing.
  test_remove_tree(data_dir_);
  ASSERT_EQ(0, mkdir(data_dir_.c_str(), 0700));
  ASSERT_EQ(0, mkdir((data_dir_ + "/old").c_str(), 0700));
  ASSERT_TRUE(test_write_file(data_dir_ + "/old/settings.ini", "theme=dark\n"));
  // Stands for the staging file of a run that was killed while copying. It must neither block the
  // new copy nor leak into settings.txt, and it has to be gone at the end.
  ASSERT_TRUE(test_write_file(data_dir_ + "/settings.txt.migrating", "leftover"));
  ASSERT_EQ(0, run(&outcome, (data_dir_ + "/old/settings.ini").c_str())) << outcome.message;
  EXPECT_EQ(1, outcome.settings_copied);
  EXPECT_EQ("theme=dark\n", test_read_file(data_dir_ + "/settings.txt"));
  // The older file is copied, not moved, so it keeps its content.
  EXPECT_EQ("theme=dark\n", test_read_file(data_dir_ + "/old/settings.ini"));
  EXPECT_FALSE(test_exists(data_dir_ + "/settings.txt.migrating"));
}

// Uses UTC because the archive folder's name does; a local date would name a different day for
// part of the day in most time zones.
std::string today() {
  const time_t now = time(nullptr);
  struct tm utc;
  gmtime_r(&now, &utc);
  char date[16];
  strftime(date, sizeof date, "%Y%m%d", &utc);
  return date;
}

TEST_F(LayoutMigration, ArchiveTakesTheNextNumberedFolderOfToday) {
  ASSERT_EQ(0, mkdir(data_dir_.c_str(), 0700));
  char archive[MIGRATION_PATH_SIZE];
  EXPECT_EQ(0, layout_migration_archive_legacy(data_dir_.c_str(), archive, sizeof archive));
  EXPECT_STREQ("", archive);
  EXPECT_FALSE(test_exists(data_dir_ + "/Legacy"));

  // Today's plain name is already taken, and its core.port holds "old". The archive must therefore
  // go to "-001" and leave the earlier file as it was.
  const std::string first = data_dir_ + "/Legacy/electron-" + today();
  ASSERT_EQ(0, mkdir((data_dir_ + "/Legacy").c_str(), 0700));
  ASSERT_EQ(0, mkdir(first.c_str(), 0700));
  ASSERT_TRUE(test_write_file(first + "/core.port", "old"));
  ASSERT_TRUE(test_write_file(data_dir_ + "/core.port", "4242"));
  ASSERT_EQ(1, layout_migration_archive_legacy(data_dir_.c_str(), archive, sizeof archive));
  EXPECT_EQ(first + "-001", archive);
  EXPECT_EQ("4242", test_read_file(first + "-001/core.port"));
  EXPECT_EQ("old", test_read_file(first + "/core.port"));
  EXPECT_FALSE(test_exists(data_dir_ + "/core.port"));
  // The line is the whole journal, since no migration ran in this test. The path in it is relative
  // to Client_Data.
  EXPECT_EQ("legacy.core.port=archived Legacy/electron-" + today() + "-001/core.port\n", journal());

  ASSERT_TRUE(test_write_file(data_dir_ + "/core.port", "1"));
  ASSERT_TRUE(test_write_file(data_dir_ + "/BackupPlaces.txt", "2"));
  // With the plain name and "-001" both in use, the next free number is 2, and both leftover files
  // go into that one folder.
  ASSERT_EQ(2, layout_migration_archive_legacy(data_dir_.c_str(), archive, sizeof archive));
  EXPECT_EQ(first + "-002", archive);
}

TEST_F(LayoutMigration, ArchiveRefusesAFolderOrLinkInPlaceOfALegacyFile) {
  ASSERT_EQ(0, mkdir(data_dir_.c_str(), 0700));
  char archive[MIGRATION_PATH_SIZE];
  ASSERT_EQ(0, mkdir((data_dir_ + "/core.port").c_str(), 0700));
  EXPECT_EQ(-1, layout_migration_archive_legacy(data_dir_.c_str(), archive, sizeof archive));
  // The folder has to go first, so that the next refusal can come only from the link.
  ASSERT_EQ(0, rmdir((data_dir_ + "/core.port").c_str()));
  ASSERT_EQ(0, symlink("/etc/hostname", (data_dir_ + "/BackupPlaces.txt").c_str()));
  EXPECT_EQ(-1, layout_migration_archive_legacy(data_dir_.c_str(), archive, sizeof archive));
  // Both refusals must come before any archive folder is made.
  EXPECT_FALSE(test_exists(data_dir_ + "/Legacy"));
  EXPECT_EQ(-1, layout_migration_archive_legacy(nullptr, archive, sizeof archive));
  EXPECT_EQ(-1, layout_migration_archive_legacy(data_dir_.c_str(), nullptr, 0));
}

}  // namespace
