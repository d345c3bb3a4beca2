#include "bindings/core_ops_records.h"
#include "gui/automation/automation_json.h"

namespace {

void member_bool(JsonBuffer* b, const char* key, bool value) {
  json_buf_append(b, ",");
  json_write_key(b, key);
  json_buf_append(b, value ? "true" : "false");
}

void member_text(JsonBuffer* b, const char* key, const char* value) {
  json_buf_append(b, ",");
  json_write_key(b, key);
  json_write_string(b, value);
}

}  // namespace

void automation_json_row(JsonBuffer* b, int32_t position, const MessageRow* row) {
  if (!row) {
    json_buf_printf(b, "{\"pos\":%d,\"gap\":true}", position);
    return;
  }
  json_buf_printf(b, "{\"pos\":%d,\"id\":%llu", position, static_cast<unsigned long long>(row->id));
  member_text(b, "subject", row->subject);
  member_text(b, "from", row->display_address);
  member_text(b, "address", row->sender_address);
  member_text(b, "time", row->time_label);
  member_bool(b, "on_kaldu", false);
  member_text(b, "state", row->not_downloaded ? "sealed" : "local");
  json_buf_append(b, ",\"flags\":{");
  json_write_key(b, "unread");
  json_buf_append(b, row->unread ? "true" : "false");
  member_bool(b, "starred", row->starred != 0);
  member_bool(b, "sealed", row->not_downloaded != 0);
  member_bool(b, "attachment", row->has_attachments != 0);
  member_bool(b, "draft", row->draft != 0);
  json_buf_printf(b, ",\"fee_tk\":%d}}", row->inbox_fee);
}
