#include "coins/convert_batch.h"

CoreResult convert_batch(const LegacyCoin*, int, const ConvertContext*, ConvertBatchResult*) {
  return RESULT_NOT_SUPPORTED;
}
CoreResult convert_batch_gated(const LegacyCoin*, int, const ConvertContext*, ConvertBatchResult*) {
  return RESULT_NOT_SUPPORTED;
}
