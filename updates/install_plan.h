// The install plan of a staged update transaction: "install-plan.json" in the
// transaction's staging folder tells the installer what to put where (each
// selected component's files with their SHA-256 and size, the new component
// record, the theme files to retire) and which of the user's theme files to
// leave alone. Beside it go the new records ("<id>.component.txt") and, for
// the themes, the staged pack unpacked into "themes/" and validated there.
// Nothing outside the staging folder is changed.
//
// Runs on the caller's thread after update_txn_stage_*; keeps no state.
#pragma once

#include <cstdint>

#include "updates/component_record.h"
#include "updates/update_staging.h"

// On disk in the staging folder (read by the installer; never rename).
#define INSTALL_PLAN_FILE "install-plan.json"
#define INSTALL_PLAN_RECORD_FORMAT "%s/%s.component.txt"  // staging folder, component id
#define INSTALL_PLAN_RECORD_ITEM_NAME "component.txt"
#define INSTALL_PLAN_THEMES_FOLDER "themes"
enum : uint64_t { INSTALL_PLAN_SCHEMA = 2 };

// Writes the new records and the plan. 1 when both were written; 0 for a
// transaction without selection or staging folder, a staged file that is not
// the manifest's, a destination that cannot be mapped, a failed theme step,
// or a plan that exists already (it is created exclusively).
// `client_program_path` is where the client program is installed.
int install_plan_write(const UpdateTransaction* txn, const char* data_folder, const char* client_program_path);
// Unpacks the staged "themes.zip" into "themes/" of the staging folder,
// validates its fonts and theme folders, and lists its files into `record`.
// 1 or 0 (the staging folder kept as far as it got).
int install_plan_theme_step(const UpdateTransaction* txn, ComponentRecord* record);
