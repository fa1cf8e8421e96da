#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tumbix {

// How the app presents itself: with a taskbar presence while a window of its own is
// open (regular), or as a tray-only helper (accessory). The numbers are the ones the
// app's design uses.
enum class ActivationPolicy { regular = 0, accessory = 1 };

// The shared application object: activation policy, bringing the app forward, and an
// orderly end. A Linux desktop has no app-wide activation policy and a window raises
// itself, so the first two only record what was asked; the log is what tests read.
// Main thread only.
class Application {
 public:
  // The process's one application object.
  static Application& shared();

  // A separate instance, for tests that must not share state with others.
  Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  void setActivationPolicy(ActivationPolicy policy);
  ActivationPolicy activationPolicy() const { return policy_; }
  void activateIgnoringOtherApps(bool flag);

  // Run once when the app is about to end; the app delegate sets it.
  void setWillTerminateHandler(std::function<void()> handler) { willTerminate_ = std::move(handler); }

  // Runs the will-terminate handler, then ends the event loop. Later calls, also from
  // inside the handler, do nothing: an end cannot be asked for twice.
  void terminate();
  bool isTerminating() const { return terminating_; }

  // What ends the event loop; by default it asks Qt's running loop to return 0.
  void setQuitAction(std::function<void()> quit) { quit_ = std::move(quit); }

  // Every call above, in order, written as "setActivationPolicy(1)",
  // "activateIgnoringOtherApps(true)", "terminate".
  const std::vector<std::string>& calls() const { return calls_; }

 private:
  // Accessory until a window asks otherwise: the app lives in the tray.
  ActivationPolicy policy_ = ActivationPolicy::accessory;
  std::function<void()> willTerminate_;
  std::function<void()> quit_;
  bool terminating_ = false;
  std::vector<std::string> calls_;
};

}  // namespace tumbix
