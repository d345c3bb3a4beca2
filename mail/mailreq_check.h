// Local checks that every mail command (Tell, Peek, Ping, paged download)
// passes before a byte goes out. A refusal is always result 4, one ERROR line
// "<label>: <message>" in category CMD and, where the caller gives a buffer,
// the same message for the user. The label is the command's name ("Tell",
// "Peek"); a null label reads as "Ombrix". Pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"

// Valid values (on the wire).
enum : int {
  MAILREQ_NODE_MAX = 24,
  MAILREQ_DENOMINATION_MIN = -8,
  MAILREQ_DENOMINATION_MAX = 11,
  MAILREQ_RECIPIENTS_MIN = 1,
  MAILREQ_RECIPIENTS_MAX = 50,
};
enum : uint32_t { MAILREQ_PAGE_MAX = 65535 };

// Refusal texts; tests and callers compare against them.
#define MAILREQ_TEXT_NODE "target KALDU id out of range"
#define MAILREQ_TEXT_TIMEOUT "timeout_ms must be greater than zero"
#define MAILREQ_TEXT_NULL "context is null"
#define MAILREQ_TEXT_KEY "encryption key is required"
#define MAILREQ_TEXT_DENOMINATION "invalid denomination"
#define MAILREQ_TEXT_SERIAL "invalid serial number"
#define MAILREQ_TEXT_GUID "file_guid is empty"
#define MAILREQ_TEXT_LOCKER "locker_code is empty"
#define MAILREQ_TEXT_PAGE "page_number exceeds wire limit"

// The fields of a request that the identity check reads. `enc_key` is only
// tested for presence (borrowed, never read).
struct MailReqIdentity {
  int8_t denomination;
  uint32_t serial_number;
  const void* enc_key;
};

// The fields of a paged download request that its check reads.
struct MailReqPage {
  uint8_t file_guid[16];
  uint8_t locker_code[16];
  uint32_t page_number;
  int8_t denomination;
  uint32_t serial_number;
  const void* enc_key;
};

// Logs "<label>: <message>" at ERROR, copies the message into `buffer`
// (at most size - 1 characters, always terminated) when size > 0; returns 4.
CoreResult mailreq_fail(const char* label, const char* message, char* buffer, size_t size);

// Each returns 0 when the request passes, else 4 with the first failing
// test's message logged.
CoreResult mailreq_check_kaldu_id(const char* label, uint8_t node);
CoreResult mailreq_check_timeout(const char* label, uint32_t timeout_ms);
CoreResult mailreq_check_identity(const char* label, const MailReqIdentity* request);
CoreResult mailreq_check_page_request(const char* label, const MailReqPage* request);
// True for 1..50 recipients; logs nothing.
bool mailreq_check_recipient_count(int count);

// Copies `text` ("%s") into the buffer, cut to size - 1 characters; nothing
// for a null buffer or size 0.
void send_text_copy(char* buffer, size_t size, const char* text);
