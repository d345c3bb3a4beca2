// Start pages (--start=PAGE): a tool for screenshots of a given screen. Each
// value dispatches ready-made UI events before the first frame and presets
// the state its screen shows. Main thread, after the core binding.
#pragma once

struct App;

// The two sample mailbox addresses of the "recipient" page.
#define START_PAGE_SAMPLE_ADDRESS_1 "3.7@bit"
#define START_PAGE_SAMPLE_ADDRESS_2 "3.8@kilo"

// Applies `page`; an empty or unknown value changes nothing.
void app_start_page_apply(App* app, const char* page);
