/*
 * Drives the dialog code end to end with a shell script called zenity in a temporary folder that
 * makes up the whole of PATH. A test writes the script, starts a dialog on a worker and waits on
 * SDL's event queue for the record that comes back; the limit tests call the completion function
 * directly instead. The fixture registers the event type before a dialog starts, because without
 * it no result is posted. Whoever takes a record off the queue has to free it.
 */
#include "gui/shell/file_dialog.h"

#include <SDL2/SDL.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gui/shell/app.h"
#include "gui/shell/skerro_log.h"
#include "testing/fs_test_support.h"

namespace {

// SDL's event queue with the dialog's event type, and a folder that stands
// first (and alone) on PATH for the stand-in dialog program.
class FileDialog : public ::testing::Test {
 protected:
  // The events subsystem comes up before the type is registered, and the flush then removes what
  // SDL queued by itself while starting. PATH is replaced last, so from here on a program outside
  // the test folder must be named by its full path.
  void SetUp() override {
    ASSERT_EQ(0, SDL_InitSubSystem(SDL_INIT_EVENTS)) << SDL_GetError();
    ASSERT_NE(0u, file_dialog_event_register());
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    const char* path = getenv("PATH");
    // getenv gives null for an unset variable, which a std::string cannot be built from, so that
    // case is kept as an empty string.
    old_path_ = path ? path : "";
    setenv("PATH", dir_.path().c_str(), 1);
    skerro_log_set_quiet(true);
  }
  // Drains the queue while the events subsystem is still up: SDL would drop the events at shutdown
  // but not the heap records they point to.
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    skerro_log_close();
    skerro_log_set_quiet(false);
    drain();
    SDL_QuitSubSystem(SDL_INIT_EVENTS);
  }

  // The stand-in: records its arguments as "[arg]" each, then runs `body`.
  void write_zenity(const std::string& body) {
    // The shell's printf repeats its format for each argument, so the arguments a and "b c" are
    // recorded as "[a][b c]". The file is truncated on each run and holds the last call only.
    const std::string script = "#!/bin/sh\nprintf '[%s]' \"$@\" > '" + dir_.file("args") + "'\n" + body + "\n";
    ASSERT_TRUE(test_write_file(dir_.file("zenity"), script));
    ASSERT_EQ(0, chmod(dir_.file("zenity").c_str(), 0755));
  }

  // The next dialog record (owned by the caller), waiting for the worker.
  static std::unique_ptr<FileDialogResult, decltype(&free)> next_result() {
    // Events of other types are taken off the queue and ignored. A wait of 30000 ms without an
    // event ends the loop with a test failure and a null pointer, which is why callers assert the
    // result before reading it.
    SDL_Event event;
    while (SDL_WaitEventTimeout(&event, 30000) == 1) {
      if (event.type == file_dialog_event_type())
        return {static_cast<FileDialogResult*>(event.user.data1), &free};
    }
    ADD_FAILURE() << "no dialog result";
    return {nullptr, &free};
  }

  // Empties the queue without waiting and returns how many dialog records it freed. Tests use the
  // count to show that nothing more was posted.
  static int drain() {
    int n = 0;
    SDL_Event event;
    while (SDL_PollEvent(&event) == 1)
      if (event.type == file_dialog_event_type()) {
        free(event.user.data1);
        n++;
      }
    return n;
  }

  // Runs one dialog from request to record. The result is awaited before the worker is destroyed,
  // since destroying it stops a dialog that is still running, and a stopped dialog posts nothing.
  std::unique_ptr<FileDialogResult, decltype(&free)> run(int32_t kind, int32_t folder, const char* save_name) {
    FileDialogRequest request;
    file_dialog_request_make(kind, folder, save_name, &request);
    FileDialogWorker* worker = file_dialog_worker_create();
    EXPECT_EQ(FILE_DIALOG_OK, file_dialog_start(worker, &request));
    auto result = next_result();
    file_dialog_worker_destroy(worker);
    return result;
  }

