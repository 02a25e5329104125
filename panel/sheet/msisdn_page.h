// The "MSISDN" page: the gateway's RADIUS accounting and authentication
// server, its ICAP interface, the identity switches and the content domains
// that receive the subscriber's number; beside the ports and the secret, the
// live RADIUS statuses, refreshed once a second. The rules (what is read,
// refused and written) are those of panel/msisdn_settings.h; this page only
// shows them. The shared secret is shown masked and never logged.
#pragma once
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <vector>

#include "panel/msisdn_settings.h"
#include "panel/sheet/page.h"

namespace kavrixcp {

class MsisdnPage : public Page {
  Q_OBJECT

 public:
  explicit MsisdnPage(SheetContext& context);

  bool Apply() override;

  // The page's values as the controls hold them.
  panel::MsisdnSettings Values() const;

 protected:
  void Init() override;
  void Tick() override;

 private:
  void UpdateEnabling();
  void AddDomain();
  void RemoveDomain();
  QWidget* Field(panel::MsisdnField field) const;

  QCheckBox* accounting_;
  QLabel* accounting_port_label_;
  QLineEdit* accounting_port_;
  QLabel* accounting_status_;
  QLabel* secret_label_;
  QLineEdit* secret_;
  QLabel* secret_status_;
  QCheckBox* auth_;
  QLabel* auth_port_label_;
  QLineEdit* auth_port_;
  QLabel* auth_status_;
  QCheckBox* icap_;
  QLabel* icap_port_label_;
  QLineEdit* icap_port_;
  QCheckBox* require_cli_;
  QCheckBox* include_msisdn_;
  QLabel* domains_label_;
  QLineEdit* domain_edit_;
  QPushButton* add_;
  QListWidget* domains_;
  QPushButton* remove_;
  // The content domains in the order of entry, as the list shows them.
  std::vector<std::string> domain_list_;
  panel::MsisdnSettings loaded_;  // what the controls held when filled, or at the last Apply
};

}  // namespace kavrixcp
