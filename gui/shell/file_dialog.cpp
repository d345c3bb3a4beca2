/*
 * Lets the user choose files by running zenity on a worker thread and returns the chosen paths to
 * the main loop as an SDL event. app_file_dialogs_step takes the request from the app state and
 * starts the worker, which builds the arguments, runs the program, splits its output into paths
 * and posts a FileDialogResult. The event type must be registered first, or results are dropped.
 * The child's process id and the stop flag are shared under the worker's mutex, so
 * file_dialog_stop can end a dialog that is still open.
 */
#include "gui/shell/file_dialog.h"

#include <SDL2/SDL.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "bindings/gui_helpers.h"
#include "core/thread_annotations.h"
#include "core/unique_fd.h"
#include "gui/menu_actions.h"
#include "gui/shell/app.h"
#include "gui/shell/skerro_log.h"

extern char** environ;

namespace {

// 0 means not registered, which cannot clash with a real type because SDL numbers user events from
// 0x8000. Atomic because the worker thread reads it when it posts.
std::atomic<uint32_t> g_event_type{0};

struct DialogFilter {
  const char* name;
  const char* patterns;  // ';'-separated extensions, "*" for any file
};

const DialogFilter kCoinFilters[] = {{"Tavisk files", "bin;stack"}, {"All files", "*"}};
const DialogFilter kImageFilters[] = {{"Images", "png;jpg;jpeg"}};
const DialogFilter kFontFilters[] = {{"Fonts", "ttf;otf"}};

size_t filters_of(int32_t kind, const DialogFilter** out) {
  switch (kind) {
    case FILE_DIALOG_KIND_COIN_FILES:
    case FILE_DIALOG_KIND_SETUP_FILES:
      *out = kCoinFilters;
      return sizeof kCoinFilters / sizeof kCoinFilters[0];
    case FILE_DIALOG_KIND_IMAGES:
      *out = kImageFilters;
      return 1;
    case FILE_DIALOG_KIND_FONT:
      *out = kFontFilters;
      return 1;
    // Kinds without a filter list get no filter argument at all, so the dialog shows every file.
    default:
      *out = nullptr;
      return 0;
  }
}

// Builds one zenity filter: the name, a bar, then the patterns. "Images" with "png;jpg;jpeg"
// becomes "--file-filter=Images | *.png *.jpg *.jpeg".
std::string filter_argument(const DialogFilter& filter) {
  std::string arg = "--file-filter=";
  arg += filter.name;
  arg += " |";
  const char* p = filter.patterns;
  while (*p) {
    const char* end = strchr(p, ';');
    const size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
    arg += ' ';
    // A lone star stays "*"; "*.*" would hide files without a dot in the name.
    if (n == 1 && p[0] == '*')
      arg += '*';
    else
      arg += "*." + std::string(p, n);
    p += n;
    if (*p == ';') p++;
  }
  return arg;
}

// No dialog program: the person at the window must learn why nothing opens
// and what to install, not only the log.
void chooser_missing(AppState* state) {
  skerro_log("file dialog: zenity not found");
  toast_show(state, FILE_DIALOG_TEXT_NO_CHOOSER, FILE_DIALOG_NO_CHOOSER_TOAST_MS);
  // While setup is running, the same text also goes into its own error field.
  if (state->setup_stage != 0)
    str_copy_bounded(state->setup_error, sizeof state->setup_error, FILE_DIALOG_TEXT_NO_CHOOSER);
}

void post_paths(int32_t kind, const std::vector<std::string>& paths) {
  // Borrows the strings of `paths`, which is enough because app_file_dialog_result copies them
  // before it returns.
  std::vector<const char*> list;
  list.reserve(paths.size() + 1);
  for (const std::string& p : paths) list.push_back(p.c_str());
  // The list ends with null. With no paths it holds nothing else, and a result with a count of 0
  // is still posted.
  list.push_back(nullptr);
  app_file_dialog_result(kind, list.data(), -1);
}

}  // namespace

// ---- Completion ---------------------------------------------------------------

uint32_t file_dialog_event_register() {
  uint32_t type = g_event_type.load();
  // Later calls answer the same type; SDL never takes a registered number back, so each further
  // registration would use one up.
  if (type != 0) return type;
  const Uint32 got = SDL_RegisterEvents(1);
  // SDL has no user event numbers left. The stored type stays 0, so a later call tries again.
  if (got == static_cast<Uint32>(-1)) return 0;
  g_event_type.store(got);
  return got;
}

