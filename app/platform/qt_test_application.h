#pragma once

// One QApplication for a whole test run, made when the tests start rather than when they
// are listed, so that listing them needs no display.

#include <gtest/gtest.h>

#include <QtWidgets/QApplication>
#include <memory>

namespace tumbix::testing_support {

class QtTestApplication : public ::testing::Environment {
 public:
  void SetUp() override {
    // Run on their own, the tests still need no display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    app_ = std::make_unique<QApplication>(argc_, argv_);
  }
  void TearDown() override { app_.reset(); }

 private:
  int argc_ = 1;
  char name_[16] = "tumbix-test";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
};
inline ::testing::Environment* const qtTestApplication = ::testing::AddGlobalTestEnvironment(new QtTestApplication);

}  // namespace tumbix::testing_support
