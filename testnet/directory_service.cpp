/*
 * Answers the directory commands of a simulated test network from one in-memory store shared by
 * all nodes. Requests enter through handle, which takes the service mutex, picks the node's knobs
 * and passes the raw body to one function per command; these check lengths and the owner's AN,
 * read or change the maps, and append reply bytes to an Out. Writes are stamped by tick, and the
 * change feed relies on those stamps to page through records and tombstones in order. Tests use
 * the public functions at the end, which lock the same mutex, to seed records, set knobs and
 * inspect what nodes received.
 */
#include "testnet/directory_service.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <tuple>
#include <vector>

#include "core/platform.h"
#include "core/wire_codec.h"

namespace {

// Group 16 on the wire (kept apart from the client's codec on purpose).
constexpr uint8_t kGroup = 16;
enum : uint8_t {
  kPostUser = 140,
  kGetUser = 141,
  kSearch = 142,
  kDeleteUser = 143,
  kListSet = 144,
  kListRemove = 145,
  kListGet = 146,
  kChanges = 147,
  kServerPost = 149,
  kServerGet = 150,
};
// Handed to testnet_install_service with the group number. Each entry has its own case in handle,
// so a new command needs a line in both places.
constexpr uint8_t kCommands[] = {kPostUser,   kGetUser, kSearch,  kDeleteUser, kListSet,
                                 kListRemove, kListGet, kChanges, kServerPost, kServerGet};
enum : uint8_t {
  kOk = 250,
  kBadLength = 16,
  kNoEntry = 193,
  kBadParam = 198,
  kBadAn = 200,
};

using Address = std::pair<int8_t, uint32_t>;

// A deleted mailbox stays in the map as a User with only deleted and updated_at set, because the
// change feed must still report the deletion. Lookups therefore have to test deleted as well as
// presence.
struct User {
  int64_t fee = 0;
  uint8_t sym1 = 0, sym2 = 0;
  int8_t class_rejection = 0;
  int64_t created_at = 0, updated_at = 0;
  std::string first, last, description;
  bool deleted = false;
};

// Keeps the TLV bytes as they were posted, so write_server can send them back without encoding
// them again; tlv_count is the number of TLVs in those bytes.
struct Server {
  std::vector<uint8_t> tlvs;
  uint16_t tlv_count = 0;
  uint64_t revision = 0;
  // Stays -1 unless the entry carries a TLV of type 1 and length 1. SERVER-GET compares it with a
  // byte, 0 to 255, so -1 matches no request.
  int kaldu_id = -1;
  uint32_t held_by = 0;  // nodes that stored the entry and have not withdrawn it
};

using ServerKey = std::tuple<uint8_t, int8_t, uint32_t>;  // role, denomination, serial

struct Out {
  std::vector<uint8_t> b;
  void u8(uint8_t v) { b.push_back(v); }
  // Appends the low n bytes of v, highest first: be(258, 2) appends 1, then 2. Signed values cast
  // to uint64_t keep their two's complement bytes.
  void be(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; i--) b.push_back((uint8_t)(v >> (8 * i)));
  }
  void text(const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }
};

}  // namespace

// The command functions below expect the mutex to be held already; handle and the public functions
// take it. It is not recursive, so code that holds it must not call a public function that locks.
struct DirectoryService {
  Testnet* net = nullptr;
  std::mutex mutex;
  std::map<Address, User> users;
  // Owner, then listed address, to the type byte 0 or 1. One entry per address, so setting it
  // again replaces the type.
  std::map<Address, std::map<Address, uint8_t>> lists;
  // The key order, role first and then denomination and serial, is also the page order of
  // SERVER-GET.
  std::map<ServerKey, Server> servers;
  // The highest stamp so far, in seconds. Seeding raises it too, so that later writes sort after
  // seeded records.
  int64_t clock = 0;
  uint64_t revision_counter = 0;
  DirectoryServiceKnobs knobs[TESTNET_NODE_COUNT];
  // Leaves out requests refused through changes_fail_after; both that knob and rewind_every count
  // by it.
  uint32_t changes_answered[TESTNET_NODE_COUNT] = {};
  std::vector<DirectoryServiceChangesRequest> changes_seen[TESTNET_NODE_COUNT];
  std::map<std::pair<int, uint8_t>, uint32_t> served;

