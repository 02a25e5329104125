// A list box that shows a page's list of setting lines (allowed addresses,
// content domains): filling it from the lines and removing the selected line.
#pragma once
#include <QListWidget>
#include <string>
#include <vector>

namespace kavrixcp {

// Shows lines in list, each byte as one character, and selects row selected
// (nothing when it is negative).
void FillLineList(QListWidget* list, const std::vector<std::string>& lines, int selected);

// Deletes the list's selected line from lines and shows what is left with the
// next line selected. False, with nothing changed, when no line is selected.
bool RemoveSelectedLine(QListWidget* list, std::vector<std::string>& lines);

}  // namespace kavrixcp
