// The shared part of the key-exchange test fixtures: the key-exchange service
// on a simulated network, in a fresh data folder. Included by *_test.cpp
// files only.
#pragma once

#include <string>

#include "core/platform.h"
#include "core/result.h"
#include "testing/fs_test_support.h"
#include "testnet/jkx_service.h"
#include "testing/net_test_support.h"

class JkxTestNet {
 public:
  explicit JkxTestNet(const char* tag) : tmp_(tag) {}
  ~JkxTestNet() { stop(); }
  JkxTestNet(const JkxTestNet&) = delete;
  JkxTestNet& operator=(const JkxTestNet&) = delete;

  // Makes the fresh folder the data folder, starts the network with `config`
  // and the service on it. The first failing step's answer
  // (RESULT_INVALID_PARAM when there is no folder).
  CoreResult start(const SimNetConfig& config) {
    if (tmp_.path().empty()) return RESULT_INVALID_PARAM;
    platform_set_data_dir(tmp_.path().c_str());
    const CoreResult rc = sim_.start(config);
    return rc == RESULT_SUCCESS ? jkx_service_start(sim_.net(), &svc_) : rc;
  }
  // Stops the network (when it still runs) and the service, and clears the
  // data folder. Quiet when not started.
  void stop() {
    sim_.stop();
    jkx_service_stop(svc_);
    svc_ = nullptr;
    platform_set_data_dir(nullptr);
  }

  const std::string& dir() const { return tmp_.path(); }
  SimNet& sim() { return sim_; }
  Testnet* net() const { return sim_.net(); }
  JkxService* svc() const { return svc_; }

 private:
  TestDir tmp_;
  SimNet sim_;
  JkxService* svc_ = nullptr;
};
