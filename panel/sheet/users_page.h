// The "Users" page: the three password switches of the gateway (HTTP proxy
// with Basic or Digest authentication, WAP/WSP proxy, the built-in RADIUS
// server) and the user file USERS.TXT, shown as a sorted list of accounts
// (password masked) and trusted address lines (with their mask), edited with
// Add and Remove and written back whole on Apply once it was changed. A name
// that exists already is replaced only after the operator says Yes. GUI
// thread only.
#pragma once
#include <QButtonGroup>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <string>

#include "panel/sheet/page.h"
#include "panel/user_file.h"

namespace kavrixcp {

class UsersPage : public Page {
  Q_OBJECT

 public:
  explicit UsersPage(SheetContext& context);

  bool Apply() override;

  // The path of the user file in the program directory.
  std::string users_path();

 protected:
  void Init() override;

 private:
  void UpdateEnabled();
  void FillList(int selected);
  void OnAdd();
  void OnRemove();
  panel::UserSwitches Switches() const;

  panel::UserList users_;
  panel::UsersLoaded loaded_;  // switches and lines when filled, or at the last Apply
  bool load_failed_ = false;
  QLabel* require_;
  QCheckBox* http_;
  QRadioButton* basic_;
  QRadioButton* digest_;
  QButtonGroup* auth_;
  QCheckBox* wsp_;
  QCheckBox* radius_;
  QGroupBox* group_;
  QListWidget* list_;
  QPushButton* remove_;
  QLineEdit* name_;
  QLineEdit* password_;
  QPushButton* add_;
};

}  // namespace kavrixcp
