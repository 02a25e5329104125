// The operator's message boxes as QMessageBox: the icon, the buttons and the
// default the caller asks for, the title given (the version banner), plain
// text only (a path or a typed value is never read as markup).
#pragma once
#include <QPointer>
#include <QWidget>

#include "panel/prompter.h"

namespace kavrixcp {

class QtPrompter : public panel::Prompter {
 public:
  explicit QtPrompter(QWidget* parent = nullptr) : parent_(parent) {}
  void set_parent(QWidget* parent) { parent_ = parent; }
  panel::MessageAnswer Ask(const panel::Message& message) override;

 private:
  QPointer<QWidget> parent_;
};

}  // namespace kavrixcp
