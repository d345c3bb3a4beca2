// What the beacon's three files share and nothing else calls: the pollers
// (mail/beacon_poller.cpp) own the stop flag's reader, the slot reset and the
// durable store of a tell; the download workers (mail/beacon_downloads.cpp)
// own their thread entry and wake-up; the timestamps file
// (mail/beacon_timestamps.cpp) uses the slot reset.
#pragma once

#include "mail/beacon_poller.h"

// Texts of the log line when a tell could not be stored before its download.
inline constexpr char kBeaconPersistFailed[] = "failed to persist";
inline constexpr char kBeaconCursorHeld[] = "cursor held, batch will be re-peeked";

// True once a stop was asked (takes the beacon's lock).
bool beacon_stop_is_requested(BeaconConfig* beacon);
// Puts the slots back on the beacon's two nodes, up, with no back-off owed.
// The caller holds beacon->mutex.
void beacon_slots_reset_locked(BeaconConfig* beacon) OMBRIX_REQUIRES(beacon->mutex);
// Stores the tell unless it was downloaded already. False without a database
// or when storing failed, logged as "<failed> tell before download (...); <then>".
bool beacon_tell_store_logged(const TellRecord* tell, bool* downloaded, const char* failed, const char* then);

// A download worker's thread: `beacon` is the running BeaconConfig; returns
// once a stop was asked.
void* beacon_download_worker_run(void* beacon);
// Wakes every idle download worker (a stop was asked).
void beacon_download_workers_wake();
