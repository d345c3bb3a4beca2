/*
 * Checks the durable file operations on real files: a test builds a small tree in a fresh
 * temporary folder, calls an operation, then compares the answer code and what stands on disk. The
 * FsDurable fixture owns that folder; FsGuarded adds a registered wallet folder with session hooks
 * fed from globals, and FsDataRoot points the platform's data folder into the tree. With
 * OMBRIX_FAILPOINTS defined, a child program runs one operation and dies at a named step, after
 * which the parent checks that a whole copy survived and finishes the work. Hooks, globals and the
 * data folder are shared by the whole process, so a test that sets them must put them back.
 */
#include "core/fs_durable.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/platform.h"
#include "core/wallet_gate.h"
#include "testing/file_test_support.h"
#include "testing/fs_test_support.h"
#include "testing/process_test_support.h"

namespace fsys = std::filesystem;

namespace {

// Returns the new folder with links resolved, or "" when it cannot be made. The tests compare
// whole path texts with resolved answers, so a temporary root reached through a link would make
// them fail if the name were kept as given. Should resolving fail, the unresolved name is
// returned.
std::string make_temp_dir(const char* base) {
  std::string tmpl = std::string(base) + "/ombrix-fs-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  // mkdtemp rewrites the X's in place and needs a terminated, writable text; the copied characters
  // of `tmpl` come without their terminator.
  buf.push_back(0);
  if (!mkdtemp(buf.data())) return "";
  char real[4096];
  return realpath(buf.data(), real) ? real : buf.data();
}

// A missing file gives nullopt and an empty one gives "", so comparing the answer with "" also
// proves that the file exists.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream whole;  // in one piece: a byte-wise read of megabytes is slow in sanitizer builds
  // For an empty file this sets the fail bit on `whole`, since nothing was inserted; str() still
  // gives "", which is the right answer.
  whole << f.rdbuf();
  return whole.str();
}

// The same size and seed give the same bytes in another process too, because the C++ standard
// fixes the sequence of mt19937. The killed child relies on this: it gets a size and a seed as
// arguments and rebuilds the content.
std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, 0);
  for (auto& c : s) c = (char)(rng() & 0xFF);
  return s;
}

// A path that cannot be examined gives (dev_t)-1. Callers rule out an empty name first, then
// compare two answers to learn whether a rename would have to cross file systems.
dev_t device_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_dev : (dev_t)-1;
}

// Gives a test its own folder and removes it afterwards, whether the test passed, failed or was
// skipped.
class FsDurable : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir(test_tmp_root().c_str());
    // With an empty dir_, p("x") would be "/x" at the root of the file system.
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form does not throw for a file that cannot be removed. Links are deleted and
    // not followed, which matters because some tests put a link to dir_ itself inside dir_.
    fsys::remove_all(dir_, ec);
    // These folders lie outside dir_, for example under /dev/shm, so removing dir_ does not reach
    // them.
    for (auto& d : extra_dirs_) fsys::remove_all(d, ec);
  }
  // Joins texts and normalizes nothing, so a test can pass names such as "data/../outside" through
  // unchanged.
  std::string p(const std::string& name) const { return dir_ + "/" + name; }
  // Writes `from` and `to` with their texts; `move` must refuse the taken
  // target and leave both files as they were.
  void expect_move_refused(CoreResult (*move)(const char*, const char*), const char* from, const char* from_text,
                           const char* to, const char* to_text) {
    test_write_file(p(from), from_text);
    test_write_file(p(to), to_text);
    // Both files stay behind. The callers go on with `from`, which still holds its text, and move
    // it to a free name.
    EXPECT_EQ(move(p(from).c_str(), p(to).c_str()), RESULT_FILE_ERROR);
    EXPECT_EQ(read_file(p(from)), from_text);
    EXPECT_EQ(read_file(p(to)), to_text);
  }
  // Resolved and without a trailing slash, as make_temp_dir returned it.
  std::string dir_;
  // Folders are added as soon as they are made, ahead of a possible skip or failed assertion, so
  // that TearDown still finds them.
  std::vector<std::string> extra_dirs_;
};

// ------------------------------------------------------------- registry hooks

std::string g_wallet;  // one registered wallet, resolved

int hook_count() { return g_wallet.empty() ? 0 : 1; }
// Answers false for an index other than 0 and for a buffer that cannot hold the path with its
// terminator. A path of 10 characters needs a size of 11: with a size of 10, 10 >= 10 refuses it.
bool hook_path_at(int i, char* out, size_t size) {
  if (i != 0 || g_wallet.size() >= size) return false;
  memcpy(out, g_wallet.c_str(), g_wallet.size() + 1);
  return true;
}
// Static storage, so a pointer handed to the gate stays good for as long as the hooks are set.
const WalletGateRegistryHooks kRegistry = {hook_count, hook_path_at};

// The hooks read this value and g_has_encrypted afresh on every call, so a test changes the
// session by assigning them and need not set the hooks again. FsGuarded starts with 3; the value 0
// together with an encrypted wallet makes the gate refuse a removal.
std::atomic<int> g_state{3};
std::atomic<bool> g_has_encrypted{false};
int s_state() { return g_state.load(); }
// This answer, the refresh and the authority check are fixed. Of what the session reports, only
// g_state and g_has_encrypted vary.
bool s_cache_valid() { return true; }
CoreResult s_refresh() { return RESULT_SUCCESS; }
bool s_has_encrypted() { return g_has_encrypted.load(); }
bool s_authority(const T10Authority*) { return false; }
const WalletGateSessionHooks kSession = {s_state, s_cache_valid, s_refresh, s_has_encrypted, s_authority};

// Registers the folder W, with a subfolder Bank, as the one wallet. Files under W then go through
// the wallet gate, while their neighbours in dir_ do not.
class FsGuarded : public FsDurable {
 protected:
  void SetUp() override {
    FsDurable::SetUp();
    fsys::create_directories(p("W/Bank"));
    // Has to be a resolved path; it is one because dir_ was resolved when it was made.
    g_wallet = p("W");
    // Set again for each test, since a test may leave other values behind:
    // EncryptedWalletWithoutKeyRefusesRemoval ends with the state at 0.
    g_state = 3;
    g_has_encrypted = false;
    wallet_gate_set_registry_hooks(&kRegistry);
    wallet_gate_set_session_hooks(&kSession);
  }
  void TearDown() override {
    // A test that stopped at a failed assertion may have left the gate frozen, and the gate
    // outlives the fixture.
    wallet_gate_set_frozen(false);
    wallet_gate_set_registry_hooks(nullptr);
    wallet_gate_set_session_hooks(nullptr);
    // Cleared after the hooks are withdrawn, so the gate does not see a registry that changes
    // under it.
    g_wallet.clear();
    FsDurable::TearDown();
  }
};

#ifdef OMBRIX_FAILPOINTS  // drives a test-only hook
// args: the failpoint, its hit, then the operation and its operands:
//   publish SRC DST | move SRC DST | link_move SRC DST
//   link_move_batch N FROM... TO... | replace_shared TARGET SIZE SEED
// Ends with FS_FAILPOINT_EXIT_CODE at the failpoint; else 0 when the
// operation succeeded, 100 + its answer when it failed, 2 for a bad request.
TEST_CHILD(FsOperationKilledAt) {
  // The failpoint, its hit and the operation word are read without further checks, so fewer than
  // three arguments cannot be used.
  if (args.size() < 3) return 2;
  const std::string& op = args[2];
  const std::vector<std::string> v(args.begin() + 3, args.end());
  // Armed just ahead of the operation. From here on, reaching the failpoint for the given time
  // ends the process, and nothing below runs.
  fs_failpoint_arm(args[0].c_str(), std::stoi(args[1]));
  CoreResult r = RESULT_ERROR;
  if (op == "publish" && v.size() == 2) {
    r = fs_publish_file(v[0].c_str(), v[1].c_str());
  } else if (op == "move" && v.size() == 2) {
    r = fs_move_file(v[0].c_str(), v[1].c_str());
  } else if (op == "link_move" && v.size() == 2) {
    r = fs_link_move_durable(v[0].c_str(), v[1].c_str());
  } else if (op == "link_move_batch" && !v.empty() && v.size() == 1 + 2 * std::stoul(v[0])) {
    // The size check above makes the indexes below valid. With N = 4 there are 9 words: the count
    // at 0, the sources at 1 to 4 and the targets at 5 to 8.
    const size_t n = std::stoul(v[0]);
    std::vector<const char*> from, to;
    for (size_t i = 0; i < n; ++i) {
      from.push_back(v[1 + i].c_str());
      to.push_back(v[1 + n + i].c_str());
    }
    // The answers for single files are dropped here; the parent judges the outcome by the files it
    // finds.
    std::vector<CoreResult> results(n, RESULT_ERROR);
    r = fs_link_move_batch(from.data(), to.data(), n, results.data());
  } else if (op == "replace_shared" && v.size() == 3) {
    // Must build the same bytes as the parent's random_bytes call, which is why size and seed
    // travel together.
    const std::string data = random_bytes(std::stoul(v[1]), (uint32_t)std::stoul(v[2]));
    r = fs_replace_file_shared_sync(v[0].c_str(), data.data(), data.size(), 0600);
  } else {
    fprintf(stderr, "no such operation: %s\n", op.c_str());
    return 2;
  }
  // Reached only when the failpoint did not fire. The text helps the parent tell a step that was
  // never passed from a child that broke in another way.
  fprintf(stderr, "%s ended (%d) without reaching %s#%s\n", op.c_str(), (int)r, args[0].c_str(), args[1].c_str());
  return r == RESULT_SUCCESS ? 0 : 100 + r;
}

