// libFuzzer target for the mail reply readers (identity, folder counts,
// message lists, one message with its attachments, notifications) and the
// task replies of sends and other long calls: the reply is outside input, so
// arbitrary bytes go to each. Properties: no crash, no
// sanitizer report, every text a reader writes terminated within its field
// and counts within the room given.

#include <cstdint>
#include <cstring>
#include <string>

#include "bindings/rest_readers.h"
#include "bindings/rest_reply_fuzz_support.h"

namespace {

using rest_reply_fuzz::check;
using rest_reply_fuzz::terminated;

struct Records {
  IdentityInfo identity;
  FolderCountRow folders[6];
  MessageRow messages[4];
  MessageDetail detail;
  CoreNotificationRow notifications[4];
  TaskStatus task;
  char message[64];
  char text[64];
};

void no_row(void*, uint64_t, const char* email_id) { check(email_id != nullptr); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string reply = rest_reply_fuzz::reply_text(data, size);
  const char* text = reply.c_str();
  Records* r = rest_reply_fuzz::patterned_records<Records>();
  int32_t count = -1;
  const int64_t now = rest_reply_fuzz::kNow;

  rest_parse_identity(text, &r->identity);
  check(terminated(r->identity.address));
  rest_parse_folder_counts(text, r->folders, 6, &count);
  check(count >= 0 && count <= 6);
  for (int32_t i = 0; i < count; i++) check(terminated(r->folders[i].name));
  rest_parse_message_list(text, now, r->messages, 4, &count, no_row, nullptr);
  check(count >= 0 && count <= 4);
  for (int32_t i = 0; i < count; i++) {
    const MessageRow& m = r->messages[i];
    check(terminated(m.subject) && terminated(m.body_preview) && terminated(m.display_address) &&
          terminated(m.sender_address) && terminated(m.time_label));
  }
  int32_t total = 0;
  rest_parse_total_in_folder(text, &total);
  if (rest_parse_message(text, now, &r->detail) != CORE_CODE_REFUSED) {
    const MessageDetail& d = r->detail;
    check(terminated(d.subject) && terminated(d.body) && terminated(d.from) && terminated(d.to) && terminated(d.cc) &&
          terminated(d.time_label) && terminated(d.read_state) && terminated(d.payment_line));
  }
  rest_parse_attachments(text, &r->detail);
  check(r->detail.attachment_count >= 0 && r->detail.attachment_count <= CORE_MAX_ATTACHMENTS);
  for (int32_t i = 0; i < r->detail.attachment_count; i++) {
    const AttachmentRow& a = r->detail.attachments[i];
    check(terminated(a.name) && terminated(a.size) && terminated(a.file_path));
  }
  rest_parse_notifications(text, now, r->notifications, 4, &count);
  check(count >= 0 && count <= 4);
  for (int32_t i = 0; i < count; i++) {
    check(terminated(r->notifications[i].guid) && terminated(r->notifications[i].sender_address) &&
          terminated(r->notifications[i].time_label));
  }

  rest_parse_task_started(text, r->text, sizeof r->text, r->message, sizeof r->message);
  check(terminated(r->text) && terminated(r->message));
  rest_parse_task_status(text, &r->task);
  check(terminated(r->task.message) && terminated(r->task.result));
  int ok = rest_parse_success(text, r->message, sizeof r->message);
  check(ok == 0 || ok == 1);
  return 0;
}
