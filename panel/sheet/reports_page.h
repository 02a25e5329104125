// The "Reports" page: how many days the gateway keeps its daily files, whether
// it starts the log indexer, and a quick look at the text usage reports the
// indexer writes: the list of days, refilled each time the page is shown
// with the newest selected, and the start of the chosen day's report. GUI
// thread only.
#pragma once
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <string>

#include "panel/report_list.h"
#include "panel/sheet/page.h"

namespace kavrixcp {

class ReportsPage : public Page {
  Q_OBJECT

 public:
  explicit ReportsPage(SheetContext& context);

  bool Apply() override;

 protected:
  void Init() override;
  void Shown() override;

 private:
  void ShowDay(int index);
  void ShowText(const std::string& report);

  std::string report_dir_;
  panel::ReportsSettings loaded_;  // what the controls held when filled, or at the last Apply
  QLineEdit* days_;
  QCheckBox* enable_;
  QGroupBox* scan_;
  QComboBox* dates_;
  QPlainTextEdit* text_;
};

}  // namespace kavrixcp
