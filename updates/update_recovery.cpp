/*
 * Builds a PowerShell script from quoted values and a fixed body, writes it into the updates
 * folder, and asks a platform hook to run it, plainly at exit or in recovery mode at start-up.
 * Install goes through build, write and launch, while resume reuses the script it finds on disk.
 * Text values pass through ps_literal before they enter script or command, and one that exceeds
 * its limit stops the whole operation. Both hooks refuse on this platform, so install returns 0
 * even after the script was written, and resume returns -1 once it finds a trace.
 */
#include "updates/update_recovery.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "core/file_io.h"
#include "core/fs_durable.h"
#include "core/paths.h"
#include "core/platform.h"

namespace {

// The installer body the header is followed by.
const char kScriptBody[] =
#include "updates/recover_ombrix_body.inc"
    ;

// UTF-8 mark. Windows PowerShell reads a script file without it in the system's ANSI code page,
// which would garble non-ASCII paths in the header.
const unsigned char kByteOrderMark[3] = {0xEF, 0xBB, 0xBF};

// A PowerShell single-quoted literal: quotes around, each quote doubled.
// False when the literal would be longer than `limit`.
bool ps_literal(const char* value, size_t limit, std::string* out) {
  std::string literal = "'";
  for (const char* p = value; *p != '\0'; p++) {
    literal += *p;
    if (*p == '\'') literal += '\'';
  }
  literal += '\'';
  // The size counts the enclosing quotes and the doubled ones: o'b becomes 'o''b', 6 characters.
  // On refusal `out` keeps its earlier content.
  if (literal.size() > limit) return false;
  *out = std::move(literal);
  return true;
}

// Finished literals, enclosing quotes included, so the builder appends them to the script without
// further escaping.
struct HeaderValues {
  std::string log, package, target, sha, program, args, updates, server, root;
};

bool quote_params(const RecoveryScriptParams& p, HeaderValues* v) {
  char updates[PATHS_MAX + 1], server[PATHS_MAX + 1], root[PATHS_MAX + 1];
  if (paths_updates_dir(updates, sizeof updates) != 0 || paths_server_dir(server, sizeof server) != 0 ||
      paths_install_dir(root, sizeof root) != 0)
    return false;
  // A terminated 256-byte path can't reach its limit, since 255 quotes give 255 * 2 + 2 = 512,
  // below 517. The 72-byte hash field can: 38 quotes already give 78, above 77.
  return ps_literal(p.log, RECOVERY_PATH_LITERAL_MAX, &v->log) &&
         ps_literal(p.package, RECOVERY_PATH_LITERAL_MAX, &v->package) &&
         ps_literal(p.target, RECOVERY_PATH_LITERAL_MAX, &v->target) &&
         ps_literal(p.sha256, RECOVERY_SHA_LITERAL_MAX, &v->sha) &&
         ps_literal(p.program, RECOVERY_PATH_LITERAL_MAX, &v->program) &&
         ps_literal(p.program_args, RECOVERY_ARGS_LITERAL_MAX, &v->args) &&
         ps_literal(updates, RECOVERY_FOLDER_LITERAL_MAX, &v->updates) &&
         ps_literal(server, RECOVERY_FOLDER_LITERAL_MAX, &v->server) &&
         ps_literal(root, RECOVERY_FOLDER_LITERAL_MAX, &v->root);
}

bool updates_child(const char* name, char* out, size_t size) {
  char updates[PATHS_MAX + 1];
  return paths_updates_dir(updates, sizeof updates) == 0 && path_join(out, size, updates, name) == 0;
}

// Writes the byte-order mark and the text to the temporary file, syncs it
// and renames it over the script.
bool write_script(const char* tmp, const char* script, const char* text, size_t length) {
  // A temporary file left by an interrupted write is truncated and reused; a symbolic link at that
  // name makes the open fail.
  const int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, FILE_IO_FILE_MODE);
  if (fd < 0) return false;
  bool ok = file_io_write_all(fd, kByteOrderMark, sizeof kByteOrderMark) && file_io_write_all(fd, text, length) &&
            fs_fsync_retry(fd) == 0;
  // A write error may surface only at close, so it also blocks the rename and the earlier script
  // stays in place.
  if (close(fd) != 0) ok = false;
  return ok && rename(tmp, script) == 0;
}

