// One frame of the transaction history with 128 rows and one of the contacts
// pane with its fullest card list (256 favourite contacts in the Popular
// selection, each with a note and a class chip): the frame layout and the
// render walk on the benchmark window's renderer. x_frame_budget is 16.67 ms / (frame),
// so above 1 means the frame fits a 60 Hz budget; x_empty_window is (frame
// of the window without a pane) / (frame).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "bench/bench_anchor.h"
#include "bench/bench_gui_window.h"
#include "updates/theme_text.h"

namespace {

using bench_gui::kFrameBudgetSeconds;

void fill_transactions(ViewModel* view) {
  view->destination = 3;
  view->tx_wallet = "Default";
  view->tx_wallet_count = 1;
  view->tx_wallets[0] = "Default";
  view->tx_error = "";
  view->tx_partial_warning = "";
  view->tx_row_count = VIEW_TX_ROWS;
  for (int i = 0; i < VIEW_TX_ROWS; i++) {
    TransactionViewRow& r = view->tx_rows[i];
    r.index = i;
    r.date = "2026-01-14 09:41:07";
    r.wallet = "Default";
    r.direction = i % 3 == 0 ? 1 : i % 3 == 1 ? -1 : 0;
    r.type = r.direction > 0 ? "Deposit" : r.direction < 0 ? "Withdraw" : "Transfer";
    r.description = "Coins from the January statement, moved between wallets";
    r.amount = r.direction > 0   ? "+1,250.5"
               : r.direction < 0 ? "\xE2\x88\x92"
                                   "12.75"
                                 : "0";
    r.balance = "48,331.00000001";
    r.has_receipt = i % 2;
  }
}

struct ContactsFixture {
  std::unique_ptr<ContactRow[]> records{new ContactRow[VIEW_CONTACT_ROWS]()};
  char names[VIEW_CONTACT_ROWS][32] = {};

  void fill(ViewModel* view) {
    view->destination = 1;
    view->contacts_popular_only = 1;
    view->contact_search = "";
    view->contacts_notice = "";
    view->directory_notice = "";
    view->contact_total = VIEW_CONTACT_ROWS;
    view->contact_row_count = VIEW_CONTACT_ROWS;
    for (int i = 0; i < VIEW_CONTACT_ROWS; i++) {
      std::snprintf(records[i].address, sizeof records[i].address, "%d.%d@kilo", 100 + i, i % 9);
      std::snprintf(names[i], sizeof names[i], "Contact number %d", i);
      ContactViewRow& r = view->contact_rows[i];
      r.contact = i;
      r.name = names[i];
      r.record = &records[i];
      r.description = "Met at the harbour market; prefers mail in the morning";
      r.detail = "KILO CLASS";
      r.class_code = 1 + i % 5;
      r.favorite = 1;
      r.send_count = i;
      r.selected = i == 3;
    }
  }
};

void run_frames(benchmark::State& state, ViewModel* full, int rows) {
  bench_gui::OffscreenWindow window;
  if (!bench_gui::open_or_skip(window, state)) return;
  const double anchor = bench_gui::empty_window_anchor(window);
  bench_gui::time_frames(state, window, full);  // the scroll containers learn their sizes
  state.counters["rows"] = rows;
  bench_anchor::set_ratio(state, "x_empty_window", anchor);
}

void BM_GuiTransactionsFrame(benchmark::State& state) {
  auto full = std::make_unique<ViewModel>();
  fill_transactions(full.get());
  run_frames(state, full.get(), VIEW_TX_ROWS);
}

void BM_GuiContactsFrame(benchmark::State& state) {
  auto full = std::make_unique<ViewModel>();
  ContactsFixture contacts;
  contacts.fill(full.get());
  run_frames(state, full.get(), VIEW_CONTACT_ROWS);
}

}  // namespace

BENCHMARK(BM_GuiTransactionsFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GuiContactsFrame)->Unit(benchmark::kMicrosecond);
