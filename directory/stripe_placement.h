// Stripe placement and the other feeds of the server registry. The send
// pipeline and the transfer manager record which server holds each stripe
// of every sent file (`placement`, created on first use), so that removing
// or deselecting a server can be assessed before it makes messages
// unrecoverable. The directory reports independent servers with their
// measured speeds, storage and jurisdiction, and the node list gives the
// network's own mail-capable nodes; both are merged into `servers`. Last, the
// send pipeline asks for the servers selected for uploads.
//
// Everything here uses the database, lock and counters of
// server_registry_db.h and takes the registry lock itself, except
// registry_removal_assessment, which runs under the caller's lock. The
// directory reports arrive as plain endpoints and DirectoryReport records:
// whoever reads the directory converts its server records first.
#pragma once

#include <cstdint>

#include "core/endpoint.h"
#include "core/result.h"
#include "directory/server_registry_db.h"

// Sizes of the placement table (on disk).
enum {
  PLACEMENT_PROVIDER_KEY_SIZE = 6,  // kind, then node index + 4 zeros, or the 5-byte identity
  PLACEMENT_MESSAGE_GUID_SIZE = 16,
  PLACEMENT_MIN_STRIPES = 2,
  PLACEMENT_MAX_STRIPES = 25,
};

// Levels of a removal assessment; 1 would need no acknowledgement and is
// never produced.
enum : uint32_t { REMOVAL_LEVEL_NONE = 0, REMOVAL_LEVEL_UNAVAILABLE_ELSEWHERE = 2 };

// What taking a server out of the uploads would mean for sent messages.
// Valid only for the placement revision it carries.
struct RemovalAssessment {
  uint32_t level;            // REMOVAL_LEVEL_*
  int64_t tracked;           // messages with a stripe on the server; -1 when not computed
  int64_t with_unavailable;  // of those, messages missing a stripe elsewhere; -1 when not computed
  int64_t placement_revision;
  char message[REGISTRY_MESSAGE_SIZE];
};

// A directory report of one independent server. Valid when the mask is at
// most 15, every value the mask names is not negative and the jurisdiction
// is terminated within its 65 bytes.
struct DirectoryReport {
  uint32_t present_mask;  // REGISTRY_REPORT_* bits
  int64_t upload_bps;     // bytes per second
  int64_t download_bps;
  int64_t storage_bytes;
  char jurisdiction[REGISTRY_JURISDICTION_SIZE];
  uint32_t version;
};

// Helpers
// The 6-byte provider key of an endpoint's target; RESULT_INVALID_PARAM
// without a target.
CoreResult registry_provider_key(const ServerEndpoint* endpoint, uint8_t out[PLACEMENT_PROVIDER_KEY_SIZE]);
void registry_removal_assessment_init(RemovalAssessment* assessment);  // counts -1, the unchecked text
bool registry_directory_report_valid(const DirectoryReport* report);

// Placement. One endpoint and one present flag per stripe, stripe j at
// index j. RESULT_SUCCESS recorded; RESULT_INVALID_PARAM refused (not open,
// missing argument, stripe count outside 2..25, an endpoint without a
// target, two stripes on one provider); RESULT_FILE_ERROR for a database
// failure, including a stripe already recorded on another provider;
// RESULT_ERROR for a commit failure. All stripes or none are written.
// add_absent never moves a recorded stripe; add_present may move a stripe
// whose recorded copy is not present.
CoreResult registry_placement_add_absent(const uint8_t message[PLACEMENT_MESSAGE_GUID_SIZE], uint8_t file_type,
                                         const ServerEndpoint* endpoints, const uint8_t* present, int count);
CoreResult registry_placement_add_present(const uint8_t message[PLACEMENT_MESSAGE_GUID_SIZE], uint8_t file_type,
                                          const ServerEndpoint* endpoints, const uint8_t* present, int count);
// Sets the flag of every stripe of the file on the endpoint's provider; a
// change bumps the placement revision, no change is success without one.
// RESULT_SUCCESS; RESULT_INVALID_PARAM (not open, missing argument, no
// target); RESULT_FILE_ERROR database; RESULT_ERROR commit.
CoreResult registry_placement_set_present(const uint8_t message[PLACEMENT_MESSAGE_GUID_SIZE], uint8_t file_type,
                                          const ServerEndpoint* endpoint, bool present);

// Removal assessment. RESULT_SUCCESS computed; RESULT_FILE_ERROR not computed
// (the output keeps the unchecked text); RESULT_NOT_FOUND with
// REGISTRY_REASON_NOT_LISTED for a server not (or no longer) listed;
// RESULT_ERROR with REGISTRY_REASON_NOT_OPEN when not open.
CoreResult registry_assess_removal(int64_t server_id, RemovalAssessment* out, RegistryOutcome* outcome);
// Lock held. RESULT_SUCCESS or RESULT_FILE_ERROR.
CoreResult registry_removal_assessment(const ServerEndpoint* endpoint, RemovalAssessment* out)
    OMBRIX_REQUIRES(registry_mutex());

// Directory reports. Each endpoint is an independent server; the live row
// with the same kind, node index, address, host and port takes its report
// (unknown servers are skipped), all in one transaction. RESULT_SUCCESS;
// RESULT_INVALID_PARAM for invalid input; RESULT_FILE_ERROR with
// REGISTRY_REASON_STORAGE when nothing could be saved (earlier values stay).
CoreResult registry_save_directory_reports(const ServerEndpoint* endpoints, const DirectoryReport* reports, int count,
                                           RegistryOutcome* outcome);
// Adds (not selected, resolved now) or refreshes a server the directory
// reported; the report is optional. RESULT_SUCCESS, RESULT_ERROR,
// RESULT_NETWORK_ERROR, RESULT_INVALID_PARAM or RESULT_FILE_ERROR.
CoreResult registry_add_discovered(const ServerEndpoint* discovered, const DirectoryReport* report, RegistryServer* out,
                                   RegistryOutcome* outcome);
CoreResult registry_add_discovered_no_report(const ServerEndpoint* discovered, RegistryServer* out,
                                             RegistryOutcome* outcome);

// Node list. refresh_topology merges node endpoints into the live node rows
// (rows the user entered stay as they are) and inserts missing ones;
// RESULT_SUCCESS, RESULT_ERROR or RESULT_INVALID_PARAM. seed_node_servers adds a selected row for each mail-capable
// node that never had one (retired rows count), at the endpoint the node transport holds for it; nodes the transport
// cannot reach yet (not initialised) are left for a later call. RESULT_SUCCESS, RESULT_ERROR or RESULT_FILE_ERROR.
CoreResult registry_refresh_topology(const ServerEndpoint* nodes, int count, int* inserted_out, int* updated_out,
                                     RegistryOutcome* outcome);
CoreResult registry_seed_node_servers();

// Up to `wanted` (1..25) endpoints of the live servers selected for uploads,
// in ascending server id, one per target. RESULT_SUCCESS;
// RESULT_INVALID_PARAM for bad arguments or a selected server that cannot
// send (the endpoints gathered so far stay); RESULT_ERROR when the listing was cut at 512 rows; the listing's codes
// otherwise.
CoreResult registry_upload_endpoints(ServerEndpoint* out, int wanted, int* count_out);
