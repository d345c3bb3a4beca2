// The object commands' wire codec: the command table (names, fixed lengths,
// which commands a session journals), the field layouts of every request and
// reply body, their encoders and decoders for both the client and the server
// side, and the readers of the trailing entries and the manifest entry. No
// I/O: the sending side is transfer/object_cmd.cpp.
#include "transfer/object_cmd.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/wire_codec.h"

namespace {

// One row per command. The two lengths cover the fixed body, including the 16-byte head; trailing
// data such as PUT_RANGE bytes or status extents comes on top and is not counted.
struct CommandInfo {
  uint8_t code;
  const char* name;
  uint16_t request_length;
  uint16_t reply_length;
  bool journalled;
};

// Rows are found by position, as command minus OBJECT_CMD_BEGIN, so their order must follow the
// command codes without gaps. kRequestLayouts and kReplyLayouts use the same index; a new command
// needs a row at the same place in each of the three.
const CommandInfo kCommands[] = {
    {OBJECT_CMD_BEGIN, "OBJECT_BEGIN", OBJECT_BEGIN_REQUEST_SIZE, OBJECT_BEGIN_REPLY_SIZE, true},
    {OBJECT_CMD_PUT_RANGE, "OBJECT_PUT_RANGE", OBJECT_PUT_RANGE_REQUEST_SIZE, OBJECT_PUT_RANGE_REPLY_SIZE, true},
    {OBJECT_CMD_TRANSFER_STATUS, "OBJECT_TRANSFER_STATUS", OBJECT_STATUS_REQUEST_SIZE, OBJECT_STATUS_REPLY_SIZE, false},
    {OBJECT_CMD_COMMIT, "OBJECT_COMMIT", OBJECT_COMMIT_REQUEST_SIZE, OBJECT_COMMIT_REPLY_SIZE, true},
    {OBJECT_CMD_ABORT, "OBJECT_ABORT", OBJECT_ABORT_REQUEST_SIZE, OBJECT_ABORT_REPLY_SIZE, true},
    {OBJECT_CMD_INFO, "OBJECT_INFO", OBJECT_INFO_REQUEST_SIZE, OBJECT_INFO_REPLY_SIZE, false},
    {OBJECT_CMD_GET_RANGE, "OBJECT_GET_RANGE", OBJECT_GET_RANGE_REQUEST_SIZE, OBJECT_GET_RANGE_REPLY_SIZE, false},
    {OBJECT_CMD_CAPABILITIES, "OBJECT_CAPABILITIES", OBJECT_CAPS_REQUEST_SIZE, OBJECT_CAPS_REPLY_SIZE, false},
    {OBJECT_CMD_DELETE, "OBJECT_DELETE", OBJECT_DELETE_REQUEST_SIZE, OBJECT_DELETE_REPLY_SIZE, true},
};

// Returns null for a code outside BEGIN..DELETE. The public functions call this first, and the
// range check is what keeps the unchecked layout lookups further down inside their tables.
const CommandInfo* command_info(uint8_t command) {
  if (command < OBJECT_CMD_BEGIN || command > OBJECT_CMD_DELETE) return nullptr;
  return &kCommands[command - OBJECT_CMD_BEGIN];
}

bool id_is_zero(const uint8_t id[16]) { return bytes_all_zero(id, 16); }

// Refuses an empty range and one whose end would overflow 64 bits. The subtraction form avoids
// computing offset + length: with length 2, offset UINT64_MAX - 2 passes, while UINT64_MAX - 1
// would wrap and is refused.
bool range_fits(uint64_t offset, uint32_t length) { return length != 0 && offset <= UINT64_MAX - length; }


// One field of a fixed body: its place on the wire and in the struct, and its
// width. Widths 1, 2, 4 and 8 are big-endian integers; 16 and 32 are bytes.
struct WireField {
  // Offset from the start of the whole body, not from the end of the head, which is why the first
  // command field sits at 16.
  uint16_t wire;
  // Offset inside the command's own struct; BodyLayout::member is added to reach it from the
  // enclosing request or reply. It is independent of the wire offset, so struct order and padding
  // do not affect the wire.
  uint16_t member;
  uint16_t size;
};

// A run of body bytes that must be zero.
struct ZeroSpan {
  uint16_t offset;
  uint16_t length;
};

// The fields of one command's fixed body, the place of its member in the
// request or reply union, and the reserved bytes.
struct BodyLayout {
  const WireField* fields;
  size_t count;
  // Offset of the command's struct within ObjectRequest or ObjectReply. The layout functions add
  // it to an untyped pointer, so a request layout must be paired with an ObjectRequest and a reply
  // layout with an ObjectReply.
  size_t member;
  // At most two spans per body. A slot left out of the initialiser becomes {0, 0}, a span of no
  // bytes, so it constrains nothing.
  ZeroSpan zero[2];
};

// The width comes from the member's declared type, so changing that type also changes how many
// bytes go on the wire and can make the field run into its neighbour.
#define OBJECT_FIELD(Struct, name, wire) {(wire), (uint16_t)offsetof(Struct, name), (uint16_t)sizeof(Struct::name)}
// The zero spans are taken as variadic arguments because the preprocessor splits on commas inside
// braces: {{41, 1}, {44, 4}} arrives as four pieces, and __VA_ARGS__ joins them again.
#define OBJECT_LAYOUT(fields, Outer, name, ...) {fields, sizeof fields / sizeof fields[0], offsetof(Outer, name), __VA_ARGS__}

// Wire fields are packed without regard to alignment, for example requested_retention at 65. The
// reserved field at 77 also starts the {77, 7} zero span, so a nonzero value there is both decoded
// into the struct and reported as a set reserved byte.
const WireField kBeginRequest[] = {
    OBJECT_FIELD(ObjectBeginRequest, transfer_id, 16),
    OBJECT_FIELD(ObjectBeginRequest, object_id, 32),
    OBJECT_FIELD(ObjectBeginRequest, locker_code, 48),
    OBJECT_FIELD(ObjectBeginRequest, file_type, 64),
    OBJECT_FIELD(ObjectBeginRequest, requested_retention, 65),
    OBJECT_FIELD(ObjectBeginRequest, hash_algorithm, 73),
    OBJECT_FIELD(ObjectBeginRequest, operation, 74),
    OBJECT_FIELD(ObjectBeginRequest, requested_storage_class, 75),
    OBJECT_FIELD(ObjectBeginRequest, reserved, 77),
    OBJECT_FIELD(ObjectBeginRequest, preferred_chunk, 84),
    OBJECT_FIELD(ObjectBeginRequest, total_size, 88),
    OBJECT_FIELD(ObjectBeginRequest, expected_generation, 96),
    OBJECT_FIELD(ObjectBeginRequest, target_generation, 104),
    OBJECT_FIELD(ObjectBeginRequest, object_hash, 112),
};
const WireField kPutRangeRequest[] = {
    OBJECT_FIELD(ObjectPutRangeRequest, transfer_id, 16),
    OBJECT_FIELD(ObjectPutRangeRequest, range_offset, 32),
    OBJECT_FIELD(ObjectPutRangeRequest, range_length, 40),
    OBJECT_FIELD(ObjectPutRangeRequest, hash_algorithm, 44),
    OBJECT_FIELD(ObjectPutRangeRequest, range_hash, 48),
};
// The gaps are the reserved spans of the layout: byte 41 between list_kind and max_extents, and
// bytes 44 to 47 after max_extents.
const WireField kStatusRequest[] = {
    OBJECT_FIELD(ObjectStatusRequest, transfer_id, 16),
    OBJECT_FIELD(ObjectStatusRequest, cursor, 32),
    OBJECT_FIELD(ObjectStatusRequest, list_kind, 40),
    OBJECT_FIELD(ObjectStatusRequest, max_extents, 42),
};
const WireField kCommitRequest[] = {
    OBJECT_FIELD(ObjectCommitRequest, transfer_id, 16),
    OBJECT_FIELD(ObjectCommitRequest, total_size, 32),
    OBJECT_FIELD(ObjectCommitRequest, hash_algorithm, 40),
    OBJECT_FIELD(ObjectCommitRequest, async, 41),
    OBJECT_FIELD(ObjectCommitRequest, object_hash, 48),
};
const WireField kAbortRequest[] = {
    OBJECT_FIELD(ObjectAbortRequest, transfer_id, 16),
};
const WireField kInfoRequest[] = {
    OBJECT_FIELD(ObjectInfoRequest, object_id, 16),
    OBJECT_FIELD(ObjectInfoRequest, file_type, 32),
    OBJECT_FIELD(ObjectInfoRequest, generation, 40),
};
// mode is byte 33, the first byte of the {33, 7} zero span. A decoded request with a nonzero mode
// therefore keeps the value in the struct and also raises the reserved flag.
const WireField kGetRangeRequest[] = {
    OBJECT_FIELD(ObjectGetRangeRequest, object_id, 16),
    OBJECT_FIELD(ObjectGetRangeRequest, file_type, 32),
    OBJECT_FIELD(ObjectGetRangeRequest, mode, 33),  // reserved for the server as well
    OBJECT_FIELD(ObjectGetRangeRequest, generation, 40),
    OBJECT_FIELD(ObjectGetRangeRequest, range_offset, 48),
    OBJECT_FIELD(ObjectGetRangeRequest, range_length, 56),
};
const WireField kDeleteRequest[] = {
    OBJECT_FIELD(ObjectDeleteRequest, object_id, 16),
    OBJECT_FIELD(ObjectDeleteRequest, file_type, 32),
    OBJECT_FIELD(ObjectDeleteRequest, expected_generation, 40),
    OBJECT_FIELD(ObjectDeleteRequest, tombstone_generation, 48),
};

// In command order, as kCommands. A request's zero spans are its reserved
// bytes (reported, not refused); CAPABILITIES has no fields.
const BodyLayout kRequestLayouts[] = {
    OBJECT_LAYOUT(kBeginRequest, ObjectRequest, begin, {{77, 7}}),
    OBJECT_LAYOUT(kPutRangeRequest, ObjectRequest, put_range, {{45, 3}}),
    OBJECT_LAYOUT(kStatusRequest, ObjectRequest, status, {{41, 1}, {44, 4}}),
    OBJECT_LAYOUT(kCommitRequest, ObjectRequest, commit, {{42, 6}}),
    OBJECT_LAYOUT(kAbortRequest, ObjectRequest, abort, {}),
    OBJECT_LAYOUT(kInfoRequest, ObjectRequest, info, {{33, 7}}),
    OBJECT_LAYOUT(kGetRangeRequest, ObjectRequest, get_range, {{33, 7}, {60, 4}}),
    {nullptr, 0, 0, {}},
    OBJECT_LAYOUT(kDeleteRequest, ObjectRequest, del, {{33, 7}}),
};

const WireField kBeginReply[] = {
    OBJECT_FIELD(ObjectBeginReply, transfer_id, 16),
    OBJECT_FIELD(ObjectBeginReply, accepted_chunk, 32),
    OBJECT_FIELD(ObjectBeginReply, max_parallel, 36),
    OBJECT_FIELD(ObjectBeginReply, storage_class, 38),
    OBJECT_FIELD(ObjectBeginReply, hash_algorithm, 40),
    OBJECT_FIELD(ObjectBeginReply, operation, 41),
    OBJECT_FIELD(ObjectBeginReply, expires_at, 42),
    OBJECT_FIELD(ObjectBeginReply, expected_generation, 50),
    OBJECT_FIELD(ObjectBeginReply, target_generation, 58),
    OBJECT_FIELD(ObjectBeginReply, accepted_retention, 66),
};
const WireField kPutRangeReply[] = {
    OBJECT_FIELD(ObjectPutRangeReply, transfer_id, 16),
    OBJECT_FIELD(ObjectPutRangeReply, range_offset, 32),
    OBJECT_FIELD(ObjectPutRangeReply, range_length, 40),
    OBJECT_FIELD(ObjectPutRangeReply, complete, 44),
    OBJECT_FIELD(ObjectPutRangeReply, received_bytes, 48),
};
// count tells how many extents follow the fixed part; reply_trailing_expected turns it into the
// byte length that both the decoder and the encoder insist on.
const WireField kStatusReply[] = {
    OBJECT_FIELD(ObjectStatusReply, transfer_id, 16),
    OBJECT_FIELD(ObjectStatusReply, upload_state, 32),
    OBJECT_FIELD(ObjectStatusReply, list_kind, 33),
    OBJECT_FIELD(ObjectStatusReply, more, 34),
    OBJECT_FIELD(ObjectStatusReply, target_generation, 36),
    OBJECT_FIELD(ObjectStatusReply, total_size, 44),
    OBJECT_FIELD(ObjectStatusReply, received_bytes, 52),
    OBJECT_FIELD(ObjectStatusReply, next_cursor, 60),
    OBJECT_FIELD(ObjectStatusReply, count, 68),
};
const WireField kCommitReply[] = {
    OBJECT_FIELD(ObjectCommitReply, object_id, 16),
    OBJECT_FIELD(ObjectCommitReply, file_type, 32),
    OBJECT_FIELD(ObjectCommitReply, object_state, 33),
    OBJECT_FIELD(ObjectCommitReply, storage_class, 34),
    OBJECT_FIELD(ObjectCommitReply, generation, 36),
    OBJECT_FIELD(ObjectCommitReply, size, 44),
    OBJECT_FIELD(ObjectCommitReply, hash_algorithm, 52),
    OBJECT_FIELD(ObjectCommitReply, object_hash, 56),
    OBJECT_FIELD(ObjectCommitReply, commit_time, 88),
};
const WireField kAbortReply[] = {
    OBJECT_FIELD(ObjectAbortReply, transfer_id, 16),
    OBJECT_FIELD(ObjectAbortReply, upload_state, 32),
};
const WireField kInfoReply[] = {
    OBJECT_FIELD(ObjectInfoReply, object_id, 16),
    OBJECT_FIELD(ObjectInfoReply, file_type, 32),
    OBJECT_FIELD(ObjectInfoReply, object_state, 33),
    OBJECT_FIELD(ObjectInfoReply, storage_class, 34),
    OBJECT_FIELD(ObjectInfoReply, hash_algorithm, 36),
    OBJECT_FIELD(ObjectInfoReply, server_byte, 37),
    OBJECT_FIELD(ObjectInfoReply, server_flag, 38),
    OBJECT_FIELD(ObjectInfoReply, generation, 40),
    OBJECT_FIELD(ObjectInfoReply, size, 48),
    OBJECT_FIELD(ObjectInfoReply, max_range, 56),
    OBJECT_FIELD(ObjectInfoReply, commit_time, 64),
    OBJECT_FIELD(ObjectInfoReply, expires_at, 72),
    OBJECT_FIELD(ObjectInfoReply, object_hash, 80),
};
// returned_length is the number of data bytes that follow the fixed part, and it has to match the
// trailing length exactly.
const WireField kGetRangeReply[] = {
    OBJECT_FIELD(ObjectGetRangeReply, object_id, 16),
    OBJECT_FIELD(ObjectGetRangeReply, file_type, 32),
    OBJECT_FIELD(ObjectGetRangeReply, mode, 33),
    OBJECT_FIELD(ObjectGetRangeReply, hash_algorithm, 34),
    OBJECT_FIELD(ObjectGetRangeReply, generation, 36),
    OBJECT_FIELD(ObjectGetRangeReply, range_offset, 44),
    OBJECT_FIELD(ObjectGetRangeReply, returned_length, 52),
    OBJECT_FIELD(ObjectGetRangeReply, max_range, 56),
    OBJECT_FIELD(ObjectGetRangeReply, object_size, 60),
    OBJECT_FIELD(ObjectGetRangeReply, object_hash, 68),
};
// class_count tells how many class entries follow the fixed part, each read with
// object_caps_class_get.
const WireField kCapsReply[] = {
    OBJECT_FIELD(ObjectCapsReply, first_value, 16),
    OBJECT_FIELD(ObjectCapsReply, protocol_min, 18),
    OBJECT_FIELD(ObjectCapsReply, protocol_max, 20),
    OBJECT_FIELD(ObjectCapsReply, offer, 22),
    OBJECT_FIELD(ObjectCapsReply, features, 24),
    OBJECT_FIELD(ObjectCapsReply, preferred_chunk_bytes, 28),
    OBJECT_FIELD(ObjectCapsReply, max_chunk_bytes, 32),
    OBJECT_FIELD(ObjectCapsReply, max_get_range, 36),
    OBJECT_FIELD(ObjectCapsReply, max_active_transfers, 40),
    OBJECT_FIELD(ObjectCapsReply, max_parallel, 44),
    OBJECT_FIELD(ObjectCapsReply, class_count, 46),
    OBJECT_FIELD(ObjectCapsReply, max_object_bytes, 48),
    OBJECT_FIELD(ObjectCapsReply, server_time, 56),
    OBJECT_FIELD(ObjectCapsReply, valid_until, 64),
    OBJECT_FIELD(ObjectCapsReply, payment_mode, 72),
};
const WireField kDeleteReply[] = {
    OBJECT_FIELD(ObjectDeleteReply, object_id, 16),
    OBJECT_FIELD(ObjectDeleteReply, file_type, 32),
    OBJECT_FIELD(ObjectDeleteReply, object_state, 33),
    OBJECT_FIELD(ObjectDeleteReply, generation, 40),
    OBJECT_FIELD(ObjectDeleteReply, deleted_at, 48),
};

// In command order, as kCommands. A reply's zero spans must be zero.
const BodyLayout kReplyLayouts[] = {
    OBJECT_LAYOUT(kBeginReply, ObjectReply, begin, {{74, 6}}),
    OBJECT_LAYOUT(kPutRangeReply, ObjectReply, put_range, {{56, 8}}),
    OBJECT_LAYOUT(kStatusReply, ObjectReply, status, {{70, 2}}),
    OBJECT_LAYOUT(kCommitReply, ObjectReply, commit, {{53, 3}}),
    OBJECT_LAYOUT(kAbortReply, ObjectReply, abort, {{33, 15}}),
    OBJECT_LAYOUT(kInfoReply, ObjectReply, info, {{60, 4}}),
    OBJECT_LAYOUT(kGetRangeReply, ObjectReply, get_range, {{35, 1}, {100, 4}}),
    OBJECT_LAYOUT(kCapsReply, ObjectReply, caps, {{74, 6}}),
    OBJECT_LAYOUT(kDeleteReply, ObjectReply, del, {{34, 6}, {56, 8}}),
};

#undef OBJECT_LAYOUT
#undef OBJECT_FIELD

// Catches a row missing from one of the tables at compile time. It compares counts, so rows in the
// wrong order still compile and would encode one command with another's layout.
static_assert(sizeof kRequestLayouts / sizeof kRequestLayouts[0] == sizeof kCommands / sizeof kCommands[0]);
static_assert(sizeof kReplyLayouts / sizeof kReplyLayouts[0] == sizeof kCommands / sizeof kCommands[0]);

// Writes the layout's fields from `from` (the request or reply) into a zeroed
// fixed part.
void layout_put(const BodyLayout& layout, const void* from, uint8_t* o) {
  // From here member offsets are relative to the command's own struct inside the union.
  const uint8_t* base = (const uint8_t*)from + layout.member;
  for (size_t i = 0; i < layout.count; i++) {
    const WireField& f = layout.fields[i];
    const uint8_t* m = base + f.member;
    uint8_t* w = o + f.wire;
    uint16_t v16;
    uint32_t v32;
    uint64_t v64;
    // Integers pass through a local by memcpy, so neither the struct pointer nor the packed wire
    // offset has to be aligned for the type. A 4-byte 1024 is written as 00 00 04 00 whatever the
    // host's byte order.
    switch (f.size) {
      case 1:
        *w = *m;
        break;
      case 2:
        memcpy(&v16, m, 2);
        be_put16(w, v16);
        break;
      case 4:
        memcpy(&v32, m, 4);
        be_put32(w, v32);
        break;
      case 8:
        memcpy(&v64, m, 8);
        be_put64(w, v64);
        break;
      // Ids and hashes are copied as they are. Any other width lands here too, so an integer array
      // added as a field would go out in host byte order.
      default:
        memcpy(w, m, f.size);
        break;
    }
  }
}

// Reads the layout's fields from a body holding at least the fixed length.
void layout_get(const BodyLayout& layout, const uint8_t* b, void* to) {
  uint8_t* base = (uint8_t*)to + layout.member;
  for (size_t i = 0; i < layout.count; i++) {
    const WireField& f = layout.fields[i];
    uint8_t* m = base + f.member;
    const uint8_t* w = b + f.wire;
    uint16_t v16;
    uint32_t v32;
    uint64_t v64;
    switch (f.size) {
      case 1:
        *m = *w;
        break;
      case 2:
        v16 = be_get16(w);
        memcpy(m, &v16, 2);
        break;
      case 4:
        v32 = be_get32(w);
        memcpy(m, &v32, 4);
        break;
      case 8:
        v64 = be_get64(w);
        memcpy(m, &v64, 8);
        break;
      default:
        memcpy(m, w, f.size);
        break;
    }
  }
}

// Span offsets count from the start of the body, like WireField::wire, so `b` must be the body
// including its head.
bool layout_zero_spans_clear(const BodyLayout& layout, const uint8_t* b) {
  for (const ZeroSpan& s : layout.zero) {
    if (!bytes_all_zero(b + s.offset, s.length)) return false;
  }
  return true;
}

// The command must already have passed command_info, as the table index is not checked here. The
// same holds for read_request_fields, read_reply_fields and put_reply_fields.
void put_request_fields(uint8_t command, const ObjectRequest* r, uint8_t* o) {
  layout_put(kRequestLayouts[command - OBJECT_CMD_BEGIN], r, o);
}

// Reads the command's request fields (the body holds at least the fixed
// length) and tells whether a reserved byte is set.
bool read_request_fields(uint8_t command, const uint8_t* b, ObjectRequest* r) {
  const BodyLayout& layout = kRequestLayouts[command - OBJECT_CMD_BEGIN];
  layout_get(layout, b, r);
  return !layout_zero_spans_clear(layout, b);
}

// The trailing bytes the reply's own fields announce.
size_t reply_trailing_expected(uint8_t command, const ObjectReply* r) {
  switch (command) {
    case OBJECT_CMD_TRANSFER_STATUS:
      return (size_t)r->status.count * OBJECT_EXTENT_SIZE;
    case OBJECT_CMD_GET_RANGE:
      return r->get_range.returned_length;
    case OBJECT_CMD_CAPABILITIES:
      return (size_t)r->caps.class_count * OBJECT_CAPS_CLASS_SIZE;
    default:
      return 0;
  }
}

// The bounded values of a decoded reply.
bool reply_values_valid(uint8_t command, const ObjectReply* r) {
  switch (command) {
    case OBJECT_CMD_PUT_RANGE:
      return r->put_range.complete <= 1;
    case OBJECT_CMD_TRANSFER_STATUS:
      return r->status.more <= 1 && r->status.count <= OBJECT_STATUS_MAX_EXTENTS;
    case OBJECT_CMD_INFO:
      return r->info.server_flag <= 1;
    case OBJECT_CMD_GET_RANGE:
      return r->get_range.mode < OBJECT_GET_MODE_LIMIT;
    case OBJECT_CMD_CAPABILITIES:
      return r->caps.offer <= 1 && r->caps.features < OBJECT_CAPS_FEATURE_LIMIT &&
             r->caps.class_count <= OBJECT_CAPS_MAX_CLASSES;
    default:
      return true;
  }
}

// Reads the command's reply fields and checks its zero fields, bounded values
// and trailing data. `b` holds at least the fixed length; `trailing` is what
// follows it.
bool read_reply_fields(uint8_t command, const uint8_t* b, size_t trailing, ObjectReply* out) {
  const BodyLayout& layout = kReplyLayouts[command - OBJECT_CMD_BEGIN];
  // The fields are decoded before any check because the checks read them from `out`. After a false
  // return `out` therefore holds the rejected values and must not be used.
  layout_get(layout, b, out);
  return reply_values_valid(command, out) && layout_zero_spans_clear(layout, b) &&
         trailing == reply_trailing_expected(command, out);
}

// Writes the reply fields into a zeroed fixed part.
void put_reply_fields(uint8_t command, const ObjectReply* reply, uint8_t* o) {
  layout_put(kReplyLayouts[command - OBJECT_CMD_BEGIN], reply, o);
}

}  // namespace