  // Gives a stamp above every earlier one, even for several writes in the same second: with clock
  // at 1000 and wall time 1000 it returns 1001, with wall time 1005 it returns 1005. A repeated or
  // lower stamp could fall behind a cursor a reader has already passed, and that reader would miss
  // the change.
  int64_t tick() {
    clock = std::max(clock + 1, platform_wall_ms() / 1000);
    return clock;
  }
};

namespace {

void knobs_default(DirectoryServiceKnobs* k) {
  memset(k, 0, sizeof *k);
  k->not_hyl_status = 89;
  // Zero would mean refusing from the first CHANGES on, so the cleared value is not usable as
  // "never".
  k->changes_fail_after = -1;
  k->changes_fail_status = 89;
}

// Reads 21 bytes: denomination (1), serial number (4), AN (16). It checks no length, so callers
// must have rejected shorter bodies. The AN is compared with the one the coin has on this node, so
// the same proof can hold on one node and fail on another. The owner is filled in even when the
// result is false.
bool proof_ok(DirectoryService* s, int node, const uint8_t* p, Address* owner) {
  owner->first = (int8_t)p[0];
  owner->second = be_get32(p + 1);
  uint8_t an[16];
  if (!testnet_node_coin_an(s->net, node, owner->first, owner->second, an)) return false;
  return memcmp(an, p + 5, 16) == 0;
}

// The knob offsets change only the bytes sent, not the stored record. One length byte is enough
// for each name because posting and seeding both limit names to 63 bytes.
void write_user(Out* o, const Address& a, const User& u, const DirectoryServiceKnobs& k) {
  o->u8((uint8_t)a.first);
  o->be(a.second, 4);
  o->be((uint64_t)(u.fee + k.fee_offset), 8);
  o->u8(u.sym1);
  o->u8(u.sym2);
  o->u8((uint8_t)u.class_rejection);
  o->be((uint64_t)u.created_at, 8);
  o->be((uint64_t)(u.updated_at + k.updated_at_offset), 8);
  o->u8((uint8_t)u.first.size());
  o->text(u.first);
  o->u8((uint8_t)u.last.size());
  o->text(u.last);
  o->be(u.description.size(), 2);
  o->text(u.description);
}

// An empty prefix matches everything. The casts matter: tolower is undefined for negative char
// values, which bytes above 127 can be.
bool starts_with_nocase(const std::string& s, const std::string& prefix) {
  if (prefix.size() > s.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++) {
    if (tolower((unsigned char)s[i]) != tolower((unsigned char)prefix[i])) return false;
  }
  return true;
}

// Reads a one-byte-length text at *p; false when it overruns.
bool read_text8(const uint8_t* b, size_t n, size_t* p, std::string* out, size_t max) {
  if (*p >= n) return false;
  size_t len = b[*p];
  // The text may end exactly at the end of the body: with n 10 and *p 4, length 5 passes (4 + 1 +
  // 5 = 10) and 6 fails. *p moves only on success.
  if (len > max || *p + 1 + len > n) return false;
  out->assign((const char*)b + *p + 1, len);
  *p += 1 + len;
  return true;
}

// Stores or replaces the owner's whole profile. The minimum of 36 is the proof (21), fee (8), two
// symbols, class byte, two name lengths and the description length (2), with all texts empty.
uint8_t post_user(DirectoryService* s, int node, const uint8_t* b, size_t n) {
  if (n < 36) return kBadLength;
  Address owner;
  if (!proof_ok(s, node, b, &owner)) return kBadAn;
  User u;
  u.fee = (int64_t)be_get64(b + 21);
  u.sym1 = b[29];
  u.sym2 = b[30];
  u.class_rejection = (int8_t)b[31];
  size_t p = 32;
  // The order of these tests matters: each read moves p to the next field, and the last test makes
  // sure the two description length bytes exist before they are read.
  if (u.fee < 0 || !read_text8(b, n, &p, &u.first, 63) || !read_text8(b, n, &p, &u.last, 63) || p + 2 > n)
    return kBadParam;
  size_t d = be_get16(b + p);
  // The description must end exactly at the end of the body, so trailing bytes are refused too.
  if (d > 512 || p + 2 + d != n) return kBadParam;
  u.description.assign((const char*)b + p + 2, d);
  auto it = s->users.find(owner);
  // An update keeps the first creation time. A new mailbox, or one posted again after a delete,
  // gets 0 here and then takes the new stamp.
  u.created_at = (it != s->users.end() && !it->second.deleted) ? it->second.created_at : 0;
  u.updated_at = s->tick();
  if (!u.created_at) u.created_at = u.updated_at;
  s->users[owner] = u;
  return kOk;
}

// A deleted mailbox gets the same answer as one that never existed; only CHANGES shows tombstones.
uint8_t get_user(DirectoryService* s, const DirectoryServiceKnobs& k, const uint8_t* b, size_t n, Out* o) {
  if (n != 5) return kBadLength;
  Address a((int8_t)b[0], be_get32(b + 1));
  auto it = s->users.find(a);
  if (it == s->users.end() || it->second.deleted) return kNoEntry;
  write_user(o, a, it->second, k);
  return kOk;
}

// Bit 1 of the flags announces a first name prefix, bit 2 a last name prefix, in that order in the
// body; when both are given, both must match. Matches go into a separate Out because their count
// has to precede them.
uint8_t search(DirectoryService* s, const DirectoryServiceKnobs& k, const uint8_t* b, size_t n, Out* o) {
  if (n < 2) return kBadLength;
  const uint8_t flags = b[0];
  // 0 asks for the default of 50. The limit is at most 255, so the one-byte count cannot wrap.
  size_t limit = b[1] ? b[1] : 50;
  size_t p = 2;
  std::string first, last;
  if ((flags & 1) && !read_text8(b, n, &p, &first, 63)) return kBadParam;
  if ((flags & 2) && !read_text8(b, n, &p, &last, 63)) return kBadParam;
  // An empty prefix counts as no filter, so a request with only empty prefixes is refused instead
  // of listing everyone.
  if (p != n || (first.empty() && last.empty())) return kBadParam;
  Out records;
  uint8_t count = 0;
  for (const auto& [a, u] : s->users) {
    if (u.deleted || count >= limit) continue;
    if (!first.empty() && !starts_with_nocase(u.first, first)) continue;
    if (!last.empty() && !starts_with_nocase(u.last, last)) continue;
    write_user(&records, a, u, k);
    count++;
  }
  o->u8(count);
  o->b.insert(o->b.end(), records.b.begin(), records.b.end());
  return kOk;
}

uint8_t delete_user(DirectoryService* s, int node, const uint8_t* b, size_t n) {
  if (n != 21) return kBadLength;
  Address owner;
  if (!proof_ok(s, node, b, &owner)) return kBadAn;
  // All nodes share one directory and each applies the delete: a profile
  // already deleted counts as deleted again.
  auto it = s->users.find(owner);
  if (it == s->users.end()) return kNoEntry;
  // Returns before tick, so the tombstone keeps its first stamp and does not show up in the feed
  // again for each further node that applies the delete.
  if (it->second.deleted) return kOk;
  // Starting from a blank User drops the names, fee and creation time; the new stamp moves the
  // record to the end of the feed.
  User tomb;
  tomb.deleted = true;
  tomb.updated_at = s->tick();
  it->second = tomb;
  s->lists.erase(owner);
  return kOk;
}

uint8_t list_change(DirectoryService* s, int node, uint8_t command, const uint8_t* b, size_t n) {
  const size_t each = command == kListSet ? 6 : 5;
  // At least one entry and no partial one: a LIST-SET of 33 bytes holds (33 - 21) / 6 = 2 entries.
  if (n < 21 + each || (n - 21) % each != 0) return kBadLength;
  Address owner;
  if (!proof_ok(s, node, b, &owner)) return kBadAn;
  auto& list = s->lists[owner];
  for (size_t p = 21; p < n; p += each) {
    Address a((int8_t)b[p], be_get32(b + p + 1));
    if (command == kListSet) {
      if (b[p + 5] > 1) return kBadParam;
      list[a] = b[p + 5];
    } else {
      list.erase(a);
    }
  }
  return kOk;
}

uint8_t list_get(DirectoryService* s, int node, const DirectoryServiceKnobs& k, const uint8_t* b, size_t n, Out* o) {
  if (n != 21) return kBadLength;
  Address owner;
  if (!proof_ok(s, node, b, &owner)) return kBadAn;
  // A copy, so that the extra entry below does not end up in the list all nodes share. An owner
  // without a list gets a count of 0 and kOk.
  std::map<Address, uint8_t> list;
  auto it = s->lists.find(owner);
  if (it != s->lists.end()) list = it->second;
  if (k.extra_list_entry) list[Address(0, 999999)] = 0;
  o->be(list.size(), 2);
  for (const auto& [a, type] : list) {
    o->u8((uint8_t)a.first);
    o->be(a.second, 4);
    o->u8(type);
  }
  return kOk;
}

// Feed order: (updated_at, denomination, serial number).
using FeedKey = std::tuple<int64_t, int8_t, uint32_t>;

// Answers one page of a shard: a flag byte (1 more to come, 2 resync), a two-byte count, then the
// records. Takes the knobs by pointer because resync_once has to be cleared in the service itself.
uint8_t changes(DirectoryService* s, int node, DirectoryServiceKnobs* k, const uint8_t* b, size_t n, Out* o) {
  if (n != 42) return kBadLength;
  const uint8_t shards = b[0], shard = b[1];
  if (shards < 1 || shards > 25 || shard >= shards || b[23] > 2) return kBadParam;
  DirectoryServiceChangesRequest seen;
  seen.shard_count = shards;
  seen.shard_index = shard;
  seen.cursor_updated_at = (int64_t)be_get64(b + 2);
  seen.cursor_denomination = (int8_t)b[10];
  seen.cursor_serial_number = be_get32(b + 11);
  seen.page_size = be_get16(b + 24);
  // Recorded before the knobs act, so tests also see requests that were refused or answered with a
  // resync.
  s->changes_seen[node].push_back(seen);
  // Tested before the counter goes up: with changes_fail_after 2, two requests are answered and
  // the third is refused. Refusals do not count, so the node keeps refusing.
  if (k->changes_fail_after >= 0 && s->changes_answered[node] >= (uint32_t)k->changes_fail_after)
    return k->changes_fail_status;
  s->changes_answered[node]++;
  if (k->resync_always || k->resync_once) {
    k->resync_once = 0;
    o->u8(0x02);
    o->be(0, 2);
    return kOk;
  }
  FeedKey cursor((int64_t)be_get64(b + 2), (int8_t)b[10], be_get32(b + 11));
  // The counter already includes this answer, so with rewind_every 3 the answers 3, 6 and 9 start
  // over.
  const bool rewind = k->rewind_every && s->changes_answered[node] % k->rewind_every == 0;
  if (k->stuck_has_more || rewind) cursor = FeedKey(INT64_MIN, INT8_MIN, 0);
  const size_t page_size = be_get16(b + 24);
  std::vector<std::pair<FeedKey, Address>> feed;
  for (const auto& [a, u] : s->users) {
    // With 5 shards, serial number 17 belongs to shard 2.
    if (a.second % shards != shard) continue;
    FeedKey key(u.updated_at, a.first, a.second);
    // Strictly greater, so the record the cursor names is not sent twice.
    if (key > cursor) feed.emplace_back(key, a);
  }
  // The users map is ordered by address, not by time, so the page can be cut only after sorting.
  std::sort(feed.begin(), feed.end());
  const size_t count = std::min(page_size, feed.size());
  const bool more = k->stuck_has_more || rewind || feed.size() > count;
  o->u8(more ? 0x01 : 0x00);
  o->be(count, 2);
  for (size_t i = 0; i < count; i++) {
    const Address& a = feed[i].second;
    const User& u = s->users[a];
    if (u.deleted) {
      o->u8(0x01);
      o->u8((uint8_t)a.first);
      o->be(a.second, 4);
      o->be((uint64_t)u.updated_at, 8);
    } else {
      o->u8(0x00);
      // Feed records are written with default knobs, so the fee and updated_at offsets do not
      // apply here. The updated_at sent is thus the one the feed is sorted by, and a cursor built
      // from it fits the next request.
      DirectoryServiceKnobs plain;
      knobs_default(&plain);
      write_user(o, a, u, plain);
    }
  }
  return kOk;
}

// The identity block holds the denomination at byte 10, the serial number at 11 and the AN at 16;
// the role follows at 32, the TLV count at 33 and the TLVs at 35.
uint8_t server_post(DirectoryService* s, int node, const uint8_t* b, size_t n) {
  if (n < 35) return kBadLength;
  Address id((int8_t)b[10], be_get32(b + 11));
  uint8_t an[16];
  if (!testnet_node_coin_an(s->net, node, id.first, id.second, an) || memcmp(an, b + 16, 16) != 0) return kBadAn;
  const uint8_t role = b[32];
  const uint16_t count = be_get16(b + 33);
  if (role > 4) return kBadParam;
  // This count marks a withdrawal, which must carry exactly one TLV of type 67, length 1 and value
  // 1: 35 + 3 + 1 = 39 bytes.
  if (count == 0x8001) {
    if (n != 39 || b[35] != 67 || be_get16(b + 36) != 1 || b[38] != 1) return kBadParam;
    // Each node answers for its own copy: one it does not hold is no such
    // entry. The shared entry goes once the last holder withdrew it.
    auto it = s->servers.find(ServerKey(role, id.first, id.second));
    if (it == s->servers.end() || !(it->second.held_by & (1u << node))) return kNoEntry;
    it->second.held_by &= ~(1u << node);
    if (it->second.held_by == 0) s->servers.erase(it);
    return kOk;
  }
  Server srv;
  size_t p = 35;
  // Walks the TLVs to prove that count and lengths agree with the body before anything is stored;
  // write_server relies on that when it walks them again.
  for (uint16_t i = 0; i < count; i++) {
    if (p + 3 > n) return kBadParam;
    const uint8_t type = b[p];
    const size_t len = be_get16(b + p + 1);
    if (p + 3 + len > n) return kBadParam;
    if (type == 1 && len == 1) srv.kaldu_id = b[p + 3];
    p += 3 + len;
  }
  if (p != n) return kBadParam;
  srv.tlvs.assign(b + 35, b + n);
  srv.tlv_count = count;
  srv.revision = ++s->revision_counter;
  auto old = s->servers.find(ServerKey(role, id.first, id.second));
  // The new content replaces the entry for all holders, so their bits are carried over and this
  // node's is added. If nodes 0 and 2 hold it (binary 101) and node 1 posts, it becomes 111.
  srv.held_by = (old != s->servers.end() ? old->second.held_by : 0) | (1u << node);
  s->servers[ServerKey(role, id.first, id.second)] = srv;
  return kOk;
}

void write_server(Out* o, const ServerKey& key, const Server& srv, int node, const DirectoryServiceKnobs& k) {
  std::vector<uint8_t> tlvs = srv.tlvs;
  if (k.server_name_suffix) {
    // Rewrites TLV 2 with the suffix: the node disagrees about the name.
    std::vector<uint8_t> out;
    size_t p = 0;
    while (p + 3 <= tlvs.size()) {
      const size_t len = be_get16(&tlvs[p + 1]);
      // Below 64 the new length fits the low byte, so the high byte can be a plain 0: length 5
      // goes out as 0, 6. The number of TLVs stays the same, so tlv_count still holds.
      if (tlvs[p] == 2 && len < 64) {
        out.push_back(2);
        out.push_back(0);
        out.push_back((uint8_t)(len + 1));
        out.insert(out.end(), tlvs.begin() + p + 3, tlvs.begin() + p + 3 + len);
        out.push_back(k.server_name_suffix);
      } else {
        out.insert(out.end(), tlvs.begin() + p, tlvs.begin() + p + 3 + len);
      }
      p += 3 + len;
    }
    tlvs = out;
  }
  o->u8(std::get<0>(key));
  o->u8((uint8_t)std::get<1>(key));
  o->be(std::get<2>(key), 4);
  o->be((uint64_t)node, 8);  // info1: per node
  o->be(srv.revision + k.revision_offset, 8);
  o->be(0, 8);
  o->be(srv.tlv_count, 2);
  o->b.insert(o->b.end(), tlvs.begin(), tlvs.end());
}

// The selector picks the lookup: 0 lists a role (255 for every role), 1 finds one address, 2 finds
// role 0 entries by kaldu_id, 3 returns a page. The first three answer a count and the entries,
// and finding nothing is kOk with count 0.
uint8_t server_get(DirectoryService* s, int node, const DirectoryServiceKnobs& k, const uint8_t* b, size_t n, Out* o) {
  if (n < 2) return kBadLength;
  const uint8_t role = b[0], selector = b[1];
  // Pointers into the map stay valid because the mutex is held until the reply is built.
  std::vector<const std::pair<const ServerKey, Server>*> hits;
  if (selector == 0 && n == 2) {
    for (const auto& e : s->servers)
      if (role == 255 || std::get<0>(e.first) == role) hits.push_back(&e);
  } else if (selector == 1 && n == 7 && role <= 4) {
    auto it = s->servers.find(ServerKey(role, (int8_t)b[2], be_get32(b + 3)));
    if (it != s->servers.end()) hits.push_back(&*it);
  } else if (selector == 2 && n == 3 && role == 0) {
    for (const auto& e : s->servers)
      if (std::get<0>(e.first) == 0 && e.second.kaldu_id == b[2]) hits.push_back(&e);
  } else if (selector == 3 && n == 10 && role <= 4) {
    const uint8_t flag = b[2];
    const std::pair<int8_t, uint32_t> cursor((int8_t)b[3], be_get32(b + 4));
    const size_t page_size = be_get16(b + 8);
    if (flag > 1 || page_size < 1 || page_size > 100) return kBadParam;
    std::vector<const std::pair<const ServerKey, Server>*> all;
    for (const auto& e : s->servers) {
      if (std::get<0>(e.first) != role) continue;
      const std::pair<int8_t, uint32_t> at(std::get<1>(e.first), std::get<2>(e.first));
      // Flag 0 ignores the cursor and starts at the beginning. The map already yields one role's
      // entries in cursor order, so no sort is needed.
      if (flag == 1 && !(at > cursor)) continue;
      all.push_back(&e);
    }
    const size_t count = std::min(page_size, all.size());
    // The page header is the count, a more flag and the address of the last entry, which serves as
    // the next cursor. Five entries at page size 2 give pages of 2, 2 and 1 with flags 1, 1 and 0.
    o->be(count, 2);
    o->u8(all.size() > count ? 1 : 0);
    if (count) {
      o->u8((uint8_t)std::get<1>(all[count - 1]->first));
      o->be(std::get<2>(all[count - 1]->first), 4);
    } else {
      // An empty page still sends a zero address, keeping the header at 8 bytes.
      o->u8(0);
      o->be(0, 4);
    }
    for (size_t i = 0; i < count; i++) write_server(o, all[i]->first, all[i]->second, node, k);
    return kOk;
  } else {
    return kBadParam;
  }
  o->be(hits.size(), 2);
  for (const auto* e : hits) write_server(o, e->first, e->second, node, k);
  return kOk;
}

void handle(const TestnetCall* call, TestnetReply* reply, void* user) {
  DirectoryService* s = static_cast<DirectoryService*>(user);
  std::lock_guard<std::mutex> lock(s->mutex);
  const int node = call->node;
  // Counted before the not_hyl test, so refused requests are included.
  s->served[std::make_pair(node, call->command)]++;
  DirectoryServiceKnobs* k = &s->knobs[node];
  if (k->not_hyl) {
    reply->status = k->not_hyl_status;
    return;
  }
  const uint8_t* b = call->payload;
  const size_t n = call->payload_len;
  Out o;
  uint8_t status = kBadParam;
  switch (call->command) {
    case kPostUser:
      status = post_user(s, node, b, n);
      break;
    case kGetUser:
      status = get_user(s, *k, b, n, &o);
      break;
    case kSearch:
      status = search(s, *k, b, n, &o);
      break;
    case kDeleteUser:
      status = delete_user(s, node, b, n);
      break;
    case kListSet:
    case kListRemove:
      status = list_change(s, node, call->command, b, n);
      break;
    case kListGet:
      status = list_get(s, node, *k, b, n, &o);
      break;
    case kChanges:
      status = changes(s, node, k, b, n, &o);
      break;
    case kServerPost:
      status = server_post(s, node, b, n);
      break;
    case kServerGet:
      status = server_get(s, node, *k, b, n, &o);
      break;
    default:
      break;
  }
  reply->status = status;
  // Only kOk carries a body; bytes a command wrote before failing are dropped.
  if (status == kOk && !o.b.empty()) testnet_reply_set_payload(reply, o.b.data(), o.b.size());
}

}  // namespace

