// The "Misc" page: the upstream HTTP proxy with its credentials, the default
// home page for legacy browsers and the client addresses allowed to use the
// gateway. The rules (what is read, refused and written) are those of
// panel/misc_settings.h; this page only shows them. The upstream password is
// shown masked and never logged.
#pragma once
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <string>
#include <vector>

#include "panel/misc_settings.h"
#include "panel/sheet/page.h"

namespace kavrixcp {

class MiscPage : public Page {
  Q_OBJECT

 public:
  explicit MiscPage(SheetContext& context);

  bool Apply() override;

  // The page's values as the controls hold them.
  panel::MiscSettings Values() const;

 protected:
  void Init() override;

 private:
  void UpdateEnabling();
  void AddAddress();
  void RemoveAddress();
  QWidget* Field(panel::MiscField field) const;

  QCheckBox* route_;
  QLabel* proxy_label_;
  QLineEdit* proxy_;
  QLabel* user_label_;
  QLineEdit* user_;
  QLabel* password_label_;
  QLineEdit* password_;
  QLineEdit* home_page_;
  QCheckBox* restrict_;
  QGroupBox* restrictions_;
  QLineEdit* address_;
  QLineEdit* mask_;
  QPushButton* add_;
  QListWidget* allowed_;
  QPushButton* remove_;
  // The allowed lines (address, TAB, mask), sorted, as the list shows them.
  std::vector<std::string> allowed_lines_;
  panel::MiscSettings loaded_;  // what the controls held when filled, or at the last Apply
};

}  // namespace kavrixcp