// Checks the meaning of a request's values, not its encoding. object_request_encode calls it
// before writing; object_request_decode does not, so a receiver that wants these rules has to call
// it on the decoded request.
bool object_request_valid(uint8_t command, const ObjectRequest* r) {
  if (!r) return false;
  if (r->flags != 0) return false;
  switch (command) {
    case OBJECT_CMD_BEGIN: {
      const ObjectBeginRequest& b = r->begin;
      if (id_is_zero(b.transfer_id) || b.hash_algorithm != OBJECT_HASH_SHA256) return false;
      if (b.operation > OBJECT_OPERATION_REPLACE || b.reserved > OBJECT_BEGIN_RESERVED_MAX) return false;
      // An empty object cannot be uploaded, and generation 0 is not a valid target.
      if (b.total_size == 0 || b.target_generation == 0) return false;
      // A create has no earlier generation to name, so it must expect 0. A replace must move
      // forward: expecting 3 with target 4 passes, expecting 4 with target 4 is refused.
      if (b.operation == OBJECT_OPERATION_CREATE && b.expected_generation != 0) return false;
      if (b.operation == OBJECT_OPERATION_REPLACE && b.expected_generation >= b.target_generation) return false;
      return true;
    }
    case OBJECT_CMD_PUT_RANGE: {
      const ObjectPutRangeRequest& p = r->put_range;
      return !id_is_zero(p.transfer_id) && p.hash_algorithm == OBJECT_HASH_SHA256 &&
             range_fits(p.range_offset, p.range_length);
    }
    case OBJECT_CMD_TRANSFER_STATUS: {
      const ObjectStatusRequest& s = r->status;
      // A maximum of zero extents is refused, as is one above the limit that reply_values_valid
      // puts on the reply's count.
      return !id_is_zero(s.transfer_id) && s.list_kind <= OBJECT_LIST_RECEIVED && s.max_extents >= 1 &&
             s.max_extents <= OBJECT_STATUS_MAX_EXTENTS;
    }
    case OBJECT_CMD_COMMIT: {
      const ObjectCommitRequest& c = r->commit;
      return !id_is_zero(c.transfer_id) && c.total_size != 0 && c.hash_algorithm == OBJECT_HASH_SHA256 && c.async <= 1;
    }
    case OBJECT_CMD_ABORT:
      return !id_is_zero(r->abort.transfer_id);
    case OBJECT_CMD_INFO:
      return !id_is_zero(r->info.object_id);
    case OBJECT_CMD_GET_RANGE: {
      const ObjectGetRangeRequest& g = r->get_range;
      return !id_is_zero(g.object_id) && g.mode == 0 && range_fits(g.range_offset, g.range_length);
    }
    case OBJECT_CMD_CAPABILITIES:
      return true;
    case OBJECT_CMD_DELETE: {
      const ObjectDeleteRequest& d = r->del;
      // The tombstone takes a generation of its own, strictly above the one expected: 5 over 4
      // passes, 5 over 5 does not. This also rules out a tombstone generation of 0.
      return !id_is_zero(d.object_id) && d.tombstone_generation > d.expected_generation;
    }
  }
  return false;
}

