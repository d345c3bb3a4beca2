// Legacy coins for the simulated nodes: issues TKv1 and TKv2 coins the way a
// holder of old coins has them, one legacy file (a TKv1 ".stack" JSON file or
// a TKv2 ".bin" file) and the coins registered in the legacy shard of their
// generation (shard 1 for TKv1, 2 for TKv2) of the coin service, keyed by the
// coin's kind byte where a denomination would stand. Used by tests and by the
// ombrix-testnet program.
//
// Threads: any thread while the network runs (the coin service locks its nodes).
#pragma once

#include <cstddef>
#include <cstdint>

#include "coins/coin_import.h"
#include "core/result.h"
#include "testnet/coin_service.h"

enum : uint8_t { TESTNET_LEGACY_TKV1 = 1, TESTNET_LEGACY_TKV2 = 2 };

// The bytes of a legacy file holding `coins` (their generation's layout:
// TKv1 the "tavisk" JSON array, TKv2 a 32-byte header and 416-byte records),
// written to `path` (created or replaced, mode 0600). The coin readers of
// coins/coin_import read them back. RESULT_INVALID_PARAM bad arguments (no
// coins, a generation other than 1 or 2, a TKv2 serial number above 24 bits);
// RESULT_FILE_ERROR the file cannot be written.
CoreResult testnet_legacy_write_file(const char* path, uint8_t generation, const LegacyCoin* coins, size_t count);

// Issues `count` coins of `generation` with serial numbers first_serial ..
// first_serial + count - 1 and fresh random numbers (CSPRNG): writes them as
// one legacy file at `path` (the folder is created when missing) and registers
// them on the 25 nodes. A TKv1 coin is worth what its serial number says
// (legacy_coin_value_from_sn); a TKv2 coin 85.125 TK. coins_out (optional,
// count entries) gets the coins; the caller wipes them.
// RESULT_INVALID_PARAM bad arguments or a serial number outside the
// generation's range; RESULT_BUSY a coin already known to the nodes (nothing
// issued); the random source's or the writer's failure (nothing registered).
CoreResult testnet_issue_legacy_coins(TestnetCoinService* service, uint8_t generation, uint32_t first_serial,
                                      size_t count, const char* path, LegacyCoin* coins_out);
