// RunPanel: QApplication, the administrator check, the sheet.
#include "panel/sheet/run_panel.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFile>
#include <QIcon>
#include <QUrl>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "panel/admin_check.h"
#include "panel/raised_rights.h"
#include "panel/settings_file.h"
#include "panel/sheet/property_sheet.h"
#include "panel/sheet/qt_prompter.h"
#include "panel/sheet/sheet_pages.h"
#include "platform/files.h"
#include "platform/program_dir.h"

namespace kavrixcp {
namespace {

std::string EnvText(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// A window needs a display, or a platform named for Qt (offscreen in tests).
bool HasDisplay() {
  return !EnvText("DISPLAY").empty() || !EnvText("WAYLAND_DISPLAY").empty() || !EnvText("QT_QPA_PLATFORM").empty();
}

}  // namespace

QIcon ProgramIcon() {
  QIcon icon;
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    const QString file = QStringLiteral(":/kavrixcp/KAVRIXCP-%1.png").arg(size);
    if (QFile::exists(file)) icon.addFile(file, QSize(size, size));
  }
  return icon;
}

void ShowRemovalMessage(const std::string& text) {
  panel::MessageToStderr(text);
  if (!HasDisplay()) return;
  int argc = 1;
  char name[] = "KAVRIXCP";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  QApplication::setWindowIcon(ProgramIcon());
  QtPrompter prompter;
  prompter.Ask({text, panel::MessageIcon::kError});
}

int RunPanel(int argc, char** argv, panel::PanelEnv& env) {
  if (!HasDisplay()) {
    std::fputs("KAVRIXCP: no display to open the control panel on (DISPLAY is not set)\n", stderr);
    return panel::kNoRightsExitCode;
  }
  // The same command line for a raised copy, taken before Qt reads its own
  // options out of argv.
  panel::Elevation elevation;
  elevation.pkexec = panel::FindOnPath("pkexec");
  elevation.self = plat::ProgramPath();
  for (int i = 1; i < argc; ++i) elevation.args.emplace_back(argv[i]);
  elevation.display = EnvText("DISPLAY");
  elevation.xauthority = EnvText("XAUTHORITY");
  elevation.start_and_wait = panel::StartAndWait;

  QApplication app(argc, argv);
  // The program's icon (built into KAVRIXCP) for every window of the run,
  // and the desktop file beside the program that names it.
  QApplication::setWindowIcon(ProgramIcon());
  QGuiApplication::setDesktopFileName(QStringLiteral("KAVRIXCP"));
  QtPrompter prompter;
  // The service functions' own messages become message boxes too.
  env.show_message = [&prompter](const std::string& text) { prompter.Ask({text, panel::MessageIcon::kError}); };
  int code = panel::CheckAdministrator(env, prompter, elevation);
  if (code >= 0) {
    env.show_message = panel::MessageToStderr;
    return code;
  }

  panel::SettingsFile settings(env.program_dir + panel::kSettingsFileName);
  if (panel::RunsWithRaisedRights()) {
    // Raised for another account: the settings file and the user file must
    // be the program directory owner's own, never a link to a file
    // elsewhere, and are written only in the directory opened at start. A
    // directory that could not be opened has no owner to match: every file
    // is refused.
    settings.GuardForRaisedRights(env.write_rule.no_follow ? env.write_rule : panel::RaisedRule(env.program_dir));
  }
  SheetContext context;
  context.env = &env;
  context.settings = &settings;
  context.prompter = &prompter;
  // The TCP/IP tuning file lies outside the program directory; a test names
  // one of its own (an absolute path) so that the machine's stays untouched.
  const std::string dropin = EnvText("KAVRIXCP_TCP_DROPIN");
  if (!dropin.empty() && dropin[0] == '/') context.tcp_dropin_path = dropin;
  context.manual_path = env.program_dir + kManualFileName;
  context.manual_present = plat::FileExists(context.manual_path);
  context.open_manual = [](const std::string& path) {
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path)));
  };
  PropertySheet sheet(context, MakePages(context));
  sheet.setWindowIcon(QApplication::windowIcon());
  prompter.set_parent(&sheet);
  sheet.exec();
  env.show_message = panel::MessageToStderr;
  return 0;
}

}  // namespace kavrixcp