uint32_t file_dialog_event_type() { return g_event_type.load(); }

#ifdef OMBRIX_FAILPOINTS
// Goes back to the unregistered state, in which app_file_dialog_result answers 0.
void file_dialog_test_forget_event_type() { g_event_type.store(0); }
#endif

int32_t app_file_dialog_result(int32_t dialog_kind, const char* const* paths, int32_t filter_index) {
  (void)filter_index;
  const uint32_t type = g_event_type.load();
  if (type == 0) return 0;
  // Zeroed, so the count and both flags start at 0. Once the event is queued the record belongs to
  // whoever handles it, who must release it with free().
  auto* record = static_cast<FileDialogResult*>(calloc(1, sizeof(FileDialogResult)));
  if (!record) return 0;
  record->dialog_kind = dialog_kind;
  const int32_t keep = (dialog_kind == FILE_DIALOG_KIND_ATTACHMENTS || dialog_kind == FILE_DIALOG_KIND_HELP_FILES)
                           ? FILE_DIALOG_PATHS_MAX
                           : FILE_DIALOG_PATHS_DEFAULT;
  for (size_t i = 0; paths && paths[i]; i++) {
    // Tested before copying, so exactly `keep` paths raise no flag; only one more does.
    if (record->count >= keep) {
      record->too_many = 1;
      break;
    }
    const size_t length = strlen(paths[i]);
    // A path that does not fit with its terminator is not cut, since a cut path would name another
    // file. Reading stops there, and the paths before it are kept.
    if (length >= FILE_DIALOG_PATH_SIZE) {
      record->too_long = 1;
      break;
    }
    memcpy(record->paths[record->count], paths[i], length + 1);
    record->count++;
  }
  SDL_Event event;
  SDL_zero(event);
  event.type = type;
  event.user.type = type;
  event.user.data1 = record;
  // 0 means an event filter dropped it, below 0 that it could not be queued; either way nobody
  // will receive the record, so it is freed here.
  if (SDL_PushEvent(&event) != 1) {
    free(record);
    return 0;
  }
  return 1;
}

// ---- Dialog programs ------------------------------------------------------------

void file_dialog_request_make(int32_t kind, int32_t folder, const char* save_name, FileDialogRequest* out) {
  if (!out) return;
  memset(out, 0, sizeof *out);
  out->kind = kind;
  // The save kind decides the mode by itself; `folder` matters only for the other kinds.
  if (kind == FILE_DIALOG_KIND_SAVE) {
    out->mode = FILE_DIALOG_SAVE_FILE;
    if (save_name) snprintf(out->save_name, sizeof out->save_name, "%s", save_name);
  } else {
    out->mode = folder ? FILE_DIALOG_FOLDER : FILE_DIALOG_OPEN_FILES;
  }
}

void file_dialog_arguments(const FileDialogRequest* request, std::vector<std::string>* out) {
  if (!out) return;
  out->clear();
  if (!request) return;
  out->push_back("--file-selection");
  // Replaces zenity's "|" between paths, which may occur in file names; file_dialog_parse_output
  // splits at the same newline.
  out->push_back("--separator=\n");
  switch (request->mode) {
    case FILE_DIALOG_FOLDER:
      out->push_back("--directory");
      break;
    case FILE_DIALOG_SAVE_FILE: {
      out->push_back("--save");
      // The name only: a folder in the suggestion must not pick where it goes.
      const char* name = path_last_component(request->save_name);
      // Without a name the option is left out and the dialog opens with no suggestion.
      if (*name) out->push_back(std::string("--filename=") + name);
      break;
    }
    default: {
      // A font is chosen one at a time; the other kinds that open files allow several.
      if (request->kind != FILE_DIALOG_KIND_FONT) out->push_back("--multiple");
      const DialogFilter* filters = nullptr;
      const size_t n = filters_of(request->kind, &filters);
      for (size_t i = 0; i < n; i++) out->push_back(filter_argument(filters[i]));
      break;
    }
  }
}