  // Gives a list the same form as the script's printf, so one expected string serves both the
  // built arguments and those the child received.
  static std::string bracketed(const std::vector<std::string>& args) {
    std::string out;
    for (const std::string& a : args) out += "[" + a + "]";
    return out;
  }

  TestDir dir_{"file_dialog"};
  std::string old_path_;
};

TEST_F(FileDialog, ThirtyThreePathsKeepThirtyTwoAndFlagTheRest) {
  // Prints 33 absolute paths, one more than this kind keeps. Index 0 then holds file1 and index 31
  // holds file32, while file33 only sets the too_many flag.
  write_zenity("i=1\nwhile [ $i -le 33 ]; do printf '/home/u/file%d.bin\\n' $i; i=$((i+1)); done");
  auto result = run(FILE_DIALOG_KIND_ATTACHMENTS, 0, nullptr);
  ASSERT_TRUE(result);
  EXPECT_EQ(FILE_DIALOG_KIND_ATTACHMENTS, result->dialog_kind);
  EXPECT_EQ(32, result->count);
  EXPECT_EQ(1, result->too_many);
  EXPECT_EQ(0, result->too_long);
  EXPECT_STREQ("/home/u/file1.bin", result->paths[0]);
  EXPECT_STREQ("/home/u/file32.bin", result->paths[31]);
  EXPECT_EQ(0, drain()) << "one dialog gives one event";
}

