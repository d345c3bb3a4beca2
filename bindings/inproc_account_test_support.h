// Test support for the account group's tests (included by *_test.cpp only): a
// core that desktop_api_init started over the simulated network (the
// facade's StartedCoreTest: two coins in the Default wallet's Bank), and a
// table holding only the account group's slots over an InprocState of its own.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "bindings/core_ops.h"
#include "bindings/inproc_adapters.h"
#include "bindings/inproc_state.h"
#include "desktop_api/desktop_api_test_support.h"

class InprocAccountTest : public StartedCoreTest {
 protected:
  void SetUp() override {
    StartedCoreTest::SetUp();
    if (HasFatalFailure()) return;
    state_ = std::make_unique<InprocState>();
    state_->desktop = &ctx_;
    ops_.state = state_.get();
    inproc_fill_account_ops(&ops_);
  }

  void* st() { return ops_.state; }
  const char* last_error() const { return state_->last_error; }
  std::string bank(const std::string& wallet) const { return wallet + "/Bank"; }

  std::unique_ptr<InprocState> state_;
  CoreOps ops_{};
};
