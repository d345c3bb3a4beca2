/*
 * Gives the session its file readers and key checks before putting it behind the write gate, so
 * the gate's questions find them in place; the registry's hooks follow.
 */
#include "coins/gate_hooks.h"

#include "coins/coin_file.h"
#include "coins/session_check.h"
#include "coins/t10_scan.h"
#include "coins/t10_session.h"
#include "coins/wallet_registry.h"

void coins_install_gate_hooks() {
  T10SessionHooks hooks = {};
  hooks.scan_wallet_files = t10_scan_wallet_files;
  hooks.read_salt_checked = coin_type10_read_salt_checked;
  hooks.read_coin = coin_file_read;
  hooks.confirm_candidate_key = t10_confirm_candidate_key;
  hooks.confirm_key_locally = session_check_key_proof;
  t10_session_set_hooks(&hooks);
  t10_session_install_gate_hooks();
  wallet_registry_install_gate_hooks();
}