#ifdef OMBRIX_FAILPOINTS
std::mutex g_launch_mutex;
std::string g_last_command;
uint32_t g_helper_count = 0;
uint32_t g_installer_count = 0;
#endif

}  // namespace

int64_t app_process_id() { return (int64_t)getpid(); }

int app_exe_path(char* out, size_t size) {
  if (out == nullptr || size == 0) return -1;
  const ssize_t n = readlink("/proc/self/exe", out, size);
  // readlink adds no terminator and cuts a long path silently, so a result that fills the whole
  // buffer may be incomplete and is refused.
  if (n <= 0 || (size_t)n >= size) {
    out[0] = '\0';
    return -1;
  }
  out[n] = '\0';
  return (int)n;
}

size_t update_recovery_script_build(const RecoveryScriptParams* params, char* out, size_t size) {
  if (out == nullptr || size == 0) return 0;
  out[0] = '\0';
  HeaderValues v;
  if (params == nullptr || !quote_params(*params, &v)) return 0;
  // PowerShell accepts a script's param block only ahead of its other statements, so this text has
  // to come first.
  std::string text = "param([switch]$Recover,[long]$WaitPid=0)\n$ErrorActionPreference='Stop'\n";
  text += "$log=" + v.log + "; $pkg=" + v.package + "; $target=" + v.target + "; $sha=" + v.sha +
          "; $exe=" + v.program + "; $exeArgs=" + v.args + "; $parent=" + std::to_string(params->parent_pid) + "\n";
  text += "$updates=" + v.updates + "; $server=" + v.server + "; $dataRoot=" + v.root + "; $bundle=$" +
          (params->bundle ? "true" : "false") + "\n";
  // With the 'Stop' preference a failed log write would end the script; the empty catch lets the
  // install go on without that log line.
  text += "function L($m) { try { Add-Content -LiteralPath $log -Value ((Get-Date -Format s)+' '+$m) } catch {} }\n";
  text += kScriptBody;
  if (text.size() >= size) return 0;
  memcpy(out, text.c_str(), text.size() + 1);
  return text.size();
}

int update_recovery_launch(const char* script_path, bool recover) {
  if (script_path == nullptr) return 0;
  std::string script;
  if (!ps_literal(script_path, RECOVERY_FOLDER_LITERAL_MAX, &script)) return 0;
  const std::string pid = std::to_string(app_process_id());
  std::string command;
  if (!recover) {
    command = "& " + script + " -WaitPid " + pid;
  } else {
    char program[PATHS_MAX + 1], root[PATHS_MAX + 1];
    if (app_exe_path(program, sizeof program) <= 0 || paths_install_dir(root, sizeof root) != 0) return 0;
    std::string quoted_program, quoted_args;
    const std::string args = std::string("--data-dir \"") + root + "\"";
    if (!ps_literal(program, RECOVERY_FOLDER_LITERAL_MAX, &quoted_program) ||
        !ps_literal(args.c_str(), RECOVERY_RECOVER_ARGS_LITERAL_MAX, &quoted_args))
      return 0;
    // $code starts at 4, so a script host that fails to start counts as a failed recovery. Codes 0
    // and 6 leave the program unstarted, 5 starts it with the plain arguments, and other codes put
    // --update-recovery-failed in front of them.
    command = "$ErrorActionPreference='Stop'; $code=4; try { & powershell.exe -NoProfile -NonInteractive "
              "-ExecutionPolicy Bypass -File " +
              script + " -Recover -WaitPid " + pid + "; $code=$LASTEXITCODE } catch {}; $a=" + quoted_args +
              "; if($code -notin @(0,6)){if($code -ne 5){$a='--update-recovery-failed '+$a}; Start-Process "
              "-FilePath " +
              quoted_program + " -ArgumentList $a}";
  }
  // The longest literals of the recovery form add up to 8197 + 8197 + 8297 = 24691, which leaves
  // 308 characters for the fixed text and the process id.
  if (command.size() >= RECOVERY_COMMAND_MAX) return 0;
  return platform_launch_update_helper(command.c_str(), 0) >= 0 ? 1 : 0;
}

