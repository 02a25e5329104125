// The property sheet: a modal dialog with the pages as tabs and the buttons
// OK, Cancel, Apply and, when the manual is present, Help. A page is
// initialised when it is first shown. Apply (and OK before it closes) applies
// every initialised page in tab order and stops at the first page that
// refuses, which is then shown; Apply is enabled by any change in a page and
// disabled again after an Apply that every page accepted. Cancel closes the
// sheet without writing. A 1-second timer collects the programs the panel
// started detached once they end. GUI thread only.
#pragma once
#include <QDialog>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <vector>

#include "panel/sheet/page.h"
#include "panel/sheet/sheet_context.h"

namespace kavrixcp {

class PropertySheet : public QDialog {
  Q_OBJECT

 public:
  // Takes over the pages.
  PropertySheet(SheetContext& context, const std::vector<Page*>& pages, QWidget* parent = nullptr);

  QTabWidget* tabs() const { return tabs_; }
  Page* page(int index) const;
  int page_count() const { return tabs_->count(); }
  // The sheet's buttons (null for Help without the manual).
  QPushButton* button(QDialogButtonBox::StandardButton which) const { return buttons_->button(which); }

  // Applies the initialised pages in tab order: true when every one accepted.
  bool ApplyPages();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void ShowCurrentPage();
  void OnOk();
  void OnApply();
  void OnHelp();

  SheetContext& context_;
  QTabWidget* tabs_;
  QDialogButtonBox* buttons_;
  QTimer reap_timer_;
};

}  // namespace kavrixcp
