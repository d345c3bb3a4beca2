// The download site of the updater's published files, on loopback: an HTTPS
// site (the test CA of testnet/file_service.h) whose root and "bin/" serve
// the files laid out in a folder, streamed from disk. Its knobs make every
// answer a 404, a body one byte longer or with its first byte changed, or no
// answer at all. The updater's product setting names this site at
// "https://127.0.0.1:44380/" (update_download_site_set points it elsewhere).
//
// One listener thread serves one connection at a time. Every function may be
// called from any thread; a knob applies from the next request.
#pragma once

#include <cstdint>

#include "core/result.h"

enum { DOWNLOAD_SITE_PORT_DEFAULT = 44380 };

struct DownloadSiteOptions {
  const char* ip;      // IPv4 loopback address; null or "" picks a free 127.x.y.z
  int port;            // 0: DOWNLOAD_SITE_PORT_DEFAULT
  const char* folder;  // served as the site root; must stay while the site runs
};

struct DownloadSite;

// RESULT_SUCCESS with the running site; RESULT_INVALID_PARAM for a missing
// folder or bad options; RESULT_ERROR when the port cannot be bound or the
// certificate cannot be made.
CoreResult testnet_download_site_start(const DownloadSiteOptions* options, DownloadSite** out);
// Stops the listener (joins it) and frees the site; null is fine.
void testnet_download_site_stop(DownloadSite* site);

// "https://<ip>:<port>/", the value for update_download_site_set. Lives as
// long as the site.
const char* testnet_download_site_root(const DownloadSite* site);

enum : int {
  DOWNLOAD_SITE_NORMAL = 0,
  DOWNLOAD_SITE_NOT_FOUND = 1,  // 404 for every path
  DOWNLOAD_SITE_LONGER = 2,     // every file with one byte more
  DOWNLOAD_SITE_ALTERED = 3,    // every file with its first byte changed
  DOWNLOAD_SITE_NO_ANSWER = 4,  // accept the connection, never answer
};
void testnet_download_site_set_mode(DownloadSite* site, int mode);
// Requests read so far (any path, any answer).
uint32_t testnet_download_site_request_count(const DownloadSite* site);
