/*
 * Decides how many data stripes an upload is cut into and whether a file goes out paged. The plan
 * finds the fewest stripes each file needs and keeps the largest answer; that number is the
 * minimum the geometry step checks against the server count. The size plan stands apart and turns
 * a byte length into a paged flag and a size in MiB. Nothing is kept between calls.
 */
#include "mail/stripe_plan.h"

#include <cstdio>

#include "core/fs_durable.h"

namespace {

constexpr uint64_t kMaxEstimateSize = (1ULL << 61) - 1;  // 8 x size must not overflow
constexpr uint64_t kMib = 1048576;
constexpr uint64_t kMaxPlanMib = 65535;

// The smallest k of 1..24 whose stripes hold the size within the plan's
// limit; -1 when none does.
int stripes_needed(uint64_t size) {
  // Stripes shrink as k grows, so the first k that fits is the smallest.
  for (int k = 1; k <= (int)STRIPE_PLAN_MAX_DATA; k++) {
    int64_t s = stripe_size_estimate(size, k);
    if (s >= 0 && (uint64_t)s <= STRIPE_PLAN_MAX_STRIPE_BYTES) return k;
  }
  return -1;
}

// Meta and body files count at any size; other files drop out above the same limit that makes
// send_size_plan_for_length choose paging.
bool takes_part(uint8_t file_type, uint64_t size) {
  if (file_type == SEND_FILE_TYPE_META || file_type == SEND_FILE_TYPE_BODY) return true;
  return size <= STRIPE_PLAN_PAGED_ABOVE;
}

}  // namespace

int64_t stripe_size_estimate(uint64_t size, int d) {
  if (d < 1 || size > kMaxEstimateSize) return -1;
  // Rounds up twice, to bits and then to bytes: 10 bytes over 3 stripes is 80 bits, 27 per stripe,
  // so 4 bytes.
  uint64_t bits = (8 * size + (uint64_t)d - 1) / (uint64_t)d;
  return (int64_t)((bits + 7) / 8);
}

int upload_stripe_plan(const uint8_t* file_types, const uint64_t* sizes, int count) {
  if (!file_types || !sizes || count < 0 || count > (int)STRIPE_PLAN_MAX_FILES) return -1;
  int d0 = STRIPE_PLAN_MIN_DATA;
  for (int i = 0; i < count; i++) {
    if (!takes_part(file_types[i], sizes[i])) continue;
    int k = stripes_needed(sizes[i]);
    if (k < 0) return -1;
    if (k > d0) d0 = k;
  }
  return d0;
}

// d0 is only a lower bound. With d0 4 and 10 servers the result is 9, one server staying free of
// data stripes; 4 servers are refused.
CoreResult upload_stripe_geometry(int servers, int d0, int* data_stripes, char* error_text, size_t size) {
  if (data_stripes) *data_stripes = 0;
  if (!data_stripes || d0 < 1) return RESULT_INVALID_PARAM;
  if (servers < d0 + 1) {
    if (error_text && size > 0)
      snprintf(error_text, size,
               "Largest upload file requires at least %d data stripes (%d Ombrix servers); only %d servers are "
               "configured/available",
               d0, d0 + 1, servers);
    return RESULT_ERROR;
  }
  *data_stripes = servers - 1;
  return RESULT_SUCCESS;
}

CoreResult upload_attachment_count_check(uint32_t count, char* error_text, size_t size) {
  if (count <= STRIPE_PLAN_MAX_ATTACHMENTS) return RESULT_SUCCESS;
  if (error_text && size > 0)
    snprintf(error_text, size, "Too many attachments: maximum is %d", (int)STRIPE_PLAN_MAX_ATTACHMENTS);
  return RESULT_INVALID_PARAM;
}

CoreResult send_size_plan_for_length(uint64_t length, SendSizePlan* out) {
  if (!out) return RESULT_INVALID_PARAM;
  out->paged = 0;
  out->size_mib = 0;
  if (length <= STRIPE_PLAN_PAGED_ABOVE) return RESULT_SUCCESS;
  // A started MiB counts in full: 1048577 bytes give 2.
  uint64_t mib = length / kMib + (length % kMib ? 1 : 0);
  out->paged = 1;
  out->size_mib = (uint16_t)(mib > kMaxPlanMib ? kMaxPlanMib : mib);
  return RESULT_SUCCESS;
}

CoreResult send_file_size_plan(const char* path, SendSizePlan* out, uint64_t* size_out) {
  if (out) *out = SendSizePlan{};
  if (size_out) *size_out = 0;
  if (!path || !path[0] || !out) return RESULT_INVALID_PARAM;
  uint64_t size = 0;
  if (!fs_file_size(path, &size)) return RESULT_FILE_ERROR;
  if (size_out) *size_out = size;
  return send_size_plan_for_length(size, out);
}