void directory_service_knobs_init(DirectoryServiceKnobs* knobs) {
  if (knobs) knobs_default(knobs);
}

CoreResult directory_service_start(Testnet* net, DirectoryService** out) {
  DirectoryService* s = nullptr;
  const CoreResult made = testnet_new_service(net, out, &s);
  if (made != RESULT_SUCCESS) return made;
  s->net = net;
  // Must come before the install, since handle reads the knobs on its first request.
  for (auto& k : s->knobs) knobs_default(&k);
  return testnet_install_service(net, kGroup, kCommands, sizeof kCommands, handle, s, out);
}

// Destroys the mutex as well, so no handler or other call may still be using the service. Null is
// ignored.
void directory_service_stop(DirectoryService* service) { delete service; }

// Copies the knobs but resets no counters: a node that has already answered 5 CHANGES refuses at
// once when given changes_fail_after 3.
CoreResult directory_service_set_knobs(DirectoryService* s, int node, const DirectoryServiceKnobs* knobs) {
  if (!s || !knobs || node < -1 || node >= TESTNET_NODE_COUNT) return RESULT_INVALID_PARAM;
  std::lock_guard<std::mutex> lock(s->mutex);
  for (int i = 0; i < TESTNET_NODE_COUNT; i++) {
    if (node == -1 || node == i) s->knobs[i] = *knobs;
  }
  return RESULT_SUCCESS;
}

