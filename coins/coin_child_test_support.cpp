/*
 * Runs coin operations in a child process, serving both the test that starts the child and the
 * child itself. The test's side packs its fixture's set-up into "name=value" strings, with binary
 * coin records as hex text. The child parses them with CoinChildArgs, rebuilds the state through
 * coin_child_setup, then arms a failpoint or kill hook and runs the operation. An operation that
 * survives prints its result and exits with 0, so a test awaiting any other ending fails and shows
 * that output. The attached network is one process-wide object that the set-up fills and the
 * transport getter reads.
 */
#include "coins/coin_child_test_support.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "coins/coin_detect.h"
#include "coins/coin_export.h"
#include "coins/coin_file_write.h"
#include "coins/convert_cmd.h"
#include "coins/convert_credit.h"
#include "coins/gate_hooks.h"
#include "coins/t10_scan.h"
#include "coins/t10_session.h"
#include "coins/wallet_registry.h"
#include "core/platform.h"
#include "core/timing_policy.h"
#include "testing/net_test_support.h"
#include "testing/process_test_support.h"

namespace coin_test {

namespace {

// What NetFixture starts its network with (coins/coin_net_test_support.h):
// every node waited for up to 3 s (or `attempt_ms` when positive), node
// availability under the test's control.
SimNetConfig net_fixture_config(int attempt_ms) {
  SimNetConfig config;
  config.install_policy = true;
  // attempt_ms comes from CoinChildArgs::number, which gives 0 for a missing argument, so a child
  // without "attempt_ms" gets 3000.
  config.policy.attempt_timeout_ms = attempt_ms > 0 ? static_cast<uint32_t>(attempt_ms) : 3000;
  config.availability_override = true;
  return config;
}

// ConvertNetFixture's conversion attempt time-out.
constexpr uint32_t kConvertBaseTimeoutMs = 1500;

SimNet& attached_net() {
  static SimNet attached;  // the transport's operations live as long as the child
  return attached;
}
// Set only after the attach succeeded, so coin_child_transport answers null instead of the
// operations of a network that was never attached.
bool g_attached = false;

bool step(bool ok, const char* what) {
  if (!ok) fprintf(stderr, "coin child set-up failed: %s\n", what);
  return ok;
}

}  // namespace

std::string coin_child_arg(const char* name, const std::string& value) { return std::string(name) + "=" + value; }

CoinChildArgs::CoinChildArgs(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    // Splits at the first '=' only, so a value may contain more of them: "data=a=b" gives the name
    // "data" and the value "a=b".
    const size_t eq = a.find('=');
    if (eq == std::string::npos)
      items_.emplace_back(a, "");
    else
      items_.emplace_back(a.substr(0, eq), a.substr(eq + 1));
  }
}

std::string CoinChildArgs::get(const char* name) const {
  for (const auto& [key, value] : items_)
    if (key == name) return value;
  // A missing argument and an empty one look the same here, and coin_child_setup treats both as
  // "not given".
  return "";
}

std::vector<std::string> CoinChildArgs::all(const char* name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : items_)
    if (key == name) out.push_back(value);
  return out;
}

// atoi gives 0 for missing or non-numeric text, so 0 cannot be told apart from "not given".
int CoinChildArgs::number(const char* name) const { return atoi(get(name).c_str()); }

