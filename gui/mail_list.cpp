#include "gui/mail_list.h"

// Nothing to keep in step until the list rows are built.
void mail_list_upkeep(AppState*) {}