const char* object_command_name(uint8_t command) {
  const CommandInfo* info = command_info(command);
  return info ? info->name : "OBJECT_UNKNOWN";
}

bool object_command_known(uint8_t command) { return command_info(command) != nullptr; }

// Fixed length of the request including its head, or 0 for an unknown command. For PUT_RANGE the
// data bytes come in addition.
uint16_t object_request_length(uint8_t command) {
  const CommandInfo* info = command_info(command);
  return info ? info->request_length : 0;
}

uint16_t object_reply_length(uint8_t command) {
  const CommandInfo* info = command_info(command);
  return info ? info->reply_length : 0;
}

bool object_command_journalled(uint8_t command) {
  const CommandInfo* info = command_info(command);
  return info && info->journalled;
}

// Writes just the fixed part; for PUT_RANGE the range's data has to follow it separately. Every
// check comes before the first write, so on failure `out` is unchanged.
CoreResult object_request_encode(uint8_t command, const ObjectRequest* request, uint8_t* out, size_t capacity) {
  const CommandInfo* info = command_info(command);
  if (!info || !request || !out || capacity < info->request_length) return RESULT_INVALID_PARAM;
  if (!object_request_valid(command, request)) return RESULT_INVALID_PARAM;
  // Clears the reserved bytes, which put_request_fields does not write.
  memset(out, 0, info->request_length);
  be_put16(out, OBJECT_BODY_VERSION);
  // The head's length field carries the fixed length, without trailing data. The decoders compare
  // it with the table, so a body built to another size is refused.
  be_put16(out + 2, info->request_length);
  be_put32(out + 4, request->flags);
  be_put64(out + 8, request->request_id);
  put_request_fields(command, request, out);
  return RESULT_SUCCESS;
}

