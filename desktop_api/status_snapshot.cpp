/*
 * Gathers one status picture of the core: node answers, receiving, start-up progress, running
 * sends and how the coin files are stored. The entry point zeroes the snapshot, then helpers each
 * fill their own part, so a part that cannot be read mostly stays zero. Order matters: the echo
 * result decides how mail nodes are judged, and the security text grows by appending. Taking a
 * snapshot is not purely a read, since it may recover or park interrupted coin exports and feeds
 * echo results into the node health record.
 */
#include "desktop_api/status_snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "coins/coin_export.h"
#include "coins/echo.h"
#include "coins/health.h"
#include "coins/locker_download.h"
#include "coins/locker_journal.h"
#include "coins/t10_session.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "core/file_io.h"
#include "core/node_list.h"
#include "core/task_file.h"
#include "desktop_api/boot_sequence.h"
#include "desktop_api/context_flags.h"
#include "desktop_api/inproc_context.h"
#include "desktop_api/security_ops.h"
#include "mail/parent_jobs.h"
#include "mail/send_progress.h"
#include "mail/server_health.h"

namespace {

constexpr uint8_t kEncryptedFirstByte = 10;  // Type 10 coin files
constexpr const char* kHealthArgs = "health args";
constexpr const char* kHealthIdle = "idle";
constexpr const char* kHealthBusy = "busy";
constexpr const char* kHealthStopped = "not running";

// Adds formatted text behind what the buffer already holds, so the buffer must be terminated
// beforehand. Text that does not fit is cut, and a full buffer is left alone: with size 8 and 7
// characters used, nothing is added. Formats may take at most three strings.
void append(char* buffer, size_t size, const char* format, const char* a, const char* b, const char* c) {
  size_t used = strlen(buffer);
  if (used + 1 >= size) return;
  snprintf(buffer + used, size - used, format, a, b, c);
}

// The search is case-sensitive and finds parts of words, which is why the word lists carry both
// spellings or a fragment.
bool contains_any(const char* text, const char* const* words, int count) {
  for (int i = 0; i < count; ++i)
    if (strstr(text, words[i]) != nullptr) return true;
  return false;
}

bool is_retrying(const SendSummaryRecord& record) {
  static const char* const kWords[] = {"Retrying", "retrying", "Send pending"};
  return contains_any(record.message, kWords, 3);
}

bool is_notifying(const SendSummaryRecord& record) {
  // The fragment "otif" matches "Notify" and "notifying" alike.
  static const char* const kWords[] = {"Tell", "tell", "otif"};
  return contains_any(record.message, kWords, 3);
}

// The first match wins, so the order is part of the result. "Send pending" also contains
// "pending"; tested later, it would read "waiting for network" instead of "retrying".
const char* activity_word(const SendSummaryRecord& record) {
  static const char* const kUpload[] = {"stripes", "Upload"};
  static const char* const kStaging[] = {"Staging"};
  static const char* const kPending[] = {"pending"};
  if (is_retrying(record)) return "retrying";
  if (contains_any(record.message, kUpload, 2)) return "uploading";
  if (contains_any(record.message, kStaging, 1)) return "preparing";
  if (is_notifying(record)) return "notifying";
  if (contains_any(record.message, kPending, 1)) return "waiting for network";
  return "working";
}

// ---------------------------------------------------------------------------
// Interrupted coin exports

// The wallets whose export journals the snapshot looks at: the registered
// ones and the Default wallet, where the facade's exports run.
std::vector<std::string> export_wallets() {
  std::vector<std::string> wallets;
  WalletRegistrySnapshot snapshot = {};
  // If the registry cannot be read, the list falls back to the Default wallet alone. Paths are
  // copied into strings because the snapshot is freed right after.
  if (wallet_registry_snapshot(&snapshot) == RESULT_SUCCESS) {
    for (int i = 0; i < snapshot.count; ++i) wallets.emplace_back(snapshot.entries[i].path);
    wallet_registry_snapshot_free(&snapshot);
  }
  const char* default_wallet = inproc_paths()->default_wallet;
  if (default_wallet[0] != '\0') {
    char resolved[WALLET_REGISTRY_PATH_SIZE];
    // The path is resolved first so that it can be compared with the registered ones; if that
    // fails, the unresolved path is used.
    std::string path = wallet_registry_resolve(default_wallet, resolved, sizeof resolved) == RESULT_SUCCESS
                           ? std::string(resolved)
                           : std::string(default_wallet);
    bool listed = false;
    for (const std::string& w : wallets) listed = listed || w == path;
    // Adding a wallet twice would run recovery on its export journal twice in one pass.
    if (!listed) wallets.push_back(path);
  }
  return wallets;
}

// Tries to finish each interrupted export and records what could not be finished. The waiting and
// journal paths are rebuilt on every call, while export_review_path is kept, so the note about a
// parked journal survives later snapshots. Each path holds one text, so a later wallet in the same
// state replaces an earlier one.
void check_interrupted_exports(DesktopApiContext* context) {
  context->export_waiting_path[0] = '\0';
  context->export_journal_path[0] = '\0';
  for (const std::string& wallet : export_wallets()) {
    if (!export_journal_exists(wallet.c_str())) continue;
    CoreResult recovered = export_journal_recover(wallet.c_str());
    // A recovered export needs no note.
    if (recovered == RESULT_SUCCESS) continue;
    char text[DESKTOP_EXPORT_PATH_SIZE] = {};
    // When the check itself fails, the journal is parked for review. Only if parking fails too is
    // the journal's own path reported, so each wallet ends in one of three states: waiting, parked
    // or stuck in place.
    if (export_journal_check_interrupted(wallet.c_str(), recovered, text, sizeof text) != RESULT_SUCCESS) {
      char parked[DESKTOP_EXPORT_PATH_SIZE] = {};
      if (export_journal_park_for_review(wallet.c_str(), parked, sizeof parked) == RESULT_SUCCESS)
        str_copy_trunc(context->export_review_path, parked, sizeof context->export_review_path);
      else
        snprintf(context->export_journal_path, sizeof context->export_journal_path, "%s/.export-journal",
                 wallet.c_str());
    } else {
      // The wallet path stands in when the check gives no text, because an empty path would
      // suppress the note.
      str_copy_trunc(context->export_waiting_path, text[0] != '\0' ? text : wallet.c_str(),
                     sizeof context->export_waiting_path);
    }
  }
}

// ---------------------------------------------------------------------------
// Node echo and mail-capable nodes

void echo_nodes(uint32_t timeout_ms, ApiStatusSnapshot* out) {
  EchoResult echo;
  // On failure echo_performed stays 0, which tells mail_nodes to use the health record instead of
  // an empty answer mask.
  if (echo_parallel(0, 0, timeout_ms, &echo) != RESULT_SUCCESS) return;
  out->echo_performed = 1;
  uint8_t reached[STATUS_NODE_COUNT] = {};
  uint8_t no_reply[STATUS_NODE_COUNT] = {};
  int32_t latency[STATUS_NODE_COUNT] = {};
  for (int n = 0; n < STATUS_NODE_COUNT; ++n) {
    const EchoNodeEntry& node = echo.nodes[n];
    // Every node was asked, so each counts as reached here; whether it answered goes into
    // no_reply. Silent nodes keep a latency of 0.
    reached[n] = 1;
    no_reply[n] = node.replied ? 0 : 1;
    if (!node.replied) continue;
    ++out->nodes_answered;
    // One bit per node number: answers from nodes 0 and 3 alone give 1 + 8 = 9.
    out->answer_mask |= 1u << n;
    out->echo_ms[n] = static_cast<int32_t>(node.response_ms);
    latency[n] = out->echo_ms[n];
  }
  health_update_from_echo(STATUS_NODE_COUNT, reached, no_reply, latency);
}

void mail_nodes(ApiStatusSnapshot* out) {
  uint8_t indexes[STATUS_NODE_COUNT] = {};
  int count = 0;
  mail_servers_copy_indexes(indexes, &count);
  // Capped before the loop so that writes to mail_nodes stay inside the array.
  if (count > STATUS_MAIL_NODES_MAX) count = STATUS_MAIL_NODES_MAX;
  out->mail_node_count = count;
  for (int k = 0; k < count; ++k) {
    int node = indexes[k];
    out->mail_nodes[k] = indexes[k];
    // A fresh echo outranks the health record. The range test comes before the shift, so a node
    // number outside the echoed range counts as down.
    bool up = out->echo_performed ? node < STATUS_NODE_COUNT && (out->answer_mask >> node & 1u) != 0
                                  : health_node_reachable(node) != 0;
    if (!up) continue;
    ++out->mail_nodes_up;
    // This mask goes by position in the list, not by node number. With mail nodes {4, 9} and only
    // node 9 up, it is 2, whereas answer_mask has bit 9 set.
    out->mail_up_mask |= 1u << k;
  }
}

// ---------------------------------------------------------------------------
// Sending

void list_sends(ApiStatusSnapshot* out) {
  ParentJobRef* jobs = nullptr;
  size_t count = 0;
  if (parent_jobs_list_resumable(&jobs, &count) != RESULT_SUCCESS) return;
  // The cap applies to the records, the task ids and the reported number of sends alike, so they
  // stay in step.
  if (count > STATUS_SEND_IDS_MAX) count = STATUS_SEND_IDS_MAX;
  std::vector<SendSummaryRecord> records(count);
  for (size_t i = 0; i < count; ++i) {
    SendSummaryRecord& record = records[i];
    record = {};
    str_copy_trunc(out->send_task_ids[i], jobs[i].task_id, STATUS_TASK_ID_SIZE);
    char status[32];
    int progress = 0;
    if (task_read_status(jobs[i].task_id, status, sizeof status, &progress, record.message, sizeof record.message) !=
        RESULT_SUCCESS) {
      // A job whose status cannot be read is still listed and counted; the mark makes the summary
      // leave out progress it does not know.
      record.finished_or_unknown = 1;
      continue;
    }
    record.percent = progress;
    SendPlacementStatus placement = {};
    // If the lookup fails, both stripe numbers stay 0 and the summary shows the percentage
    // instead.
    if (send_upload_status_for_task(jobs[i].guid, jobs[i].task_id, &placement) == RESULT_SUCCESS) {
      record.stripes_stored = placement.servers_completed;
      record.stripes_total = placement.server_count;
    }
  }
  out->resumable_sends = static_cast<int32_t>(count);
  out->send_task_id_count = static_cast<int32_t>(count);
  if (count > 0) {
    out->first_send_percent = records[0].percent;
    str_copy_trunc(out->first_send_task_id, jobs[0].task_id, sizeof out->first_send_task_id);
  }
  send_summary_text(records.data(), static_cast<int>(count), static_cast<int>(count), out->send_summary,
                    sizeof out->send_summary);
  // The job list belongs to this function after a successful call, and the task ids were copied
  // above, so it can go now.
  free(jobs);
}

// ---------------------------------------------------------------------------
// Coin file security

struct FileCounts {
  int encrypted = 0;
  int plaintext = 0;
  int exported = 0;
  bool unreliable = false;
};

bool is_coin_file_name(const char* name) {
  size_t n = strlen(name);
  // The name needs at least one character before the extension, so a file called just ".bin" is
  // not counted.
  return n > 4 && strcmp(name + n - 4, ".bin") == 0;
}

// Counts one folder's coin files; `by_first_byte` sorts them into encrypted
// and plaintext, else they all count as exported.
void count_folder(const char* wallet, int index, bool by_first_byte, FileCounts* counts) {
  char folder[WALLET_PATH_SIZE];
  if (wallet_folder_path(wallet, index, folder, sizeof folder) != RESULT_SUCCESS) {
    counts->unreliable = true;
    return;
  }
  DIR* dir = opendir(folder);
  if (dir == nullptr) {
    if (errno != ENOENT) counts->unreliable = true;  // a missing folder holds nothing
    return;
  }
  int dir_fd = dirfd(dir);
  bool failed = false;
  for (struct dirent* entry = wallet_dir_next(dir, &failed); entry != nullptr; entry = wallet_dir_next(dir, &failed)) {
    if (!is_coin_file_name(entry->d_name)) continue;
    if (!by_first_byte) {
      ++counts->exported;
      continue;
    }
    // Opening relative to the directory handle keeps the read in the folder being listed.
    // O_NOFOLLOW makes a symbolic link fail to open, which marks the counts unreliable.
    int fd = openat(dir_fd, entry->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    uint8_t first = 0;
    bool read = fd >= 0 && file_io_read_exact(fd, &first, 1);
    if (fd >= 0) close(fd);
    // A file whose first byte cannot be read joins neither group, and the scan goes on with the
    // next one.
    if (!read) {
      counts->unreliable = true;
      continue;
    }
    if (first == kEncryptedFirstByte)
      ++counts->encrypted;
    else
      ++counts->plaintext;
  }
  // A listing that broke off early would otherwise pass for a complete one.
  if (failed) counts->unreliable = true;
  closedir(dir);
}

// Doubt comes first: unreliable counts, an empty path or an unsaved registry give "unknown"
// whatever was counted. For example, 3 encrypted and 1 plaintext file make a mixed wallet.
const char* wallet_state(const DesktopApiContext* context, const char* wallet, const FileCounts& counts) {
  if (counts.unreliable || wallet[0] == '\0' || context->registry_save_failed) return STATUS_WALLET_UNKNOWN;
  const char* state = STATUS_WALLET_NO_COINS;
  if (counts.encrypted > 0 && counts.plaintext > 0)
    state = STATUS_WALLET_MIXED;
  else if (counts.encrypted > 0)
    state = STATUS_WALLET_ENCRYPTED;
  else if (counts.plaintext > 0)
    state = STATUS_WALLET_PLAINTEXT;
  // Overrides both the encrypted and the mixed state, since each has encrypted files the password
  // is not yet confirmed for. Plaintext and empty wallets keep their state.
  if (context->offline_unconfirmed && counts.encrypted > 0) return STATUS_WALLET_UNCONFIRMED;
  return state;
}

void coin_file_security(const DesktopApiContext* context, ApiStatusSnapshot* out) {
  WalletRegistrySnapshot snapshot = {};
  if (wallet_registry_snapshot(&snapshot) != RESULT_SUCCESS) return;
  // Starts at 1 only if there is a wallet and nothing is in doubt; the loop can then only clear
  // it. Without the count test, an empty registry would report everything as encrypted.
  out->all_encrypted = snapshot.count > 0 && !context->registry_save_failed && !context->offline_unconfirmed ? 1 : 0;
  if (snapshot.count > 0)
    str_copy_trunc(out->first_wallet_path, snapshot.entries[0].path, sizeof out->first_wallet_path);
  for (int w = 0; w < snapshot.count; ++w) {
    const WalletRegistryEntry& entry = snapshot.entries[w];
    FileCounts counts;
    for (int index = 0; index < WALLET_FOLDER_COUNT; ++index) {
      // Files in the two export folders are counted without looking at their content, so they do
      // not turn an encrypted wallet into a mixed one.
      bool export_folder = index == WALLET_FOLDER_EXPORT || index == WALLET_FOLDER_EXPORTED;
      count_folder(entry.path, index, !export_folder, &counts);
    }
    const char* state = wallet_state(context, entry.path, counts);
    // Any other state clears the flag, including a wallet without coins.
    if (strcmp(state, STATUS_WALLET_ENCRYPTED) != 0) out->all_encrypted = 0;
    out->encrypted_files += counts.encrypted;
    out->plaintext_files += counts.plaintext;
    out->export_files += counts.exported;
    const char* separator = w == 0 ? "" : " | ";
    // The line joins wallets with " | ", while the details give each wallet its own line followed
    // by its path. Both buffers start empty from the snapshot's memset, which append relies on.
    append(out->security_line, sizeof out->security_line, "%s%s: %s", separator, entry.name, state);
    append(out->security_details, sizeof out->security_details, "%s%s: %s", w == 0 ? "" : "\n", entry.name, state);
    append(out->security_details, sizeof out->security_details, "%s%s%s", "\n", entry.path, "");
    // A download journal no answer can decide stays pending for good.
    for (const std::string& name : locker_download_undecidable(entry.path))
      append(out->security_details, sizeof out->security_details, STATUS_LOCKER_UNDECIDABLE_NOTE, entry.name,
             name.c_str(), "");
    for (const std::string& name : locker_download_left_out(entry.path))
      append(out->security_details, sizeof out->security_details, STATUS_LOCKER_LEFT_OUT_NOTE, entry.name,
             name.c_str(), "");
    // One whose coins the nodes left split waits for a put that may never land.
    for (const LockerSplitJournal& split : locker_download_split(entry.path))
      append(out->security_details, sizeof out->security_details, STATUS_LOCKER_SPLIT_NOTE, entry.name,
             split.name.c_str(), split.coins.c_str());
    // Journals that could never finish stay on view until someone reviews them.
    const int parked = recovery_journal_parked_count(entry.path);
    if (parked > 0) {
      char note[DESKTOP_API_MESSAGE_SIZE];
      recovery_journal_parked_text(parked, note, sizeof note);
      append(out->security_details, sizeof out->security_details, "%s%s: %s", "\n", entry.name, note);
    }
  }
  // `entry` refers into the snapshot, so it is freed only after the last wallet is done.
  wallet_registry_snapshot_free(&snapshot);
}

void append_export_notes(const DesktopApiContext* context, ApiStatusSnapshot* out) {
  const char* notes[3][2] = {{STATUS_EXPORT_REVIEW_NOTE, context->export_review_path},
                             {STATUS_EXPORT_WAITING_NOTE, context->export_waiting_path},
                             {STATUS_EXPORT_LOST_NOTE, context->export_journal_path}};
  for (const auto& note : notes) {
    // An empty path means that state did not occur, so its note is left out.
    if (note[1][0] == '\0') continue;
    size_t used = strlen(out->security_details);
    if (used + 1 < sizeof out->security_details)
      snprintf(out->security_details + used, sizeof out->security_details - used, note[0], note[1]);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Summary line

void send_summary_text(const SendSummaryRecord* records, int record_count, int resumable, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return;
  buffer[0] = '\0';
  // Without an array the count given cannot be used, so it is treated as no records.
  if (records == nullptr) record_count = 0;
  int retrying = 0;
  for (int i = 0; i < record_count; ++i) retrying += is_retrying(records[i]) ? 1 : 0;
  if (resumable > 1) {
    if (retrying > 0)
      snprintf(buffer, size, "Sending %d messages (%d retrying)", resumable, retrying);
    else
      snprintf(buffer, size, "Sending %d message%s", resumable, "s");
    return;
  }
  // A send without a record can still be announced, just without progress.
  if (record_count == 0) {
    snprintf(buffer, size, "Sending %d message%s", resumable, resumable == 1 ? "" : "s");
    return;
  }
  const SendSummaryRecord& first = records[0];
  if (first.finished_or_unknown) {
    snprintf(buffer, size, "Sending 1 message");
  } else if (first.stripes_stored > 0 && first.stripes_total > 0) {
    snprintf(buffer, size, "Sending 1 message: %d of %d stored (%s)", first.stripes_stored, first.stripes_total,
             activity_word(first));
  } else {
    snprintf(buffer, size, "Sending 1 message: %d%% (%s)", first.percent, activity_word(first));
  }
}

void send_summary_text_or_empty(const SendSummaryRecord* records, int record_count, int resumable, char* buffer,
                                size_t size) {
  if (buffer == nullptr || size == 0) return;
  buffer[0] = '\0';
  // With no resumable send the buffer keeps the empty text set above.
  if (resumable > 0) send_summary_text(records, record_count, resumable, buffer, size);
}

// ---------------------------------------------------------------------------
// The snapshot

DesktopApiCode desktop_api_security_status_text(DesktopApiContext* context, uint32_t echo_timeout_ms,
                                                ApiStatusSnapshot* out, DesktopApiResult* result) {
  desktop_api_result_clear(result);
  if (context == nullptr || out == nullptr)
    return desktop_api_result_set(result, DESKTOP_API_BAD_ARGUMENTS, kHealthArgs);
  if (!context->ready) return desktop_api_result_set(result, DESKTOP_API_NOT_READY, "desktop api is not ready");
  memset(out, 0, sizeof *out);
  // A timeout of 0 asks for the default, not for an echo without waiting.
  if (echo_timeout_ms == 0) echo_timeout_ms = STATUS_ECHO_DEFAULT_MS;

  // Runs before offline_unconfirmed is read here and in wallet_state, so whatever it changes shows
  // in this same snapshot.
  desktop_api_offline_recheck(context);

  // Exports are touched only while unlocked, and only if no coin file is encrypted or the
  // session's password is confirmed.
  if (!context_flag_load(context->locked) &&
      (!t10_wallet_has_encrypted_files() || t10_session_state() == T10_CONFIRMED))
    check_interrupted_exports(context);
  out->locked = context_flag_load(context->locked) ? 1 : 0;
  out->offline_unconfirmed = context->offline_unconfirmed ? 1 : 0;
  out->node_count = STATUS_NODE_COUNT;
  if (context->transport_installed) echo_nodes(echo_timeout_ms, out);
  // Must follow the echo, whose answer mask it reads; without a transport it falls back to the
  // health record.
  mail_nodes(out);

  out->discovery_state = static_cast<int32_t>(context_flag_load(context->discovery_state));
  out->receiving = context_flag_load(context->receiving) ? 1 : 0;
  out->other_instance_receives = context_flag_load(context->identity_busy) ? 1 : 0;
  out->registry_repair_unsaved = context->registry_save_failed ? 1 : 0;
  DesktopBootStatus boot;
  desktop_api_boot_status(context, &boot);
  out->boot_pown_state = static_cast<int32_t>(boot.pown_state);
  str_copy_trunc(out->boot_pown_text, boot.pown_text, sizeof out->boot_pown_text);
  out->boot_recovery_state = static_cast<int32_t>(boot.recovery_state);
  str_copy_trunc(out->boot_recovery_text, boot.recovery_text, sizeof out->boot_recovery_text);
  bool health_running = health_manager_is_initialized();
  bool health_busy = health_manager_is_busy();
  out->health_words[0] = health_running ? 1 : 0;
  out->health_words[1] = health_busy ? 1 : 0;
  // A health manager that is not running is reported as such even if the busy flag is set.
  str_copy_trunc(out->health_text,
                 !health_running ? kHealthStopped
                 : health_busy   ? kHealthBusy
                                 : kHealthIdle,
                 sizeof out->health_text);

  // With the mail database closed, the send fields keep the zeros from the memset.
  if (context->mail_db_open) list_sends(out);
  out->wallet_key_held = t10_key_is_held() ? 1 : 0;
  coin_file_security(context, out);
  // Notes follow the wallet details because both append to security_details; when it fills up, the
  // later text is what gets cut.
  append_export_notes(context, out);
  // Where the coins of an interrupted locker upload went, as the start found.
  if (boot.locker_note[0] != '\0') {
    // The note goes out twice: alone in its own field and as a last line of the security details,
    // where it is cut if space runs short.
    str_copy_trunc(out->locker_note, boot.locker_note, sizeof out->locker_note);
    const size_t used = strlen(out->security_details);
    if (used + 1 < sizeof out->security_details)
      snprintf(out->security_details + used, sizeof out->security_details - used, "\n%s", boot.locker_note);
  }
  desktop_api_result_clear(result);
  return DESKTOP_API_OK;
}
