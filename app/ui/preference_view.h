#pragma once

#include <vector>

#include <QtWidgets/QWidget>

#include "app/platform/application.h"
#include "app/platform/published.h"
#include "app/ui/app_view_model.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QSlider;

namespace tumbix {

// The preferences window: the character, the slap sensitivity and the mute switch, each
// control writing straight into the view model and following it when it changes
// elsewhere. There is no apply step. Hiding it gives the app back its tray-only policy.
class PreferenceView : public QWidget {
 public:
  static constexpr const char* identifier = "preferences";
  static constexpr int fixedWidth = 400;
  static constexpr int fixedHeight = 240;
  // The slider works in hundredths: positions 1..50 are thresholds 0.01..0.50.
  static constexpr int sliderMinimum = 1;
  static constexpr int sliderMaximum = 50;

  // `viewModel` and `application` must outlive the view.
  explicit PreferenceView(AppViewModel& viewModel, Application& application = Application::shared(),
                          QWidget* parent = nullptr);

  QComboBox& characterPicker() { return *characterPicker_; }
  QSlider& sensitivitySlider() { return *sensitivitySlider_; }
  QLabel& thresholdCaption() { return *thresholdCaption_; }
  QCheckBox& muteToggle() { return *muteToggle_; }

  void restoreAccessoryPolicy();

 protected:
  void hideEvent(QHideEvent* event) override;

 private:
  QWidget* characterSection();
  QWidget* petSection();
  QWidget* soundSection();

  AppViewModel& viewModel_;
  Application& application_;
  QComboBox* characterPicker_ = nullptr;
  QSlider* sensitivitySlider_ = nullptr;
  QLabel* thresholdCaption_ = nullptr;
  QCheckBox* muteToggle_ = nullptr;
  std::vector<Cancellable> cancellables_;
};

}  // namespace tumbix
