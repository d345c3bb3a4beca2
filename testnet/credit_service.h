// The simulated nodes' credit commands of the legacy conversion, installed in
// the group-10 conversion service (testnet/convert_service.h) so its knobs
// (silence before or after acting, forgotten transaction, has-none slots, a
// serial number taken elsewhere) apply. Each node keeps its own transactions,
// keyed by the 16-byte id the client chose for that node:
//   10/176 authenticate  body 35 + 21 per coin (coins/credit_wire.h). Credits
//                        every authentic unspent legacy coin of the body's
//                        generation at its legacy value and spends it; a coin
//                        this transaction already credited is accepted again,
//                        uncharged. 241 / 242 / 243 with the value (bytes
//                        10-17) and a bitmap. Without coins (the balance
//                        query): 250 with the value, 93 for an unknown id.
//   10/178 get_sns       per wanted slot: kind 0 when the whole range from its
//                        start is free (start above 0), else kind 1 with the
//                        first free serial numbers from the start (or from
//                        TESTNET_CONVERT_FIRST_SERIAL when it is 0); kind 2
//                        (eight zero bytes) for a has-none slot. 93 unknown id.
//   10/177 pickup        mints the targets while the value covers them all
//                        (one check for the whole request, so a 92 changes
//                        nothing): 241 / 242 / 243 with the value left and a
//                        bitmap; a target this transaction already minted with
//                        the same numbers answers minted again, uncharged; a
//                        taken serial number is not minted. 92 when the value
//                        does not cover them (value still in the body), 93 for
//                        an unknown id. With the knob mint_limit only the
//                        first new targets up to the limit are minted and
//                        charged; the others answer not minted.
// Every u64 is big-endian. A body of the wrong length answers 16.
//
// Threads: the handlers run under the conversion service's node mutex and
// this service's own per-node mutex; the queries take only the latter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/result.h"
#include "testnet/convert_service.h"

struct TestnetCreditService;

// Installs the three handlers in `convert`. RESULT_INVALID_PARAM missing
// argument; RESULT_MEMORY_ERROR; the conversion service's refusal.
CoreResult testnet_credit_service_install(TestnetConvertService* convert, TestnetCreditService** out);
// Call after testnet_stop.
void testnet_credit_service_free(TestnetCreditService* service);

// What one node holds of its transactions.
struct TestnetCreditNodeState {
  uint32_t transactions;  // ids seen
  uint64_t value;         // units held by all transactions together
  uint32_t minted;        // targets minted (a repeated pickup not counted)
  uint32_t credited;      // legacy coins credited
};
CoreResult testnet_credit_node_state(TestnetCreditService* service, int node, TestnetCreditNodeState* out);
// The transaction ids node `node` has seen (16 bytes each, appended to *out).
CoreResult testnet_credit_node_ids(TestnetCreditService* service, int node, std::vector<uint8_t>* out);
