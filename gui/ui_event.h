// UI events and the ring that queues them between frames.
//
// Every input of the GUI reaches the controllers as a UiEvent: window and
// input events from the shell, clicks, finished jobs, transfer and send
// progress, the core's progress reports and one tick per frame. The frame
// loop drains the ring once per frame and hands each event to
// ui_event_dispatch (ui_dispatch.h).
//
// Threads: the ring is the one part of AppState that other threads touch. It
// is pushed from the GUI thread (frame loop, job posting), the job thread and
// the core's threads (app_core_progress), and drained on the GUI thread. Its
// lock guards the indexes, the slots and the wake target, is held for the
// whole of one push or drain and never while anything else is locked.
#pragma once

#include <cstdint>
#include <mutex>

#include "core/thread_annotations.h"

struct JobResult;  // job_system.h
struct JobSystem;  // job_system.h

// UI event kinds (UiEvent.kind). Stable within one run only; the names follow
// the element or source that produces them.
enum : int32_t {
  UI_EVENT_QUIT = 1,
  UI_EVENT_LIST_SCROLL_DRAG = 4,
  UI_EVENT_WINDOW_RESIZED = 5,
  UI_EVENT_FOLDER = 6,
  UI_EVENT_ROW = 7,
  UI_EVENT_DEST = 8,
  UI_EVENT_FILTER = 9,
  UI_EVENT_COMPOSE = 10,
  UI_EVENT_REFRESH = 11,
  UI_EVENT_COPY = 12,
  UI_EVENT_ACTION = 13,
  UI_EVENT_JOB_DONE = 14,
  UI_EVENT_TEXT = 15,
  UI_EVENT_KEY = 16,
  UI_EVENT_FOCUS = 17,
  UI_EVENT_PASTE = 18,
  UI_EVENT_MODAL_CLOSE = 19,
  UI_EVENT_TICK = 20,
  UI_EVENT_PAGE = 21,
  UI_EVENT_DOC_ZOOM = 22,
  UI_EVENT_LIST_MEASURED = 23,
  UI_EVENT_SEND = 24,
  UI_EVENT_DRAFT = 25,
  UI_EVENT_COMPOSE_PURPOSE = 26,
  UI_EVENT_COMPOSE_RETENTION = 27,
  UI_EVENT_BODY_FORMAT = 28,
  UI_EVENT_COMPOSE_FORMAT = 29,
  UI_EVENT_FIELD = 30,
  UI_EVENT_ATTACH = 31,
  UI_EVENT_OPEN_FOLDER = 32,
  UI_EVENT_TRANSFER_PROGRESS = 33,
  UI_EVENT_SEND_PROGRESS = 34,
  UI_EVENT_PICK_FILES = 35,
  UI_EVENT_FILE_DIALOG_DONE = 36,
  UI_EVENT_REMOVE_FILE = 37,
  UI_EVENT_CONTACT = 38,
  UI_EVENT_CONTACT_MODE = 39,
  UI_EVENT_CONTACT_ADD = 40,
  UI_EVENT_CONTACT_SUBMIT = 41,
  UI_EVENT_CONTACT_CONFIRM = 42,
  UI_EVENT_TX_RECEIPT = 43,
  UI_EVENT_WALLET_TAB = 44,
  UI_EVENT_WALLET_METHOD = 45,
  UI_EVENT_WALLET_PICK = 46,
  UI_EVENT_WALLET_REMOVE = 47,
  UI_EVENT_WALLET_SUBMIT = 48,
  UI_EVENT_WALLET_COPY = 49,
  UI_EVENT_WALLET_DISMISS = 50,
  UI_EVENT_THEME = 51,
  UI_EVENT_PROFILE_SAVE = 52,
  UI_EVENT_PROFILE_SYMBOL = 53,
  UI_EVENT_PROFILE_CLASS = 54,
  UI_EVENT_CONTACT_LOOKUP = 55,
  UI_EVENT_CONTACT_EDIT = 56,
  UI_EVENT_SETUP = 57,
  UI_EVENT_ROW_STAR = 58,
  UI_EVENT_ROW_PICK = 59,
  UI_EVENT_ROW_READ = 60,
  UI_EVENT_ROW_TRASH = 61,
  UI_EVENT_PICK_ALL = 62,
  UI_EVENT_PICKED_BULK = 63,
  UI_EVENT_LIVE_MAIL = 64,
  UI_EVENT_SOUND_CHOICE = 65,
  UI_EVENT_SOUND_VOLUME = 66,
  UI_EVENT_SOUND_TEST = 67,
  UI_EVENT_UPDATE = 68,
  UI_EVENT_MENU = 69,
  UI_EVENT_COPY_TEXT = 70,
  UI_EVENT_TITLEBAR = 71,
  UI_EVENT_BULK = 72,
  UI_EVENT_SECURITY = 73,
  UI_EVENT_LIST = 74,
  UI_EVENT_HELP = 75,
  UI_EVENT_SETTINGS_SECTION = 76,
  UI_EVENT_TX_WALLET = 77,
  UI_EVENT_LEGACY_IMPORT = 78,
  UI_EVENT_TO_PICK = 79,
  UI_EVENT_QUERY = 80,
  UI_EVENT_CORE_PROGRESS = 81,
  UI_EVENT_WALLET_RECEIPT = 82,
  UI_EVENT_ROW_DOWNLOAD = 83,
  UI_EVENT_SEARCH_CLEAR = 84,
  UI_EVENT_SEND_CANCEL = 85,
  UI_EVENT_SEND_OPEN = 86,
  UI_EVENT_SEND_RETRY = 87,
  UI_EVENT_SEND_STOP = 88,
  UI_EVENT_SEND_STOP_CONFIRM = 89,
  UI_EVENT_SEND_STOP_CANCEL = 90,
  UI_EVENT_SEND_DISMISS = 91,
  UI_EVENT_DOC_SELECTION = 92,
  UI_EVENT_SERVER = 200,
};