// Arguments that cannot be used, including a body shorter than the head, give
// RESULT_INVALID_PARAM; a body that breaks the format gives RESULT_ERROR. By then `out` already
// holds the decoded head.
CoreResult object_reply_decode(uint8_t command, const uint8_t* body, size_t length, ObjectReply* out) {
  const CommandInfo* info = command_info(command);
  if (!info || !body || !out || length < OBJECT_HEAD_SIZE) return RESULT_INVALID_PARAM;
  memset(out, 0, sizeof *out);
  out->version = be_get16(body);
  out->length = be_get16(body + 2);
  out->flags = be_get32(body + 4);
  out->request_id = be_get64(body + 8);
  // The head's length must equal the table's and also fit the bytes received. Together these make
  // the fixed part readable in full and keep the subtraction below from wrapping.
  if (out->version != OBJECT_BODY_VERSION || out->length != info->reply_length || out->length > length ||
      out->flags != 0) {
    return RESULT_ERROR;
  }
  const size_t trailing = length - info->reply_length;
  if (!read_reply_fields(command, body, trailing, out)) return RESULT_ERROR;
  // Points into `body` instead of copying, so the caller must keep that buffer alive and unchanged
  // while it uses the data.
  out->data = trailing ? body + info->reply_length : nullptr;
  out->data_length = trailing;
  return RESULT_SUCCESS;
}

