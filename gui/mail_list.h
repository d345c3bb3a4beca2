// Message list rows and their upkeep between events. GUI thread only.
#pragma once

struct AppState;

// Keeps the list's selection and scroll in step with its rows after an event.
void mail_list_upkeep(AppState* state);
