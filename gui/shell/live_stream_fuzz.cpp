// Hostile bytes through the live-event stream reader, as a separate core
// process could send them, fed in chunks whose sizes the input picks, and
// every record it posts through the translation into a UiEvent. Nothing may
// read or write out of bounds, and every posted text must fit its field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "gui/shell/live_events.h"
#include "gui/ui_event.h"

namespace {

void check_record(void*, int32_t state, const char* name, const char* data) {
  if (state != LIVE_STATE_CONNECTED) abort();
  if (std::strlen(name) >= LIVE_EVENT_NAME_SIZE || std::strlen(data) >= LIVE_EVENT_DATA_SIZE) abort();
  UiEvent event;
  if (live_event_to_ui_event(name, data, state, &event) != 1 || event.kind != UI_EVENT_LIVE_MAIL) abort();
  const UiEventLiveMail& live = event.args.live_mail;
  if (std::memchr(live.guid, '\0', sizeof live.guid) == nullptr) abort();
  if ((live.new_mail | live.mail_changed) & ~1) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the read size (1..256), as reads split the stream.
  const size_t chunk = (size_t)data[0] + 1;
  const char* stream = reinterpret_cast<const char*>(data + 1);
  const size_t length = size - 1;
  LiveStreamReader reader;
  live_stream_reader_init(&reader);
  for (size_t i = 0; i < length; i += chunk) {
    live_stream_reader_feed(&reader, stream + i, length - i < chunk ? length - i : chunk, check_record, nullptr);
    if (reader.line_length < 0 || reader.line_length > LIVE_LINE_MAX) abort();
  }
  return 0;
}