// Key codes of UI_EVENT_KEY (first argument) and its modifier bits (second).
enum : int32_t {
  UI_KEY_BACKSPACE = 1,
  UI_KEY_DELETE = 2,
  UI_KEY_LEFT = 3,
  UI_KEY_RIGHT = 4,
  UI_KEY_HOME = 5,
  UI_KEY_END = 6,
  UI_KEY_ENTER = 7,
  UI_KEY_ESCAPE = 8,
  UI_KEY_TAB = 9,
  UI_KEY_A = 10,
  UI_KEY_C = 11,
  UI_KEY_X = 12,
  UI_KEY_V = 13,
  UI_KEY_UP = 14,
  UI_KEY_DOWN = 15,
  UI_KEY_N = 16,
  UI_KEY_F = 17,
  UI_KEY_R = 18,
  UI_KEY_MOD_CTRL = 1 << 0,
  UI_KEY_MOD_SHIFT = 1 << 1,
};

enum : int {
  UI_EVENT_RING_SIZE = 32,
  UI_PASTE_MAX = 16384,
  UI_DIALOG_PATHS_MAX = 33,
  UI_PATH_SIZE = 256,
  SEND_PROGRESS_SERVERS = 25,
};

// One server of a send, as the task's result text reports it.
struct SendServerProgress {
  int32_t node;     // "kaldu_id"
  int32_t percent;  // "percent"
  int32_t retries;  // "retries"
  int32_t ok;       // "ok": 1 only for the JSON value true
  int64_t bytes_completed;
  int64_t bytes_total;
  char state[24];
};

// The progress of one send (task_progress.h fills it from a task read).
struct SendProgress {
  int32_t status;  // the task read's status code
  int32_t stage_percent;
  int32_t upload_percent;
  int32_t servers_completed;
  int32_t server_count;  // below 1 in the text: the number of entries read
  int32_t server_rows;   // the entries of "servers" read into `servers`
  int32_t file_index;
  int32_t file_count;
  char phase[24];
  char text[256];  // the task's message
  SendServerProgress servers[SEND_PROGRESS_SERVERS];
  int32_t too_late_to_cancel;  // "cancellable" was the JSON value false
  int32_t task_progress;       // 0..100; written from poll results (servers done x 100 / total)
  int32_t percent_floor;       // the percent this send showed before; what it shows never drops below
};

// Argument layouts by kind. Clicks and most input kinds use `click`; the
// list key of row kinds (7, 58..61, 83) is the u64 at the third argument.
struct UiEventClick {
  int32_t first;
  int32_t second;
  int32_t third;
  int32_t fourth;  // UI_EVENT_FIELD: word-select flag
};

struct UiEventRowClick {
  int32_t position;
  int32_t second;
  uint64_t key;  // at the place of the third argument
};

