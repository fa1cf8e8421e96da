#include "app/platform/application.h"

#include <QtCore/QCoreApplication>

namespace tumbix {

Application& Application::shared() {
  static Application application;
  return application;
}

Application::Application()
    : quit_([] {
        // Without a running loop there is nothing to end; quit() would be lost anyway.
        if (QCoreApplication::instance()) QCoreApplication::exit(0);
      }) {}

void Application::setActivationPolicy(ActivationPolicy policy) {
  policy_ = policy;
  calls_.push_back("setActivationPolicy(" + std::to_string(static_cast<int>(policy)) + ")");
}

void Application::activateIgnoringOtherApps(bool flag) {
  calls_.push_back(std::string("activateIgnoringOtherApps(") + (flag ? "true" : "false") + ")");
}

void Application::terminate() {
  calls_.push_back("terminate");
  if (terminating_) return;
  // Set first, so that a handler that asks to quit again does not run itself twice.
  terminating_ = true;
  if (willTerminate_) willTerminate_();
  if (quit_) quit_();
}

}  // namespace tumbix
