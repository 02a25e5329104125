// The "Service" page: installs or removes the gateway service, starts and
// stops it, and shows once a second whether the gateway runs and its live
// figures (group "Service Information"). The lines come formatted from the
// gateway's statistics area (service_page_text.h); the page reads the areas
// fresh at each refresh and never holds them open. It writes no settings.
// GUI thread only.
#pragma once
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <cstdint>
#include <functional>
#include <vector>

#include "panel/sheet/page.h"

class QGridLayout;

namespace kavrixcp {

class ServicePage : public Page {
  Q_OBJECT

 public:
  // now: seconds since 1970 UTC (the system clock unless a test fixes it).
  explicit ServicePage(SheetContext& context, std::function<int64_t()> now = {});

  // Reads the areas and the service's state and updates the lines and the
  // buttons (each second, and after each command).
  void Refresh();

  QCheckBox* service_box() const { return service_box_; }
  QPushButton* start_button() const { return start_; }
  QPushButton* stop_button() const { return stop_; }

 protected:
  void Init() override;
  void Shown() override;
  void Tick() override { Refresh(); }

 private:
  void OnServiceBox(bool ticked);
  void OnStart();
  void OnStop();
  // A value line: its caption label (none for a second line), its
  // objectName and the label a screen reader gives with its text.
  QLabel* AddLine(QGridLayout* grid, int row, const QString& label, const QString& name, const QString& line_label);

  std::function<int64_t()> now_;
  QCheckBox* service_box_;
  QPushButton* start_;
  QPushButton* stop_;
  QLabel* status_;
  QLabel* users_;
  QLabel* user_sessions_;
  QLabel* requests_;
  QLabel* active_requests_;
  QLabel* inbound_;
  QLabel* outbound_;
  QLabel* radius_users_;
  // Every line but the status, with its label: hidden without a gateway.
  std::vector<QWidget*> figures_;
};

}  // namespace kavrixcp