// Runs the operation `op` (FsOperationKilledAt's words) in a child program
// that dies at the named failpoint. Adds a failure naming the child's end
// unless it died there.
void run_killed_at(const char* failpoint, int hit, const std::vector<std::string>& op) {
  // Two minutes, a limit for a child that hangs; a normal run ends far earlier, at the failpoint.
  const int kLimitMs = 120000;
  // The order is the one the child reads: failpoint, hit, then the operation's words. {"publish",
  // src, dst} at hit 1 becomes name, "1", "publish", src, dst.
  std::vector<std::string> args = {failpoint, std::to_string(hit)};
  args.insert(args.end(), op.begin(), op.end());
  std::string output;
  const int rc = test_child_run("FsOperationKilledAt", args, kLimitMs, &output);
  // A failed ASSERT leaves only this helper, not the test that called it. Callers therefore wrap
  // the call in ASSERT_NO_FATAL_FAILURE, or they would go on to examine files no killed run had
  // touched.
  ASSERT_EQ(rc, FS_FAILPOINT_EXIT_CODE) << "the child for " << op[0] << " at " << failpoint << "#" << hit << ": "
                                        << test_child_result_text(rc, kLimitMs) << "\n"
                                        << output;
}
#endif  // OMBRIX_FAILPOINTS

}  // namespace

// ---------------------------------------------------------------- copies