int update_recovery_resume() {
  char journal[PATHS_MAX + 1], script[PATHS_MAX + 1], maintenance[PATHS_MAX + 1];
  if (!updates_child(RECOVERY_JOURNAL_FILE, journal, sizeof journal) ||
      !updates_child(RECOVERY_SCRIPT_FILE, script, sizeof script) ||
      !updates_child(RECOVERY_MAINTENANCE_FILE, maintenance, sizeof maintenance))
    return -1;
  if (!platform_path_exists(journal) && !platform_path_exists(maintenance)) return 0;
  // The script on disk is run as it stands, not rebuilt, because its header holds the values of
  // the install that was interrupted.
  if (platform_path_exists(script) && !file_io_is_dir(script) && update_recovery_launch(script, true) == 1) return 1;
  return -1;
}

int update_recovery_script_install(const RecoveryScriptParams* params) {
  if (params == nullptr || params->package[0] == '\0' || params->target[0] == '\0' || params->sha256[0] == '\0')
    return 0;
  std::unique_ptr<char[]> text(new char[RECOVERY_SCRIPT_MAX]);
  // Built before the disk is touched, so a value above its limit leaves folder and script
  // unchanged.
  const size_t length = update_recovery_script_build(params, text.get(), RECOVERY_SCRIPT_MAX);
  if (length == 0) return 0;
  char updates[PATHS_MAX + 1], journal[PATHS_MAX + 1], tmp[PATHS_MAX + 1], script[PATHS_MAX + 1];
  if (paths_updates_dir(updates, sizeof updates) != 0 || file_io_make_dir(updates, true) != RESULT_SUCCESS) return 0;
  if (!updates_child(RECOVERY_JOURNAL_FILE, journal, sizeof journal) ||
      !updates_child(RECOVERY_SCRIPT_TMP_FILE, tmp, sizeof tmp) ||
      !updates_child(RECOVERY_SCRIPT_FILE, script, sizeof script))
    return 0;
  // An unfinished install: the next start resumes it with the script it has.
  if (platform_path_exists(journal)) return 0;
  if (!write_script(tmp, script, text.get(), length)) return 0;
  return update_recovery_launch(script, false);
}

// ---------------------------------------------------------------------------
// Platform hooks: this platform has no script host.

int platform_launch_update_helper(const char* command, uint32_t flags) {
  (void)flags;
#ifdef OMBRIX_FAILPOINTS
  std::lock_guard<std::mutex> lock(g_launch_mutex);
  g_last_command = command != nullptr ? command : "";
  g_helper_count++;
#else
  (void)command;
#endif
  return -1;
}

int platform_launch_component_installer(const UpdateTransaction* txn, const char* data_folder,
                                        const char* client_program_path, const char* working_folder, uint32_t flags) {
  (void)txn, (void)data_folder, (void)client_program_path, (void)working_folder, (void)flags;
#ifdef OMBRIX_FAILPOINTS
  std::lock_guard<std::mutex> lock(g_launch_mutex);
  g_installer_count++;
#endif
  return 0;
}

#ifdef OMBRIX_FAILPOINTS
void platform_launch_test_reset() {
  std::lock_guard<std::mutex> lock(g_launch_mutex);
  g_last_command.clear();
  g_helper_count = 0;
  g_installer_count = 0;
}

void platform_launch_test_last_command(char* out, size_t size) {
  std::lock_guard<std::mutex> lock(g_launch_mutex);
  if (out != nullptr && size > 0) str_copy_trunc(out, g_last_command.c_str(), size);
}

uint32_t platform_launch_test_update_helper_count() {
  std::lock_guard<std::mutex> lock(g_launch_mutex);
  return g_helper_count;
}

uint32_t platform_launch_test_installer_count() {
  std::lock_guard<std::mutex> lock(g_launch_mutex);
  return g_installer_count;
}
#endif