// Takes one path per line; the last line needs no newline. For "/a/x\n/b/y\n" (10 bytes) the lines
// run 0 to 4 and 5 to 9, and `start` reaches 10, which ends the loop with two paths.
void file_dialog_parse_output(const char* text, size_t length, std::vector<std::string>* out) {
  if (!out) return;
  out->clear();
  if (!text) return;
  size_t start = 0;
  while (start < length) {
    const void* nl = memchr(text + start, '\n', length - start);
    const size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - text) : length;
    // Only absolute paths are kept, which drops blank lines and any other text the program may
    // print.
    if (end > start && text[start] == '/') {
      std::string line(text + start, end - start);
      // Later code handles the path as a C string, so a zero byte inside would silently shorten
      // it.
      if (line.find('\0') == std::string::npos) out->push_back(std::move(line));
    }
    start = end + 1;
  }
}

bool file_dialog_find_program(char* out, size_t size) {
  if (!out || size == 0) return false;
  out[0] = '\0';
  const char* path = getenv("PATH");
  if (!path) return false;
  const char* p = path;
  while (true) {
    const char* end = strchr(p, ':');
    const size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
    // By convention an empty PATH entry stands for the current folder; it is passed over here.
    if (n > 0) {
      std::string candidate(p, n);
      candidate += "/zenity";
      struct stat st;
      // The execute check alone would also accept a folder named zenity, so it must be a regular
      // file too.
      if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0) {
        // The first match is the one to run; if it does not fit the buffer the search ends instead
        // of settling for a later one.
        if (candidate.size() >= size) return false;
        memcpy(out, candidate.c_str(), candidate.size() + 1);
        return true;
      }
    }
    if (!end) return false;
    p = end + 1;
  }
}

// ---- Worker -------------------------------------------------------------------------

struct FileDialogWorker {
  Mutex mu;
  // Stays joinable after the work is done, until file_dialog_start or file_dialog_stop joins it.
  std::thread thread;
  pid_t child OMBRIX_GUARDED_BY(mu) = 0;  // the dialog's process (and group) while it runs
  // Set by file_dialog_stop and cleared by the next start; the worker looks at it before spawning
  // and again before posting.
  bool stop OMBRIX_GUARDED_BY(mu) = false;
  // 1 from just before the thread starts until its last step; readable without the mutex.
  std::atomic<bool> running{false};
};

