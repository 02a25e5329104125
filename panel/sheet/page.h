// A page of the property sheet: the base that every page builds on. The sheet
// initialises a page when it is first shown (Init reads the settings and fills
// the controls; a live page then starts its 1-second timer, which lives as
// long as the page), tells it each time it is shown again, and asks it to
// Apply (validate, then write; false refuses). Any change the operator makes
// in a page's controls tells the sheet, which enables Apply. The helpers give
// every page the shared conventions: keys read and written through the
// settings file, a refused Apply with the page's message and the focus on the
// field, labels as buddies of their controls (mnemonic, accessible name), a
// text set only when it differs, the busy cursor. GUI thread only.
#pragma once
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <string>
#include <string_view>

#include "panel/prompter.h"
#include "panel/sheet/sheet_context.h"

namespace kavrixcp {

class Page : public QWidget {
  Q_OBJECT

 public:
  // title: the tab's title; dialog: the page's dialog name (its objectName);
  // live: the page shows live figures and runs the 1-second timer.
  Page(SheetContext& context, const QString& title, const QString& dialog, bool live);

  const QString& title() const { return title_; }
  bool initialised() const { return initialised_; }
  bool live() const { return live_; }
  bool timer_active() const { return timer_.isActive(); }

  // Called by the sheet each time the page becomes the shown one: Init and
  // the timer the first time, then Shown.
  void ShowPage();

  // Validates the page's fields and writes its keys: true, or false (after
  // the page's message) to refuse the Apply. Pages that write nothing accept.
  virtual bool Apply() { return true; }

  // Puts the focus back on the field of the last refusal (the sheet calls it
  // once it shows the refusing page).
  void FocusRefusedField();

 signals:
  // The operator changed something in the page.
  void changed();

 protected:
  // Reads the settings and fills the controls (once, at the first show).
  virtual void Init() {}
  // Each time the page is shown, after Init.
  virtual void Shown() {}
  // Once a second on a live page, from its first show on.
  virtual void Tick() {}

  SheetContext& context() { return context_; }

  // The value of a key (at most 499 characters), or def.
  std::string Read(std::string_view key, std::string_view def = "",
                   std::string_view section = panel::kSettingsSection) const;
  // Writes or deletes a key: true, or false after "Cannot write %s: %s"
  // (error icon); Apply then returns false.
  bool Write(std::string_view key, std::string_view value, std::string_view section = panel::kSettingsSection);
  bool Delete(std::string_view key, std::string_view section = panel::kSettingsSection);

  // Shows the page's message (title: the version banner), puts the focus on
  // the field and returns false, for "return Refuse(...)" in Apply.
  bool Refuse(QWidget* field, const std::string& text, panel::MessageIcon icon = panel::MessageIcon::kWarning);
  // Tells the operator that the settings file at path could not be written
  // (err: the errno) and returns false, for "return CannotWrite(...)" in Apply.
  bool CannotWrite(const std::string& path, int err);
  // Asks the operator (message boxes of commands).
  panel::MessageAnswer Ask(const panel::Message& message);

  // A label for control: its buddy (the mnemonic in text moves the focus to
  // the control and screen readers take the label as the control's name);
  // the control's objectName becomes the label without '&' and a final ':'.
  QLabel* LabelFor(const QString& text, QWidget* control);

  // Connects the change signals of every check box, radio button, line edit
  // and combo box of the page to changed(); lists changed by the page's own
  // buttons call MarkChanged.
  void WatchControls();
  void MarkChanged() { emit changed(); }

 private:
  SheetContext& context_;
  QString title_;
  bool live_;
  bool initialised_ = false;
  QTimer timer_;
  QPointer<QWidget> refused_field_;
};

// Makes value a live figure for screen readers: it is read as its current
// text (which Qt announces as a name change whenever the text changes, as
// for any label whose text changes) together with line_label, the label of
// its line, given as its description; a caption whose buddy it is adds the
// label relation.
void MakeLiveValue(QLabel* value, const QString& line_label);

// Sets the text only when it differs from the one shown (no flicker on the
// pages that refresh once a second).
void SetTextIfDiffers(QLabel* label, const QString& text);
void SetTextIfDiffers(QLineEdit* edit, const QString& text);

// The busy cursor (hourglass) for the life of the object; the previous cursor
// comes back afterwards.
class BusyCursor {
 public:
  BusyCursor();
  ~BusyCursor();
  BusyCursor(const BusyCursor&) = delete;
  BusyCursor& operator=(const BusyCursor&) = delete;
};

}  // namespace kavrixcp
