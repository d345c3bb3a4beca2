#include "bindings/inproc_adapters.h"

void inproc_fill_account_ops(CoreOps* ops) { (void)ops; }