// Unlike object_reply_decode, a body shorter than the head gives RESULT_ERROR here. `extra` is
// optional; without it the caller learns neither of reserved bytes nor of trailing data.
CoreResult object_request_decode(uint8_t command, const uint8_t* body, size_t length, ObjectRequest* out,
                                 ObjectRequestExtra* extra) {
  const CommandInfo* info = command_info(command);
  if (!info || !body || !out) return RESULT_INVALID_PARAM;
  memset(out, 0, sizeof *out);
  // Cleared before the first format check, so after RESULT_ERROR it reads as no data and no
  // reserved bytes.
  if (extra) memset(extra, 0, sizeof *extra);
  if (length < OBJECT_HEAD_SIZE) return RESULT_ERROR;
  const uint16_t version = be_get16(body);
  const uint16_t header_length = be_get16(body + 2);
  // Flags and id are stored before the checks. A request refused for its version or length thus
  // still yields its id, which object_reply_init can echo in the answer.
  out->flags = be_get32(body + 4);
  out->request_id = be_get64(body + 8);
  // PUT_RANGE may carry data after its fixed part; any other command must match its length
  // exactly. The amount of data is not compared with range_length here.
  const bool length_ok =
      command == OBJECT_CMD_PUT_RANGE ? length >= info->request_length : length == info->request_length;
  if (version != OBJECT_BODY_VERSION || header_length != info->request_length || out->flags != 0 || !length_ok) {
    return RESULT_ERROR;
  }
  const bool reserved = read_request_fields(command, body, out);
  if (extra) {
    // Set reserved bytes do not fail the decoding; they are passed on for the caller to decide.
    extra->reserved_set = reserved ? 1 : 0;
    extra->data_length = length - info->request_length;
    // Borrowed from `body`, as with a decoded reply, and null when nothing follows.
    extra->data = extra->data_length ? body + info->request_length : nullptr;
  }
  return RESULT_SUCCESS;
}

