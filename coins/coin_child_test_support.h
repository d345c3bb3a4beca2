// Test-only: coin operations in a child process. A crash test runs the
// operation in a child started as a fresh program (TEST_CHILD, see
// testing/process_test_support.h) that stops at a failpoint or is killed.
// The child shares nothing with its test: the test hands over what its
// fixture set up as "name=value" arguments, and the child sets the same up
// again (coin_child_setup) before the operation.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

class SimNet;
struct TransportOps;
struct LegacyCoin;
struct ConvertContext;
struct ExportRequest;

namespace coin_test {

// The limit of one coin child: a sanitizer program's start and one
// operation against the simulated nodes, on a busy machine.
constexpr int kCoinChildTimeoutMs = 180000;
// A child's answer when its set-up failed (its output says which step).
constexpr int kCoinChildSetUpFailed = 99;

// ---------------------------------------------------------------------------
// Arguments

// "name=value"
std::string coin_child_arg(const char* name, const std::string& value);

// A child's arguments, read back by name.
class CoinChildArgs {
 public:
  explicit CoinChildArgs(const std::vector<std::string>& args);
  // The first value of `name`; "" without one.
  std::string get(const char* name) const;
  // Every value of `name`, in order.
  std::vector<std::string> all(const char* name) const;
  int number(const char* name) const;

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// Plain records (coins, legacy coins, conversion values) as hex text and
// back: the child works on a copy of the same bytes.
std::string coin_child_hex(const void* data, size_t size);
bool coin_child_unhex(const std::string& text, void* out, size_t size);
template <class T>
std::string coin_child_hex(const std::vector<T>& items) {
  return coin_child_hex(items.data(), items.size() * sizeof(T));
}
template <class T>
bool coin_child_unhex(const std::string& text, std::vector<T>* out) {
  if (text.size() % (2 * sizeof(T)) != 0) return false;
  out->resize(text.size() / (2 * sizeof(T)));
  return coin_child_unhex(text, out->data(), out->size() * sizeof(T));
}

// ---------------------------------------------------------------------------
// The test's side

// The arguments that give a child the set-up of a coin fixture: `wallet`
// registered (more with further "wallet" arguments), `data` the process
// data folder ("" keeps the default), and with `sim` the transport pointed
// at that network as NetFixture points it.
std::vector<std::string> coin_child_args(const std::string& wallet, const std::string& data = std::string(),
                                         const SimNet* sim = nullptr);

// Runs the child `name` with `args`, waiting up to kCoinChildTimeoutMs, and
// checks it ended with `expected` (an exit code, 128 + a signal, or
// TEST_CHILD_STOPPED). Otherwise a failure naming `awaited` (what the child
// was to do), what it answered and its output.
::testing::AssertionResult coin_child_ran(const char* name, const std::vector<std::string>& args, int expected,
                                          const std::string& awaited);

// ---------------------------------------------------------------------------
// The child's side

// The set-up of the coin fixtures again, from the arguments: the session and
// the scan at their start, the real gate hooks, every "wallet" registered in
// order, "data" as the data folder, the transport pointed at "world" with
// NetFixture's configuration ("convert=1": also ConvertNetFixture's
// conversion time-out; "attempt_ms=N": every attempt time-out N ms instead
// of NetFixture's), and with "password" the wallet unlocked and CONFIRMED.
// False, having printed the step that failed, when one did.
bool coin_child_setup(const CoinChildArgs& args);
// The arguments of ConvertCreditInChild (defined with this support): a
// credit session of `coins` under `context` (wallet, task, batch) ended by
// the credit failpoint `point` at its `hit`th pass. Add coin_child_args'
// set-up (and a "password" for an encrypted wallet).
std::vector<std::string> coin_child_credit_args(const std::vector<LegacyCoin>& coins, const ConvertContext& context,
                                                const char* point, int hit);

// The arguments of ExportInChild (defined with this support): an export of
// `request` killed (SIGKILL) at the export failpoint `point`, or with `point`
// "staging" as its staged output commits. Add coin_child_args' set-up.
std::vector<std::string> coin_child_export_args(const ExportRequest& request, const char* point);

// After coin_child_setup with "world": the transport pointed at it (as a
// NetFixture's `ops`); null without one.
TransportOps* coin_child_transport();

}  // namespace coin_test
