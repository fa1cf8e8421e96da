#include "app/ui/preference_view.h"

#include <gtest/gtest.h>

#include <QtGui/QKeyEvent>
#include <QtWidgets/QAbstractItemView>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QFormLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLayout>
#include <QtWidgets/QSlider>
#include <string>
#include <vector>

#include "app/ui/test_support.h"

namespace tumbix {
namespace {

using testing_support::ModelHarness;

OutboundCommand threshold(double v) { return OutboundCommand{"setThreshold", v}; }

std::vector<std::string> labelTexts(QWidget& view) {
  std::vector<std::string> out;
  for (QLabel* l : view.findChildren<QLabel*>()) out.push_back(l->text().toStdString());
  return out;
}

// Chooses a row as a user does: opens the list, moves to the row and presses Return.
void choose(QComboBox& picker, int row) {
  picker.showPopup();
  QAbstractItemView* list = picker.view();
  list->setCurrentIndex(list->model()->index(row, 0));
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QCoreApplication::sendEvent(list, &enter);
}

class Preferences : public ::testing::Test {
 protected:
  Application application_;
};

TEST_F(Preferences, AFixedWindowOfThreeSectionsWhoseContentFits) {
  ModelHarness h;
  PreferenceView view(h.model(), application_);
  EXPECT_EQ(view.windowTitle(), "Preferences");
  EXPECT_EQ(view.objectName(), "preferences");
  EXPECT_EQ(view.minimumSize(), QSize(400, 240));
  EXPECT_EQ(view.maximumSize(), QSize(400, 240));
  // A fixed window clips what does not fit, so the form's least size must fit in it.
  const QSize least = view.layout()->minimumSize();
  EXPECT_LE(least.width(), 400);
  EXPECT_LE(least.height(), 240);

  const auto labels = labelTexts(view);
  const std::vector<std::string> inOrder = {
      "Character Settings", "Character:",           "Pet Settings",
      "Slap Sensitivity:",  "Current Threshold: 0.02", "Sound Settings",
      "Reaction sound is fixed per character."};
  auto from = labels.begin();
  for (const auto& text : inOrder) {
    from = std::find(from, labels.end(), text);
    EXPECT_NE(from, labels.end()) << text << " missing or out of order";
  }
  EXPECT_EQ(view.muteToggle().text(), "Mute Sound");
  for (QWidget* w : view.findChildren<QWidget*>()) EXPECT_TRUE(w->isEnabled());
}

TEST_F(Preferences, ThePickerListsTheOneCatSelectedAndWritesTheChosenId) {
  ModelHarness h;
  PreferenceView view(h.model(), application_);
  QComboBox& picker = view.characterPicker();
  ASSERT_EQ(picker.count(), 1);
  EXPECT_EQ(picker.itemText(0), "Cat");
  EXPECT_EQ(picker.itemData(0).toString(), "cat");
  EXPECT_EQ(picker.currentIndex(), 0);
  EXPECT_FALSE(h.storedSettings().hasKey("tumbix_selectedCharacterId"));

  // An id matching no row selects none; choosing the row writes its id.
  h.model().selectedCharacterId.set("dog");
  EXPECT_EQ(picker.currentIndex(), -1);
  choose(picker, 0);
  EXPECT_EQ(h.model().selectedCharacterId.value(), "cat");
  EXPECT_EQ(h.storedSettings().stringForKey("tumbix_selectedCharacterId"), "cat");
  EXPECT_EQ(picker.currentIndex(), 0);
}

TEST_F(Preferences, ChoosingTheSelectedRowAgainStoresItAndEndsTheReaction) {
  ModelHarness h;
  PreferenceView view(h.model(), application_);
  QComboBox& picker = view.characterPicker();
  h.model().handleHit(0.5);
  ASSERT_EQ(h.model().behaviorState.value(), PetBehaviorState::scaredRun);
  ASSERT_EQ(picker.currentIndex(), 0);

  int notices = 0;
  auto sub = h.model().objectWillChange.sink([&] { ++notices; });
  choose(picker, 0);
  EXPECT_GT(notices, 0) << "the choice assigned nothing";
  EXPECT_EQ(h.storedSettings().stringForKey("tumbix_selectedCharacterId"), "cat");
  EXPECT_EQ(h.model().behaviorState.value(), PetBehaviorState::idleWalk);
  ASSERT_TRUE(h.model().recoveryTask());
  EXPECT_TRUE(h.model().recoveryTask()->isCancelled());
}

TEST_F(Preferences, EachSliderStepIsStoredAndSentAsItComesAndTheCaptionFollows) {
  ModelHarness h;
  PreferenceView view(h.model(), application_);
  QSlider& slider = view.sensitivitySlider();
  EXPECT_EQ(slider.value(), 2);

  const struct {
    QAbstractSlider::SliderAction action;
    double value;
    const char* caption;
  } steps[] = {{QAbstractSlider::SliderSingleStepAdd, 0.03, "Current Threshold: 0.03"},
               {QAbstractSlider::SliderSingleStepAdd, 0.04, "Current Threshold: 0.04"},
               {QAbstractSlider::SliderSingleStepSub, 0.03, "Current Threshold: 0.03"},
               {QAbstractSlider::SliderToMaximum, 0.5, "Current Threshold: 0.50"},
               {QAbstractSlider::SliderToMinimum, 0.01, "Current Threshold: 0.01"}};
  std::vector<OutboundCommand> expectedSent;
  for (const auto& step : steps) {
    slider.triggerAction(step.action);
    expectedSent.push_back(threshold(step.value));
    EXPECT_EQ(h.client().sent, expectedSent) << step.caption;
    EXPECT_EQ(h.storedSettings().doubleForKey("tumbix_threshold"), step.value);
    EXPECT_EQ(view.thresholdCaption().text(), step.caption);
  }

  // Dragged across several positions: each reported position is one command, in order.
  h.client().sent.clear();
  slider.setSliderDown(true);
  for (int position : {5, 6, 7}) slider.setSliderPosition(position);
  slider.setSliderDown(false);
  EXPECT_EQ(h.client().sent, (std::vector<OutboundCommand>{threshold(0.05), threshold(0.06), threshold(0.07)}));
  EXPECT_EQ(view.thresholdCaption().text(), "Current Threshold: 0.07");
}

TEST_F(Preferences, TheSliderCannotLeaveOneHundredthToOneHalf) {
  ModelHarness h;
  PreferenceView view(h.model(), application_);
  QSlider& slider = view.sensitivitySlider();
  for (const auto& [action, end] : {std::pair{QAbstractSlider::SliderToMinimum, 0.01},
                                    std::pair{QAbstractSlider::SliderToMaximum, 0.5}}) {
    slider.triggerAction(action);
    h.client().sent.clear();
    slider.triggerAction(QAbstractSlider::SliderSingleStepSub);
    slider.triggerAction(QAbstractSlider::SliderSingleStepAdd);
    slider.triggerAction(QAbstractSlider::SliderPageStepAdd);
    slider.setValue(0);
    slider.setValue(51);
    EXPECT_GE(h.model().threshold.value(), 0.01);
    EXPECT_LE(h.model().threshold.value(), 0.5);
    for (const auto& sent : h.client().sent) {
      EXPECT_GE(*sent.value, 0.01);
      EXPECT_LE(*sent.value, 0.5);
    }
  }
  EXPECT_EQ(h.model().threshold.value(), 0.5);
}

TEST_F(Preferences, ThresholdsSetElsewhereMoveTheSliderWithoutBeingWrittenBack) {
  const struct {
    std::string stored;
    int position;
    const char* caption;
  } table[] = {{"0.3", 30, "Current Threshold: 0.30"},   {"0.7", 50, "Current Threshold: 0.70"},
               {"0.004", 1, "Current Threshold: 0.00"},  {"-0.3", 1, "Current Threshold: -0.30"},
               {"0.5", 50, "Current Threshold: 0.50"}};
  for (const auto& row : table) {
    ModelHarness h(R"({"tumbix_threshold":)" + row.stored + "}");
    PreferenceView view(h.model(), application_);
    EXPECT_EQ(view.sensitivitySlider().value(), row.position) << row.stored;
    EXPECT_EQ(view.thresholdCaption().text(), row.caption) << row.stored;
    EXPECT_TRUE(h.client().sent.empty()) << row.stored;
    EXPECT_EQ(h.storedSettings().doubleForKey("tumbix_threshold"), std::stod(row.stored));

    int notices = 0;
    auto sub = h.model().objectWillChange.sink([&] { ++notices; });
    h.model().setThreshold(0.12);
    EXPECT_EQ(view.sensitivitySlider().value(), 12);
    EXPECT_EQ(view.thresholdCaption().text(), "Current Threshold: 0.12");
    EXPECT_EQ(notices, 1) << "the slider wrote the model's own change back";
    EXPECT_EQ(h.client().sent, std::vector<OutboundCommand>{threshold(0.12)});
  }
}

TEST_F(Preferences, TheMuteToggleWritesTheSettingAndFollowsTheModel) {
  ModelHarness h;
  PreferenceView view(h.model(), application_);
  QCheckBox& toggle = view.muteToggle();
  EXPECT_FALSE(toggle.isChecked());
  toggle.click();
  EXPECT_TRUE(h.model().isMuted.value());
  EXPECT_TRUE(h.model().audioManager().isMuted);
  EXPECT_EQ(h.storedSettings().boolForKey("tumbix_isMuted"), true);

  int notices = 0;
  auto sub = h.model().objectWillChange.sink([&] { ++notices; });
  h.model().setIsMuted(false);
  EXPECT_FALSE(toggle.isChecked());
  EXPECT_EQ(notices, 1);
}

TEST_F(Preferences, EveryClosingSetsTheAccessoryPolicyAndShowingSetsNothing) {
  ModelHarness h;
  PreferenceView view(h.model(), application_);
  view.show();
  EXPECT_TRUE(application_.calls().empty());
  view.close();
  EXPECT_EQ(application_.calls(), std::vector<std::string>{"setActivationPolicy(1)"});
  view.show();
  view.close();
  EXPECT_EQ(application_.calls(), (std::vector<std::string>{"setActivationPolicy(1)", "setActivationPolicy(1)"}));
  EXPECT_EQ(application_.activationPolicy(), ActivationPolicy::accessory);
}

}  // namespace
}  // namespace tumbix