// Replaces whatever the mailbox held, including its creation time, and applies the same text
// limits as POST-USER. Null texts count as empty.
CoreResult directory_service_seed_user(DirectoryService* s, int8_t denomination, uint32_t serial_number,
                                       int64_t inbox_fee, const char* first_name, const char* last_name,
                                       const char* description, int64_t updated_at) {
  if (!s) return RESULT_INVALID_PARAM;
  User u;
  u.fee = inbox_fee;
  u.first = first_name ? first_name : "";
  u.last = last_name ? last_name : "";
  u.description = description ? description : "";
  if (u.first.size() > 63 || u.last.size() > 63 || u.description.size() > 512) return RESULT_INVALID_PARAM;
  std::lock_guard<std::mutex> lock(s->mutex);
  u.updated_at = updated_at ? updated_at : s->tick();
  s->clock = std::max(s->clock, u.updated_at);
  u.created_at = u.updated_at;
  s->users[Address(denomination, serial_number)] = u;
  return RESULT_SUCCESS;
}

// Needs no earlier profile. Unlike DELETE-USER it leaves the owner's list alone.
CoreResult directory_service_seed_tombstone(DirectoryService* s, int8_t denomination, uint32_t serial_number,
                                            int64_t deleted_at) {
  if (!s) return RESULT_INVALID_PARAM;
  std::lock_guard<std::mutex> lock(s->mutex);
  User u;
  u.deleted = true;
  u.updated_at = deleted_at ? deleted_at : s->tick();
  s->clock = std::max(s->clock, u.updated_at);
  s->users[Address(denomination, serial_number)] = u;
  return RESULT_SUCCESS;
}