// Starts a reply with everything zero but version, length and the echoed id; a null request gives
// id 0. The encoders write the table's length into the head, not the one stored here.
void object_reply_init(ObjectReply* reply, uint16_t header_length, const ObjectRequest* request) {
  if (!reply) return;
  memset(reply, 0, sizeof *reply);
  reply->version = OBJECT_BODY_VERSION;
  reply->length = header_length;
  reply->request_id = request ? request->request_id : 0;
}

CoreResult object_reply_encode(uint8_t command, const ObjectReply* reply, uint8_t* out, size_t capacity,
                               size_t* length_out) {
  const CommandInfo* info = command_info(command);
  if (!info || !reply || !out || !length_out || (reply->data_length && !reply->data)) return RESULT_INVALID_PARAM;
  // The length given must match what the reply's own fields announce, for instance returned_length
  // for GET_RANGE, or the receiver would refuse the reply.
  if (reply->data_length != reply_trailing_expected(command, reply)) return RESULT_INVALID_PARAM;
  const size_t fixed = info->reply_length;
  // Compared in two steps so that no sum can overflow: with 100 bytes of room and a fixed part of
  // 80, 20 data bytes fit and 21 are refused.
  if (capacity < fixed || capacity - fixed < reply->data_length) return RESULT_INVALID_PARAM;
  // The data first: it may be waiting in place right after the fixed part.
  if (reply->data_length && reply->data != out + fixed) memmove(out + fixed, reply->data, reply->data_length);
  // Safe to clear only after the move, since the source data may overlap the fixed part. The reply
  // struct itself must lie outside `out`, because its fields are still read below.
  memset(out, 0, fixed);
  be_put16(out, OBJECT_BODY_VERSION);
  be_put16(out + 2, info->reply_length);
  be_put32(out + 4, reply->flags);
  be_put64(out + 8, reply->request_id);
  put_reply_fields(command, reply, out);
  *length_out = fixed + reply->data_length;
  return RESULT_SUCCESS;
}