// In the first two cases the script prints a valid path before it exits with an error, so the exit
// status has to win over the output. The last case shows that a final line counts without a line
// end.
TEST_F(FileDialog, CancelFailureAndRelativeLines) {
  const struct {
    const char* body;
    int32_t count;
    const char* first;
  } cases[] = {
      {"printf '/home/u/a\\n'; exit 1", 0, ""},                       // cancel
      {"printf '/home/u/a\\n'; exit 3", 0, ""},                       // failure
      {"kill -TERM $$", 0, ""},                                       // killed
      {"printf 'rel/x\\n\\n/home/u/b\\n./c\\n'", 1, "/home/u/b"},     // only absolute lines
      {"printf '/home/u/no line end'", 1, "/home/u/no line end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    write_zenity(c.body);
    auto result = run(FILE_DIALOG_KIND_COIN_FILES, 0, nullptr);
    ASSERT_TRUE(result);
    EXPECT_EQ(c.count, result->count);
    // For the empty cases this also requires the first path slot of a record with count 0 to be an
    // empty string.
    EXPECT_STREQ(c.first, result->paths[0]);
    EXPECT_EQ(0, result->too_many + result->too_long);
  }
}

// The save cases show two rules: kind 10 stays a save dialog even with the folder flag set, and
// both slash and backslash end a folder name, so "../../etc/dir\report 1.pdf" is cut to "report
// 1.pdf". Kind 9 becomes a folder dialog through the flag alone.
TEST_F(FileDialog, ArgumentListsByKind) {
  const struct {
    int32_t kind;
    int32_t folder;
    const char* save_name;
    const char* expected;
  } cases[] = {
      {0, 0, nullptr, "[--file-selection][--separator=\n][--multiple]"},
      {1, 0, nullptr,
       "[--file-selection][--separator=\n][--multiple][--file-filter=Tavisk files | *.bin *.stack]"
       "[--file-filter=All files | *]"},
      {6, 0, nullptr, "[--file-selection][--separator=\n][--multiple][--file-filter=Images | *.png *.jpg *.jpeg]"},
      {7, 0, nullptr, "[--file-selection][--separator=\n][--file-filter=Fonts | *.ttf *.otf]"},
      {10, 0, "../../etc/dir\\report 1.pdf", "[--file-selection][--separator=\n][--save][--filename=report 1.pdf]"},
      {10, 1, "", "[--file-selection][--separator=\n][--save]"},
      {9, 1, nullptr, "[--file-selection][--separator=\n][--directory]"},
  };
  // The script records its arguments before this exit, so a cancelled dialog is enough for the
  // comparison.
  write_zenity("exit 1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    FileDialogRequest request;
    file_dialog_request_make(c.kind, c.folder, c.save_name, &request);
    std::vector<std::string> args;
    file_dialog_arguments(&request, &args);
    EXPECT_EQ(c.expected, bracketed(args));
    // The real child gets exactly these, each as one argument.
    ASSERT_TRUE(run(c.kind, c.folder, c.save_name));
    EXPECT_EQ(c.expected, test_read_file(dir_.file("args")));
  }
}

// No script is written here, so the only folder on PATH has no zenity. The caller still gets a
// record, and the log is closed before it is read back.
TEST_F(FileDialog, WithoutTheProgramTheListIsEmptyAndLogged) {
  skerro_log_open(dir_.file("skerro.log").c_str());
  auto result = run(FILE_DIALOG_KIND_ATTACHMENTS, 0, nullptr);
  ASSERT_TRUE(result);
  EXPECT_EQ(0, result->count);
  skerro_log_close();
  EXPECT_NE(std::string::npos, test_read_file(dir_.file("skerro.log")).find("] file dialog: zenity not found\n"));
}

TEST_F(FileDialog, StopEndsTheDialogsProcessGroupAndPostsNothing) {
  // The shell waits for a grandchild that holds the output pipe open.
  write_zenity("printf x > '" + dir_.file("started") + "'\n/bin/sleep 60\nprintf '/home/u/late\\n'");
  FileDialogRequest request;
  file_dialog_request_make(0, 0, nullptr, &request);
  FileDialogWorker* worker = file_dialog_worker_create();
  ASSERT_EQ(FILE_DIALOG_OK, file_dialog_start(worker, &request));
  // The script is still running or starting at this point, so a second request must be refused
  // rather than queued.
  EXPECT_EQ(FILE_DIALOG_BUSY, file_dialog_start(worker, &request));
  while (access(dir_.file("started").c_str(), F_OK) != 0) SDL_Delay(5);
  file_dialog_stop(worker);
  EXPECT_EQ(0, file_dialog_running(worker));
  // file_dialog_stop has joined the worker, so a record it had posted would already be in the
  // queue.
  EXPECT_EQ(0, drain());
  // The worker is free again.
  write_zenity("printf '/home/u/next\\n'");
  ASSERT_EQ(FILE_DIALOG_OK, file_dialog_start(worker, &request));
  auto result = next_result();
  ASSERT_TRUE(result);
  EXPECT_STREQ("/home/u/next", result->paths[0]);
  file_dialog_worker_destroy(worker);
}

// The step reads the kind and default name from AppState: kind 10 turns the open-files request
// into a save dialog, and "sub/notes.txt" reaches the program as "notes.txt".
TEST_F(FileDialog, FrameStepOpensTheRequestedDialogUnlessHidden) {
  write_zenity("printf '/home/u/pick\\n'");
  std::unique_ptr<App> app(new App());
  app->state.file_dialog_kind = FILE_DIALOG_KIND_SAVE;
  app->state.open_files_request = 1;
  std::snprintf(app->state.download.name, sizeof app->state.download.name, "%s", "sub/notes.txt");
  app_file_dialogs_step(app.get());
  EXPECT_EQ(0, app->state.open_files_request);
  auto result = next_result();
  ASSERT_TRUE(result);
  EXPECT_EQ(FILE_DIALOG_KIND_SAVE, result->dialog_kind);
  EXPECT_STREQ("/home/u/pick", result->paths[0]);
  EXPECT_EQ("[--file-selection][--separator=\n][--save][--filename=notes.txt]", test_read_file(dir_.file("args")));

  // Hidden: requests are cleared and nothing opens.
  ASSERT_EQ(0, unlink(dir_.file("args").c_str()));
  app->hidden = 1;
  app->state.open_folder_request = 1;
  app_file_dialogs_step(app.get());
  EXPECT_EQ(0, app->state.open_folder_request);
  file_dialog_worker_destroy(app->file_dialog);
  EXPECT_EQ(0, drain());
  EXPECT_NE(0, access(dir_.file("args").c_str(), F_OK));
}

// Without the dialog program a click on "Choose files" or "Choose folder"
// tells the window why nothing opens and what to install; the setup wizard
// keeps it on its page.
TEST_F(FileDialog, WithoutTheProgramTheWindowSaysWhatToInstall) {
  // One row of the table: the wizard stage, which of the two requests is raised, and the text
  // expected in the wizard's error line. Stage 0 expects that line to stay empty while the toast
  // appears in each row.
  struct Case {
    int32_t setup_stage;
    int32_t folder;
    const char* wizard_error;
  } cases[] = {
      {0, 0, ""},
      {0, 1, ""},
      {5, 0, FILE_DIALOG_TEXT_NO_CHOOSER},
      {5, 1, FILE_DIALOG_TEXT_NO_CHOOSER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.setup_stage) + (c.folder ? " folder" : " files"));
    std::unique_ptr<App> app(new App());
    app->state.setup_stage = c.setup_stage;
    app->state.file_dialog_kind = c.folder ? 9 : FILE_DIALOG_KIND_SETUP_FILES;
    (c.folder ? app->state.open_folder_request : app->state.open_files_request) = 1;
    app_file_dialogs_step(app.get());
    EXPECT_EQ(0, app->state.open_files_request);
    EXPECT_EQ(0, app->state.open_folder_request);
    EXPECT_STREQ(FILE_DIALOG_TEXT_NO_CHOOSER, app->state.toast);
    EXPECT_GT(app->state.toast_ms, 0);
    EXPECT_STREQ(c.wizard_error, app->state.setup_error);
    EXPECT_EQ(nullptr, app->file_dialog) << "no dialog was started";
  }
  EXPECT_EQ(0, drain());
}

