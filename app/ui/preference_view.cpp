#include "app/ui/preference_view.h"

#include <algorithm>
#include <cmath>

#include <QtCore/QCoreApplication>
#include <QtCore/QSignalBlocker>
#include <QtGui/QHideEvent>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QFormLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QSlider>
#include <QtWidgets/QVBoxLayout>

namespace tumbix {
namespace {

QString text(const char* english) { return QCoreApplication::translate("PreferenceView", english); }

// Secondary text: the placeholder colour and a smaller font, as captions under a control.
QLabel* caption(const QString& content) {
  auto* label = new QLabel(content);
  label->setForegroundRole(QPalette::PlaceholderText);
  QFont font = label->font();
  if (font.pointSizeF() > 0) {
    font.setPointSizeF(font.pointSizeF() * 0.85);
  } else {
    font.setPixelSize(std::max(1, font.pixelSize() * 85 / 100));
  }
  label->setFont(font);
  return label;
}

QLabel* header(const QString& content) {
  auto* label = new QLabel(content);
  QFont font = label->font();
  font.setBold(true);
  label->setFont(font);
  return label;
}

// A section: its header over a form of labelled rows.
QWidget* section(const QString& title, QFormLayout*& rows) {
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  column->addWidget(header(title));
  rows = new QFormLayout;
  rows->setContentsMargins(12, 0, 0, 0);
  rows->setVerticalSpacing(2);
  column->addLayout(rows);
  return box;
}

QString thresholdText(double threshold) {
  // Filled in after translation, so a translated text only has to keep the placeholder.
  return text("Current Threshold: %.2f").replace(QStringLiteral("%.2f"), QString::number(threshold, 'f', 2));
}

int sliderPosition(double threshold) {
  // A stored threshold outside the slider's range leaves the knob at the nearer end.
  if (!(threshold >= 0.01)) return PreferenceView::sliderMinimum;
  if (threshold > 0.5) return PreferenceView::sliderMaximum;
  return std::clamp(static_cast<int>(std::lround(threshold * 100.0)), PreferenceView::sliderMinimum,
                    PreferenceView::sliderMaximum);
}

}  // namespace

PreferenceView::PreferenceView(AppViewModel& viewModel, Application& application, QWidget* parent)
    : QWidget(parent), viewModel_(viewModel), application_(application) {
  setWindowTitle(text("Preferences"));
  setObjectName(QString::fromLatin1(identifier));
  setFixedSize(fixedWidth, fixedHeight);

  auto* form = new QVBoxLayout(this);  // default margins: the platform's inset
  // Stretch on both sides keeps the sections centred in the fixed frame.
  form->addStretch();
  form->addWidget(characterSection());
  form->addWidget(petSection());
  form->addWidget(soundSection());
  form->addStretch();
}

QWidget* PreferenceView::characterSection() {
  QFormLayout* rows = nullptr;
  QWidget* box = section(text("Character Settings"), rows);
  characterPicker_ = new QComboBox;
  rows->addRow(text("Character:"), characterPicker_);

  auto select = [this](const std::string& id) {
    const QSignalBlocker echo(characterPicker_);
    characterPicker_->setCurrentIndex(characterPicker_->findData(QString::fromStdString(id)));
  };
  viewModel_.availableCharacters
      .sink([this, select](const std::vector<CharacterDefinition>& characters) {
        {
          const QSignalBlocker echo(characterPicker_);
          characterPicker_->clear();
          // Display names are the characters' own, shown as they are, never translated.
          for (const auto& c : characters) {
            characterPicker_->addItem(QString::fromStdString(c.displayName), QString::fromStdString(c.id));
          }
        }
        select(viewModel_.selectedCharacterId.value());
      })
      .store(cancellables_);
  viewModel_.selectedCharacterId.sink(select).store(cancellables_);
  // The user's choice itself, also of the row already selected: choosing assigns the id,
  // which stores it and puts the pet back to walking even when the id is unchanged.
  QObject::connect(characterPicker_, &QComboBox::activated, this, [this](int index) {
    if (index >= 0) viewModel_.setSelectedCharacterId(characterPicker_->itemData(index).toString().toStdString());
  });
  return box;
}

QWidget* PreferenceView::petSection() {
  QFormLayout* rows = nullptr;
  QWidget* box = section(text("Pet Settings"), rows);
  sensitivitySlider_ = new QSlider(Qt::Horizontal);
  sensitivitySlider_->setRange(sliderMinimum, sliderMaximum);
  sensitivitySlider_->setSingleStep(1);
  sensitivitySlider_->setPageStep(5);
  thresholdCaption_ = caption(QString());
  rows->addRow(text("Slap Sensitivity:"), sensitivitySlider_);
  rows->addRow(QString(), thresholdCaption_);

  viewModel_.threshold
      .sink([this](double threshold) {
        thresholdCaption_->setText(thresholdText(threshold));
        // Following the model is not a move of the user's: nothing is written back.
        const QSignalBlocker echo(sensitivitySlider_);
        sensitivitySlider_->setValue(sliderPosition(threshold));
      })
      .store(cancellables_);
  // Every value the slider reports goes to the model at once, so each is stored and
  // sent to the daemon as it comes, also while dragging.
  QObject::connect(sensitivitySlider_, &QSlider::valueChanged, this,
                   [this](int position) { viewModel_.setThreshold(position / 100.0); });
  return box;
}

QWidget* PreferenceView::soundSection() {
  QFormLayout* rows = nullptr;
  QWidget* box = section(text("Sound Settings"), rows);
  muteToggle_ = new QCheckBox(text("Mute Sound"));
  rows->addRow(muteToggle_);
  rows->addRow(caption(text("Reaction sound is fixed per character.")));

  viewModel_.isMuted
      .sink([this](bool muted) {
        const QSignalBlocker echo(muteToggle_);
        muteToggle_->setChecked(muted);
      })
      .store(cancellables_);
  QObject::connect(muteToggle_, &QCheckBox::toggled, this, [this](bool on) { viewModel_.setIsMuted(on); });
  return box;
}

void PreferenceView::restoreAccessoryPolicy() { application_.setActivationPolicy(ActivationPolicy::accessory); }

void PreferenceView::hideEvent(QHideEvent* event) {
  // A spontaneous hide is the window manager minimising or unmapping it: the window has
  // not gone away, so the taskbar presence stays.
  if (!event->spontaneous()) restoreAccessoryPolicy();
  QWidget::hideEvent(event);
}

}  // namespace tumbix
