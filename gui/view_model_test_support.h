// A fixture for the view-model tests: a state on the null table and a view
// record built from it on demand.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "gui/app_state_test_support.h"
#include "gui/view_model.h"

class ViewModelFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = test_app_state();
    ASSERT_TRUE(state_);
    view_.reset(new ViewModel());
  }

  AppState* state() { return state_.get(); }
  ViewModel& build() {
    view_model_build(state_.get(), view_.get());
    return *view_;
  }

  TestAppState state_;
  std::unique_ptr<ViewModel> view_;
};
