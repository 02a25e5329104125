// FillLineList and RemoveSelectedLine over page_values' RemoveAndSelect.
#include "panel/sheet/line_list.h"

#include "panel/page_values.h"

namespace kavrixcp {

// The list is cleared first, so filling it again never doubles rows.
void FillLineList(QListWidget* list, const std::vector<std::string>& lines, int selected) {
  list->clear();
  for (const std::string& line : lines)
    list->addItem(QString::fromLatin1(line.data(), static_cast<qsizetype>(line.size())));
  if (selected >= 0) list->setCurrentRow(selected);
}

bool RemoveSelectedLine(QListWidget* list, std::vector<std::string>& lines) {
  const int row = list->currentRow();
  // The row must also lie within lines, so a list that does not match lines is left unchanged.
  if (row < 0 || row >= static_cast<int>(lines.size())) return false;
  // RemoveAndSelect takes the row out of lines and gives the row to select, which the refill
  // selects.
  FillLineList(list, lines, panel::RemoveAndSelect(lines, row));
  return true;
}

}  // namespace kavrixcp
