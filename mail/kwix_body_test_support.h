// The wire container of an outgoing message, for the test harnesses that
// send or receive one (header only).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kwix/kwix_outgoing.h"

namespace mailtest {

// A plain message of `subject` and `body` under `guid`, from the mailbox
// dn.sn; the caller adds attachments and recipients.
inline KwixOutgoingMessage outgoing_message(const uint8_t* guid, const char* subject, const char* body, int dn,
                                            uint32_t sn) {
  KwixOutgoingMessage m{};
  m.guid = guid;
  m.subject = subject;
  m.body = body;
  m.from_denomination = static_cast<uint8_t>(dn);
  m.from_serial = sn;
  return m;
}

// The wire container of `m` (empty when it does not encode).
inline std::vector<uint8_t> wire_body(const KwixOutgoingMessage& m) {
  uint8_t* bytes = nullptr;
  size_t length = 0;
  if (kwix_encode_wire_body(&m, &bytes, &length) != RESULT_SUCCESS) return {};
  std::vector<uint8_t> out(bytes, bytes + length);
  free(bytes);
  return out;
}

}  // namespace mailtest
