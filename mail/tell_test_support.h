// Test support (included by *_test.cpp only): builds tells and Peek/Ping
// reply bodies in their wire form.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/wire_codec.h"
#include "mail/tell_parse.h"

namespace telltest {

// The defaults describe a tell without servers or manifest, so a test sets just the fields it is
// about. The two override fields let the header announce a count or length that differs from the
// bytes that follow it.
struct WireTell {
  uint8_t guid[16] = {};
  int8_t sender_dn = 1;
  uint32_t sender_sn = 4242;
  uint32_t timestamp = 1700000000;
  uint8_t type = 0;
  uint8_t locker[16] = {};
  uint32_t size = 1000;
  uint8_t manifest_version = 0;
  uint8_t files = 0;
  uint8_t entry_size = 0;
  uint16_t manifest_len_override = 0xFFFF;  // 0xFFFF: files x entry size
  uint8_t manifest_flags = 0;
  uint8_t purpose = 255;
  int announced_servers = -1;                 // -1: servers.size()
  std::vector<std::vector<uint8_t>> servers;  // 32 bytes each
  std::vector<uint8_t> manifest;              // manifest bytes (or trailer for v0)
};

// The address is null and the port 0, and the fields not set here stay zero, so a test entry
// differs by its stripe index, stripe type and node alone.
inline std::vector<uint8_t> node_entry(uint8_t stripe, uint8_t type, uint8_t node) {
  TellServerEntryDecoded placement{};
  placement.stripe_index = stripe;
  placement.stripe_type = type;
  placement.server = node;
  std::vector<uint8_t> out(TELL_SERVER_ENTRY_SIZE);
  tell_server_entry_encode(&placement, nullptr, 0, out.data());
  return out;
}

// The fixed first byte keeps the GUID from being all zero even for n = 0. With n = 258 the last
// four bytes are 00 00 01 02.
inline void guid_from(uint32_t n, uint8_t out[16]) {
  memset(out, 0, 16);
  out[0] = 0x7E;
  be_put32(out + 12, n);
}

// Appends the server entries and then the manifest bytes just as they are given, without checking
// their lengths, so a test can also build a malformed tell.
inline std::vector<uint8_t> encode_tell(const WireTell& t) {
  std::vector<uint8_t> out(TELL_HEAD_SIZE, 0);
  uint8_t* h = out.data();
  memcpy(h, t.guid, 16);
  h[16] = 0xEE;  // bytes the receiver does not read
  h[TELL_OFF_SENDER_DN] = static_cast<uint8_t>(t.sender_dn);
  be_put32(h + TELL_OFF_SENDER_SN, t.sender_sn);
  be_put32(h + TELL_OFF_TIMESTAMP, t.timestamp);
  h[TELL_OFF_TYPE] = t.type;
  // With two entries in servers and announced_servers = 5, the head says 5 while two entries
  // follow.
  int announced = t.announced_servers >= 0 ? t.announced_servers : static_cast<int>(t.servers.size());
  h[TELL_OFF_SERVER_COUNT] = static_cast<uint8_t>(announced);
  memcpy(h + TELL_OFF_LOCKER, t.locker, 16);
  be_put32(h + TELL_OFF_SIZE, t.size);
  h[TELL_OFF_MANIFEST_VERSION] = t.manifest_version;
  h[TELL_OFF_MANIFEST_FILES] = t.files;
  h[TELL_OFF_MANIFEST_ENTRY] = t.entry_size;
  // The length comes from the two header fields and not from manifest.size(): 3 files of 16 bytes
  // announce 48 whatever is appended. A version-0 trailer with files = 0 is announced as 0.
  uint16_t len =
      t.manifest_len_override != 0xFFFF ? t.manifest_len_override : static_cast<uint16_t>(t.files * t.entry_size);
  be_put16(h + TELL_OFF_MANIFEST_LEN, len);
  h[TELL_OFF_MANIFEST_FLAGS] = t.manifest_flags;
  h[TELL_OFF_PURPOSE] = t.purpose;
  for (const auto& s : t.servers) out.insert(out.end(), s.begin(), s.end());
  out.insert(out.end(), t.manifest.begin(), t.manifest.end());
  return out;
}

// The declared count is independent of tells.size(), so a body can promise more or fewer tells
// than it holds.
inline std::vector<uint8_t> reply_body(uint8_t declared, const std::vector<std::vector<uint8_t>>& tells) {
  std::vector<uint8_t> out(TELL_REPLY_HEAD_SIZE, 0);
  out[0] = declared;
  out[1] = 0x99;  // not read
  for (const auto& t : tells) out.insert(out.end(), t.begin(), t.end());
  return out;
}

// A version-1 manifest of `files` entries of `entry_size` bytes, entry i
// starting with file type i+1.
inline void set_manifest(WireTell* t, uint8_t files, uint8_t entry_size) {
  // Needs an entry_size of at least 1 when files is not zero, because the first byte of each entry
  // is written.
  t->manifest_version = 1;
  t->files = files;
  t->entry_size = entry_size;
  t->manifest.assign(static_cast<size_t>(files) * entry_size, 0);
  for (size_t i = 0; i < files; i++) t->manifest[i * entry_size] = static_cast<uint8_t>(i + 1);
}

}  // namespace telltest
