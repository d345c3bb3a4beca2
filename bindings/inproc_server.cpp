#include "bindings/inproc_adapters.h"

void inproc_fill_transfer_ops(CoreOps* ops) { (void)ops; }

void inproc_server_handler_install(CoreOps* ops, DesktopApiContext* desktop) {
  (void)ops;
  (void)desktop;
}
