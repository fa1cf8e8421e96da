#include "app/ui/menu_bar_view.h"

#include <gtest/gtest.h>

#include <QtGui/QAction>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QMenu>
#include <QtWidgets/QSystemTrayIcon>
#include <string>
#include <vector>

#include "app/platform/diagnostics.h"
#include "app/ui/paw_print_icon.h"
#include "app/ui/preferences_window_controller.h"
#include "app/ui/test_support.h"

namespace tumbix {
namespace {

using testing_support::ModelHarness;

// The menu as the user reads it: titles, with "--" for a separator.
std::vector<std::string> entries(QMenu& menu) {
  std::vector<std::string> out;
  for (QAction* a : menu.actions()) out.push_back(a->isSeparator() ? "--" : a->text().toStdString());
  return out;
}

QAction& item(QMenu& menu, int index) { return *menu.actions().at(index); }

class MenuBar : public ::testing::Test {
 protected:
  void SetUp() override {
    setDiagnosticSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override { setDiagnosticSink({}); }

  std::vector<std::string> lines_;
  Application application_;
  std::vector<std::string> opened_;
  MenuBarView::OpenWindowAction recordOpen() {
    return [this](const std::string& id) { opened_.push_back(id); };
  }
};

TEST_F(MenuBar, LaunchShowsAllSixEntriesInOrderWithTitlesFromTheStoredSettings) {
  const struct {
    std::string stored;
    std::string muteTitle;
  } table[] = {{"", "Mute Sound"}, {R"({"tumbix_isMuted":false})", "Mute Sound"},
               {R"({"tumbix_isMuted":true})", "Unmute Sound"}};
  for (const auto& row : table) {
    ModelHarness h(row.stored);
    MenuBarView view(h.model(), recordOpen(), application_);
    EXPECT_EQ(view.menu().title(), "Tumbix");
    EXPECT_EQ(entries(view.menu()),
              (std::vector<std::string>{"Hide Pet", row.muteTitle, "--", "Preference...", "--", "Quit Tumbix"}))
        << row.stored;
    for (QAction* a : view.menu().actions()) {
      EXPECT_TRUE(a->isEnabled() && a->isVisible()) << a->text().toStdString();
      EXPECT_TRUE(a->icon().isNull() && a->shortcut().isEmpty()) << a->text().toStdString();
    }
  }
}

TEST_F(MenuBar, ChoosingTheTogglesFlipsTheModelStoresMuteAndRetitles) {
  for (const bool startMuted : {false, true}) {
    ModelHarness h(startMuted ? R"({"tumbix_isMuted":true})" : "");
    MenuBarView view(h.model(), recordOpen(), application_);
    int notices = 0;
    auto sub = h.model().objectWillChange.sink([&] { ++notices; });

    item(view.menu(), 0).trigger();
    EXPECT_FALSE(h.model().isPetVisible.value());
    EXPECT_EQ(item(view.menu(), 0).text(), "Show Pet");
    item(view.menu(), 0).trigger();
    EXPECT_TRUE(h.model().isPetVisible.value());
    EXPECT_EQ(item(view.menu(), 0).text(), "Hide Pet");
    EXPECT_FALSE(h.storedSettings().hasKey("tumbix_isPetVisible"));

    for (const bool muted : {!startMuted, startMuted}) {
      item(view.menu(), 1).trigger();
      EXPECT_EQ(h.model().isMuted.value(), muted);
      EXPECT_EQ(h.model().audioManager().isMuted, muted);  // the observer ran
      EXPECT_EQ(h.storedSettings().boolForKey("tumbix_isMuted"), muted);
      EXPECT_EQ(item(view.menu(), 1).text(), muted ? "Unmute Sound" : "Mute Sound");
    }
    EXPECT_EQ(notices, 4);  // one assignment per choice, no echo
  }
}

TEST_F(MenuBar, TitlesFollowChangesMadeInThePreferences) {
  ModelHarness h;
  MenuBarView view(h.model(), recordOpen(), application_);
  PreferenceView preferences(h.model(), application_);
  preferences.muteToggle().click();
  EXPECT_EQ(item(view.menu(), 1).text(), "Unmute Sound");
  preferences.muteToggle().click();
  EXPECT_EQ(item(view.menu(), 1).text(), "Mute Sound");
  EXPECT_EQ(h.storedSettings().boolForKey("tumbix_isMuted"), false);
}

TEST_F(MenuBar, QuitRunsTheWillTerminateHandlerOnceThenEndsTheLoop) {
  ModelHarness h;
  MenuBarView view(h.model(), recordOpen(), application_);
  std::vector<std::string> log;
  application_.setWillTerminateHandler([&] {
    log.push_back("willTerminate");
    application_.terminate();  // a second request from inside changes nothing
  });
  application_.setQuitAction([&] { log.push_back("quit"); });

  item(view.menu(), 5).trigger();
  item(view.menu(), 5).trigger();
  EXPECT_EQ(log, (std::vector<std::string>{"willTerminate", "quit"}));
  EXPECT_TRUE(application_.isTerminating());
}

TEST_F(MenuBar, PreferenceSetsTheRegularPolicyAndActivatesBeforeOpeningOneWindow) {
  ModelHarness h;
  PreferencesWindowController controller(h.model(), application_);
  std::vector<std::string> callsWhenOpened;
  MenuBarView view(h.model(), [&](const std::string& id) {
    callsWhenOpened = application_.calls();
    if (id == PreferenceView::identifier) controller.open();
  }, application_);

  item(view.menu(), 3).trigger();
  EXPECT_EQ(callsWhenOpened, (std::vector<std::string>{"setActivationPolicy(0)", "activateIgnoringOtherApps(true)"}));
  PreferenceView* first = controller.window();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->isVisible());

