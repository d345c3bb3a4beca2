// The preparation of a send with one 64 MiB attachment (checks, the durable
// snapshot copy, the Sent archive row, compression and the outgoing
// document; the durable queue stubbed) against a plain copy of the same file,
// measured in the same run. x_send_copy is (copy time) / (preparation time):
// the share of the preparation's time that copying the file alone would take.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_anchor.h"
#include "bench/bench_net.h"
#include "coins/gate_hooks.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "core/file_io.h"
#include "core/mail_address.h"
#include "desktop_api/inproc_send.h"
#include "mail/mail_db.h"
#include "mail/sent_archive.h"
#include "testnet/coin_service.h"

namespace {

constexpr uint64_t kFileBytes = 64ull << 20;
constexpr size_t kChunk = 4u << 20;

// One plain copy of the file into a new file, synced: the best of three.
double copy_seconds(const std::string& source, const std::string& target) {
  std::vector<uint8_t> chunk(kChunk);
  double best = 1e30;
  for (int round = 0; round < 3; round++) {
    const double start = bench_anchor::wall_seconds();
    const int in = file_io_open_read(source.c_str());
    const int out = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (in < 0 || out < 0) {
      if (in >= 0) close(in);
      if (out >= 0) close(out);
      return 0;
    }
    ssize_t got;
    bool ok = true;
    while (ok && (got = file_io_read_upto(in, chunk.data(), chunk.size())) > 0) {
      ok = file_io_write_all(out, chunk.data(), size_t(got));
    }
    ok = ok && fsync(out) == 0;
    close(in);
    close(out);
    unlink(target.c_str());
    if (!ok) return 0;
    best = std::min(best, bench_anchor::wall_seconds() - start);
  }
  return best;
}

CoreResult queue_stub(const DsendJob*, const DsendMessage*, const TransportOps*, UploadResult*, TellSendResult*) {
  return RESULT_SUCCESS;
}

// The sender's Mail wallet with an identity coin of the network.
bool mail_identity_ready(Testnet* net, const std::string& dir) {
  const std::string mail = dir + "/Wallets/Mail";
  char bank[WALLET_PATH_SIZE];
  return wallet_create_folders(mail.c_str()) == RESULT_SUCCESS &&
         wallet_registry_add(mail.c_str(), 0) == RESULT_SUCCESS &&
         wallet_folder_path(mail.c_str(), WALLET_FOLDER_BANK, bank, sizeof bank) == RESULT_SUCCESS &&
         testnet_issue_coins(net, 2, 4242, 1, bank, nullptr) == RESULT_SUCCESS;
}

void BM_SendPrepare64MiB(benchmark::State& state) {
  std::string dir;
  Testnet* net = nullptr;
  TransportOps ops{};
  bench_quiet_log();
  coins_install_gate_hooks();  // coin files are written through the wallet gate
  if (!bench_net_setup("send_prepare", false, &dir, &net, &ops)) {
    state.SkipWithError("network not ready");
    return;
  }
  if (!mail_identity_ready(net, dir)) {
    state.SkipWithError("no identity coin");
    return;
  }
  if (inproc_set_paths(dir.c_str(), &ops) != INPROC_OK || ombrix_db_open(dir.c_str(), nullptr, 0) != RESULT_SUCCESS) {
    state.SkipWithError("mail database not ready");
    return;
  }
  const std::string source = dir + "/attachment.txt";
  double anchor = 0;
  // Text compresses well, so the smart mode compresses.
  if (!bench_write_source(source, kFileBytes, BENCH_SOURCE_TEXT) ||
      (anchor = copy_seconds(source, dir + "/copy.txt")) <= 0) {
    state.SkipWithError("source file not ready");
    ombrix_db_close();
    return;
  }
  inproc_send_test_set_queue(queue_stub);
  char to[MAIL_ADDRESS_SIZE];
  mail_address_format(5001, 1, to);
  const CoreSendRecipient recipient{to, INPROC_SEND_TO};
  const CoreSendAttachment attachment{source.c_str(), nullptr};
  CoreSendRequest request{};
  request.recipients = &recipient;
  request.recipient_count = 1;
  request.subject = "Bench";
  request.body = "Sixty-four MiB attached.";
  request.attachments = &attachment;
  request.attachment_count = 1;
  request.compression_mode = 2;
  auto result = std::make_unique<CoreSendResult>();
  for (auto _ : state) {
    const InprocResult rc = inproc_send_timed(&request, result.get());
    if (rc != INPROC_OK) {
      state.SkipWithError("send preparation failed");
      break;
    }
    state.PauseTiming();  // each send keeps its snapshot in its own archive folder: drop it
    char folder[SENT_PATH_SIZE];
    if (sent_archive_folder(result->send_guid, folder) == RESULT_SUCCESS) {
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
    }
    state.ResumeTiming();
  }
  inproc_send_test_set_queue(nullptr);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileBytes));
  bench_anchor::set_ratio(state, "x_send_copy", anchor);
  ombrix_db_close();
  inproc_set_paths(dir.c_str(), nullptr);
}

}  // namespace

BENCHMARK(BM_SendPrepare64MiB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
