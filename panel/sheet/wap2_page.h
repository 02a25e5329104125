// The "WAP2" page: the HTTP proxy's port, compression, compiler, WTCP,
// tunnel and keep-alive settings, the MM1 send throttle, and the MM1 live
// lines once a second. The page holds the controls only: loading, the port
// check, the keys written on Apply and the TCP/IP tuning file are in
// wap2_settings.h. GUI thread only.
#pragma once
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <vector>

#include "panel/sheet/page.h"
#include "panel/wap2_settings.h"

namespace kavrixcp {

class Wap2Page : public Page {
  Q_OBJECT

 public:
  explicit Wap2Page(SheetContext& context);

  // Validates the port and writes the keys and the tuning file.
  bool Apply() override;

  // What the controls hold now.
  panel::Wap2Settings Settings() const;

  // Reads the gateway's area and updates the MM1 lines (kept when it does
  // not open).
  void Refresh();

 protected:
  void Init() override;
  void Tick() override { Refresh(); }

 private:
  void Fill(const panel::Wap2Settings& s);
  void UpdateEnabling();
  QCheckBox* Box(const QString& text);
  QLineEdit* NumberEdit(int width);

  QCheckBox* proxy_box_;
  QLineEdit* port_;
  QCheckBox* compression_;
  QCheckBox* compiler_;
  QCheckBox* wtcp_;
  QCheckBox* tunnel_;
  QLineEdit* keep_alive_client_;
  QLineEdit* keep_alive_server_;
  QCheckBox* throttle_;
  QLineEdit* mm1_requests_;
  QLineEdit* mm1_interval_;
  QLineEdit* mm1_timeout_;
  QCheckBox* mm1_reject_;
  QLabel* queue_line_;
  QLabel* delay_line_;
  QLabel* exceeded_line_;
  panel::Wap2Settings loaded_;               // what the controls held when filled, or at the last Apply
  std::vector<QWidget*> proxy_controls_;     // enabled while the proxy box is ticked
  std::vector<QWidget*> throttle_controls_;  // enabled while the throttle box is ticked
};

}  // namespace kavrixcp
