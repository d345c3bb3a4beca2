/*
 * Fills a process-wide record and hook table, answers calls made through that table without
 * sending anything, and builds the percent-encoded argument texts such calls carry. The call and
 * download hooks check the operation name against a fixed route table, so a misspelt name gets a
 * different answer from one that is merely unreachable. A second hook set skips the table and
 * suits a client with no transport set up. The encoders share one routine that tracks its write
 * position and keeps room for a terminator; the JSON converter and the single-value encoder are
 * both built on it.
 */
#include "bindings/rest_transport.h"

#include <cstring>

namespace {

// The single record behind every hook table that rest_transport_init fills. As a static object it
// starts zeroed, so reading it before the first init gives empty texts and port 0.
RestTransport g_transport;

// Every operation of the core's REST interface, in the interface's order.
const RestRoute ROUTES[REST_ROUTE_COUNT] = {
    {"kaldu.echo", "GET", "/api/kaldu/echo"},
    {"kaldu.version", "GET", "/api/kaldu/version"},
    {"kaldu.count", "GET", "/api/kaldu/count"},
    {"health.encryption-repair", "GET", "/api/health/encryption-repair"},
    {"health.fix", "GET", "/api/health/fix"},
    {"health.authenticate", "GET", "/api/health/authenticate"},
    {"health.find", "GET", "/api/health/find"},
    {"health.check", "GET", "/api/health/check"},
    {"health.run", "GET", "/api/health/run"},
    {"wallets.balance", "GET", "/api/wallets/balance"},
    {"wallets.list", "GET", "/api/wallets/list"},
    {"wallets.show-coins", "GET", "/api/wallets/show-coins"},
    {"wallets.create", "GET", "/api/wallets/create"},
    {"wallets.transactions", "GET", "/api/wallets/transactions"},
    {"wallets.receipts", "GET", "/api/wallets/receipts"},
    {"wallets.rename", "GET", "/api/wallets/rename"},
    {"wallets.delete", "GET", "/api/wallets/delete"},
    {"wallets.coin-details", "GET", "/api/wallets/coin-details"},
    {"wallets.register", "GET", "/api/wallets/register"},
    {"wallets.consolidate", "GET", "/api/wallets/consolidate"},
    {"wallets.backup", "GET", "/api/wallets/backup"},
    {"wallets.complete-conversion", "GET", "/api/wallets/complete-conversion"},
    {"coins.import", "GET", "/api/coins/import"},
    {"coins.break", "GET", "/api/coins/break"},
    {"coins.join", "GET", "/api/coins/join"},
    {"coins.prepare-change", "GET", "/api/coins/prepare-change"},
    {"program.echo", "GET", "/api/program/echo"},
    {"system.disclaimer", "GET", "/api/system/disclaimer"},
    {"system.config.usb", "GET", "/api/system/config/usb"},
    {"system.config.mobile", "GET", "/api/system/config/mobile"},
    {"system.theme", "GET", "/api/system/theme"},
    {"system.dropdown", "GET", "/api/system/dropdown"},
    {"system.tasks", "GET", "/api/system/tasks"},
    {"system.version-check", "GET", "/api/system/version-check"},
    {"system.update.download", "GET", "/api/system/update/download"},
    {"system.update.apply", "GET", "/api/system/update/apply"},
    {"system.load-password", "POST", "/api/system/load-password"},
    {"system.shutdown", "POST", "/api/system/shutdown"},
    {"system.encryption-status", "GET", "/api/system/encryption-status"},
    {"system.encrypt_existing_files", "POST", "/api/system/encrypt_existing_files"},
    {"system.decrypt_existing_files", "POST", "/api/system/decrypt_existing_files"},
    {"system.copy_undecryptable", "GET", "/api/system/copy_undecryptable"},
    {"recovery.status", "GET", "/api/recovery/status"},
    {"transactions.deposit", "GET", "/api/transactions/deposit"},
    {"transactions.upgrade-tkv1", "GET", "/api/transactions/upgrade-tkv1"},
    {"transactions.upgrade-tkv2", "GET", "/api/transactions/upgrade-tkv2"},
    {"transactions.transfer", "GET", "/api/transactions/transfer"},
    {"transactions.export", "GET", "/api/transactions/export"},
    {"transactions.export-locations", "GET", "/api/transactions/export-locations"},
    {"locker.upload", "GET", "/api/locker/upload"},
    {"locker.peek", "GET", "/api/locker/peek"},
    {"locker.download", "GET", "/api/locker/download"},
    {"locker.put", "GET", "/api/locker/put"},
    {"locker.put-one-coin", "GET", "/api/locker/put-one-coin"},
    {"transactions.locker.upload", "GET", "/api/transactions/locker/upload"},
    {"transactions.locker.put", "GET", "/api/transactions/locker/put"},
    {"transactions.locker.put-one-coin", "GET", "/api/transactions/locker/put-one-coin"},
    {"transactions.locker.peek", "GET", "/api/transactions/locker/peek"},
    {"transactions.locker.download", "GET", "/api/transactions/locker/download"},
    {"locker.put-no-sum", "GET", "/api/locker/put-no-sum"},
    {"transactions.locker.put-no-sum", "GET", "/api/transactions/locker/put-no-sum"},
    {"jkx.status", "GET", "/api/jkx/status"},
    {"jkx.discover", "GET", "/api/jkx/discover"},
    {"jkx.session", "GET", "/api/jkx/session"},
    {"hyl.user.post", "GET", "/api/hyl/user/post"},
    {"hyl.user.get", "GET", "/api/hyl/user/get"},
    {"hyl.user.search", "GET", "/api/hyl/user/search"},
    {"hyl.user.delete", "GET", "/api/hyl/user/delete"},
    {"hyl.list.set", "GET", "/api/hyl/list/set"},
    {"hyl.list.remove", "GET", "/api/hyl/list/remove"},
    {"hyl.list.get", "GET", "/api/hyl/list/get"},
    {"hyl.local.search", "GET", "/api/hyl/local/search"},
    {"hyl.local.sync", "GET", "/api/hyl/local/sync"},
    {"hyl.local.status", "GET", "/api/hyl/local/status"},
    {"hyl.server.post", "GET", "/api/hyl/server/post"},
    {"hyl.server.get", "GET", "/api/hyl/server/get"},
    {"tools.support-zip", "GET", "/api/tools/support-zip"},
    {"ombrix.db.messages.list", "GET", "/api/ombrix/db/messages/list"},
    {"ombrix.db.messages.get", "GET", "/api/ombrix/db/messages/get"},
    {"ombrix.db.messages.search", "GET", "/api/ombrix/db/messages/search"},
    {"ombrix.db.messages.trash", "DELETE", "/api/ombrix/db/messages/trash"},
    {"ombrix.db.messages.delete", "DELETE", "/api/ombrix/db/messages/delete"},
    {"ombrix.db.messages.move", "POST", "/api/ombrix/db/messages/move"},
    {"ombrix.db.messages.set-star", "GET", "/api/ombrix/db/messages/set-star"},
    {"ombrix.db.messages.set-read", "POST", "/api/ombrix/db/messages/set-read"},
    {"ombrix.db.folders.list", "GET", "/api/ombrix/db/folders/list"},
    {"ombrix.db.folders.counts", "GET", "/api/ombrix/db/folders/counts"},
    {"ombrix.db.contacts.list", "GET", "/api/ombrix/db/contacts/list"},
    {"ombrix.db.contacts.create", "POST", "/api/ombrix/db/contacts/create"},
    {"ombrix.db.contacts.delete", "DELETE", "/api/ombrix/db/contacts/delete"},
    {"ombrix.db.contacts.list-popular", "GET", "/api/ombrix/db/contacts/list-popular"},
    {"ombrix.db.contacts.favorite", "GET", "/api/ombrix/db/contacts/favorite"},
    {"ombrix.db.drafts.list", "GET", "/api/ombrix/db/drafts/list"},
    {"ombrix.db.drafts.create", "POST", "/api/ombrix/db/drafts/create"},
    {"ombrix.db.drafts.update", "POST", "/api/ombrix/db/drafts/update"},
    {"ombrix.db.attachments.list", "GET", "/api/ombrix/db/attachments/list"},
    {"ombrix.db.attachments.get", "GET", "/api/ombrix/db/attachments/get"},
    {"ombrix.db.tells.list-pending", "GET", "/api/ombrix/db/tells/list-pending"},
    {"ombrix.db.tells.retry", "GET", "/api/ombrix/db/tells/retry"},
    {"ombrix.db.tells.clear-sent", "GET", "/api/ombrix/db/tells/clear-sent"},
    {"ombrix.db.notifications.list", "GET", "/api/ombrix/db/notifications/list"},
    {"ombrix.db.notifications.dismiss", "DELETE", "/api/ombrix/db/notifications/dismiss"},
    {"ombrix.db.payments.get", "GET", "/api/ombrix/db/payments/get"},
    {"ombrix.db.payments.mark-refunded", "POST", "/api/ombrix/db/payments/mark-refunded"},
    {"ombrix.db.payments.list", "GET", "/api/ombrix/db/payments/list"},
    {"ombrix.subscribe", "GET", "/api/ombrix/subscribe"},
    {"ombrix.db.reports.sent-payments", "GET", "/api/ombrix/db/reports/sent-payments"},
    {"ombrix.local.identity.whoami", "GET", "/api/ombrix/local/identity/whoami"},
    {"ombrix.local.identity.get", "GET", "/api/ombrix/local/identity/get"},
    {"ombrix.local.identity.provision-status", "GET", "/api/ombrix/local/identity/provision-status"},
    {"ombrix.local.identity.provision-from-default", "POST", "/api/ombrix/local/identity/provision-from-default"},
    {"ombrix.local.identity.exists", "GET", "/api/ombrix/local/identity/exists"},
    {"ombrix.local.status", "GET", "/api/ombrix/local/status"},
    {"ombrix.local.inbox-fee", "GET", "/api/ombrix/local/inbox-fee"},
    {"ombrix.local.address.from-sn", "GET", "/api/ombrix/local/address/from-sn"},
    {"ombrix.local.locker-pool.status", "GET", "/api/ombrix/local/locker-pool/status"},
    {"ombrix.local.can-send", "GET", "/api/ombrix/local/can-send"},
    {"ombrix.local.locker-funding", "GET", "/api/ombrix/local/locker-funding"},
    {"ombrix.local.util.base32-encode", "GET", "/api/ombrix/local/util/base32-encode"},
    {"ombrix.local.util.base32-decode", "GET", "/api/ombrix/local/util/base32-decode"},
    {"ombrix.net.beacon.peek", "GET", "/api/ombrix/net/beacon/peek"},
    {"ombrix.net.beacon.ping", "POST", "/api/ombrix/net/beacon/ping"},
    {"ombrix.net.messages.upload", "GET", "/api/ombrix/net/messages/upload"},
    {"ombrix.net.messages.tell", "GET", "/api/ombrix/net/messages/tell"},
    {"ombrix.net.messages.upload_and_tell", "POST", "/api/ombrix/net/messages/upload_and_tell"},
    {"ombrix.local.beacon.control", "GET", "/api/ombrix/local/beacon/control"},
    {"ombrix.net.messages.download", "POST", "/api/ombrix/net/messages/download"},
    {"ombrix.net.objects.capabilities", "GET", "/api/ombrix/net/objects/capabilities"},
    {"ombrix.net.objects.upload", "POST", "/api/ombrix/net/objects/upload"},
    {"ombrix.net.objects.download", "POST", "/api/ombrix/net/objects/download"},
    {"ombrix.net.objects.delete", "POST", "/api/ombrix/net/objects/delete"},
    {"ombrix.net.object-transfers.status", "GET", "/api/ombrix/net/object-transfers/status"},
    {"ombrix.net.object-transfers.resume", "POST", "/api/ombrix/net/object-transfers/resume"},
    {"ombrix.net.object-transfers.cancel", "POST", "/api/ombrix/net/object-transfers/cancel"},
    {"ombrix.inbox-fee", "GET", "/api/ombrix/inbox-fee"},
    {"ombrix.receipts", "GET", "/api/ombrix/receipts"},
    {"ombrix.kaldu.identity.heal", "POST", "/api/ombrix/kaldu/identity/heal"},
    {"ombrix.kaldu.payments.claim", "GET", "/api/ombrix/kaldu/payments/claim"},
    {"ombrix.kaldu.payments.send", "GET", "/api/ombrix/kaldu/payments/send"},
    {"ombrix.kaldu.locker.import-credentials", "GET", "/api/ombrix/kaldu/locker/import-credentials"},
    {"ombrix.kaldu.locker-pool.replenish", "GET", "/api/ombrix/kaldu/locker-pool/replenish"},
    {"oauth.authorize", "GET", "/oauth/authorize"},
    {"oauth.token", "GET", "/oauth/token"},
    {"oauth.uersinfo", "GET", "/oauth/uersinfo"},
    {"debug.loopback-test", "GET", "/api/debug/loopback-test"},
    {"debug.test-fix-command", "GET", "/api/debug/test-fix-command"},
};

// The ranges are compared directly, so the result does not depend on the locale. The unsigned
// parameter matters: a byte such as 0xC3 stays above 'z' instead of turning negative, and so gets
// escaped.
bool url_safe(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

// The hook table gets a pointer to the shared record, not a copy, so a later init also changes
// what earlier tables see. Passing a null table still resets and refills the record.
void rest_transport_init(RestTransportHooks* hooks, const char* host, int32_t port, const char* token) {
  // Clearing comes before the copies, so host and token must not point into the record itself:
  // their text would be gone before it was read. It also resets the value stored by the set-value
  // hook.
  std::memset(&g_transport, 0, sizeof g_transport);
  str_copy_bounded(g_transport.host, sizeof g_transport.host, host != nullptr ? host : "127.0.0.1");
  str_copy_bounded(g_transport.token, sizeof g_transport.token, token);
  g_transport.port = port;
  if (hooks != nullptr) {
    hooks->record = &g_transport;
    hooks->call = rest_transport_call;
    hooks->set_value = rest_transport_set_value;
    hooks->download = rest_transport_download;
  }
}

// Returns the same address on each call, so a pointer kept by the caller stays valid across later
// inits, though its contents change.
const RestTransport* rest_transport_record() { return &g_transport; }

CoreCode rest_transport_call(void*, const char* op, const char*, ByteArena*, const char** reply,
                             size_t* reply_length) {
  // The lookup treats a null op as unknown, so no separate check is needed here. On this path the
  // reply outputs keep whatever the caller had in them; they are cleared only once the op is
  // known.
  if (rest_route_lookup(op, nullptr, nullptr) == 0) return CORE_CODE_NOT_FOUND;
  if (reply != nullptr) *reply = nullptr;
  if (reply_length != nullptr) *reply_length = 0;
  return CORE_CODE_UNAVAILABLE;
}

// The record must be null or a RestTransport, since the cast cannot check it. A null record stores
// nothing and still reports CORE_CODE_DONE.
CoreCode rest_transport_set_value(void* record, void*, uint64_t value) {
  if (record != nullptr) static_cast<RestTransport*>(record)->value = value;
  return CORE_CODE_DONE;
}

CoreCode rest_transport_download(void*, const char* op, const char*, const char* destination, RestProgressFn, void*,
                                 ByteArena*, const char** reply) {
  // Cleared before any check, unlike in rest_transport_call, so the reply is null on the not-found
  // path as well.
  if (reply != nullptr) *reply = nullptr;
  // A known op without a destination shares the code of an unknown op, so the code alone does not
  // tell a caller which of the two was missing.
  if (op == nullptr || destination == nullptr || rest_route_lookup(op, nullptr, nullptr) == 0)
    return CORE_CODE_NOT_FOUND;
  return CORE_CODE_UNAVAILABLE;
}

namespace {

// Never looks at the op, so even an unknown or null name gives CORE_CODE_UNAVAILABLE, where
// rest_transport_call would answer CORE_CODE_NOT_FOUND.
CoreCode null_call(void*, const char*, const char*, ByteArena*, const char** reply, size_t* reply_length) {
  if (reply != nullptr) *reply = nullptr;
  if (reply_length != nullptr) *reply_length = 0;
  return CORE_CODE_UNAVAILABLE;
}

// Differs from rest_transport_download in the same way: neither op nor destination is examined,
// and a missing destination still gives CORE_CODE_UNAVAILABLE.
CoreCode null_download(void*, const char*, const char*, const char*, RestProgressFn, void*, ByteArena*,
                       const char** reply) {
  if (reply != nullptr) *reply = nullptr;
  return CORE_CODE_UNAVAILABLE;
}

}  // namespace

// Writes all four words, so a table that earlier held the real hooks keeps none of them.
void null_rest_client_init(RestTransportHooks* hooks) {
  if (hooks == nullptr) return;
  hooks->record = nullptr;
  hooks->call = null_call;
  // Callers have to test this word before calling through it; the call and download words are set
  // in both kinds of table.
  hooks->set_value = nullptr;
  hooks->download = null_download;
}

// ---------------------------------------------------------------------------

int32_t rest_route_count() { return REST_ROUTE_COUNT; }

// Scans the rows in order and compares whole names, so "wallets" does not match "wallets.list".
// Outputs are written only on a match. The texts handed out are string literals that last as long
// as the program, so the caller neither copies nor frees them.
int rest_route_lookup(const char* op, const char** method, const char** path) {
  if (op == nullptr) return 0;
  // The scan relies on every row being filled. REST_ROUTE_COUNT fixes the array's size, so raising
  // it without adding a row would leave a null op for strcmp to read, while adding a row without
  // raising it fails to compile. Both have to change together.
  for (const RestRoute& r : ROUTES) {
    if (std::strcmp(r.op, op) == 0) {
      if (method != nullptr) *method = r.method;
      if (path != nullptr) *path = r.path;
      return 1;
    }
  }
  return 0;
}

const RestRoute* rest_route_at(int32_t index) {
  // The index is signed, so the lower bound needs its own test; without it -1 would address memory
  // before the table.
  return index >= 0 && index < REST_ROUTE_COUNT ? &ROUTES[index] : nullptr;
}

// ---------------------------------------------------------------------------

int url_percent_encode(char* buffer, size_t capacity, size_t* position, const void* bytes, size_t length) {
  static const char HEX[] = "0123456789ABCDEF";
  // Only the buffer and the position are checked. The caller must supply `length` readable bytes;
  // with length 0 the bytes pointer is not read.
  if (buffer == nullptr || position == nullptr) return 0;
  const auto* in = static_cast<const unsigned char*>(bytes);
  size_t at = *position;
  for (size_t i = 0; i < length; i++) {
    // The position is stored after each complete piece, so on failure it stands just past the last
    // character or escape that fitted, never inside an escape.
    unsigned char c = in[i];
    if (url_safe(c)) {
      // One byte is always held back for the terminator: with capacity 4, three plain characters
      // pass at positions 0 to 2 and a fourth is refused at 3.
      if (at + 1 >= capacity) return 0;
      buffer[at++] = static_cast<char>(c);
    } else {
      // An escape is written whole or not at all. It needs three bytes plus the terminator, so
      // from position 0 a capacity of 4 is enough and 3 is not.
      if (at + 3 >= capacity) return 0;
      buffer[at++] = '%';
      // The high half of the byte goes first, then the low half: 0xC3 gives 12 and 3, hence "%C3".
      // The unsigned type keeps both table indexes within 0 to 15.
      buffer[at++] = HEX[c >> 4];
      buffer[at++] = HEX[c & 15];
    }
    *position = at;
  }
  // The loop already guarantees this room when it has written something. The test matters for
  // length 0, where a starting position at or past the capacity would otherwise be written to.
  if (at >= capacity) return 0;
  buffer[at] = '\0';
  return 1;
}

int url_encode_value(const char* text, char* buffer, size_t capacity) {
  if (buffer == nullptr || capacity == 0) return 0;
  // Set before the null test, so a null text gives a valid empty result instead of leaving the old
  // contents.
  buffer[0] = '\0';
  if (text == nullptr) return 1;
  size_t at = 0;
  return url_percent_encode(buffer, capacity, &at, text, std::strlen(text));
}

void query_field_append(char* text, size_t text_size, const char* name, const char* value) {
  if (text == nullptr || text_size == 0) return;
  char encoded[REST_QUERY_VALUE_SIZE];
  // A failed encode leaves the local buffer unterminated, so it is reset before being used as a
  // string. The pair is then appended with an empty value instead of a partial one.
  if (url_encode_value(value, encoded, sizeof encoded) == 0) encoded[0] = '\0';
  // The scan stops at the last byte, so text with no terminator inside text_size is not read past
  // its end; the next line then terminates it there.
  size_t at = strnlen(text, text_size - 1);
  text[at] = '\0';
  // 6 is the length of "query:". Text no longer than that holds just the prefix and gets no
  // separator; anything longer already holds a pair. A null name is written as empty.
  const char* pieces[] = {at > 6 ? "&" : "", name != nullptr ? name : "", "=", encoded};
  for (const char* piece : pieces) {
    // Stops one byte short of the size to leave room for the terminator. Once the text is full,
    // the remaining pieces add nothing.
    for (const char* p = piece; *p != '\0' && at + 1 < text_size; p++) text[at++] = *p;
  }
  text[at] = '\0';
}

int json_object_to_query(const char* json, char* buffer, size_t capacity) {
  if (buffer == nullptr || capacity == 0) return 0;
  buffer[0] = '\0';
  if (json == nullptr) return 1;
  // Anything before the first brace is skipped. Text without a brace counts as an object with no
  // members and succeeds with an empty result.
  const char* p = std::strchr(json, '{');
  if (p == nullptr) return 1;
  p++;
  size_t at = 0;
  bool first = true;
  // Each pass reads one member. Blanks and commas are both just skipped, so a missing comma
  // between members does no harm. The first other character that is not a quote ends the loop:
  // normally the closing brace, or the end of the text.
  for (;;) {
    while (*p == '\t' || *p == '\n' || *p == '\r' || *p == ' ' || *p == ',') p++;
    if (*p != '"') break;
    const char* name = ++p;
    while (*p != '\0' && *p != '"') p++;
    size_t name_length = static_cast<size_t>(p - name);
    // Stepped over only if it is there; in cut-off text p stays on the terminator, so the later
    // loops stop at once.
    if (*p == '"') p++;
    while (*p == ' ' || *p == ':') p++;
    const char* value = p;
    size_t value_length = 0;
    bool keep = true;
    if (*p == '"') {
      value = ++p;
      while (*p != '\0' && *p != '"') {
        // Steps over the character after a backslash so that an escaped quote does not end the
        // value. The backslash stays in the value and is encoded as %5C. The test on p[1] keeps p
        // from jumping past the end of the text.
        if (*p == '\\' && p[1] != '\0') p++;
        p++;
      }
      value_length = static_cast<size_t>(p - value);
      if (*p == '"') p++;
    } else if (*p == '[' || *p == '{') {
      // Containers do not fit a pair; skipped by their nesting.
      int depth = 0;
      // The body runs before the test because p stands on the opening bracket, which raises depth
      // to 1. For [1,[2],{"x":3}] the depth goes 1, 2, 1, 2, 1, 0 and p ends just after the outer
      // bracket.
      do {
        if (*p == '[' || *p == '{') depth++;
        else if (*p == ']' || *p == '}') depth--;
        p++;
      } while (*p != '\0' && depth > 0);
      keep = false;
    } else {
      while (*p != '\0' && *p != ',' && *p != '}' && *p != ' ') p++;
      value_length = static_cast<size_t>(p - value);
    }
    // Skipping happens before the separator and before `first` is cleared, so a dropped container
    // leaves no stray "&", even when it is the first member.
    if (!keep) continue;
    if (!first) {
      if (at + 1 >= capacity) return 0;
      buffer[at++] = '&';
      buffer[at] = '\0';
    }
    first = false;
    if (url_percent_encode(buffer, capacity, &at, name, name_length) == 0) return 0;
    // No terminator is written after "=", because the encode call that follows adds one even for
    // an empty value.
    if (at + 1 >= capacity) return 0;
    buffer[at++] = '=';
    if (url_percent_encode(buffer, capacity, &at, value, value_length) == 0) return 0;
  }
  // This index is always in range: at is 0 if no member was kept, and otherwise the last encode
  // left room for its terminator.
  buffer[at] = '\0';
  return 1;
}