// ---- The completion callback ----------------------------------------------------------

TEST_F(FileDialog, ResultLimitsTable) {
  // A record's path slot has 256 bytes with the terminator, so 255 characters are the longest path
  // that fits and 256 are one too many.
  const std::string long_path = "/" + std::string(255, 'a');  // 256 characters
  const std::string fits = "/" + std::string(254, 'b');       // 255
  std::vector<std::string> seventeen;
  for (int i = 0; i < 17; i++) seventeen.push_back("/p" + std::to_string(i));
  // Seventeen paths lose one under the limit of 16 but fit the 32 of kind 5. In the third row the
  // overlong second path ends the copying, so "/c" is missing too and the count is 1.
  const struct {
    int32_t kind;
    std::vector<std::string> paths;
    int32_t count, too_many, too_long;
  } cases[] = {
      {1, seventeen, 16, 1, 0},
      {5, seventeen, 17, 0, 0},
      {3, {"/a", long_path, "/c"}, 1, 0, 1},
      {3, {fits}, 1, 0, 0},
      {3, {}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    std::vector<const char*> list;
    for (const std::string& p : c.paths) list.push_back(p.c_str());
    list.push_back(nullptr);
    ASSERT_EQ(1, app_file_dialog_result(c.kind, list.data(), 0));
    auto result = next_result();
    ASSERT_TRUE(result);
    EXPECT_EQ(c.kind, result->dialog_kind);
    EXPECT_EQ(c.count, result->count);
    EXPECT_EQ(c.too_many, result->too_many);
    EXPECT_EQ(c.too_long, result->too_long);
    for (int32_t i = 0; i < result->count; i++) EXPECT_EQ(c.paths[i], result->paths[i]);
  }
  // A null list is an empty result, not an error: the event is still pushed.
  ASSERT_EQ(1, app_file_dialog_result(2, nullptr, 0));
  auto none = next_result();
  ASSERT_TRUE(none);
  EXPECT_EQ(0, none->count);
}

// Peeking with a null buffer makes SDL count the queued events without removing them. The type is
// registered again at the end, since the tear-down looks for dialog events by it.
TEST_F(FileDialog, ResultWithoutTheRegisteredTypeDoesNothing) {
  file_dialog_test_forget_event_type();
  const char* paths[] = {"/a", nullptr};
  EXPECT_EQ(0, app_file_dialog_result(0, paths, 0));
  EXPECT_EQ(0, SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT));
  EXPECT_NE(0u, file_dialog_event_register());
}

}  // namespace