CoreResult directory_service_seed_users_bulk(DirectoryService* s, int8_t denomination, uint32_t first_serial,
                                             uint32_t count, int64_t first_updated_at) {
  if (!s) return RESULT_INVALID_PARAM;
  std::lock_guard<std::mutex> lock(s->mutex);
  const int64_t base = first_updated_at ? first_updated_at : s->tick();
  for (uint32_t i = 0; i < count; i++) {
    const uint32_t sn = first_serial + i;
    User u;
    u.fee = sn;
    u.sym1 = (uint8_t)(sn % 7);
    u.sym2 = (uint8_t)(sn % 5);
    u.first = std::to_string(sn).insert(0, 1, 'F');
    u.last = std::to_string(sn).insert(0, 1, 'L');
    u.updated_at = u.created_at = base + i;
    s->users[Address(denomination, sn)] = u;
  }
  // Moves the clock to the last stamp used: base 1000 and count 3 use 1000 to 1002, so the next
  // tick gives at least 1003. With count 0 there is no such stamp.
  if (count) s->clock = std::max(s->clock, base + (int64_t)count - 1);
  return RESULT_SUCCESS;
}

size_t directory_service_user_count(DirectoryService* s) {
  if (!s) return 0;
  std::lock_guard<std::mutex> lock(s->mutex);
  size_t n = 0;
  for (const auto& e : s->users) n += e.second.deleted ? 0 : 1;
  return n;
}

