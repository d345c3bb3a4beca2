/*
 * Parses the command line into AppOptions and supplies the help, notice, path and callback helpers
 * around the application record. Parsing is one pass: app_options_parse handles the plain flags
 * and the automation option itself and passes what is left to value_option, which may move the
 * loop's index past a separate value. Outcomes travel as exit codes, with APP_CONTINUE for going
 * on, so a refused argument ends the pass at once and leaves the record partly filled.
 * app_args_text reads argv afresh and not the parsed record. The callbacks reach the application
 * only through the context pointer they are given.
 */
#include "gui/shell/app.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "gui/automation/automation.h"
#include "gui/shell/live_events.h"
#include "gui/shell/skerro_log.h"
#include "updates/update_recovery.h"

namespace {

// These are plain texts, not printf formats: a percent sign other than "%s" prints as it stands.
// print_help replaces only the first "%s" of a line, so a line can name the program once.
constexpr const char* kHelpLines[] = {
    "skerro " SKERRO_VERSION_TEXT " \xe2\x80\x94 live mail chrome (P5)\n",
    "Usage: %s [--version] [--help] [--hidden] [--first-frame-exit]\n",
    "            [--screenshot=PATH.bmp] [--screenshot-after-ms=N]\n",
    "            [--core=inproc|fake|rest] [--core-port N] [--core-token T]\n",
    "            [--core-exe PATH] [--data-dir DIR] [--automation[=NAME]]\n",
    "            [--self-test] [--theme=ID] [--window=WxH] [--start=PAGE]\n",
    "  --self-test   check that the data folder and its own folders resolve; exit 0, else 3\n",
    "  --theme=ID    the theme for this start instead of the saved one\n",
    "  --window=WxH  the window size (at least 640x300; default 1440x900)\n",
    "  --start=PAGE  open on a screen: contacts, wallet, transactions, profile, help,\n",
    "                settings[:N], compose, setup[:N], identity[:N] and others\n",
    "  --automation  TEST USE ONLY: take commands on the per-user Unix socket\n",
    "                $XDG_RUNTIME_DIR/ombrix-automation-<NAME or pid> (else DIR/automation/...; ombrix-automation)\n",
    "  Ctrl +/-, Ctrl+wheel: resize and zoom the app; Ctrl+0: reset\n",
    "  Shift+wheel: move the window left/right\n",
    "  --core=inproc in-process desktop_api + native transport (default)\n",
    "  --core=fake   compiled-in sample data\n",
    "  --core=rest   talk to core.exe: attach to --core-port, else to the port\n",
    "                in DIR/Client_Data/core.port if it answers, else spawn\n",
    "                --core-exe with -port N -data-dir DIR and a fresh session token.\n",
    "  --data-dir    default: the directory containing %s\n",
    "  --core-exe    default: <exe dir>/core.exe, then <exe dir>/backend/core.exe, then (none)\n",
};

// The help names the program as it was run (its file name, without the
// folder); a line with "%s" takes that name.
void print_help(const char* argv0) {
  const char* program = argv0 && argv0[0] ? argv0 : "Ombrix";
  const char* slash = std::strrchr(program, '/');
  // A name that ends in a slash has nothing after it and is kept whole; "/opt/app/Ombrix" becomes
  // "Ombrix".
  if (slash && slash[1]) program = slash + 1;
  for (const char* line : kHelpLines) {
    const char* name = std::strstr(line, "%s");
    if (!name) {
      std::fputs(line, stdout);
      continue;
    }
    std::fwrite(line, 1, static_cast<size_t>(name - line), stdout);
    std::fputs(program, stdout);
    std::fputs(name + 2, stdout);
  }
  std::fflush(stdout);
}

bool starts_with(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// The value of `--name=VALUE` or `--name VALUE` (the next argument, when one
// follows; *index then moves past it). Null when the argument is neither.
const char* option_value(int argc, char** argv, int* index, const char* name) {
  // The character after the name decides the match. For "--screenshot-after-ms=50" and the name
  // "--screenshot" it is '-', so the answer is null and value_option goes on to the longer option.
  // A name given as the last argument without a value is null too, and ends as an unknown
  // argument.
  const char* arg = argv[*index];
  const size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0) return nullptr;
  if (arg[n] == '=') return arg + n + 1;
  if (arg[n] == '\0' && *index + 1 < argc) return argv[++*index];
  return nullptr;
}

// Reads leading digits and ignores what follows, so "250ms" gives 250; text without a number gives
// 0.
int32_t decimal(const char* text) { return (int32_t)std::strtol(text, nullptr, 10); }

// Width and height are stored together or not at all. "800x600" is taken, while "600x400" is below
// the minimum width and leaves the earlier size in place. A refused size does not stop the parse.
void window_option(const char* value, AppOptions* out) {
  int w = 0, h = 0;
  if (std::sscanf(value, "%dx%d", &w, &h) != 2) return;
  if (w < APP_MIN_WINDOW_WIDTH || h < APP_MIN_WINDOW_HEIGHT) return;
  out->window_width = w;
  out->window_height = h;
}

// APP_CONTINUE when the core mode is one this program offers.
int core_mode_option(const char* mode, AppOptions* out) {
  // Tested apart from the general check only to log its own message; the exit code is the same.
  if (std::strcmp(mode, "sdk") == 0) {
    skerro_log("--core=sdk is not allowed on desktop (separate programs)");
    return APP_EXIT_BAD_COMMAND_LINE;
  }
  if (std::strcmp(mode, "fake") != 0 && std::strcmp(mode, "rest") != 0 && std::strcmp(mode, "inproc") != 0) {
    skerro_log("--core must be inproc, fake, or rest");
    return APP_EXIT_BAD_COMMAND_LINE;
  }
  str_copy_bounded(out->core_mode, sizeof out->core_mode, mode);
  return APP_CONTINUE;
}

int automation_option(const char* arg, AppOptions* out) {
  out->automation = 1;
  // The caller passes just "--automation" or "--automation=...", so this character is either the
  // end of the text or '='. The bare form leaves automation_name empty.
  if (arg[std::strlen("--automation")] != '=') return APP_CONTINUE;
  const char* name = arg + std::strlen("--automation=");
  if (!automation_name_valid(name)) {
    skerro_log("--automation=NAME: 1 to %d of A-Z a-z 0-9 . _ -", AUTOMATION_NAME_MAX);
    return APP_EXIT_BAD_COMMAND_LINE;
  }
  str_copy_bounded(out->automation_name, sizeof out->automation_name, name);
  return APP_CONTINUE;
}

// The options that carry a value; APP_CONTINUE when taken, APP_EXIT_* to end,
// 0 when the argument is none of them.
int value_option(int argc, char** argv, int* i, AppOptions* out) {
  const char* arg = argv[*i];
  const char* v = nullptr;
  if (starts_with(arg, "--theme=")) {
    // The offsets added to arg in this chain are the prefix lengths including '=', 8 for
    // "--theme=", and must change along with the prefix.
    str_copy_bounded(out->theme, sizeof out->theme, arg + 8);
  } else if (starts_with(arg, "--window=")) {
    window_option(arg + 9, out);
  } else if (starts_with(arg, "--start=")) {
    str_copy_bounded(out->start_page, sizeof out->start_page, arg + 8);
  } else if ((v = option_value(argc, argv, i, "--screenshot"))) {
    str_copy_bounded(out->screenshot, sizeof out->screenshot, v);
    // Asking for a screenshot also sets the exit flag, so --first-frame-exit need not be given as
    // well.
    out->first_frame_exit = 1;
  } else if (starts_with(arg, "--screenshot-after-ms=")) {
    out->screenshot_delay_ms = decimal(arg + 22);
  } else if (starts_with(arg, "--core=")) {
    return core_mode_option(arg + 7, out);
  } else if ((v = option_value(argc, argv, i, "--core-port"))) {
    // "random" is compared first because decimal would turn it into 0, which stands for no port.
    out->core_port = std::strcmp(v, "random") == 0 ? APP_CORE_PORT_RANDOM : decimal(v);
  } else if ((v = option_value(argc, argv, i, "--core-token"))) {
    str_copy_bounded(out->core_token, sizeof out->core_token, v);
  } else if ((v = option_value(argc, argv, i, "--core-exe"))) {
    str_copy_bounded(out->core_exe, sizeof out->core_exe, v);
  } else if ((v = option_value(argc, argv, i, "--data-dir"))) {
    str_copy_bounded(out->data_dir, sizeof out->data_dir, v);
  } else {
    return 0;
  }
  return APP_CONTINUE;
}

}  // namespace