// For a caller that sends the trailing data itself. The data fields of the reply are ignored and
// the length returned is the fixed part's, but the fields still announce trailing bytes, so
// exactly that many must follow.
CoreResult object_reply_encode_head(uint8_t command, const ObjectReply* reply, uint8_t* out, size_t capacity,
                                    size_t* length_out) {
  const CommandInfo* info = command_info(command);
  if (!info || !reply || !out || !length_out || capacity < info->reply_length) return RESULT_INVALID_PARAM;
  memset(out, 0, info->reply_length);
  be_put16(out, OBJECT_BODY_VERSION);
  be_put16(out + 2, info->reply_length);
  be_put32(out + 4, reply->flags);
  be_put64(out + 8, reply->request_id);
  put_reply_fields(command, reply, out);
  *length_out = info->reply_length;
  return RESULT_SUCCESS;
}

CoreResult object_status_extent_get(const uint8_t* data, size_t length, size_t index, uint64_t* offset_out,
                                    uint64_t* length_out) {
  if (!data || !offset_out || !length_out) return RESULT_INVALID_PARAM;
  // Dividing counts whole entries, so a partial entry at the end cannot be reached and index *
  // size cannot run past the data. Room for two and a half entries allows index 0 and 1.
  if (index >= length / OBJECT_EXTENT_SIZE) return RESULT_INVALID_PARAM;
  const uint8_t* e = data + index * OBJECT_EXTENT_SIZE;
  *offset_out = be_get64(e);
  *length_out = be_get64(e + 8);
  return RESULT_SUCCESS;
}

