// Prepares message-document views on a worker thread of their own, so that
// reading, converting and decoding a large document never holds a frame: the
// GUI thread submits a request, keeps drawing, takes the prepared document
// once it is ready and finishes the view (kwix_view_finish_prepared).
//
// One request is worked at a time. A newer request replaces one still
// waiting, and a result nobody asked for any more is freed; take answers only
// the result of the id it names. Start and stop on the GUI thread; stop joins.
#pragma once

#include <cstdint>
#include <string>

#include "render/kwix_view_api.h"

struct KwixOpenRequest {
  uint64_t id = 0;   // the caller's name for this request; a fresh one for each submit
  std::string path;  // a preserved document file; empty: the subject and body
  std::string subject, body;
  uint32_t text_colour = 0, background = 0;  // packed
  int font_size = 16;                        // subject-and-body documents only
  bool want_kit = false;                     // also make a fresh kit block (kwix_view_kit_needed)
};

struct KwixViewOpener;

// Start and stop
// Null when the thread cannot start.
KwixViewOpener* kwix_view_opener_start();
// Joins the worker after the request it is on; frees every result. Null is ignored.
void kwix_view_opener_stop(KwixViewOpener* opener);

// Requests and results
void kwix_view_opener_submit(KwixViewOpener* opener, KwixOpenRequest request);
// The prepared document of request `id` (the caller owns it), or null while
// it is not ready.
KwixViewPrepared* kwix_view_opener_take(KwixViewOpener* opener, uint64_t id);
// Waits up to `timeout_ms` for the result of `id`; true once take would
// answer it.
bool kwix_view_opener_wait(KwixViewOpener* opener, uint64_t id, int32_t timeout_ms);

// The preparation the worker runs for a request, on the calling thread.
KwixViewPrepared* kwix_view_prepare_request(const KwixOpenRequest& request);