int app_options_parse(int argc, char** argv, AppOptions* out) {
  // Clearing must come before the defaults below. It also leaves every option that is not given as
  // empty text or 0.
  std::memset(out, 0, sizeof *out);
  str_copy_bounded(out->core_mode, sizeof out->core_mode, "inproc");
  out->window_width = APP_DEFAULT_WINDOW_WIDTH;
  out->window_height = APP_DEFAULT_WINDOW_HEIGHT;
  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--update-recovery-failed") == 0) {
      out->update_recovery_failed = 1;
    } else if (std::strcmp(arg, "--self-test") == 0) {
      out->self_test = 1;
    } else if (std::strcmp(arg, "--version") == 0 || std::strcmp(arg, "-V") == 0) {
      std::printf("skerro %s\n", SKERRO_VERSION_TEXT);
      std::fflush(stdout);
      return APP_EXIT_OK;
    } else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      print_help(argv[0]);
      return APP_EXIT_OK;
    } else if (std::strcmp(arg, "--first-frame-exit") == 0) {
      out->first_frame_exit = 1;
    } else if (std::strcmp(arg, "--hidden") == 0) {
      out->hidden = 1;
    } else if (std::strcmp(arg, "--automation") == 0 || starts_with(arg, "--automation=")) {
      if (automation_option(arg, out) != APP_CONTINUE) return APP_EXIT_BAD_COMMAND_LINE;
    } else {
      const int taken = value_option(argc, argv, &i, out);
      // APP_CONTINUE is -1 and 0 means not recognised, so what remains after both tests is an exit
      // code. For that reason value_option cannot hand back APP_EXIT_OK, which is also 0.
      if (taken == APP_CONTINUE) continue;
      if (taken != 0) return taken;
      skerro_log("unknown argument %s (try --help)", arg);
      return APP_EXIT_BAD_COMMAND_LINE;
    }
  }
  return APP_CONTINUE;
}

