// File dialogs of the desktop window. SDL2 has none, so each dialog is the
// `zenity` program run on a worker thread with an argument list (never a
// shell): one path per output line, a line that is not an absolute path is
// dropped, a cancel (exit 1) or any failure gives an empty list. The paths
// reach the frame loop as one SDL user event of a type registered at set-up,
// carrying a heap FileDialogResult that the main thread frees after
// translating it.
//
// One dialog at a time: a request while a dialog is open is dropped. At
// tear-down file_dialog_worker_destroy sends SIGTERM to the dialog's process
// group and joins the worker, which then posts nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct App;

enum : int32_t {
  FILE_DIALOG_PATHS_MAX = 32,
  FILE_DIALOG_PATHS_DEFAULT = 16,
  FILE_DIALOG_PATH_SIZE = 256,
  FILE_DIALOG_OUTPUT_MAX = 1 << 20,  // bytes of dialog output kept
};

// Dialog kinds with their own behaviour.
enum : int32_t {
  FILE_DIALOG_KIND_ATTACHMENTS = 0,
  FILE_DIALOG_KIND_COIN_FILES = 1,
  FILE_DIALOG_KIND_HELP_FILES = 5,
  FILE_DIALOG_KIND_IMAGES = 6,
  FILE_DIALOG_KIND_FONT = 7,
  FILE_DIALOG_KIND_SETUP_FILES = 8,
  FILE_DIALOG_KIND_SAVE = 10,
};

enum : int32_t {
  FILE_DIALOG_OPEN_FILES = 0,
  FILE_DIALOG_FOLDER = 1,
  FILE_DIALOG_SAVE_FILE = 2,
};

// What the window says when no dialog program is installed: a toast, and the
// setup wizard's error line while the wizard shows.
#define FILE_DIALOG_TEXT_NO_CHOOSER \
  "No file chooser is available: install zenity (sudo apt install zenity), then try again"
enum : int32_t { FILE_DIALOG_NO_CHOOSER_TOAST_MS = 8000 };

// Result codes.
enum : int32_t {
  FILE_DIALOG_OK = 0,
  FILE_DIALOG_BAD_ARGUMENT = 1,
  FILE_DIALOG_BUSY = 2,  // a dialog is open already
  FILE_DIALOG_FAILED = 5,
};

// The record of a finished dialog, the user event's data1.
struct FileDialogResult {
  int32_t count;
  int32_t too_many;  // more paths than the kind keeps
  int32_t too_long;  // a path of FILE_DIALOG_PATH_SIZE characters or more
  int32_t dialog_kind;
  char paths[FILE_DIALOG_PATHS_MAX][FILE_DIALOG_PATH_SIZE];
};

struct FileDialogRequest {
  int32_t kind;
  int32_t mode;  // FILE_DIALOG_OPEN_FILES, _FOLDER or _SAVE_FILE
  char save_name[FILE_DIALOG_PATH_SIZE];
};

// ---- Completion ---------------------------------------------------------------

// Registers the dialog's SDL event type once per process; its number, 0 when
// SDL has none left.
uint32_t file_dialog_event_register();
// The registered type, 0 before file_dialog_event_register.
uint32_t file_dialog_event_type();

// The completion of every dialog (any thread). Nothing unless the event type
// is registered. Copies `paths` (null-terminated; null counts as empty) in
// order into a new record: at most 16 (32 for kinds 0 and 5); one more sets
// too_many and stops; a path of 256 characters or more sets too_long and
// stops without being copied. Pushes the record as the registered user
// event; 1 when pushed, 0 otherwise (the record is then freed). The filter
// index is not used.
int32_t app_file_dialog_result(int32_t dialog_kind, const char* const* paths, int32_t filter_index);

// ---- Dialog programs ------------------------------------------------------------

// The request for a dialog kind: kind 10 is the save dialog (with the
// default name), otherwise a folder when `folder` is set, else open files.
void file_dialog_request_make(int32_t kind, int32_t folder, const char* save_name, FileDialogRequest* out);
// The dialog program's arguments after its name: "--file-selection",
// "--separator=\n", then for open files "--multiple" (not for kind 7) and one
// "--file-filter=NAME | *.ext ..." per filter of the kind; for a folder
// "--directory"; for the save dialog "--save" and "--filename=" with the
// default name's last path component (left out when that is empty).
void file_dialog_arguments(const FileDialogRequest* request, std::vector<std::string>* out);
// The absolute paths among the output's lines, in order.
void file_dialog_parse_output(const char* text, size_t length, std::vector<std::string>* out);
// The first executable "zenity" in a folder of PATH into `out`; false when
// there is none (or it does not fit).
bool file_dialog_find_program(char* out, size_t size);

// ---- Worker -------------------------------------------------------------------------

struct FileDialogWorker;

FileDialogWorker* file_dialog_worker_create();
// Starts the dialog on the worker's thread. FILE_DIALOG_BUSY while one is
// open, FILE_DIALOG_FAILED when no thread could be started.
int32_t file_dialog_start(FileDialogWorker* worker, const FileDialogRequest* request);
// 1 while a dialog runs.
int32_t file_dialog_running(FileDialogWorker* worker);
// Ends a running dialog (SIGTERM to its process group) and joins the worker;
// the stopped dialog posts nothing. The worker can start again afterwards.
void file_dialog_stop(FileDialogWorker* worker);
// file_dialog_stop, then frees the worker. Null is ignored.
void file_dialog_worker_destroy(FileDialogWorker* worker);

// The frame loop's dialog step: unless the window is hidden, an open-files
// request or a folder request of AppState opens its dialog (the worker is
// made on first use); both requests are cleared. Without a dialog program on
// PATH nothing opens and the window says FILE_DIALOG_TEXT_NO_CHOOSER.
void app_file_dialogs_step(App* app);

#ifdef OMBRIX_FAILPOINTS
// Test builds only: forgets the registered event type, as before set-up.
void file_dialog_test_forget_event_type();
#endif
