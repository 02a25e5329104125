// Page: first-show initialisation, the live timer and the shared helpers.
#include "panel/sheet/page.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QPushButton>
#include <cstring>

namespace kavrixcp {

namespace {
constexpr int kLiveTimerMs = 1000;
}  // namespace

Page::Page(SheetContext& context, const QString& title, const QString& dialog, bool live)
    : context_(context), title_(title), live_(live) {
  setObjectName(dialog);
  timer_.setInterval(kLiveTimerMs);
  connect(&timer_, &QTimer::timeout, this, [this] { Tick(); });
}

void Page::ShowPage() {
  if (!initialised_) {
    initialised_ = true;
    Init();
    WatchControls();
    if (live_) timer_.start();
  }
  Shown();
}

std::string Page::Read(std::string_view key, std::string_view def, std::string_view section) const {
  return context_.settings->Read(key, def, section);
}

bool Page::Write(std::string_view key, std::string_view value, std::string_view section) {
  if (context_.settings->Write(key, value, section)) return true;
  Ask({context_.settings->error(), panel::MessageIcon::kError});
  return false;
}

bool Page::Delete(std::string_view key, std::string_view section) {
  if (context_.settings->Delete(key, section)) return true;
  Ask({context_.settings->error(), panel::MessageIcon::kError});
  return false;
}

bool Page::Refuse(QWidget* field, const std::string& text, panel::MessageIcon icon) {
  Ask({text, icon});
  refused_field_ = field;
  FocusRefusedField();
  return false;
}

void Page::FocusRefusedField() {
  if (refused_field_) refused_field_->setFocus(Qt::OtherFocusReason);
}

bool Page::CannotWrite(const std::string& path, int err) {
  // The settings file says itself why it was not written (also a refusal
  // under raised rights).
  const std::string text = path == context_.settings->path() ? context_.settings->WriteMessage(err)
                                                               : "Cannot write " + path + ": " + std::strerror(err);
  Ask({text, panel::MessageIcon::kError});
  return false;
}

panel::MessageAnswer Page::Ask(const panel::Message& message) { return context_.prompter->Ask(message); }

QLabel* Page::LabelFor(const QString& text, QWidget* control) {
  auto* label = new QLabel(text, this);
  label->setBuddy(control);
  QString name = text;
  name.remove(QLatin1Char('&'));
  if (name.endsWith(QLatin1Char(':'))) name.chop(1);
  control->setObjectName(name.trimmed());
  return label;
}

void Page::WatchControls() {
  // Only the operator's own edits count: text set by the page itself while it
  // fills or refreshes its controls does not enable Apply.
  for (QAbstractButton* button : findChildren<QAbstractButton*>()) {
    if (qobject_cast<QPushButton*>(button)) continue;  // commands, not values
    connect(button, &QAbstractButton::clicked, this, &Page::changed, Qt::UniqueConnection);
  }
  for (QLineEdit* edit : findChildren<QLineEdit*>())
    connect(edit, &QLineEdit::textEdited, this, &Page::changed, Qt::UniqueConnection);
  for (QComboBox* box : findChildren<QComboBox*>())
    connect(box, &QComboBox::activated, this, &Page::changed, Qt::UniqueConnection);
}

void MakeLiveValue(QLabel* value, const QString& line_label) {
  // No fixed accessible name: that would be read instead of the text.
  value->setAccessibleName(QString());
  value->setAccessibleDescription(line_label);
}

void SetTextIfDiffers(QLabel* label, const QString& text) {
  if (label->text() != text) label->setText(text);
}

void SetTextIfDiffers(QLineEdit* edit, const QString& text) {
  if (edit->text() != text) edit->setText(text);
}

BusyCursor::BusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
BusyCursor::~BusyCursor() { QApplication::restoreOverrideCursor(); }

}  // namespace kavrixcp