  item(view.menu(), 3).trigger();
  EXPECT_EQ(controller.window(), first);
  int windows = 0;
  for (QWidget* w : QApplication::topLevelWidgets()) windows += w->objectName() == "preferences";
  EXPECT_EQ(windows, 1);

  // Closed, then opened again: accessory on closing, regular again before reopening.
  first->close();
  EXPECT_EQ(application_.activationPolicy(), ActivationPolicy::accessory);
  item(view.menu(), 3).trigger();
  EXPECT_EQ(controller.window(), first);
  EXPECT_TRUE(first->isVisible());
  EXPECT_EQ(application_.calls(),
            (std::vector<std::string>{"setActivationPolicy(0)", "activateIgnoringOtherApps(true)",
                                      "setActivationPolicy(0)", "activateIgnoringOtherApps(true)",
                                      "setActivationPolicy(1)", "setActivationPolicy(0)",
                                      "activateIgnoringOtherApps(true)"}));
  EXPECT_EQ(application_.activationPolicy(), ActivationPolicy::regular);
}

TEST_F(MenuBar, TrayIconCarriesThePawAndTheMenuAndSaysWhenNoTrayCanShowIt) {
  ModelHarness h;
  MenuBarView view(h.model(), recordOpen(), application_);
  EXPECT_EQ(view.trayIcon().contextMenu(), &view.menu());
  EXPECT_EQ(view.trayIcon().toolTip(), "Tumbix");
  EXPECT_FALSE(view.trayIcon().icon().isNull());
  const std::vector<std::string> expected =
      QSystemTrayIcon::isSystemTrayAvailable()
          ? std::vector<std::string>{}
          : std::vector<std::string>{"Tumbix: no system tray is available; the menu-bar icon cannot be shown"};
  EXPECT_EQ(lines_, expected);
}

TEST(PawPrintIcon, DarkPadsOnATransparentSquareAtEverySize) {
  for (const int size : {16, 24, 32, 64}) {
    const QImage image = pawPrintImage(size);
    ASSERT_EQ(image.size(), QSize(size, size));
    // Points on the 64-unit layout: pad and toe centres are ink, corners and the gaps
    // between the pads are clear.
    auto at = [&](double x, double y) {
      return image.pixelColor(static_cast<int>(x * size / 64), static_cast<int>(y * size / 64));
    };
    for (const auto& [x, y] : {std::pair{32.0, 46.0}, {23.0, 17.0}, {41.0, 17.0}, {9.5, 32.0}, {54.5, 32.0}}) {
      const QColor ink = at(x, y);
      EXPECT_GT(ink.alpha(), 200) << size << " at " << x << "," << y;
      EXPECT_LT(ink.lightness(), 64) << size << " at " << x << "," << y;
    }
    for (const auto& [x, y] : {std::pair{0.0, 0.0}, {63.0, 0.0}, {0.0, 63.0}, {63.0, 63.0}, {32.0, 28.0}}) {
      EXPECT_EQ(at(x, y).alpha(), 0) << size << " at " << x << "," << y;
    }
  }
  const auto sizes = pawPrintIcon().availableSizes();
  for (const int size : {16, 22, 24, 32, 48, 64}) EXPECT_TRUE(sizes.contains(QSize(size, size))) << size;
}

}  // namespace
}  // namespace tumbix