CoreResult object_caps_class_get(const uint8_t* data, size_t length, size_t index, ObjectCapsClass* out) {
  if (!data || !out) return RESULT_INVALID_PARAM;
  if (index >= length / OBJECT_CAPS_CLASS_SIZE) return RESULT_INVALID_PARAM;
  const uint8_t* e = data + index * OBJECT_CAPS_CLASS_SIZE;
  memset(out, 0, sizeof *out);
  // Numbers in names such as count_12 and value_36 are the byte offsets within the entry.
  out->class_id = be_get16(e);
  out->media_type = e[2];
  out->flag = e[3];
  out->max_object_bytes = be_get64(e + 4);
  out->count_12 = be_get64(e + 12);
  out->available_bytes = be_get64(e + 20);
  out->count_28 = be_get64(e + 28);
  out->value_36 = be_get32(e + 36);
  // Bytes 40 to 63 are reserved and must be zero. The check comes last, so on RESULT_ERROR `out`
  // is already filled and should be discarded.
  if (out->flag > 1 || !bytes_all_zero(e + 40, 24)) return RESULT_ERROR;
  return RESULT_SUCCESS;
}

// Entry layout: four single bytes, object id at 4, generation at 20, size at 28, hash at 36, and
// four zero bytes at 68. An entry the checks refuse leaves `out` untouched.
CoreResult object_manifest_entry_encode(const ObjectManifestEntry* entry, uint8_t out[OBJECT_MANIFEST_ENTRY_SIZE]) {
  if (!entry || !out) return RESULT_INVALID_PARAM;
  if (entry->flags > OBJECT_MANIFEST_FLAGS_MAX || entry->storage_protocol != OBJECT_STORAGE_PROTOCOL ||
      entry->hash_algorithm != OBJECT_HASH_SHA256 || id_is_zero(entry->object_id)) {
    return RESULT_INVALID_PARAM;
  }
  // Gives the four bytes from 68 their zero value, which object_manifest_entry_decode demands.
  memset(out, 0, OBJECT_MANIFEST_ENTRY_SIZE);
  out[0] = entry->file_type;
  out[1] = entry->flags;
  out[2] = entry->storage_protocol;
  out[3] = entry->hash_algorithm;
  memcpy(out + 4, entry->object_id, 16);
  be_put64(out + 20, entry->generation);
  be_put64(out + 28, entry->size_bytes);
  memcpy(out + 36, entry->object_hash, 32);
  return RESULT_SUCCESS;
}

// The array size in the parameter is not enforced by the language; the caller must supply a full
// entry. Malformed content gives RESULT_INVALID_PARAM here, not RESULT_ERROR, and is found before
// `out` is changed.
CoreResult object_manifest_entry_decode(const uint8_t in[OBJECT_MANIFEST_ENTRY_SIZE], ObjectManifestEntry* out) {
  if (!in || !out) return RESULT_INVALID_PARAM;
  if (in[1] > OBJECT_MANIFEST_FLAGS_MAX || in[2] != OBJECT_STORAGE_PROTOCOL || in[3] != OBJECT_HASH_SHA256 ||
      !bytes_all_zero(in + 68, 4)) {
    return RESULT_INVALID_PARAM;
  }
  memset(out, 0, sizeof *out);
  out->file_type = in[0];
  out->flags = in[1];
  out->storage_protocol = in[2];
  out->hash_algorithm = in[3];
  memcpy(out->object_id, in + 4, 16);
  out->generation = be_get64(in + 20);
  out->size_bytes = be_get64(in + 28);
  memcpy(out->object_hash, in + 36, 32);
  return RESULT_SUCCESS;
}
