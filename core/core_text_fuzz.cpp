// libFuzzer target: the small text and byte readers of core. Input: one
// selector byte, then the text. Selector mod 6: 0 mailbox addresses (every
// parse form), 1 symbol codes, 2 base64url, 3 hex, 4 the published node list,
// 5 a server identity. Whatever a reader accepts must survive the trip back
// through its writer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/endpoint.h"
#include "core/fuzz_test_support.h"
#include "core/mail_address.h"
#include "core/node_discovery.h"
#include "core/wire_codec.h"

namespace {

using fuzz_scratch::check;

// Runs one text through the three parse forms and holds them to each other: the message form must
// give the same result code as the plain one and, on success, the same serial and denomination.
void fuzz_address(const std::string& text) {
  uint32_t serial = 0;
  uint8_t denomination = 0;
  const char* message = nullptr;
  const CoreResult rc = mail_address_parse(text.c_str(), &serial, &denomination, &message);
  uint32_t quiet_serial = 0;
  uint8_t quiet_denomination = 0;
  const CoreResult quiet = mail_address_parse_quiet(text.c_str(), &quiet_serial, &quiet_denomination);
  char reason[64];
  uint32_t m_serial = 0;
  uint8_t m_denomination = 0;
  const CoreResult with_message =
      mail_address_parse_message(text.c_str(), &m_denomination, &m_serial, reason, sizeof reason);
  check(with_message == rc);
  if (rc != RESULT_SUCCESS) {
    check(message != nullptr);
    // On refusal the reason must be terminated within its 64 bytes; the text itself is not
    // compared with `message`.
    check(memchr(reason, 0, sizeof reason) != nullptr);
    return;
  }
  // The quiet form may refuse a text that the plain form accepts in one case: when it starts with
  // '@'.
  check(quiet == RESULT_SUCCESS || (text[0] == '@'));
  check(m_serial == serial && m_denomination == denomination);
  check(serial >= 1 && serial <= MAIL_ADDRESS_MAX_SERIAL && denomination <= MAIL_ADDRESS_MAX_CLASS);
  char canonical[MAIL_ADDRESS_SIZE];
  // The canonical text may differ from the input, so the round trip compares the parsed numbers
  // and not the spelling.
  check(mail_address_format(serial, denomination, canonical) == RESULT_SUCCESS);
  uint32_t again_serial = 0;
  uint8_t again_denomination = 0;
  check(mail_address_parse(canonical, &again_serial, &again_denomination, nullptr) == RESULT_SUCCESS);
  check(again_serial == serial && again_denomination == denomination);
}

// Compares values, not texts: an accepted spelling may differ from the one the encoder writes, but
// both must decode to the same number.
void fuzz_symbol(const std::string& text) {
  uint32_t value = 0;
  if (symbol_code_decode(text.c_str(), &value) != RESULT_SUCCESS) return;
  char code[16];
  check(symbol_code_encode(value, code, sizeof code) == RESULT_SUCCESS);
  uint32_t again = 0;
  check(symbol_code_decode(code, &again) == RESULT_SUCCESS && again == value);
}

void fuzz_base64url(const std::string& text) {
  std::vector<uint8_t> out(text.size() + 1);
  size_t length = 0;
  // Also into a buffer too small by one: the decoder must refuse, not spill.
  size_t small_length = 0;
  // For 8 characters, which carry 6 bytes, this holds 4. The result is ignored; the call is there
  // to expose writes past the end.
  std::vector<uint8_t> small(text.size() / 2);
  base64url_decode(text.c_str(), small.data(), small.size(), &small_length);
  if (base64url_decode(text.c_str(), out.data(), out.size(), &length) != 0) return;
  check(length <= out.size());
  // Base64 turns 3 bytes into 4 characters, so twice the length plus 4 leaves room for the
  // terminator too, even at length 0.
  std::vector<char> encoded(length * 2 + 4);
  const int n = base64url_encode(out.data(), length, encoded.data(), encoded.size());
  check(n >= 0);
  std::vector<uint8_t> back(length + 1);
  size_t back_length = 0;
  check(base64url_decode(encoded.data(), back.data(), back.size(), &back_length) == 0);
  check(back_length == length && memcmp(back.data(), out.data(), length) == 0);
}

// Asks for one byte more than the text has whole digit pairs: "abc" gives a count of 2, with a
// single digit left for the second byte. Whatever bytes the decoder leaves must come back
// unchanged through the upper-case writer.
void fuzz_hex(const std::string& text) {
  const size_t count = text.size() / 2 + 1;
  std::vector<uint8_t> out(count);
  hex_decode(text.c_str(), out.data(), count);
  std::vector<char> upper(count * 2 + 1);
  hex_encode_upper(out.data(), count, upper.data());
  std::vector<uint8_t> back(count);
  hex_decode(upper.data(), back.data(), count);
  check(memcmp(back.data(), out.data(), count) == 0);
}

void fuzz_published(const std::string& text) {
  for (size_t capacity : {text.size(), text.size() / 2, size_t{4096}}) {
    // The buffer holds the whole text and its terminator even when the stated capacity is smaller,
    // so a small capacity tests the parser's own limit.
    std::vector<char> buffer(std::max(capacity, text.size()) + 1);
    memcpy(buffer.data(), text.c_str(), text.size() + 1);
    if (!node_list_parse_published(buffer.data(), capacity)) {
      // A refused list must leave the buffer as it was, terminator included.
      check(memcmp(buffer.data(), text.c_str(), text.size() + 1) == 0);
      continue;
    }
    const std::string normal(buffer.data());
    check(normal.size() <= capacity);
    // The normal form is a fixed point.
    check(node_list_parse_published(buffer.data(), capacity) && normal == buffer.data());
  }
  // The validator gets a terminated copy of its own, and its answer is ignored: this call looks
  // for crashes and bad memory access.
  std::vector<char> copy(text.begin(), text.end());
  copy.push_back('\0');
  node_list_validate_published(copy.data(), text.size());
}

void fuzz_identity(const uint8_t* bytes, size_t size) {
  // The reader is given no length, so shorter inputs must stop here.
  if (size < SERVER_IDENTITY_SIZE) return;
  uint8_t denomination = 0;
  uint32_t serial = 0;
  if (server_identity_read(bytes, &denomination, &serial) != RESULT_SUCCESS) return;
  uint8_t again[SERVER_IDENTITY_SIZE];
  check(server_identity_make(denomination, serial, again) == RESULT_SUCCESS);
  // Here the bytes themselves must match, so an accepted identity has exactly one byte form.
  check(memcmp(again, bytes, SERVER_IDENTITY_SIZE) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz_scratch::quiet_init(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t* body = data + 1;
  const size_t length = size - 1;
  // The input has no terminator, so the search for a zero byte is bounded by its length. The bytes
  // 7, 'a', 'b', 0, 'c' select 7 mod 6 = 1 and give the text "ab".
  const std::string text(reinterpret_cast<const char*>(body), strnlen(reinterpret_cast<const char*>(body), length));
  switch (data[0] % 6) {
    case 0:
      fuzz_address(text);
      break;
    case 1:
      fuzz_symbol(text);
      break;
    case 2:
      fuzz_base64url(text);
      break;
    case 3:
      fuzz_hex(text);
      break;
    case 4:
      fuzz_published(text);
      break;
    default:
      // Identities are binary and may contain zero bytes, so this reader gets the raw body instead
      // of the cut text.
      fuzz_identity(body, length);
      break;
  }
  return 0;
}