// Takes no lock itself, since directory_service_user_fee locks the same mutex and a second lock
// would deadlock.
bool directory_service_has_user(DirectoryService* s, int8_t denomination, uint32_t serial_number) {
  int64_t fee;
  return directory_service_user_fee(s, denomination, serial_number, &fee);
}

// Gives the stored fee without any node's fee_offset, and leaves *fee_out untouched when it
// returns false.
bool directory_service_user_fee(DirectoryService* s, int8_t denomination, uint32_t serial_number, int64_t* fee_out) {
  if (!s || !fee_out) return false;
  std::lock_guard<std::mutex> lock(s->mutex);
  auto it = s->users.find(Address(denomination, serial_number));
  if (it == s->users.end() || it->second.deleted) return false;
  *fee_out = it->second.fee;
  return true;
}

// An entry held by several nodes counts once.
size_t directory_service_server_count(DirectoryService* s) {
  if (!s) return 0;
  std::lock_guard<std::mutex> lock(s->mutex);
  return s->servers.size();
}

uint32_t directory_service_served(DirectoryService* s, int node, uint8_t command) {
  if (!s) return 0;
  std::lock_guard<std::mutex> lock(s->mutex);
  auto it = s->served.find(std::make_pair(node, command));
  return it == s->served.end() ? 0 : it->second;
}

// The result is the full number and may exceed capacity; a null out only asks for it.
size_t directory_service_changes_requests(DirectoryService* s, int node, DirectoryServiceChangesRequest* out,
                                          size_t capacity) {
  if (!s || node < 0 || node >= TESTNET_NODE_COUNT) return 0;
  std::lock_guard<std::mutex> lock(s->mutex);
  const auto& seen = s->changes_seen[node];
  for (size_t i = 0; out && i < capacity && i < seen.size(); i++) out[i] = seen[i];
  return seen.size();
}