void app_args_text(int argc, char** argv, char* out, size_t size) {
  if (!out || size == 0) return;
  out[0] = '\0';
  size_t used = 0;
  for (int i = 1; i < argc; i++) {
    // The access token never leaves the process in a helper's command line.
    if (std::strcmp(argv[i], "--core-token") == 0) {
      // Skips the token that follows as its own argument; the joined form is dropped by the test
      // below.
      i++;
      continue;
    }
    if (starts_with(argv[i], "--core-token=")) continue;
    // Two quotes, plus a blank unless this is the first argument. With size 10, "ab" needs 4 and
    // "cd" needs 5, which makes 9 characters and leaves one byte for the terminator.
    const size_t need = std::strlen(argv[i]) + 2 + (used ? 1 : 0);
    // Stops at the first argument that does not fit, even if a later one would, so the text has no
    // gap before the cut.
    if (used + need >= size) break;
    used += (size_t)std::snprintf(out + used, size - used, "%s\"%s\"", used ? " " : "", argv[i]);
  }
}

void app_mailbox_failure_notice(const char* data_dir, const char* reason, int already_open, int to_stderr,
                                char* out, size_t size) {
  char notice[APP_NOTICE_MAX + 1];
  // path_last_component reads its argument without a null test, so a null folder becomes empty
  // text here.
  const char* dir = data_dir ? data_dir : "";
  if (already_open) {
    std::snprintf(notice, sizeof notice, "This mailbox (%s) is already open in another Ombrix window.",
                  path_last_component(dir));
    skerro_log("This mailbox (%s) is already open in another Ombrix window.", path_last_component(dir));
  } else {
    std::snprintf(notice, sizeof notice,
                  "Ombrix could not open this mailbox: %s\n\nSee Client_Data/main.log and Client_Data/skerro.log in %s.",
                  reason && reason[0] ? reason : "unknown error", dir);
    // The reason and the folder go into the notice only; this log line carries neither.
    skerro_log("Ombrix could not open this mailbox: see diagnostic logs.");
  }
  if (to_stderr) {
    std::fprintf(stderr, "%s\n", notice);
    std::fflush(stderr);
  }
  if (out && size > 0) str_copy_bounded(out, size, notice);
}

// The last separator is dropped as well: "/usr/bin/app" gives "/usr/bin", and "/app" gives empty
// text. `out` is cleared before `path` is read, so the two must not share memory.
void path_dir_copy(const char* path, char* out) {
  out[0] = '\0';
  if (!path) return;
  const char* slash = std::strrchr(path, '/');
  const char* backslash = std::strrchr(path, '\\');
  // Takes the later of the two separators, or the one that exists; with neither, the result is
  // null. "C:\a/b" is cut at the '/'.
  const char* last = !slash ? backslash : !backslash ? slash : slash > backslash ? slash : backslash;
  if (!last) return;
  size_t n = (size_t)(last - path);
  if (n > 255) n = 255;
  std::memcpy(out, path, n);
  out[n] = '\0';
}

// The answer points into `path` and lives only as long as it does. `path` must not be null; one
// that ends in a separator gives empty text.
const char* path_last_component(const char* path) {
  const char* last = path;
  for (const char* p = path; *p; p++)
    if (*p == '/' || *p == '\\') last = p + 1;
  return last;
}

void app_exe_dir(char* out, const char* argv0) {
  char exe[1024];
  out[0] = '\0';
  if (app_exe_path(exe, sizeof exe) > 0) path_dir_copy(exe, out);
  // Reached with empty text when the program's path was not available or had no folder part. A
  // bare "Ombrix" in argv0 has no separator, so `out` then stays empty.
  if (out[0] == '\0' && argv0) path_dir_copy(argv0, out);
}

// A null message_id means the mail changed without one message to name; sender_serial is then not
// used. `context` must be the App pointer itself, since it is cast back unchecked.
void live_bridge_on_mail(void* context, const char* message_id, uint32_t sender_serial) {
  App* app = static_cast<App*>(context);
  if (!app || !app->live) return;
  if (message_id)
    live_post_new_mail(app->live, message_id, sender_serial);
  else
    live_post_mail_changed(app->live);
}

void app_core_progress_cb(void* context, int32_t done, int32_t total, int32_t phase) {
  App* app = static_cast<App*>(context);
  if (!app) return;
  // The wake target (the job system) is read under the ring's lock there.
  app_core_progress(&app->state, done, total, phase);
}
