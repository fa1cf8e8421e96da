#pragma once

// What the widget tests share: one QApplication for the run, and a view model on a fake
// daemon client, a manual main queue and a settings file of its own.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QtCore/QByteArray>
#include <QtWidgets/QApplication>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/daemon/ipc_clienting.h"
#include "app/platform/manual_main_queue.h"
#include "app/platform/qt_test_application.h"
#include "app/platform/user_defaults.h"
#include "app/ui/app_view_model.h"

namespace tumbix::testing_support {

// The daemon client as the view model sees it: what was sent.
class FakeClient final : public IpcClienting {
 public:
  void start() override {}
  void stop() override {}
  void send(const OutboundCommand& command) override { sent.push_back(command); }
  std::vector<OutboundCommand> sent;
};

// A view model started on a fresh settings file, optionally written beforehand as an
// earlier run left it.
class ModelHarness {
 public:
  explicit ModelHarness(const std::string& storedJson = {}) {
    char tmpl[] = "/tmp/tumbix-ui-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ / "Resources");
    if (!storedJson.empty()) std::ofstream(settingsFile()) << storedJson;
    defaults_ = std::make_unique<UserDefaults>(settingsFile());
    model_ = AppViewModel::create(client_, AppViewModel::Environment{queue_, *defaults_, Bundle(dir_ / "Resources")});
  }
  ~ModelHarness() {
    model_.reset();
    defaults_->flush();  // no write may land in the directory being removed
    std::filesystem::remove_all(dir_);
  }
  ModelHarness(const ModelHarness&) = delete;
  ModelHarness& operator=(const ModelHarness&) = delete;

  AppViewModel& model() { return *model_; }
  FakeClient& client() { return *client_; }
  ManualMainQueue& queue() { return queue_; }
  std::filesystem::path settingsFile() const { return dir_ / "settings.json"; }
  // The settings as the next run would read them from disk, once the writes of this
  // run's changes are done.
  UserDefaults storedSettings() const {
    defaults_->flush();
    return UserDefaults(settingsFile());
  }

 private:
  // The queue goes before the settings: its delayed first send still holds the model.
  std::filesystem::path dir_;
  std::unique_ptr<UserDefaults> defaults_;
  ManualMainQueue queue_;
  std::shared_ptr<FakeClient> client_ = std::make_shared<FakeClient>();
  std::shared_ptr<AppViewModel> model_;
};

}  // namespace tumbix::testing_support