std::string coin_child_hex(const void* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) {
    // High half first, which coin_child_unhex relies on: the byte 0x3A becomes "3a".
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

bool coin_child_unhex(const std::string& text, void* out, size_t size) {
  // The text must fill the buffer exactly, which also keeps the indexing below inside the string.
  if (text.size() != size * 2) return false;
  auto* p = static_cast<unsigned char*>(out);
  for (size_t i = 0; i < size; ++i) {
    int v = 0;
    for (int k = 0; k < 2; ++k) {
      const char c = text[2 * i + k];
      int d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else
        return false;
      // Two digits build one byte: "3a" gives 3, then 3 * 16 + 10 = 58. Upper-case digits are
      // refused, as coin_child_hex writes none. A bad digit ends the call with the bytes before it
      // already written to `out`.
      v = v * 16 + d;
    }
    p[i] = static_cast<unsigned char>(v);
  }
  return true;
}

std::vector<std::string> coin_child_args(const std::string& wallet, const std::string& data, const SimNet* sim) {
  std::vector<std::string> args = {coin_child_arg("wallet", wallet)};
  if (!data.empty()) args.push_back(coin_child_arg("data", data));
  if (sim != nullptr) args.push_back(coin_child_arg("world", sim->child_world()));
  return args;
}

::testing::AssertionResult coin_child_ran(const char* name, const std::vector<std::string>& args, int expected,
                                          const std::string& awaited) {
  std::string output;
  const int rc = test_child_run(name, args, kCoinChildTimeoutMs, &output);
  // The output is used only on a mismatch; a child that ended as expected leaves no trace in the
  // test log.
  if (rc == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "child " << name << " (awaited: " << awaited << ", "
                                       << test_child_result_text(expected, kCoinChildTimeoutMs) << ") ended with "
                                       << test_child_result_text(rc, kCoinChildTimeoutMs) << "; its output:\n"
                                       << output;
}

bool coin_child_setup(const CoinChildArgs& args) {
  // The resets come before any wallet is registered, since clearing the registry afterwards would
  // drop the wallets again.
  t10_session_test_reset();
  t10_scan_test_reset();
  wallet_registry_clear();
  coins_install_gate_hooks();
  for (const std::string& wallet : args.all("wallet"))
    if (!step(wallet_registry_add(wallet.c_str(), 0) == RESULT_SUCCESS, "registering a wallet")) return false;
  const std::string data = args.get("data");
  if (!data.empty()) platform_set_data_dir(data.c_str());
  const std::string world = args.get("world");
  if (!world.empty()) {
    if (!step(attached_net().attach(world, net_fixture_config(args.number("attempt_ms"))) == RESULT_SUCCESS,
              "attaching to the simulated network"))
      return false;
    g_attached = true;
  }
  if (args.get("convert") == "1") {
    TimingPolicy policy;
    // Reads the policy in force, changes one field and installs the whole again, so the other
    // time-outs stay. It follows the attach because the network's configuration asks for a policy
    // of its own to be installed.
    policy_get(&policy);
    policy.convert_base_timeout_ms = kConvertBaseTimeoutMs;
    if (!step(policy_install(&policy) == RESULT_SUCCESS, "installing the conversion time-out")) return false;
  }
  std::string password = args.get("password");
  if (!password.empty()) {
    // The unlock comes last, when wallets, data folder and transport are in place, and the
    // session's providers are installed before it. A successful call is not enough: the load must
    // also end in T10_CONFIRMED.
    coin_detect_install_session_providers();
    T10LoadResult load{};
    if (!step(t10_unlock_with_password(password.data(), &load) == RESULT_SUCCESS && load.state == T10_CONFIRMED,
              "unlocking the wallet (CONFIRMED)"))
      return false;
  }
  return true;
}

std::vector<std::string> coin_child_credit_args(const std::vector<LegacyCoin>& coins, const ConvertContext& context,
                                                const char* point, int hit) {
  return {coin_child_arg("legacy", coin_child_hex(coins)), coin_child_arg("task", context.task_id),
          coin_child_arg("batch", context.batch_id != nullptr ? context.batch_id : ""), coin_child_arg("point", point),
          coin_child_arg("hit", std::to_string(hit))};
}

// A credit session (convert_credit_run_gated) of "legacy" under "task" and
// "batch", ended by the credit failpoint "point" at its "hit"th pass
// (FS_FAILPOINT_EXIT_CODE).
TEST_CHILD(ConvertCreditInChild) {
  const CoinChildArgs a(args);
  if (!coin_child_setup(a)) return kCoinChildSetUpFailed;
  std::vector<LegacyCoin> coins;
  if (!coin_child_unhex(a.get("legacy"), &coins)) return kCoinChildSetUpFailed;
  // Named strings, because the context below keeps pointers into them that have to stay valid for
  // the whole session.
  const std::string wallet = a.get("wallet"), task = a.get("task"), batch = a.get("batch"), point = a.get("point");
  const ConvertContext context{wallet.c_str(), task.c_str(), 0, batch.c_str()};
  // Armed after the set-up, so that only passes made from here on can count towards `hit`.
  convert_credit_failpoint_arm(point.c_str(), a.number("hit"));
  auto result = std::make_unique<ConvertCreditResult>();
  const CoreResult rc = convert_credit_run_gated(coins.data(), (int)coins.size(), &context, result.get());
  // Reached only when the failpoint did not end the process. The exit code is 0 whatever the
  // result, and the printed line tells the test what happened.
  printf("the credit session ran to its end: result %d\n", (int)rc);
  return 0;
}

std::vector<std::string> coin_child_export_args(const ExportRequest& request, const char* point) {
  // The wallet is not among these; ExportInChild reads it from the set-up arguments of
  // coin_child_args.
  return {coin_child_arg("destination", request.destination),
          coin_child_arg("tag", request.tag != nullptr ? request.tag : ""),
          coin_child_arg("amount", std::to_string(request.amount)),
          coin_child_arg("file_count", std::to_string(request.file_count)),
          coin_child_arg("allow_change", std::to_string(request.allow_change)),
          coin_child_arg("one_file", std::to_string(request.one_file)),
          coin_child_arg("point", point)};
}

// An export (export_coins_guarded) from "wallet" killed at the export
// failpoint "point", or with "point" "staging" as its staged output commits.
TEST_CHILD(ExportInChild) {
  const CoinChildArgs a(args);
  if (!coin_child_setup(a)) return kCoinChildSetUpFailed;
  const std::string wallet = a.get("wallet"), destination = a.get("destination"), tag = a.get("tag"),
                    point = a.get("point");
  ExportRequest request{};
  request.wallet = wallet.c_str();
  request.destination = destination.c_str();
  // Undoes the null-to-"" step of coin_child_export_args, so an empty tag also arrives as null.
  request.tag = tag.empty() ? nullptr : tag.c_str();
  // Read with strtoull because number() goes through atoi and is limited to the range of int.
  request.amount = strtoull(a.get("amount").c_str(), nullptr, 10);
  request.file_count = a.number("file_count");
  request.allow_change = (uint8_t)a.number("allow_change");
  request.one_file = (uint8_t)a.number("one_file");
  if (point == "staging") {
    coin_file_test_set_before_commit([](const char* destination_path) {
      const size_t n = strlen(destination_path);
      // Only a path ending in ".stage" triggers the kill; other commits go through. The length
      // test keeps the pointer inside the string. SIGKILL cannot be caught, so no destructor or
      // clean-up runs.
      if (n > 6 && strcmp(destination_path + n - 6, ".stage") == 0) raise(SIGKILL);
    });
  } else {
    export_test_arm_failpoint(point.c_str());
  }
  ExportResult result{};
  const CoreResult rc = export_coins_guarded(&request, &result);
  printf("the export ran to its end: result %d\n", (int)rc);
  export_result_free(&result);
  return 0;
}

TransportOps* coin_child_transport() { return g_attached ? attached_net().ops() : nullptr; }

}  // namespace coin_test
