// QtPrompter: one modal QMessageBox per question.
#include "panel/sheet/qt_prompter.h"

#include <QMessageBox>

namespace kavrixcp {
namespace {

// Maps an answer to the button it names. kOk, and any value outside the listed cases, falls
// through to Ok.
QMessageBox::StandardButton ButtonOf(panel::MessageAnswer answer) {
  switch (answer) {
    case panel::MessageAnswer::kYes: return QMessageBox::Yes;
    case panel::MessageAnswer::kNo: return QMessageBox::No;
    case panel::MessageAnswer::kCancel: return QMessageBox::Cancel;
    case panel::MessageAnswer::kOk: break;
  }
  return QMessageBox::Ok;
}

// kError and kStop both show the Critical icon. kInformation, and any value outside the listed
// cases, shows Information.
QMessageBox::Icon IconOf(panel::MessageIcon icon) {
  switch (icon) {
    case panel::MessageIcon::kWarning: return QMessageBox::Warning;
    case panel::MessageIcon::kError:
    case panel::MessageIcon::kStop: return QMessageBox::Critical;
    case panel::MessageIcon::kQuestion: return QMessageBox::Question;
    case panel::MessageIcon::kInformation: break;
  }
  return QMessageBox::Information;
}

}  // namespace

panel::MessageAnswer QtPrompter::Ask(const panel::Message& message) {
  // The texts carry CR LF line ends; the box breaks lines at LF alone.
  QString text = QString::fromStdString(message.text);
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  // The box is built without buttons because the buttons are chosen below. parent_ is a QPointer,
  // so parent_.data() gives null once the parent widget has been destroyed or was never set, and
  // the box then opens without a parent.
  QMessageBox box(IconOf(message.icon), QString::fromStdString(message.title), text, QMessageBox::NoButton,
                  parent_.data());
  // Without this, the default text format lets Qt guess rich text from the content, and text such
  // as "<b>" would be read as markup.
  box.setTextFormat(Qt::PlainText);
  if (message.buttons == panel::MessageButtons::kYesNoCancel) {
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
  } else {
    box.setStandardButtons(QMessageBox::Ok);
  }
  // An OK-only box has no Yes, No or Cancel button, so a default of kYes, kNo or kCancel is
  // skipped there. Example: a Yes/No/Cancel question with default kNo makes No the button that
  // Enter presses.
  if (message.buttons == panel::MessageButtons::kYesNoCancel || message.default_answer == panel::MessageAnswer::kOk)
    box.setDefaultButton(ButtonOf(message.default_answer));
  // exec returns the standard button that closed the box. Any result other than Yes, No or Ok maps
  // to kCancel.
  switch (box.exec()) {
    case QMessageBox::Yes: return panel::MessageAnswer::kYes;
    case QMessageBox::No: return panel::MessageAnswer::kNo;
    case QMessageBox::Ok: return panel::MessageAnswer::kOk;
    default: return panel::MessageAnswer::kCancel;
  }
}

}  // namespace kavrixcp
