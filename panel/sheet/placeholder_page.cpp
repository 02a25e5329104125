// PlaceholderPage: a centred note in place of the page's controls.
#include "panel/sheet/placeholder_page.h"

#include <QVBoxLayout>

namespace kavrixcp {

namespace {
// A page of the sheet is 280 dialog units wide; about 440 x 330 pixels at the
// default font.
constexpr int kPageWidth = 440;
constexpr int kPageHeight = 330;
}  // namespace

PlaceholderPage::PlaceholderPage(SheetContext& context, const QString& title, const QString& dialog, bool live)
    : Page(context, title, dialog, live) {
  auto* layout = new QVBoxLayout(this);
  auto* note = new QLabel(tr("This page is not available in this version of the panel."), this);
  note->setAlignment(Qt::AlignCenter);
  note->setEnabled(false);
  layout->addWidget(note);
  setMinimumSize(kPageWidth, kPageHeight);
}

}  // namespace kavrixcp