namespace {

// Runs the dialog program; true with its output when it exited 0. Gives up
// without starting it once the worker is told to stop.
bool run_dialog(FileDialogWorker* worker, const char* program, const std::vector<std::string>& args,
                std::string* output) {
  int fds[2];
  // Both ends close on exec, so the dialog keeps only the copy made as its standard output.
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Its own process group, so a stop reaches whatever the dialog started.
  sigset_t none;
  sigemptyset(&none);
  // A child inherits the signal mask of the thread that starts it; the empty mask makes sure that
  // SIGTERM is not blocked in the dialog.
  posix_spawnattr_setsigmask(&attr, &none);
  // Group 0 means a new group with the child's own process id as its number, which is why
  // file_dialog_stop can signal -child.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int spawned;
  {
    // The stop check, the spawn and the storing of the process id form one step under the lock.
    // Otherwise a stop could come in between, find no child to signal, and then wait in join for a
    // dialog that nobody closes.
    MutexLock lock(worker->mu);
    spawned = worker->stop ? ECANCELED : posix_spawn(&pid, program, &actions, &attr, argv.data(), environ);
    if (spawned == 0) worker->child = pid;
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // Our copy of the write end must be closed before reading, or the pipe would never report its
  // end and the loop below would not finish.
  write_end.reset();
  if (spawned != 0) {
    if (spawned != ECANCELED) skerro_log("file dialog: could not start zenity: %s", strerror(spawned));
    return false;
  }

  char buffer[4096];
  while (true) {
    const ssize_t got = read(read_end.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Output beyond FILE_DIALOG_OUTPUT_MAX is still read but thrown away, so the dialog does not
    // hang on a full pipe.
    const size_t room = FILE_DIALOG_OUTPUT_MAX - output->size();
    output->append(buffer, static_cast<size_t>(got) < room ? static_cast<size_t>(got) : room);
  }
  read_end.reset();
  int status = 0;
  pid_t waited;
  do {
    // Collects the exit status and keeps the ended child from staying behind as a zombie.
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  {
    MutexLock lock(worker->mu);
    // The system may give the number to another process now, so a later stop must not find it
    // here.
    worker->child = 0;
  }
  // zenity exits with 1 when the user cancels; that, any other non-zero exit and death by a signal
  // all count as no output.
  return waited == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Body of the worker thread. The request is a copy, because the caller's own lives on its stack
// and may be gone before the thread reads it.
void dialog_main(FileDialogWorker* worker, FileDialogRequest request) {
  std::vector<std::string> paths;
  char program[1024];
  if (!file_dialog_find_program(program, sizeof program)) {
    skerro_log("file dialog: zenity not found");
  } else {
    std::vector<std::string> args;
    file_dialog_arguments(&request, &args);
    std::string output;
    if (run_dialog(worker, program, args, &output)) file_dialog_parse_output(output.data(), output.size(), &paths);
  }
  bool stopped;
  {
    MutexLock lock(worker->mu);
    stopped = worker->stop;
  }
  // A cancelled or failed dialog also posts, with an empty list, so the main loop learns that it
  // is over. After a stop nobody waits for the result.
  if (!stopped) post_paths(request.kind, paths);
  // Last, because from here on file_dialog_start may join this thread and begin a new one.
  worker->running.store(false);
}

}  // namespace

FileDialogWorker* file_dialog_worker_create() { return new (std::nothrow) FileDialogWorker(); }

int32_t file_dialog_start(FileDialogWorker* worker, const FileDialogRequest* request) {
  if (!worker || !request) return FILE_DIALOG_BAD_ARGUMENT;
  if (worker->running.load()) return FILE_DIALOG_BUSY;
  // The previous thread has finished but was not joined; assigning over a joinable std::thread
  // would end the program.
  if (worker->thread.joinable()) worker->thread.join();
  {
    MutexLock lock(worker->mu);
    worker->stop = false;
  }
  // Set before the thread exists: set afterwards, it could overwrite the 0 of a quick worker and
  // leave the dialog busy for good.
  worker->running.store(true);
  // std::thread reports a failed start by throwing; the flag is taken back so that a later request
  // can try again.
  try {
    worker->thread = std::thread(dialog_main, worker, *request);
  } catch (...) {
    worker->running.store(false);
    return FILE_DIALOG_FAILED;
  }
  return FILE_DIALOG_OK;
}

int32_t file_dialog_running(FileDialogWorker* worker) { return worker && worker->running.load() ? 1 : 0; }

void file_dialog_stop(FileDialogWorker* worker) {
  if (!worker) return;
  {
    MutexLock lock(worker->mu);
    worker->stop = true;
    // The minus sign addresses the whole process group. The test for a running child matters,
    // since kill(0) would signal our own group.
    if (worker->child > 0) kill(-worker->child, SIGTERM);
  }
  // Outside the lock, because the worker needs the mutex to finish. This blocks until the dialog
  // has gone.
  if (worker->thread.joinable()) worker->thread.join();
  worker->running.store(false);
}

void file_dialog_worker_destroy(FileDialogWorker* worker) {
  if (!worker) return;
  // The thread uses the worker record until it ends, so it has to be joined before the delete.
  file_dialog_stop(worker);
  delete worker;
}

void app_file_dialogs_step(App* app) {
  if (!app) return;
  AppState* state = &app->state;
  const int32_t files = state->open_files_request;
  const int32_t folder = state->open_folder_request;
  // Cleared before any check, so a request is used up even when it cannot be met; otherwise a
  // missing zenity would raise the toast again each frame.
  state->open_files_request = 0;
  state->open_folder_request = 0;
  if (app->hidden || (!files && !folder)) return;
  char program[1024];
  // Looked up here as well as in the worker, because the toast needs the app state, which the
  // worker is not given.
  if (!file_dialog_find_program(program, sizeof program)) {
    chooser_missing(state);
    return;
  }
  FileDialogRequest request;
  // The attachment save dialog suggests the attachment's name.
  file_dialog_request_make(state->file_dialog_kind, files ? 0 : 1, state->download.name, &request);
  // Created on first use and then kept. If that fails, file_dialog_start answers a null worker
  // with FILE_DIALOG_BAD_ARGUMENT.
  if (!app->file_dialog) app->file_dialog = file_dialog_worker_create();
  const int32_t rc = file_dialog_start(app->file_dialog, &request);
  // The request that came second is dropped, not queued; the open dialog goes on.
  if (rc == FILE_DIALOG_BUSY) skerro_log("file dialog: one is open already");
}
