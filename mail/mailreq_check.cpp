/*
 * Checks the parameters of mail requests before use and turns a refusal into one log line and
 * RESULT_INVALID_PARAM. The checks stop at the first fault, so a request with several reports just
 * one. Page requests pass through the same identity check as plain ones, then have their own
 * fields tested. Nothing is kept between calls.
 */
#include "mail/mailreq_check.h"

#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "core/wire_codec.h"

namespace {

CoreResult check_identity_fields(const char* label, int8_t denomination, uint32_t serial, const void* key) {
  // The key is tested for presence alone; its bytes are not looked at here.
  if (key == nullptr) return mailreq_fail(label, MAILREQ_TEXT_KEY, nullptr, 0);
  if (denomination < MAILREQ_DENOMINATION_MIN || denomination > MAILREQ_DENOMINATION_MAX)
    return mailreq_fail(label, MAILREQ_TEXT_DENOMINATION, nullptr, 0);
  if (serial == 0) return mailreq_fail(label, MAILREQ_TEXT_SERIAL, nullptr, 0);
  return RESULT_SUCCESS;
}

}  // namespace

void send_text_copy(char* buffer, size_t size, const char* text) {
  // A null text becomes an empty string, and one that is too long is cut but still terminated.
  if (buffer == nullptr || size == 0) return;
  snprintf(buffer, size, "%s", text != nullptr ? text : "");
}

// The logger masks string arguments, so the known refusal texts are logged
// as part of the format; any other message is logged masked.
static void log_refusal(const char* label, const char* message) {
// The text is joined to the format at compile time, so it must be a string literal without percent
// signs. The return leaves log_refusal itself, so a known text is logged once.
#define MAILREQ_LOG_IF(text)                \
  if (strcmp(message, text) == 0) {         \
    log_error(LOG_CMD, "%s: " text, label); \
    return;                                 \
  }
  MAILREQ_LOG_IF(MAILREQ_TEXT_NODE)
  MAILREQ_LOG_IF(MAILREQ_TEXT_TIMEOUT)
  MAILREQ_LOG_IF(MAILREQ_TEXT_NULL)
  MAILREQ_LOG_IF(MAILREQ_TEXT_KEY)
  MAILREQ_LOG_IF(MAILREQ_TEXT_DENOMINATION)
  MAILREQ_LOG_IF(MAILREQ_TEXT_SERIAL)
  MAILREQ_LOG_IF(MAILREQ_TEXT_GUID)
  MAILREQ_LOG_IF(MAILREQ_TEXT_LOCKER)
  MAILREQ_LOG_IF(MAILREQ_TEXT_PAGE)
#undef MAILREQ_LOG_IF
  log_error(LOG_CMD, "%s: %s", label, message);
}

CoreResult mailreq_fail(const char* label, const char* message, char* buffer, size_t size) {
  // Must come before log_refusal, whose strcmp calls cannot take a null pointer.
  if (message == nullptr) message = "";
  log_refusal(label != nullptr ? label : "Ombrix", message);
  send_text_copy(buffer, size, message);
  return RESULT_INVALID_PARAM;
}

CoreResult mailreq_check_kaldu_id(const char* label, uint8_t node) {
  if (node > MAILREQ_NODE_MAX) return mailreq_fail(label, MAILREQ_TEXT_NODE, nullptr, 0);
  return RESULT_SUCCESS;
}

CoreResult mailreq_check_timeout(const char* label, uint32_t timeout_ms) {
  if (timeout_ms == 0) return mailreq_fail(label, MAILREQ_TEXT_TIMEOUT, nullptr, 0);
  return RESULT_SUCCESS;
}

bool mailreq_check_recipient_count(int count) {
  return count >= MAILREQ_RECIPIENTS_MIN && count <= MAILREQ_RECIPIENTS_MAX;
}

CoreResult mailreq_check_identity(const char* label, const MailReqIdentity* request) {
  if (request == nullptr) return mailreq_fail(label, MAILREQ_TEXT_NULL, nullptr, 0);
  return check_identity_fields(label, request->denomination, request->serial_number, request->enc_key);
}

CoreResult mailreq_check_page_request(const char* label, const MailReqPage* request) {
  if (request == nullptr) return mailreq_fail(label, MAILREQ_TEXT_NULL, nullptr, 0);
  // The identity goes first, and its result is passed on as it stands because the refusal has
  // already been logged.
  CoreResult rc = check_identity_fields(label, request->denomination, request->serial_number, request->enc_key);
  if (rc != RESULT_SUCCESS) return rc;
  if (bytes_all_zero(request->file_guid, sizeof request->file_guid))
    return mailreq_fail(label, MAILREQ_TEXT_GUID, nullptr, 0);
  if (bytes_all_zero(request->locker_code, sizeof request->locker_code))
    return mailreq_fail(label, MAILREQ_TEXT_LOCKER, nullptr, 0);
  // Page 0 is accepted; there is just an upper limit.
  if (request->page_number > MAILREQ_PAGE_MAX) return mailreq_fail(label, MAILREQ_TEXT_PAGE, nullptr, 0);
  return RESULT_SUCCESS;
}