TEST_F(FsDurable, CopyNoreplaceCreatesPrivateSyncedCopyAndNeverReplaces) {
  // The odd 17 bytes make the file end off a round block size, so a copy that handled only full
  // blocks would lose its tail.
  std::string data = random_bytes(3 * 1024 * 1024 + 17, 1);
  test_write_file(p("src"), data);
  ASSERT_EQ(chmod(p("src").c_str(), 0644), 0);  // a readable source: the copy is private all the same
  // Starts as true, so the false expected below must have been written by the call.
  bool existed = true;
  ASSERT_EQ(fs_copy_file_noreplace(p("src").c_str(), p("dst").c_str(), &existed), RESULT_SUCCESS);
  EXPECT_FALSE(existed);
  EXPECT_EQ(read_file(p("dst")), data);
  struct stat st;
  ASSERT_EQ(stat(p("dst").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  test_write_file(p("other"), "old");
  // A taken destination is not an error here: the call succeeds and reports it through `existed`.
  // A caller that looks at the answer code alone cannot tell a new copy from an old file.
  ASSERT_EQ(fs_copy_file_noreplace(p("src").c_str(), p("other").c_str(), &existed), RESULT_SUCCESS);
  EXPECT_TRUE(existed);
  EXPECT_EQ(read_file(p("other")), "old");
  EXPECT_EQ(read_file(p("src")), data);

  EXPECT_EQ(fs_copy_file_noreplace(p("missing").c_str(), p("dst2").c_str(), &existed), RESULT_FILE_ERROR);
  EXPECT_FALSE(test_exists(p("dst2")));  // the created destination is removed again
  EXPECT_EQ(fs_copy_file_noreplace(nullptr, p("dst2").c_str(), &existed), RESULT_INVALID_PARAM);
}

// A watched copy tells its progress between chunks, and a watch that says
// stop ends it there: the rest is not read, the destination is removed.
TEST_F(FsDurable, AWatchedCopyTellsEachChunkAndStopsWhenTold) {
  // Large enough for at least three reports, as checked below. Stopping at the second one then
  // lands in the middle of the file.
  const std::string data = random_bytes(5 * 1024 * 1024 + 17, 2);
  test_write_file(p("big"), data);
  // What one watched copy told, and when it should be stopped. It reaches the callback through the
  // watch's context pointer.
  struct Seen {
    std::vector<uint64_t> done;
    uint64_t total = 0;
    size_t stop_after = 0;  // 0 never
  };
  // Captures nothing; its state comes in through `context`.
  const auto chunk = [](void* context, uint64_t done, uint64_t total) {
    Seen* seen = static_cast<Seen*>(context);
    seen->done.push_back(done);
    seen->total = total;
    // True means go on. With stop_after = 2 the first call sees 1 < 2 and continues, the second
    // sees 2 < 2 fail and stops, so exactly two reports are recorded.
    return seen->stop_after == 0 || seen->done.size() < seen->stop_after;
  };
  Seen whole;
  FsCopyWatch watch{chunk, &whole};
  bool existed = true;
  ASSERT_EQ(fs_copy_file_noreplace_watched(p("big").c_str(), p("copy").c_str(), &existed, &watch), RESULT_SUCCESS);
  EXPECT_EQ(read_file(p("copy")), data);
  EXPECT_EQ(whole.total, data.size());
  ASSERT_GE(whole.done.size(), 3u);
  EXPECT_GT(whole.done.front(), 0u);
  EXPECT_LT(whole.done.front(), data.size());  // told between the start and the end
  // Equal neighbours would pass as well: the rule is that progress does not go backwards.
  EXPECT_TRUE(std::is_sorted(whole.done.begin(), whole.done.end()));
  EXPECT_EQ(whole.done.back(), data.size());

  Seen stopped;
  stopped.stop_after = 2;
  // The same watch is used again with a fresh record, so the reports of the first copy do not
  // count towards stop_after.
  watch.context = &stopped;
  EXPECT_EQ(fs_copy_file_noreplace_watched(p("big").c_str(), p("cut").c_str(), &existed, &watch), RESULT_CANCELLED);
  EXPECT_EQ(stopped.done.size(), 2u);
  // Proves the stop came before the end of the file and was not just a finished copy with a late
  // answer.
  EXPECT_LT(stopped.done.back(), data.size());
  EXPECT_FALSE(test_exists(p("cut")));
}

TEST_F(FsDurable, CreateExclusiveWritesAPrivateNewFileAndNeverReplaces) {
  ASSERT_EQ(fs_create_exclusive(p("new").c_str(), "fresh", 5), RESULT_SUCCESS);
  EXPECT_EQ(read_file(p("new")), "fresh");
  struct stat st;
  ASSERT_EQ(stat(p("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Null data is allowed when the length is 0 and makes an empty file. With a length of 1, further
  // down, it is refused and no file is made.
  ASSERT_EQ(fs_create_exclusive(p("empty").c_str(), nullptr, 0), RESULT_SUCCESS);
  EXPECT_EQ(read_file(p("empty")), "");

  EXPECT_EQ(fs_create_exclusive(p("new").c_str(), "other", 5), RESULT_FILE_ERROR);
  EXPECT_EQ(read_file(p("new")), "fresh");
  ASSERT_EQ(symlink(p("target").c_str(), p("link").c_str()), 0);  // a dangling link is taken too
  EXPECT_EQ(fs_create_exclusive(p("link").c_str(), "x", 1), RESULT_FILE_ERROR);
  // Creating through the link would have made this file.
  EXPECT_FALSE(test_exists(p("target")));
  EXPECT_EQ(fs_create_exclusive(p("no/such/folder").c_str(), "x", 1), RESULT_FILE_ERROR);
  EXPECT_EQ(fs_create_exclusive(nullptr, "x", 1), RESULT_INVALID_PARAM);
  EXPECT_EQ(fs_create_exclusive("", "x", 1), RESULT_INVALID_PARAM);
  EXPECT_EQ(fs_create_exclusive(p("n").c_str(), nullptr, 1), RESULT_INVALID_PARAM);
  EXPECT_FALSE(test_exists(p("n")));
}

TEST_F(FsDurable, CopyFileReplacesButNeverTruncatesItsOwnSource) {
  test_write_file(p("src"), "new content");
  // Longer than the new text, so a destination that was overwritten but not cut would show a
  // leftover tail.
  test_write_file(p("dst"), "older and longer content");
  ASSERT_EQ(fs_copy_file(p("src").c_str(), p("dst").c_str()), RESULT_SUCCESS);
  EXPECT_EQ(read_file(p("dst")), "new content");

  // The two names differ as texts but lead to one file. Emptying the destination for writing would
  // destroy the source before it was read, so the call has to notice this first.
  ASSERT_EQ(symlink(p("src").c_str(), p("alias").c_str()), 0);
  EXPECT_EQ(fs_copy_file(p("src").c_str(), p("alias").c_str()), RESULT_INVALID_PARAM);
  EXPECT_EQ(read_file(p("src")), "new content");

  EXPECT_EQ(fs_copy_file(p("missing").c_str(), p("x").c_str()), RESULT_FILE_ERROR);
  EXPECT_EQ(fs_copy_file(p("src").c_str(), p("nofolder/x").c_str()), RESULT_FILE_ERROR);
}

// ------------------------------------------------------- renames and moves

TEST_F(FsDurable, RenameDurableAnswersBySituation) {
  test_write_file(p("a"), "A");
  EXPECT_EQ(fs_rename_durable(p("a").c_str(), p("b").c_str()), RESULT_SUCCESS);
  EXPECT_FALSE(test_exists(p("a")));
  EXPECT_EQ(read_file(p("b")), "A");
  // A rename the kernel refuses changed nothing: not "uncertain".
  EXPECT_EQ(fs_rename_durable(p("missing").c_str(), p("c").c_str()), RESULT_FILE_ERROR);
  // A plain file cannot be renamed over a folder, so the kernel refuses and the source must still
  // be there.
  fsys::create_directories(p("full/dir"));
  test_write_file(p("f"), "F");
  EXPECT_EQ(fs_rename_durable(p("f").c_str(), p("full").c_str()), RESULT_FILE_ERROR);
  EXPECT_EQ(read_file(p("f")), "F");
  EXPECT_EQ(fs_rename_durable(nullptr, p("c").c_str()), RESULT_INVALID_PARAM);

  // /dev/shm is usually a memory file system of its own, which makes it a handy second device. The
  // checks above have already run when the test is skipped for lack of one.
  std::string shm = make_temp_dir("/dev/shm");
  if (!shm.empty()) extra_dirs_.push_back(shm);
  if (shm.empty() || device_of(shm) == device_of(dir_)) GTEST_SKIP() << "no second file system";
  // The kernel cannot rename across file systems. This operation reports that and leaves the
  // source alone; fs_move_file is the one that carries the content over.
  EXPECT_EQ(fs_rename_durable(p("b").c_str(), (shm + "/b").c_str()), RESULT_NOT_SUPPORTED);
  EXPECT_EQ(read_file(p("b")), "A");
}

#ifdef OMBRIX_FAILPOINTS
// A durable rename syncs the file, then before and after the rename every
// parent folder of both names up to the root, each folder once a step.
TEST_F(FsDurable, RenameSyncsEveryParentOnceAStep) {
  ASSERT_EQ(fs_mkdir_p(p("a/b/from").c_str(), 0700), RESULT_SUCCESS);
  ASSERT_EQ(fs_mkdir_p(p("a/to").c_str(), 0700), RESULT_SUCCESS);
  test_write_file(p("a/b/from/f"), "x");
  char from[FS_PATH_SIZE], to[FS_PATH_SIZE];
  // The observer reports paths as texts, so the expected list has to be built from normalized
  // names to match word for word.
  ASSERT_EQ(fs_path_normalize(p("a/b/from/f").c_str(), from, sizeof from), RESULT_SUCCESS);
  ASSERT_EQ(fs_path_normalize(p("a/to/g").c_str(), to, sizeof to), RESULT_SUCCESS);
  // Lists the folders above a path, nearest first and ending with the root: "/t/a/f" gives "/t/a",
  // "/t", "/". The cut at the first slash leaves an empty text, which stands for "/".
  auto parents = [](std::string path) {
    std::vector<std::string> out;
    while (path != "/") {
      path = path.substr(0, path.rfind('/'));
      if (path.empty()) path = "/";
      out.push_back(path);
    }
    return out;
  };
  std::vector<std::string> synced;
  fs_test_observe_syncs(
      [](const char* path, void* context) { static_cast<std::vector<std::string>*>(context)->push_back(path); },
      &synced);
  const CoreResult renamed = fs_rename_durable(from, to);
  // Taken away ahead of the assertion: a failing one leaves the function, and the observer would
  // keep a pointer to a vector that is gone.
  fs_test_observe_syncs(nullptr, nullptr);
  ASSERT_EQ(renamed, RESULT_SUCCESS);

  // Before the rename: the file, the folders above the source, then a/to, the one folder of the
  // target not yet covered. After it the target's side comes first: a/to and the folders above it,
  // then a/b/from and a/b, which are not above a/to. Order and number both count, so a folder
  // synced twice in one step would fail the comparison.
  std::vector<std::string> expected = {from};
  for (const std::string& folder : parents(from)) expected.push_back(folder);
  expected.push_back(parents(to)[0]);  // the target's own folder; the rest are shared
  for (const std::string& folder : parents(to)) expected.push_back(folder);
  expected.push_back(parents(from)[0]);
  expected.push_back(parents(from)[1]);
  EXPECT_EQ(synced, expected);
}
#endif

TEST_F(FsDurable, RenameOntoAnotherNameOfTheSameFileDropsTheSource) {
  // A link move killed between link and unlink left one file under two
  // names; the kernel's rename between them would change nothing.
  for (auto op : {fs_rename_durable, fs_move_file, fs_move_file_guarded}) {
    test_write_file(p("grade"), "coin");
    // Builds by hand the state a killed link move leaves.
    ASSERT_EQ(link(p("grade").c_str(), p("bank").c_str()), 0);
    EXPECT_EQ(op(p("grade").c_str(), p("bank").c_str()), RESULT_SUCCESS);
    EXPECT_FALSE(test_exists(p("grade")));
    EXPECT_EQ(read_file(p("bank")), "coin");
    struct stat st;
    ASSERT_EQ(stat(p("bank").c_str(), &st), 0);
    // One link left shows that the source name was dropped and that the target was not a second
    // copy.
    EXPECT_EQ(st.st_nlink, 1u);
    // The next operation in the loop links to this name again, and link() refuses a name that
    // exists.
    fsys::remove(p("bank"));
  }
  // One entry spelt two ways (through a linked folder) is not two names.
  test_write_file(p("only"), "last copy");
  // Through `alias` both texts reach the same entry of the same folder. Device and inode match
  // just as they do for two hard links, so they alone cannot tell the cases apart; dropping the
  // "source" here would delete the only copy.
  fsys::create_directory_symlink(dir_, p("alias"));
  EXPECT_EQ(fs_rename_durable(p("only").c_str(), p("alias/only").c_str()), RESULT_SUCCESS);
  EXPECT_EQ(read_file(p("only")), "last copy");
}

TEST_F(FsDurable, MoveAcrossFileSystemsLeavesTargetOnlyAndNoStaging) {
  std::string shm = make_temp_dir("/dev/shm");
  if (!shm.empty()) extra_dirs_.push_back(shm);
  if (shm.empty() || device_of(shm) == device_of(dir_)) GTEST_SKIP() << "no second file system";
  std::string data = random_bytes(2 * 1024 * 1024 + 5, 2);
  // There and back: the second pair takes as its source the file the first pair produced, so only
  // the first one writes the data.
  for (auto [from, to] : {std::pair{shm + "/coin", p("coin")}, std::pair{p("coin"), shm + "/back"}}) {
    if (from == shm + "/coin") test_write_file(from, data);
    ASSERT_EQ(fs_move_file(from.c_str(), to.c_str()), RESULT_SUCCESS);
    EXPECT_FALSE(test_exists(from));
    EXPECT_EQ(read_file(to), data);
    // The name a cross-device move may use for its copy beside the target must be free again
    // afterwards.
    EXPECT_FALSE(test_exists(to + FS_MOVE_STAGING_SUFFIX));
  }
}

// Twelve files in one batch (more than are synced one by one): each moved or
// refused on its own; a taken target and a missing source change nothing.
TEST_F(FsDurable, LinkMoveBatchMovesEachFileOrLeavesItAsItWas) {
  std::vector<std::string> from, to;
  for (int i = 0; i < 12; ++i) {
    from.push_back(p("s" + std::to_string(i)));
    to.push_back(p("t" + std::to_string(i)));
    test_write_file(from.back(), "coin " + std::to_string(i));
  }
  // Three special places among the twelve: target 3 is taken, source 5 is missing and pair 7
  // already shares one inode. The others are plain moves.
  test_write_file(to[3], "someone else");
  fsys::remove(from[5]);
  ASSERT_EQ(link(from[7].c_str(), to[7].c_str()), 0);  // a killed earlier attempt
  // The pointers are taken only once both vectors are complete. A growing vector moves its
  // strings, and a short string keeps its characters inside the object, so earlier pointers would
  // dangle.
  std::vector<const char*> f, t;
  for (size_t i = 0; i < from.size(); ++i) {
    f.push_back(from[i].c_str());
    t.push_back(to[i].c_str());
  }
  // Filled with an error so that a place the batch never answered would show.
  std::vector<CoreResult> results(from.size(), RESULT_ERROR);
  // The call as a whole succeeds although two files are refused. The outcome for a single file
  // stands only in `results`, so a caller must look at both.
  ASSERT_EQ(fs_link_move_batch(f.data(), t.data(), f.size(), results.data()), RESULT_SUCCESS);
  for (size_t i = 0; i < from.size(); ++i) {
    SCOPED_TRACE(i);
    if (i == 3) {
      EXPECT_EQ(results[i], RESULT_FILE_ERROR);
      EXPECT_EQ(read_file(from[i]), "coin 3");
      EXPECT_EQ(read_file(to[i]), "someone else");
    } else if (i == 5) {
      EXPECT_EQ(results[i], RESULT_FILE_ERROR);
      EXPECT_FALSE(test_exists(to[i]));
    } else {
      EXPECT_EQ(results[i], RESULT_SUCCESS);
      EXPECT_FALSE(test_exists(from[i]));
      EXPECT_EQ(read_file(to[i]), "coin " + std::to_string(i));
    }
  }
  EXPECT_EQ(fs_sync_batch(t.data(), t.size()), RESULT_FILE_ERROR);  // to[5] does not exist
  // The first three targets all exist, while the full list above fails because of a single missing
  // one.
  EXPECT_EQ(fs_sync_batch(t.data(), 3), RESULT_SUCCESS);

  // Source 3 is still there because the batch above refused it, so it can be tried against a taken
  // name first and a free name next.
  std::vector<const char*> r = {f[3]};
  std::vector<CoreResult> renamed(1, RESULT_ERROR);
  std::string taken = to[3];
  std::vector<const char*> onto = {taken.c_str()};
  ASSERT_EQ(fs_rename_noreplace_batch(r.data(), onto.data(), 1, renamed.data()), RESULT_SUCCESS);
  EXPECT_EQ(renamed[0], RESULT_FILE_ERROR);
  EXPECT_EQ(read_file(to[3]), "someone else");
  std::string free_name = p("u");
  onto = {free_name.c_str()};
  ASSERT_EQ(fs_rename_noreplace_batch(r.data(), onto.data(), 1, renamed.data()), RESULT_SUCCESS);
  EXPECT_EQ(renamed[0], RESULT_SUCCESS);
  EXPECT_EQ(read_file(free_name), "coin 3");
}

TEST_F(FsDurable, LinkMoveNeverReplacesAndCompletesARepeat) {
  expect_move_refused(fs_link_move_durable, "a", "coin", "taken", "someone else");
  // "/./a" is the same path once normalized. Moving a name onto itself is a bad request and not
  // the repeat of a half-done move, where two names share one inode.
  EXPECT_EQ(fs_link_move_durable(p("a").c_str(), (dir_ + "/./a").c_str()), RESULT_INVALID_PARAM);
  fsys::create_directories(p("folder"));
  // A folder is refused as a source by this operation, which works through hard links.
  EXPECT_EQ(fs_link_move_durable(p("folder").c_str(), p("f2").c_str()), RESULT_FILE_ERROR);

  // A crash between link and unlink left both names on one inode.
  ASSERT_EQ(link(p("a").c_str(), p("b").c_str()), 0);
  EXPECT_EQ(fs_link_move_durable(p("a").c_str(), p("b").c_str()), RESULT_SUCCESS);
  EXPECT_FALSE(test_exists(p("a")));
  EXPECT_EQ(read_file(p("b")), "coin");
}

// Tells a caller whether a move whose source is gone really finished. It succeeds only in the last
// case below; redo() builds on that answer.
TEST_F(FsDurable, ConfirmMoveOnlyWhenSourceGoneAndTargetRegular) {
  test_write_file(p("a"), "x");
  test_write_file(p("b"), "x");
  // The contents are equal, but the source still exists, so the move is not over. Matching bytes
  // are no proof.
  EXPECT_EQ(fs_confirm_move_durable(p("a").c_str(), p("b").c_str()), RESULT_FILE_ERROR);
  EXPECT_EQ(fs_confirm_move_durable(p("gone").c_str(), p("nothing").c_str()), RESULT_FILE_ERROR);
  fsys::create_directories(p("d"));
  EXPECT_EQ(fs_confirm_move_durable(p("gone").c_str(), p("d").c_str()), RESULT_FILE_ERROR);
  EXPECT_EQ(fs_confirm_move_durable(p("gone").c_str(), p("b").c_str()), RESULT_SUCCESS);
}

TEST_F(FsDurable, RenameNoreplaceRefusesAnExistingTarget) {
  expect_move_refused(fs_rename_noreplace_guarded, "a", "A", "b", "B");
  // The refused attempt left "a" in place, and a free target lets the same call through.
  EXPECT_EQ(fs_rename_noreplace_guarded(p("a").c_str(), p("c").c_str()), RESULT_SUCCESS);
  EXPECT_EQ(read_file(p("c")), "A");
}

// -------------------------------------------------------------- publishing

TEST_F(FsDurable, PublishReplacesTargetAndRemovesSource) {
  test_write_file(p("coin.bin"), "old");
  test_write_file(p("coin.bin.tmp"), "new");
  ASSERT_EQ(fs_publish_file(p("coin.bin.tmp").c_str(), p("coin.bin").c_str()), RESULT_SUCCESS);
  EXPECT_EQ(read_file(p("coin.bin")), "new");
  EXPECT_FALSE(test_exists(p("coin.bin.tmp")));
  // The marker is named after the source, not the target, and must not outlive a finished publish.
  EXPECT_FALSE(test_exists(p("coin.bin.tmp" FS_PUBLISH_MARKER_SUFFIX)));

  EXPECT_EQ(fs_publish_file(p("missing").c_str(), p("coin.bin").c_str()), RESULT_FILE_ERROR);
  EXPECT_EQ(read_file(p("coin.bin")), "new");
  std::string long_name(FS_PATH_SIZE - 4, 'x');
  EXPECT_EQ(fs_publish_file(long_name.c_str(), p("coin.bin").c_str()), RESULT_FILE_ERROR);
}

// A marker is a helper copy left by a killed run. While the source exists it can be thrown away
// and made again; once the source is gone it has to be kept.
TEST_F(FsDurable, PublishRedoesALeftoverMarkerButKeepsOneWhoseSourceIsGone) {
  std::string marker = p("t.tmp" FS_PUBLISH_MARKER_SUFFIX);
  test_write_file(p("t.tmp"), "whole content");
  // A cut-off beginning of the source: taking this marker as it is would publish half a file.
  test_write_file(marker, "whole co");  // cut short by a killed run
  ASSERT_EQ(fs_publish_file(p("t.tmp").c_str(), p("t").c_str()), RESULT_SUCCESS);
  EXPECT_EQ(read_file(p("t")), "whole content");
  EXPECT_FALSE(test_exists(marker));

  // Without its source the marker may be the last copy: left alone.
  test_write_file(marker, "last copy");
  EXPECT_EQ(fs_publish_file(p("t.tmp").c_str(), p("t").c_str()), RESULT_FILE_ERROR);
  EXPECT_EQ(read_file(marker), "last copy");
  EXPECT_EQ(read_file(p("t")), "whole content");
}

#ifdef OMBRIX_FAILPOINTS  // drives a test-only hook
TEST_F(FsDurable, UniqueTmpNameSkipsTakenNamesAndGivesUpAfterTheCounter) {
  // With a fixed clock the name is predictable: base, process id, clock value, then ".tmp". From
  // the second try on, a counter stands before ".tmp".
  fs_test_fix_tmp_clock(1234567);
  char name[FS_PATH_SIZE];
  std::string base = p("coin");
  std::string first = base + "." + std::to_string(getpid()) + ".1234567.tmp";
  ASSERT_EQ(fs_unique_tmp_name(base.c_str(), name), RESULT_SUCCESS);
  EXPECT_EQ(name, first);
  test_write_file(first, "");
  ASSERT_EQ(fs_unique_tmp_name(base.c_str(), name), RESULT_SUCCESS);
  EXPECT_EQ(name, base + "." + std::to_string(getpid()) + ".1234567.1.tmp");
  // Together with the plain name from above, 1001 names are now taken, and the next call must give
  // up instead of searching without end.
  for (int n = 1; n <= 1000; n++)
    test_write_file(base + "." + std::to_string(getpid()) + ".1234567." + std::to_string(n) + ".tmp", "");
  EXPECT_EQ(fs_unique_tmp_name(base.c_str(), name), RESULT_FILE_ERROR);
  fs_test_fix_tmp_clock(0);
}
#endif  // OMBRIX_FAILPOINTS

#ifdef OMBRIX_FAILPOINTS  // drives a test-only hook
// --------------------------------------------------- crash at every step

namespace {

// A failpoint and which passage through it kills: hit 2 lets the first one go by and dies at the
// second.
struct Killpoint {
  const char* name;
  int hit;
};

// After a kill: every copy that exists is whole (or the old target), and at
// least one whole copy of the new content exists.
void expect_whole_somewhere(const std::string& src, const std::string& dst, const std::string& data,
                            const std::string& old_target, const char* where) {
  auto s = read_file(src);
  auto d = read_file(dst);
  // A missing source is fine in itself, since the kill may have come after its removal. The last
  // check makes sure that the content then stands under the target.
  if (s) {
    EXPECT_EQ(*s, data) << where << ": source changed";
  }
  if (d) {
    // Callers whose target did not exist before pass the new data as the old target too, so that a
    // target which does exist must be whole.
    EXPECT_TRUE(*d == data || *d == old_target) << where << ": partial target";
  }
  EXPECT_TRUE((s && *s == data) || (d && *d == data)) << where << ": no whole copy left";
}

// Finishes what the killed run started, as recovery would.
CoreResult redo(const std::function<CoreResult()>& op, const std::string& src, const std::string& dst) {
  // While the source exists the operation can simply be repeated. Once it is gone a repeat would
  // answer with a file error, so the finished move is confirmed instead.
  if (test_exists(src)) return op();
  return fs_confirm_move_durable(src.c_str(), dst.c_str());
}

}  // namespace

TEST_F(FsDurable, PublishKilledAtEveryStepIsWholeAndCompletes) {
  // Must be large enough for the copy to pass its "partial" point twice. With a smaller file the
  // child would end without dying there, and run_killed_at would report a failure.
  const std::string data = random_bytes(3 * 1024 * 1024 + 3, 3);
  const Killpoint points[] = {{"copy_noreplace.partial", 1},      {"copy_noreplace.partial", 2},
                              {"copy_noreplace.done", 1},         {"rename_durable.before_rename", 1},
                              {"rename_durable.after_rename", 1}, {"publish.before_remove_source", 1}};
  for (const Killpoint& kp : points) {
    std::string where = std::string(kp.name) + "#" + std::to_string(kp.hit);
    std::string src = p("coin.tmp"), dst = p("coin.bin");
    // Both files are written anew for every kill point, since the completed redo removes the
    // source and replaces the target.
    test_write_file(src, data);
    test_write_file(dst, "old coin");
    auto op = [&] { return fs_publish_file(src.c_str(), dst.c_str()); };
    // The arguments must name the same operation and files as `op` above: the child starts it, and
    // the redo finishes it.
    ASSERT_NO_FATAL_FAILURE(run_killed_at(kp.name, kp.hit, {"publish", src, dst})) << where;
    expect_whole_somewhere(src, dst, data, "old coin", where.c_str());
    ASSERT_EQ(redo(op, src, dst), RESULT_SUCCESS) << where;
    EXPECT_EQ(read_file(dst), data) << where;
    EXPECT_FALSE(test_exists(src)) << where;
    EXPECT_FALSE(test_exists(src + FS_PUBLISH_MARKER_SUFFIX)) << where;
    fsys::remove(dst);
  }
}

TEST_F(FsDurable, MoveKilledAtEveryStepIsWholeAndCompletes) {
  const std::string data = random_bytes(2 * 1024 * 1024 + 9, 4);
  std::string shm = make_temp_dir("/dev/shm");
  bool cross = !shm.empty() && device_of(shm) != device_of(dir_);
  if (!shm.empty()) extra_dirs_.push_back(shm);

  // A source and target with the kill points their route passes. A move within one file system is
  // a rename; across two it also copies and removes the source, hence the longer list.
  struct Case {
    std::string src, dst;
    std::vector<Killpoint> points;
  };
  std::vector<Case> cases = {
      {p("a.bin"), p("sub/a.bin"), {{"rename_durable.before_rename", 1}, {"rename_durable.after_rename", 1}}},
  };
  if (cross) {
    // The numbers count passages: the direct rename that fails is the first "before_rename", and
    // the rename of the finished copy into place is the second. "after_rename" still has hit 1,
    // because the failed attempt never got that far.
    cases.push_back({shm + "/a.bin",
                     p("sub/x.bin"),
                     {{"rename_durable.before_rename", 1},  // before the rename that fails across devices
                      {"copy_noreplace.partial", 1},
                      {"copy_noreplace.partial", 2},
                      {"copy_noreplace.done", 1},
                      {"rename_durable.before_rename", 2},
                      {"rename_durable.after_rename", 1},
                      {"move.before_remove_source", 1},
                      {"move.after_remove_source", 1}}});
  }
  fsys::create_directories(p("sub"));
  for (const Case& c : cases) {
    for (const Killpoint& kp : c.points) {
      std::string where = c.src + " " + kp.name + "#" + std::to_string(kp.hit);
      test_write_file(c.src, data);
      auto op = [&] { return fs_move_file(c.src.c_str(), c.dst.c_str()); };
      ASSERT_NO_FATAL_FAILURE(run_killed_at(kp.name, kp.hit, {"move", c.src, c.dst})) << where;
      // These targets did not exist before the move, so the data also stands in for the old
      // content: a target that is there must be whole.
      expect_whole_somewhere(c.src, c.dst, data, data, where.c_str());
      ASSERT_EQ(redo(op, c.src, c.dst), RESULT_SUCCESS) << where;
      EXPECT_EQ(read_file(c.dst), data) << where;
      EXPECT_FALSE(test_exists(c.src)) << where;
      EXPECT_FALSE(test_exists(c.dst + FS_MOVE_STAGING_SUFFIX)) << where;
      // Frees the target name for the next kill point, so that the child does not start with an
      // old, already whole target.
      fsys::remove(c.dst);
    }
  }
  // Placed at the end so that the moves within one file system are tested in any case.
  if (!cross) GTEST_SKIP() << "cross-device steps need /dev/shm on a second file system";
}

// A batch killed after some of its links or unlinks: every file whole under
// one of its names (or both, one inode); the repeated batch, or the confirm
// of a move whose source is already gone, finishes each.
TEST_F(FsDurable, LinkMoveBatchKilledMidwayCompletesOnRepeat) {
  // Hit 2 of four files stops the batch in its midst, with some files handled and others
  // untouched.
  for (const Killpoint& kp : {Killpoint{"link_move.after_link", 2}, Killpoint{"link_move.after_unlink", 2}}) {
    std::vector<std::string> from, to;
    for (int i = 0; i < 4; ++i) {
      from.push_back(p("s" + std::to_string(i)));
      to.push_back(p("t" + std::to_string(i)));
      test_write_file(from.back(), "coin " + std::to_string(i));
    }
    std::vector<const char*> f, t;
    for (size_t i = 0; i < from.size(); ++i) {
      f.push_back(from[i].c_str());
      t.push_back(to[i].c_str());
    }
    std::vector<CoreResult> results(from.size(), RESULT_ERROR);
    auto op = [&] { return fs_link_move_batch(f.data(), t.data(), f.size(), results.data()); };
    // The words as the child takes them apart: the operation, "4", four sources, then four
    // targets.
    std::vector<std::string> batch = {"link_move_batch", std::to_string(from.size())};
    batch.insert(batch.end(), from.begin(), from.end());
    batch.insert(batch.end(), to.begin(), to.end());
    ASSERT_NO_FATAL_FAILURE(run_killed_at(kp.name, kp.hit, batch));
    for (size_t i = 0; i < from.size(); ++i)
      expect_whole_somewhere(from[i], to[i], "coin " + std::to_string(i), "coin " + std::to_string(i), kp.name);
    // Succeeds as a whole even where sources are already gone; those moves are sorted out one by
    // one below.
    ASSERT_EQ(op(), RESULT_SUCCESS) << kp.name;
    for (size_t i = 0; i < from.size(); ++i) {
      // A move the killed run finished: its source is gone, as after a single move.
      EXPECT_TRUE(results[i] == RESULT_SUCCESS || fs_confirm_move_durable(f[i], t[i]) == RESULT_SUCCESS)
          << kp.name << " " << i;
      EXPECT_FALSE(test_exists(from[i]));
      EXPECT_EQ(read_file(to[i]), "coin " + std::to_string(i));
      // The second kill point uses the same names, and a leftover target would be refused as
      // taken.
      fsys::remove(to[i]);
    }
  }
}

// The two points lead redo() down its two ways: after the link both names exist and the move is
// repeated, after the unlink the source is gone and the move is confirmed.
TEST_F(FsDurable, LinkMoveKilledAtEveryStepCompletes) {
  for (const Killpoint& kp : {Killpoint{"link_move.after_link", 1}, Killpoint{"link_move.after_unlink", 1}}) {
    std::string src = p("a"), dst = p("b");
    test_write_file(src, "coin");
    auto op = [&] { return fs_link_move_durable(src.c_str(), dst.c_str()); };
    ASSERT_NO_FATAL_FAILURE(run_killed_at(kp.name, kp.hit, {"link_move", src, dst}));
    expect_whole_somewhere(src, dst, "coin", "coin", kp.name);
    ASSERT_EQ(redo(op, src, dst), RESULT_SUCCESS) << kp.name;
    EXPECT_FALSE(test_exists(src));
    EXPECT_EQ(read_file(dst), "coin");
    fsys::remove(dst);
  }
}
#endif  // OMBRIX_FAILPOINTS

// ------------------------------------------------------ folders and sizes

TEST_F(FsDurable, MkdirPCreatesPrivateFoldersAndToleratesExisting) {
  std::string deep = p("x/y/z/");
  // The call asks for 0755, yet the folders below are expected to be 0700: the private mode wins.
  // The trailing slash must not add an empty component.
  ASSERT_EQ(fs_mkdir_p(deep.c_str(), 0755), RESULT_SUCCESS);
  for (const char* f : {"x", "x/y", "x/y/z"}) {
    struct stat st;
    ASSERT_EQ(stat(p(f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << f;
  }
  EXPECT_EQ(fs_mkdir_p(deep.c_str(), 0700), RESULT_SUCCESS);
  EXPECT_EQ(fs_mkdir_p("/", 0700), RESULT_SUCCESS);
  test_write_file(p("file"), "");
  // A plain file in the middle of the path cannot become a folder.
  EXPECT_EQ(fs_mkdir_p(p("file/sub").c_str(), 0700), RESULT_FILE_ERROR);
  EXPECT_EQ(fs_mkdir_p("", 0700), RESULT_INVALID_PARAM);
  // A path that is too long is a bad parameter, not a file error.
  EXPECT_EQ(fs_mkdir_p(std::string(4096, 'a').c_str(), 0700), RESULT_INVALID_PARAM);
}

TEST_F(FsDurable, SizesSyncsAndFreeSpace) {
  test_write_file(p("f"), "12345");
  uint64_t size = 0;
  EXPECT_TRUE(fs_file_size(p("f").c_str(), &size));
  EXPECT_EQ(size, 5u);
  // -1 marks a file whose size cannot be read, which keeps it apart from an empty file with size
  // 0.
  EXPECT_EQ(fs_file_size_or_neg(p("missing").c_str()), -1);
  uint64_t free_bytes = 0;
  EXPECT_TRUE(fs_free_space(dir_.c_str(), &free_bytes));
  EXPECT_GT(free_bytes, 0u);
  EXPECT_FALSE(fs_free_space("", &free_bytes));
  EXPECT_EQ(fs_fsync_parents(p("f").c_str()), RESULT_SUCCESS);
  // A name without a slash lies in the current folder, so there is a folder to sync even though
  // the text names none.
  EXPECT_EQ(fs_fsync_parents("plain"), RESULT_SUCCESS);
  EXPECT_EQ(fs_fsync_parents(p("nofolder/f").c_str()), RESULT_FILE_ERROR);
  FILE* f = fopen(p("f").c_str(), "ab");
  ASSERT_NE(f, nullptr);
  // The character waits in the stdio buffer until it is flushed. Syncing the descriptor alone
  // would miss it, so the call has to do both, in that order.
  fputs("6", f);
  EXPECT_EQ(fs_fflush_fsync(f), RESULT_SUCCESS);
  fclose(f);
  EXPECT_EQ(fs_fflush_fsync(nullptr), RESULT_INVALID_PARAM);
}

TEST_F(FsDurable, SharedSyncReplacesForManyWritersAtOnce) {
  constexpr int kThreads = 6, kRounds = 15;
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; t++)
    writers.emplace_back([&, t] {
      for (int r = 0; r < kRounds; r++) {
        const std::string body = "writer " + std::to_string(t) + " round " + std::to_string(r);
        // Three names per writer, used in turn and shared with no other thread. The writers meet
        // only in the folder and its shared sync.
        const std::string target = p("doc" + std::to_string(t) + "-" + std::to_string(r % 3));
        // Counted and checked after the join, so that one expectation in the main thread covers
        // all the writers.
        if (fs_replace_file_shared_sync(target.c_str(), body.data(), body.size(), 0600) != RESULT_SUCCESS) failures++;
      }
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  int files = 0;
  for (const auto& e : fsys::directory_iterator(dir_)) {
    files++;
    // The target names, such as "doc2-1", have no dot, so a leftover name ending in ".tmp" would
    // stand out by its extension.
    EXPECT_EQ(e.path().extension(), "") << e.path();  // no temporary file stays
    EXPECT_EQ(fsys::status(e.path()).permissions() & fsys::perms::all,
              fsys::perms::owner_read | fsys::perms::owner_write);
  }
  EXPECT_EQ(files, kThreads * 3);
  // Rounds 1, 4, 7, 10 and 13 write this name, because r % 3 is 1 for them; the last one stays.
  EXPECT_EQ(read_file(p("doc2-1")), "writer 2 round 13");

  // A target that cannot be replaced changes nothing and leaves no temporary file.
  fsys::create_directories(p("folder/inside"));
  EXPECT_EQ(fs_replace_file_shared_sync(p("folder").c_str(), "x", 1, 0600), RESULT_FILE_ERROR);
  EXPECT_TRUE(fsys::is_directory(p("folder/inside")));
  // The one extra entry is "folder" itself. Any more would be a leftover of the refused replace.
  EXPECT_EQ(files, (int)std::distance(fsys::directory_iterator(dir_), {}) - 1);
  EXPECT_EQ(fs_replace_file_shared_sync(nullptr, "x", 1, 0600), RESULT_INVALID_PARAM);
  EXPECT_EQ(fs_replace_file_shared_sync(p("n").c_str(), nullptr, 1, 0600), RESULT_INVALID_PARAM);
}

TEST_F(FsDurable, SharedFolderSyncAnswersForItsOwnRound) {
  // A failed round does not answer for a later caller: each call is covered
  // by a sync that began after it.
  const std::string later = p("later");
  EXPECT_EQ(fs_fsync_folder_shared(later.c_str()), RESULT_FILE_ERROR);
  // The same path now exists. A failure remembered from the first call would show up as a wrong
  // answer here.
  fsys::create_directories(later);
  EXPECT_EQ(fs_fsync_folder_shared(later.c_str()), RESULT_SUCCESS);
  EXPECT_EQ(fs_fsync_folder_shared(""), RESULT_INVALID_PARAM);
  EXPECT_EQ(fs_fsync_folder_shared(nullptr), RESULT_INVALID_PARAM);
}

#ifdef OMBRIX_FAILPOINTS
// Writers rename into one folder and then ask for the shared sync. The first
// writer's round is held inside its sync while two more writers rename and
// wait; then the round is let go. Each writer must return only after a sync
// of the folder that began after its rename, the two late writers share one
// round, and a failure of that round reaches both of them (and no caller
// after it).
TEST_F(FsDurable, SharedFolderSyncCoversEachRenameAndReportsItsRoundsFailure) {
  // The shared record of one case. `mutex` guards the events, the round count and hold_first; the
  // folder and fail_second are set before the first thread starts.
  struct Log {
    std::mutex mutex;
    std::condition_variable cv;
    std::string folder;
    std::vector<std::string> events;  // "rename X", "sync N", "return X"
    int rounds = 0;
    bool hold_first = true;
    bool fail_second = false;
    void add(const std::string& e) {
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back(e);
      cv.notify_all();
    }
    size_t index_of(const std::string& e) {
      std::lock_guard<std::mutex> lock(mutex);
      for (size_t i = 0; i < events.size(); i++)
        if (events[i] == e) return i;
      return SIZE_MAX;
    }
  };
  auto observer = [](const char* path, void* context) {
    auto* log = static_cast<Log*>(context);
    // Syncs of other paths are not counted, so that "sync N" numbers the rounds of this folder
    // alone.
    if (log->folder != path) return;
    std::unique_lock<std::mutex> lock(log->mutex);
    const int round = ++log->rounds;
    log->events.push_back("sync " + std::to_string(round));
    log->cv.notify_all();
    // Keeps round 1 inside its sync. Waiting releases the mutex, so the late writers can still log
    // their renames meanwhile.
    if (round == 1) log->cv.wait(lock, [log] { return !log->hold_first; });
    // The observer runs ahead of the sync it announces, so one failure set here hits this very
    // round and is used up by it.
    if (round == 2 && log->fail_second) fs_test_fail_syncs(1);  // this round's own sync fails
  };
  struct Case {
    bool fail_second;
    CoreResult late_result;
  } cases[] = {{false, RESULT_SUCCESS}, {true, RESULT_FILE_ERROR}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail_second ? "second round fails" : "every round succeeds");
    const std::string folder = p(c.fail_second ? "failing" : "plain");
    fsys::create_directories(folder);
    Log log;
    log.folder = folder;
    log.fail_second = c.fail_second;
    fs_test_observe_syncs(observer, &log);
    std::vector<CoreResult> results(3, RESULT_ERROR);
    auto writer = [&](int i) {
      const std::string name = "doc" + std::to_string(i);
      test_write_file(p(name), name);
      // The plain system rename: a durable one would sync the folder itself and disturb the count
      // of rounds.
      EXPECT_EQ(rename(p(name).c_str(), (folder + "/" + name).c_str()), 0);
      // Logged between the rename and the request. If this entry stands before "sync N", the
      // rename was certainly done when that round began.
      log.add("rename " + name);
      results[i] = fs_fsync_folder_shared(folder.c_str());
      log.add("return " + name);
    };
    std::thread first(writer, 0);
    {
      std::unique_lock<std::mutex> lock(log.mutex);
      // The late writers may start only once round 1 has begun; otherwise it could cover their
      // renames as well, and no second round would be needed.
      ASSERT_TRUE(log.cv.wait_for(lock, std::chrono::seconds(30), [&] { return log.rounds == 1; }));
    }
    std::thread second(writer, 1), third(writer, 2);
    // Both late writers wait for the held round (a hang check, not a timing).
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The held round may go on only when both late writers are waiting. Released sooner, it could
    // leave them to ask at different times, and they might not share a round.
    while (fs_test_shared_sync_waiting(folder.c_str()) < 2 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(fs_test_shared_sync_waiting(folder.c_str()), 2);
    {
      std::lock_guard<std::mutex> lock(log.mutex);
      // Changed under the mutex, so the observer cannot miss the wake-up between testing the flag
      // and going to sleep.
      log.hold_first = false;
      log.cv.notify_all();
    }
    first.join();
    second.join();
    third.join();
    // Comes after the joins, when no writer can still be in a sync, and before `log` goes out of
    // scope at the end of this pass.
    fs_test_observe_syncs(nullptr, nullptr);
    fs_test_fail_syncs(0);

    EXPECT_EQ(results[0], RESULT_SUCCESS);
    EXPECT_EQ(results[1], c.late_result);
    EXPECT_EQ(results[2], c.late_result);
    EXPECT_EQ(log.rounds, 2) << "the two late writers share one round";
    // The order proven below is: rename doc0, sync 1, the renames of doc1 and doc2, sync 2, then
    // the returns of doc1 and doc2. Round 1 began before the late renames, so it must not be taken
    // as an answer for them.
    const size_t round1 = log.index_of("sync 1"), round2 = log.index_of("sync 2");
    EXPECT_LT(log.index_of("rename doc0"), round1);
    EXPECT_LT(round1, log.index_of("return doc0"));
    for (const char* late : {"doc1", "doc2"}) {
      EXPECT_LT(round1, log.index_of(std::string("rename ") + late)) << late;
      EXPECT_LT(log.index_of(std::string("rename ") + late), round2) << late;
      EXPECT_LT(round2, log.index_of(std::string("return ") + late)) << late;
      // Holds in the failing case too: a failed sync leaves the rename in place and only says that
      // it may not last.
      EXPECT_TRUE(fsys::exists(folder + "/" + late)) << late;
    }
    // A caller after a failed round gets a round of its own.
    EXPECT_EQ(fs_fsync_folder_shared(folder.c_str()), RESULT_SUCCESS);
  }
}

TEST_F(FsDurable, SharedReplaceKilledBeforeRenameOrFolderSyncIsWhole) {
  struct Case {
    const char* point;
    bool replaced;  // the new bytes stand under the name once the child is gone
  } cases[] = {{FS_FAILPOINT_SHARED_BEFORE_RENAME, false}, {FS_FAILPOINT_SHARED_BEFORE_FOLDER_SYNC, true}};
  // Size and seed go to the child as text and the bytes are built on both sides, so the content
  // itself never has to fit on a command line.
  const size_t kSize = 64 * 1024 + 5;
  const uint32_t kSeed = 7;
  const std::string data = random_bytes(kSize, kSeed);
  for (const Case& c : cases) {
    const std::string target = p("doc.kwix");
    test_write_file(target, "old document");
    auto op = [&] { return fs_replace_file_shared_sync(target.c_str(), data.data(), data.size(), 0600); };
    ASSERT_NO_FATAL_FAILURE(
        run_killed_at(c.point, 1, {"replace_shared", target, std::to_string(kSize), std::to_string(kSeed)}));
    // Killing a process loses nothing the kernel has already carried out, so a rename not yet
    // synced is visible here. Before the rename the old document stands untouched.
    EXPECT_EQ(read_file(target), c.replaced ? data : "old document") << c.point;
    ASSERT_EQ(op(), RESULT_SUCCESS) << c.point;  // the redo
    EXPECT_EQ(read_file(target), data) << c.point;
  }
}
#endif  // OMBRIX_FAILPOINTS

// ------------------------------------------------------------- path texts

TEST(FsPathText, NormalizeLastComponentAndBasename) {
  // ".." at the root stays at the root: "/a/./b/../../.." goes to /a/b, /a, / and stays there. A
  // backslash is an ordinary character for this function, unlike for fs_last_component below.
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/a/./b/../../..", "/"}, {"//a//b/", "/a/b"}, {"/a/b/..", "/a"}, {"/", "/"}, {"/..", "/"}, {"/a\\b", "/a\\b"},
  };
  char out[FS_PATH_SIZE];
  for (auto& c : cases) {
    ASSERT_EQ(fs_path_normalize(c.in, out, sizeof out), RESULT_SUCCESS) << c.in;
    EXPECT_STREQ(out, c.out) << c.in;
  }
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(fs_path_normalize("x/../y", out, sizeof out), RESULT_SUCCESS);
  // A relative path starts from the working directory. At the root the directory is left out of
  // the expected text, which would otherwise begin with two slashes.
  EXPECT_EQ(std::string(out), (std::string(cwd) == "/" ? "" : std::string(cwd)) + "/y");
  char tiny[4];
  // The text needs 8 bytes with its terminator and gets 4. It is refused and the output emptied,
  // so no shortened path can be used by mistake.
  EXPECT_EQ(fs_path_normalize("/abcdef", tiny, sizeof tiny), RESULT_INVALID_PARAM);
  EXPECT_STREQ(tiny, "");
  EXPECT_EQ(fs_path_normalize("", out, sizeof out), RESULT_INVALID_PARAM);

  EXPECT_EQ(fs_last_component("a/b\\c\\\\", out, sizeof out), RESULT_SUCCESS);
  EXPECT_STREQ(out, "c");
  // Five bytes hold four characters and the terminator. Cutting the name short counts as success
  // here, whereas fs_path_normalize refuses.
  EXPECT_EQ(fs_last_component("/dir/longname", out, 5), RESULT_SUCCESS);
  EXPECT_STREQ(out, "long");
  EXPECT_EQ(fs_last_component("///", out, sizeof out), RESULT_INVALID_PARAM);
  EXPECT_STREQ(fs_basename("/a/b.bin"), "b.bin");
  EXPECT_STREQ(fs_basename("b.bin"), "b.bin");
  EXPECT_STREQ(fs_basename(nullptr), "");
}

// Lets a caller place a path that does not exist yet: the missing end is dropped, and the part
// that is there is resolved.
TEST_F(FsDurable, RealpathExistingStopsAtTheLongestExistingPart) {
  fsys::create_directories(p("a"));
  char out[FS_PATH_SIZE];
  ASSERT_EQ(fs_realpath_existing(p("a/missing/deeper").c_str(), out), RESULT_SUCCESS);
  EXPECT_EQ(std::string(out), p("a"));
  // A relative name whose first part is already missing leaves nothing to resolve.
  EXPECT_EQ(fs_realpath_existing("nothing-here-at-all", out), RESULT_FILE_ERROR);
  EXPECT_EQ(fs_realpath_existing(std::string(600, 'a').c_str(), out), RESULT_INVALID_PARAM);
  // One byte has no room for more than the terminator, so the resolved path cannot fit.
  EXPECT_FALSE(fs_realpath_bounded(p("a").c_str(), out, 1));
  EXPECT_TRUE(fs_realpath_into(p("a").c_str(), out, sizeof out));
}

// A data folder with a link named "escape" that leads to a folder beside it. Paths through that
// link look inside as text but resolve to the outside.
class FsDataRoot : public FsDurable {
 protected:
  void SetUp() override {
    FsDurable::SetUp();
    fsys::create_directories(p("data/Wallets"));
    fsys::create_directories(p("outside"));
    fsys::create_directory_symlink(p("outside"), p("data/escape"));
    platform_set_data_dir(p("data").c_str());
  }
  void TearDown() override {
    // The data folder is a setting of the whole process and would otherwise go on naming a tree
    // that is about to be removed.
    platform_set_data_dir(nullptr);
    FsDurable::TearDown();
  }
};

TEST_F(FsDataRoot, InsideMeansLexicallyAndResolvedInside) {
  // The kinds as the cases show them: 1 is inside, 2 is outside. The answer code only says whether
  // the question could be decided, so callers must look at both.
  struct {
    std::string path;
    int kind;
  } cases[] = {
      {p("data"), 1},          {p("data/Wallets/x.bin"), 1}, {p("data/new/deeper/file"), 1},
      {p("data/escape/x"), 2},  // a link in a parent leads out
      {p("data/escape"), 1},    // the final link itself is not followed
      {p("database"), 2},       // a longer name is not a continuation
      {p("outside/x"), 2},
  };
  for (auto& c : cases) {
    int kind = 0;
    ASSERT_EQ(fs_path_check_in_data_root(c.path.c_str(), &kind), RESULT_SUCCESS) << c.path;
    EXPECT_EQ(kind, c.kind) << c.path;
  }
  EXPECT_TRUE(fs_path_in_data_root(p("data/Wallets").c_str()));
  EXPECT_FALSE(fs_path_in_data_root(p("data/escape/x").c_str()));
  // The text starts with the data folder, but ".." leads out of it, so a plain comparison of
  // beginnings would be fooled.
  EXPECT_FALSE(fs_path_in_data_root(p("data/../outside").c_str()));
  char out[FS_PATH_SIZE];
  int kind = 0;
  // Normalizing works on the text: "escape" is cancelled by the ".." behind it and the link is
  // never followed, which gives data/x. Following it would end beside the data folder, at x in
  // dir_.
  ASSERT_EQ(fs_normalize_in_data_root(p("data/Wallets/../escape/../x").c_str(), out, sizeof out, &kind),
            RESULT_SUCCESS);
  EXPECT_EQ(std::string(out), p("data/x"));
  EXPECT_EQ(kind, 1);
}

// Paths below the link resolve to real/..., so the root must be resolved in the same way before
// the two are compared. Otherwise the whole data folder would seem to lie outside itself.
TEST_F(FsDurable, DataRootReachedThroughALinkIsInsideItself) {
  fsys::create_directories(p("real/Wallets"));
  fsys::create_directory_symlink(p("real"), p("linked"));
  platform_set_data_dir(p("linked").c_str());
  for (const char* inside : {"linked", "linked/Wallets", "linked/new.bin"}) {
    int kind = 0;
    ASSERT_EQ(fs_path_check_in_data_root(p(inside).c_str(), &kind), RESULT_SUCCESS) << inside;
    EXPECT_EQ(kind, 1) << inside;
    EXPECT_TRUE(fs_path_in_data_root(p(inside).c_str())) << inside;
  }
  char out[FS_PATH_SIZE];
  ASSERT_EQ(fs_path_to_stored(p("linked/Wallets/a.bin").c_str(), FS_STORED_DATA_RELATIVE, out, sizeof out),
            RESULT_SUCCESS);
  EXPECT_STREQ(out, "Wallets/a.bin");
  // The plain FsDurable fixture does not reset the data folder, so the test does it here.
  platform_set_data_dir(nullptr);
}

TEST_F(FsDataRoot, StoredPathsRoundTripAndRefuseEscapes) {
  char out[FS_PATH_SIZE];
  // Storing drops the data folder from the front and the "." from the middle; reading back puts
  // the present data folder in front again.
  ASSERT_EQ(fs_path_to_stored(p("data/Wallets/./Default/x.bin").c_str(), FS_STORED_DATA_RELATIVE, out, sizeof out),
            RESULT_SUCCESS);
  EXPECT_STREQ(out, "Wallets/Default/x.bin");
  char back[FS_PATH_SIZE];
  ASSERT_EQ(fs_path_from_stored(out, FS_STORED_DATA_RELATIVE, back, sizeof back), RESULT_SUCCESS);
  EXPECT_EQ(std::string(back), p("data/Wallets/Default/x.bin"));
  // Backslashes in a stored text are read as separators and come back as slashes.
  ASSERT_EQ(fs_path_from_stored("Wallets\\Default\\y.bin", FS_STORED_DATA_RELATIVE, back, sizeof back), RESULT_SUCCESS);
  EXPECT_EQ(std::string(back), p("data/Wallets/Default/y.bin"));

  // Kind 1 takes a relative text without a colon and denies ".." or a link that leads out;
  // "a/../b" is denied although it would end inside. Kind 2 wants an absolute text, with a slash
  // or a drive letter. Kind 0 accepts a text that fits neither, and an unknown kind is a bad
  // parameter.
  struct {
    const char* stored;
    int kind;
    CoreResult want;
  } from_cases[] = {
      {"a/../b", 1, RESULT_PERMISSION_DENIED},
      {"escape/x", 1, RESULT_PERMISSION_DENIED},
      {"C:x", 1, RESULT_INVALID_PARAM},
      {"/abs", 1, RESULT_INVALID_PARAM},
      {"a:b", 1, RESULT_INVALID_PARAM},
      {"", 1, RESULT_INVALID_PARAM},
      {"rel", 2, RESULT_INVALID_PARAM},
      {"/abs", 2, RESULT_SUCCESS},
      {"C:\\x", 2, RESULT_SUCCESS},
      {"anything", 0, RESULT_SUCCESS},
      {"x", 7, RESULT_INVALID_PARAM},
  };
  for (auto& c : from_cases)
    EXPECT_EQ(fs_path_from_stored(c.stored, c.kind, back, sizeof back), c.want) << c.stored << " kind " << c.kind;

  // The data folder itself would be stored as an empty text, which reading back refuses, so it is
  // refused here as well.
  EXPECT_EQ(fs_path_to_stored(p("data").c_str(), FS_STORED_DATA_RELATIVE, out, sizeof out), RESULT_INVALID_PARAM);
  EXPECT_EQ(fs_path_to_stored(p("outside/x").c_str(), FS_STORED_DATA_RELATIVE, out, sizeof out),
            RESULT_PERMISSION_DENIED);
  EXPECT_EQ(fs_path_to_stored(p("data/escape/x").c_str(), FS_STORED_DATA_RELATIVE, out, sizeof out),
            RESULT_PERMISSION_DENIED);
  // Reading back refuses a colon, so such a name must not be stored in the first place.
  EXPECT_EQ(fs_path_to_stored(p("data/a:b").c_str(), FS_STORED_DATA_RELATIVE, out, sizeof out), RESULT_INVALID_PARAM);
  ASSERT_EQ(fs_path_to_stored(p("data/../data/z").c_str(), FS_STORED_ABSOLUTE, out, sizeof out), RESULT_SUCCESS);
  EXPECT_EQ(std::string(out), p("data/z"));
  EXPECT_EQ(fs_path_to_stored("x", 5, out, sizeof out), RESULT_INVALID_PARAM);
}

// ------------------------------------------------------------ guarded paths

TEST_F(FsGuarded, GuardedPathsCannotSlipPastByTextOrLinks) {
  fsys::create_directories(p("outside"));
  fsys::create_directory_symlink(p("W"), p("outside/walletlink"));
  test_write_file(p("W/Bank/c.bin"), "coin");
  fsys::create_symlink(p("W/Bank/c.bin"), p("outside/coinlink"));
  // A link from the wallet to the outside, the opposite of the two above. It checks that a path is
  // guarded by how it is named as well as by where it ends.
  fsys::create_symlink(p("outside"), p("W/Bank/outlink"));
  // The same coin spelt from the working directory, to show that a relative name is completed
  // before it is compared.
  std::string cwd_rel = fsys::relative(p("W/Bank/c.bin"), fsys::current_path()).string();
  // A path counts as guarded when either its text or its resolved form lies in the wallet. "W2"
  // and "Wallet" share only their first letters with W, so the comparison must end at a separator.
  struct {
    std::string path;
    bool guarded;
  } cases[] = {
      {p("W"), true},
      {p("W/Bank/c.bin"), true},
      {p("W/Bank/new.bin"), true},
      {p("W/missing/deeper/x"), true},
      {p("W\\Bank"), true},  // both separators count as one
      {dir_ + "//W//Bank/c.bin", true},
      {p("outside/../W/Bank/c.bin"), true},
      {p("outside/walletlink/Bank/c.bin"), true},    // a link in a parent
      {p("outside/walletlink"), true},               // a final link to the wallet folder
      {p("outside/coinlink"), true},                 // a write through it lands in the wallet
      {p("outside/walletlink/missing/../x"), true},  // cannot be resolved: fails closed
      {cwd_rel, true},
      {p("W2/x"), false},
      {p("Wallet"), false},
      {p("w/Bank/c.bin"), false},  // letter case is exact
      {p("outside/x"), false},
      {p("W/Bank/outlink/x"), true},  // named through the wallet: guarded, though it leads out
  };
  for (auto& c : cases) EXPECT_EQ(fs_path_is_guarded(c.path.c_str()), c.guarded) << c.path;
  EXPECT_FALSE(fs_path_is_guarded(nullptr));
  EXPECT_TRUE(fs_path_in_wallet(p("W/Bank").c_str()));

  // With no registry there is no wallet to protect, and the path that was guarded above is an
  // ordinary one.
  wallet_gate_set_registry_hooks(nullptr);
  EXPECT_FALSE(fs_path_is_guarded(p("W/Bank/c.bin").c_str()));
}

TEST_F(FsGuarded, FrozenGateRefusesEveryGatedOperationAndTheFileStays) {
  std::string coin = p("W/Bank/c.bin");
  // The coin serves as source in some calls below and as target in others, because one guarded
  // side is enough for a refusal.
  test_write_file(coin, "coin");
  test_write_file(p("in.bin"), "incoming");
  ASSERT_EQ(wallet_gate_set_frozen(true), RESULT_SUCCESS);

  // Cleared first, so that the EACCES below must come from this call. The remove answers like the
  // C library, with -1 and errno, while the other operations return RESULT_LOCKED.
  errno = 0;
  EXPECT_EQ(fs_remove_guarded(coin.c_str()), -1);
  EXPECT_EQ(errno, EACCES);
  bool existed = false;
  EXPECT_EQ(fs_copy_file_noreplace(p("in.bin").c_str(), p("W/Bank/n.bin").c_str(), &existed), RESULT_LOCKED);
  EXPECT_EQ(fs_copy_file_guarded(p("in.bin").c_str(), coin.c_str()), RESULT_LOCKED);
  EXPECT_EQ(fs_atomic_rename(coin.c_str(), p("out.bin").c_str()), RESULT_LOCKED);
  EXPECT_EQ(fs_rename_durable(coin.c_str(), p("out.bin").c_str()), RESULT_LOCKED);
  EXPECT_EQ(fs_move_file(coin.c_str(), p("out.bin").c_str()), RESULT_LOCKED);
  EXPECT_EQ(fs_move_file_guarded(p("in.bin").c_str(), coin.c_str()), RESULT_LOCKED);
  EXPECT_EQ(fs_link_move_guarded(coin.c_str(), p("out.bin").c_str()), RESULT_LOCKED);
  EXPECT_EQ(fs_rename_noreplace_guarded(coin.c_str(), p("out.bin").c_str()), RESULT_LOCKED);
  EXPECT_EQ(fs_publish_file(p("in.bin").c_str(), coin.c_str()), RESULT_LOCKED);
  EXPECT_EQ(fs_remove_guarded(p("outside-file-missing").c_str()), -1);  // unguarded: the plain answer

  EXPECT_EQ(read_file(coin), "coin");
  EXPECT_EQ(read_file(p("in.bin")), "incoming");
  EXPECT_FALSE(test_exists(p("W/Bank/n.bin")));
  EXPECT_FALSE(test_exists(p("out.bin")));
  // The refusal must come before the first step on disk: not even the publish marker beside the
  // unguarded source may have been made.
  EXPECT_FALSE(test_exists(p("in.bin" FS_PUBLISH_MARKER_SUFFIX)));

  // Unguarded paths are not held up by the frozen gate.
  EXPECT_EQ(fs_rename_durable(p("in.bin").c_str(), p("moved.bin").c_str()), RESULT_SUCCESS);

  ASSERT_EQ(wallet_gate_set_frozen(false), RESULT_SUCCESS);
  // The same kind of publish passes once the gate is open, so the refusals above were due to the
  // freeze and not to the paths.
  EXPECT_EQ(fs_publish_file(p("moved.bin").c_str(), coin.c_str()), RESULT_SUCCESS);
  EXPECT_EQ(read_file(coin), "incoming");
  EXPECT_EQ(fs_remove_guarded(coin.c_str()), 0);
  EXPECT_FALSE(test_exists(coin));
}

TEST_F(FsGuarded, EncryptedWalletWithoutKeyRefusesRemoval) {
  std::string coin = p("W/Bank/c.bin");
  test_write_file(coin, "coin");
  // Either setting alone is not what this test refuses: further down the state is still 0, and the
  // removal passes once no encrypted wallet is reported.
  g_state = 0;
  g_has_encrypted = true;
  errno = 0;
  EXPECT_EQ(fs_remove_guarded(coin.c_str()), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_TRUE(test_exists(coin));
  g_has_encrypted = false;
  EXPECT_EQ(fs_remove_guarded(coin.c_str()), 0);
}

#include "core/file_compress.h"
#include "core/log_report.h"

namespace {

// Copies and compression inside an upload count the bytes they read from disk.
TEST(FsDurableUploadTiming, CopyAndCompressCountDiskReads) {
  TestDir tmp("ombrix-fs");
  const std::string dir = tmp.path();
  ASSERT_FALSE(dir.empty());
  std::string src = dir + "/src.txt";
  test_write_file(src, std::string(200000, 'q'));

  upload_timing_begin();
  // The count is compared by difference, so it does not matter where it stands at the start.
  uint64_t before = upload_timing_disk_bytes();
  ASSERT_EQ(fs_copy_file(src.c_str(), (dir + "/copy.txt").c_str()), 0);
  EXPECT_EQ(upload_timing_disk_bytes() - before, 200000u);
  int compressed = 0;
  uint64_t source_size = 0, stored_size = 0;
  ASSERT_EQ(file_compress(src.c_str(), (dir + "/src.z").c_str(), 1, nullptr, &compressed, &source_size, &stored_size),
            0);
  // The second 200000 are the source bytes that compression read, not the smaller number it wrote.
  EXPECT_EQ(upload_timing_disk_bytes() - before, 400000u);
  // Closes the measurement begun above, so that it does not run on into later tests.
  upload_timing_end("copy", 0);
}

}  // namespace