// UI_EVENT_JOB_DONE. `kind` lets the handler release a requester whose result
// is missing.
struct UiEventJobDone {
  int64_t sequence;
  int32_t status;  // CoreCode; CORE_CODE_FAILED when the job has no result
  JobResult* result;
  int32_t kind;  // JobKind
};

// UI_EVENT_TRANSFER_PROGRESS: sequence -1, -2, -3 are the update download's
// three parts.
struct UiEventTransfer {
  int64_t sequence;
  int32_t percent;
  uint64_t bytes_done;
  uint64_t bytes_total;
};

// UI_EVENT_SEND_PROGRESS.
struct UiEventSendProgress {
  int64_t sequence;
  SendProgress progress;
};

// UI_EVENT_TEXT: one UTF-8 character.
struct UiEventText {
  char bytes[4];
  int32_t length;
};

// UI_EVENT_PASTE.
struct UiEventPaste {
  char text[UI_PASTE_MAX];
  int32_t length;
};

// UI_EVENT_LIST_MEASURED.
struct UiEventMeasured {
  float content_height;
  float viewport_height;
};

// UI_EVENT_FILE_DIALOG_DONE.
struct UiEventFileDialog {
  int32_t count;
  char paths[UI_DIALOG_PATHS_MAX][UI_PATH_SIZE];
  int32_t too_many;
  int32_t path_too_long;
  int32_t dialog_kind;  // FileDialogKind
};

// UI_EVENT_LIVE_MAIL.
struct UiEventLiveMail {
  int32_t connected;  // 1 up, 0 down
  int32_t new_mail;   // 1 for "new-mail"
  char guid[40];
  int64_t sender_serial;
  int32_t mail_changed;  // 1 for "mail-changed"
};

// UI_EVENT_CORE_PROGRESS.
struct UiEventCoreProgress {
  int32_t first;
  int32_t second;
  int32_t third;
};

struct UiEvent {
  int32_t kind;
  union {
    UiEventClick click;
    UiEventRowClick row;
    UiEventJobDone job_done;
    UiEventTransfer transfer;
    UiEventSendProgress send_progress;
    UiEventText text;
    UiEventPaste paste;
    UiEventMeasured measured;
    UiEventFileDialog file_dialog;
    UiEventLiveMail live_mail;
    UiEventCoreProgress core_progress;
    float scroll_delta[2];  // UI_EVENT_LIST_SCROLL_DRAG: the second one
  } args;
};

// The queue of UI events. Lives inside AppState; `lock` is constructed with
// the state and never zero-filled by ui_event_ring_clear.
struct UiEventRing {
  Mutex lock;
  int32_t read_index OMBRIX_GUARDED_BY(lock);   // oldest queued event, 0..31
  int32_t write_index OMBRIX_GUARDED_BY(lock);  // slot of the next event, 0..31
  int32_t count OMBRIX_GUARDED_BY(lock);        // 0..32
  UiEvent slots[UI_EVENT_RING_SIZE] OMBRIX_GUARDED_BY(lock);
  // Whom app_core_progress wakes after its push: the job system of the frame
  // loop and its registered wake event type. Set and read under `lock`, so a
  // shut-down that sets the system to none before freeing it never races a
  // wake.
  JobSystem* wake_system OMBRIX_GUARDED_BY(lock);
  uint32_t wake_type OMBRIX_GUARDED_BY(lock);
};

// Ring operations
// Zero-fills indexes, count, slots and the wake target.
void ui_event_ring_clear(UiEventRing* ring);
// 0 queued; 4 (CORE_CODE_NO_MEMORY) the ring holds 32 events and nothing is
// queued; 1 missing ring or event.
int32_t ui_event_ring_push(UiEventRing* ring, const UiEvent* event);
// Moves up to `max` events, oldest first, into `out`; returns the number
// moved (0 for a missing argument, max <= 0 or an empty ring).
int32_t ui_event_ring_drain(UiEventRing* ring, UiEvent* out, int32_t max);

// Wake target
// Sets (system and type) or clears (null system) whom core progress wakes.
void ui_event_ring_set_wake(UiEventRing* ring, JobSystem* system, uint32_t wake_type);
// Pushes one SDL user event of `wake_type` so the GUI's event wait returns;
// nothing for type 0. Touches only SDL's event queue (any thread).
void ui_event_wake_push(uint32_t wake_type);
