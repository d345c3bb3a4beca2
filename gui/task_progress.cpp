/*
 * Turns a task's JSON result text into plain records and strings, and makes locker keys. The three
 * readers share one pattern: reset the output, stop early on an empty text, parse into a
 * RestJsonHold, then copy out what is wanted before the hold ends. Both key makers pass their own
 * source of indexes to one filler, so seeded and random keys have the same form.
 */
#include "gui/task_progress.h"

#include <cstring>

#include "bindings/gui_helpers.h"
#include "bindings/rest_json.h"
#include "bindings/rest_readers.h"
#include "core/crypto.h"

namespace {

// Locker keys avoid characters that read alike (I, L, O, 0, 1).
constexpr char kLockerAlphabet[] = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
constexpr uint32_t kLockerAlphabetSize = sizeof kLockerAlphabet - 1;  // 31
// Xorshift maps 0 to 0 for ever, which would give a key of seven As; a zero seed is replaced by
// this value.
constexpr uint32_t kZeroSeedStand = 0x9E3779B9u;
// Character positions of the key; position 3 is the dash.
constexpr int kLockerPositions[7] = {0, 1, 2, 4, 5, 6, 7};
// Task data member of a failed send: the refused recipients joined by ", "
// (written by the core as it settles the send).
constexpr const char* kRefusedMember = "refused_recipients";

// Clamps instead of wrapping: 3,000,000,000 becomes 2,147,483,647, not a negative number.
int32_t to_i32(int64_t value) {
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

void read_server(const RestJsonValue* entry, SendServerProgress* server) {
  server->node = to_i32(rest_json_get_int(entry, "kaldu_id"));
  server->percent = to_i32(rest_json_get_int(entry, "percent"));
  server->retries = to_i32(rest_json_get_int(entry, "retries"));
  const RestJsonValue* ok = rest_json_obj_get(entry, "ok");
  // Only a JSON true counts; a missing member, a number 1 or a text leaves the server not ok.
  server->ok = (ok != nullptr && ok->type == REST_JSON_BOOL && ok->boolean) ? 1 : 0;
  server->bytes_completed = rest_json_get_int(entry, "completed_bytes");
  server->bytes_total = rest_json_get_int(entry, "total_bytes");
  str_copy_bounded(server->state, sizeof server->state, rest_json_get_str(entry, "state"));
}

// Fills the key's seven characters from `next_index` (0..30 each) and the dash.
template <typename NextIndex>
char* locker_key_fill(char* out, size_t size, NextIndex next_index) {
  if (out == nullptr || size == 0) return out;
  // A buffer too short for the whole key gets an empty string, never part of a key.
  if (size < LOCKER_KEY_SIZE) {
    out[0] = '\0';
    return out;
  }
  for (int position : kLockerPositions) out[position] = kLockerAlphabet[next_index()];
  out[3] = '-';
  out[8] = '\0';
  return out;
}

}  // namespace

int32_t task_parse_send_progress(const char* result_text, int32_t status, const char* message, SendProgress* out) {
  if (out == nullptr) return TASK_PROGRESS_NO_OUTPUT;
  // Everything is cleared first, so members missing from the JSON do not show values from an
  // earlier read. Status and message are stored before parsing and therefore survive a NOT_JSON
  // answer.
  std::memset(out, 0, sizeof *out);
  out->status = status;
  str_copy_bounded(out->text, sizeof out->text, message);
  if (result_text == nullptr || result_text[0] == '\0') return TASK_PROGRESS_DONE;

  RestJsonHold hold(rest_json_parse_text(result_text));
  const RestJsonValue* root = hold.root();
  if (!rest_json_is_object(root)) return TASK_PROGRESS_NOT_JSON;

  str_copy_bounded(out->phase, sizeof out->phase, rest_json_get_str(root, "phase"));
  const RestJsonValue* cancellable = rest_json_obj_get(root, "cancellable");
  // Cancelling is ruled out only by an explicit false; a missing member or one of another type
  // leaves the flag at 0.
  if (cancellable != nullptr && cancellable->type == REST_JSON_BOOL && !cancellable->boolean)
    out->too_late_to_cancel = 1;
  out->stage_percent = to_i32(rest_json_get_int(root, "stage_percent"));
  out->upload_percent = to_i32(rest_json_get_int(root, "upload_percent"));
  out->servers_completed = to_i32(rest_json_get_int(root, "servers_completed"));
  out->server_count = to_i32(rest_json_get_int(root, "server_count"));
  out->file_index = to_i32(rest_json_get_int(root, "file_index"));
  out->file_count = to_i32(rest_json_get_int(root, "file_count"));

  const RestJsonValue* servers = rest_json_obj_array(root, "servers");
  if (servers != nullptr) {
    int32_t read = 0;
    // The row limit guards the fixed `servers` array; entries beyond it are ignored.
    for (const RestJsonValue* entry = rest_json_first(servers); entry != nullptr && read < SEND_PROGRESS_SERVERS;
         entry = rest_json_next(servers, entry))
      read_server(entry, &out->servers[read++]);
    out->server_rows = read;
    // A count given in the text wins, even if fewer rows were read. With none, or 0, the rows read
    // stand in for it: two entries give 2.
    if (out->server_count < 1) out->server_count = read;
  }
  return TASK_PROGRESS_DONE;
}

void wallet_task_result_summary(const char* result_text, char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  out[0] = '\0';
  if (result_text == nullptr || result_text[0] == '\0') return;
  RestJsonHold hold(rest_json_parse_text(result_text));
  const RestJsonValue* root = hold.root();
  if (root == nullptr) return;
  rest_parse_grade_result(root, out, size);
}

char* locker_key_generate(uint32_t seed, char* out, size_t size) {
  uint32_t state = seed != 0 ? seed : kZeroSeedStand;
  return locker_key_fill(out, size, [&state]() {
    // One xorshift step per character. Seed 1 becomes 270369, and 270369 % 31 = 18 picks 'V' as
    // the first character. Changing a shift or the alphabet changes the key of every seed.
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state % kLockerAlphabetSize;
  });
}

char* locker_key_random(char* out, size_t size) {
  return locker_key_fill(out, size, []() {
    // 248 = 8 x 31: bytes from there on would favour the first letters.
    uint8_t byte = 0;
    // Bytes 248 to 255 are drawn again. The 248 values left give each of the 31 indexes exactly
    // eight times, so all characters are equally likely.
    do crypto_random_fill(&byte, 1);
    while (byte >= 248);
    return static_cast<uint32_t>(byte % kLockerAlphabetSize);
  });
}

void task_refused_recipients(const char* result_text, char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  out[0] = '\0';
  if (result_text == nullptr || result_text[0] == '\0') return;
  RestJsonHold hold(rest_json_parse_text(result_text));
  const RestJsonValue* root = hold.root();
  if (!rest_json_is_object(root)) return;
  // The list must fit with its terminator: "5@bit" needs a size of at least 6, otherwise the
  // answer stays empty.
  const char* refused = rest_json_get_str(root, kRefusedMember);
  // A cut list would send again to only some of them.
  if (refused != nullptr && std::strlen(refused) < size) str_copy_bounded(out, size, refused);
}
