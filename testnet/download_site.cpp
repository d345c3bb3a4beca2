/*
 * Runs the updater's download site as a file service with a single node, numbered 0. Starting it
 * checks the options, starts that service and builds the root URL from the address it reports; the
 * mode and the request count are then passed through to node 0.
 */
#include "testnet/download_site.h"

#include <string>

#include "testnet/file_service.h"

struct DownloadSite {
  FileService* service = nullptr;
  std::string root;
};

CoreResult testnet_download_site_start(const DownloadSiteOptions* options, DownloadSite** out) {
  if (!out) return RESULT_INVALID_PARAM;
  *out = nullptr;
  if (!options || !options->folder || !options->folder[0] || options->port < 0 || options->port > 65535)
    return RESULT_INVALID_PARAM;
  FileServiceOptions file_options{};
  file_options.ip = options->ip;
  file_options.port_base = options->port ? options->port : DOWNLOAD_SITE_PORT_DEFAULT;
  // The mode and count functions below rely on this being one node, since both name node 0.
  file_options.node_count = 1;
  file_options.path_prefix = "/";
  file_options.folder = options->folder;
  DownloadSite* site = new DownloadSite();
  CoreResult rc = testnet_file_service_start(&file_options, &site->service);
  if (rc != RESULT_SUCCESS) {
    delete site;
    return rc;
  }
  // Read back from the running service, because the address may have been picked at start.
  site->root = std::string("https://") + testnet_file_service_ip(site->service) + ":" +
               std::to_string(testnet_file_service_port_base(site->service)) + "/";
  *out = site;
  return RESULT_SUCCESS;
}

void testnet_download_site_stop(DownloadSite* site) {
  if (!site) return;
  testnet_file_service_stop(site->service);
  delete site;
}

const char* testnet_download_site_root(const DownloadSite* site) { return site ? site->root.c_str() : ""; }

void testnet_download_site_set_mode(DownloadSite* site, int mode) {
  if (!site) return;
  // A mode not listed below puts the site back to normal answers.
  int file_mode = FILE_SERVICE_NORMAL;
  switch (mode) {
    case DOWNLOAD_SITE_NOT_FOUND:
      file_mode = FILE_SERVICE_NOT_FOUND;
      break;
    case DOWNLOAD_SITE_LONGER:
      file_mode = FILE_SERVICE_LONGER;
      break;
    case DOWNLOAD_SITE_ALTERED:
      file_mode = FILE_SERVICE_ALTERED;
      break;
    case DOWNLOAD_SITE_NO_ANSWER:
      file_mode = FILE_SERVICE_NO_ANSWER;
      break;
    default:
      break;
  }
  testnet_file_service_set_node_mode(site->service, 0, file_mode, 0, nullptr);
}

uint32_t testnet_download_site_request_count(const DownloadSite* site) {
  return site ? testnet_file_service_request_count(site->service, 0) : 0;
}
