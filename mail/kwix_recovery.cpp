#include "mail/kwix_recovery.h"

void kwix_recovery_pass() {}
