// ServicePage: the check box, the two buttons with their confirmations and
// the live lines of "Service Information".
#include "panel/sheet/service_page.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <ctime>

#include "panel/gateway_service.h"
#include "panel/service_page_text.h"

namespace kavrixcp {

namespace {
constexpr int kPageWidth = 440;
constexpr int kPageHeight = 330;

// Builds a Yes/No/Cancel question whose default answer is No, so pressing Enter does not confirm.
// Only the title differs between removing the service and stopping it.
panel::Message AreYouSure(const char* title) {
  panel::Message m;
  m.text = panel::kAreYouSureText;
  m.icon = panel::MessageIcon::kQuestion;
  m.buttons = panel::MessageButtons::kYesNoCancel;
  m.default_answer = panel::MessageAnswer::kNo;
  m.title = title;
  return m;
}

QString Text(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

ServicePage::ServicePage(SheetContext& context, std::function<int64_t()> now)
    : Page(context, QStringLiteral("Service"), QStringLiteral("KAVRIX_SERVICE"), true), now_(std::move(now)) {
  // An empty clock falls back to the system time in whole seconds; a test passes its own.
  if (!now_) now_ = [] { return static_cast<int64_t>(std::time(nullptr)); };

  auto* layout = new QVBoxLayout(this);
  service_box_ = new QCheckBox(QStringLiteral("Run as a Service"), this);
  service_box_->setObjectName(QStringLiteral("Run as a Service"));
  layout->addWidget(service_box_);

  auto* group = new QGroupBox(QStringLiteral("Service Information"), this);
  auto* grid = new QGridLayout(group);
  // Column 1 takes all spare width, so the values get what the captions leave free.
  grid->setColumnStretch(1, 1);
  status_ = AddLine(grid, 0, QStringLiteral("Status:"), QStringLiteral("Status"), QStringLiteral("Status"));
  users_ = AddLine(grid, 1, QStringLiteral("Users:"), QStringLiteral("Users"), QStringLiteral("Users"));
  user_sessions_ = AddLine(grid, 2, QString(), QStringLiteral("User sessions"), QStringLiteral("Users"));
  requests_ = AddLine(grid, 3, QStringLiteral("Requests:"), QStringLiteral("Requests"), QStringLiteral("Requests"));
  active_requests_ = AddLine(grid, 4, QString(), QStringLiteral("Active requests"), QStringLiteral("Requests"));
  inbound_ = AddLine(grid, 5, QStringLiteral("Inbound:"), QStringLiteral("Inbound"), QStringLiteral("Inbound"));
  outbound_ = AddLine(grid, 6, QStringLiteral("Outbound:"), QStringLiteral("Outbound"), QStringLiteral("Outbound"));
  // AddLine pushes two widgets per row, and the status row's caption and value come first. The
  // erase below drops that pair, leaving 14 widgets for the seven figure rows. Rows 2 and 4 have
  // no caption and share their screen-reader label with the row above.
  radius_users_ =
      AddLine(grid, 7, QStringLiteral("Radius Users:"), QStringLiteral("Radius Users"), QStringLiteral("Radius Users"));
  // The status line stays; the others and their labels come and go.
  figures_.erase(figures_.begin(), figures_.begin() + 2);
  layout->addWidget(group);
  layout->addStretch(1);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  start_ = new QPushButton(QStringLiteral("&Start"), this);
  start_->setObjectName(QStringLiteral("Start"));
  stop_ = new QPushButton(QStringLiteral("Sto&p"), this);
  stop_->setObjectName(QStringLiteral("Stop"));
  // Without this, a button that gets focus inside the dialog would become its default, and Enter
  // would start or stop the gateway.
  start_->setAutoDefault(false);
  stop_->setAutoDefault(false);
  // Both buttons stay disabled until Init's first Refresh reads the service state.
  start_->setEnabled(false);
  stop_->setEnabled(false);
  buttons->addWidget(start_);
  buttons->addWidget(stop_);
  layout->addLayout(buttons);
  setMinimumSize(kPageWidth, kPageHeight);

  // clicked fires only on the operator's clicks, so the setChecked calls in Init and OnServiceBox
  // do not re-enter OnServiceBox.
  connect(service_box_, &QCheckBox::clicked, this, &ServicePage::OnServiceBox);
  connect(start_, &QPushButton::clicked, this, &ServicePage::OnStart);
  connect(stop_, &QPushButton::clicked, this, &ServicePage::OnStop);
}

// An empty caption still gets a blank QLabel in column 0. This keeps every row as a
// caption-and-value pair in figures_, which the erase in the constructor relies on. The caption
// aligns to the top beside a value that may wrap.
QLabel* ServicePage::AddLine(QGridLayout* grid, int row, const QString& label, const QString& name,
                             const QString& line_label) {
  auto* value = new QLabel(this);
  value->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // Long figures wrap inside the page rather than being cut at its edge.
  value->setWordWrap(true);
  auto* caption = label.isEmpty() ? new QLabel(this) : LabelFor(label, value);
  value->setObjectName(name);
  MakeLiveValue(value, line_label);
  grid->addWidget(caption, row, 0, Qt::AlignTop);
  grid->addWidget(value, row, 1);
  figures_.push_back(caption);
  figures_.push_back(value);
  return value;
}

void ServicePage::Init() {
  // Only a result of 1 counts as installed; any other value leaves the box unticked.
  service_box_->setChecked(panel::IsServiceInstalled(*context().env) == 1);
  Refresh();
}

void ServicePage::Shown() {
  // The check box is a command, not a setting: it does not enable Apply.
  disconnect(service_box_, &QAbstractButton::clicked, this, &Page::changed);
}

void ServicePage::Refresh() {
  panel::PanelEnv& env = *context().env;
  // The clock is read here, so a test's fixed time reaches the formatted lines.
  const panel::ServicePageText text = panel::ReadServicePage(env, now_());
  SetTextIfDiffers(status_, Text(text.status));
  // The status line is always updated. The figure lines are only updated while the gateway is
  // active.
  if (text.active) {
    SetTextIfDiffers(users_, Text(text.users));
    SetTextIfDiffers(user_sessions_, Text(text.user_sessions));
    SetTextIfDiffers(requests_, Text(text.requests));
    SetTextIfDiffers(active_requests_, Text(text.active_requests));
    SetTextIfDiffers(inbound_, Text(text.inbound));
    SetTextIfDiffers(outbound_, Text(text.outbound));
    SetTextIfDiffers(radius_users_, Text(text.radius_users));
  }
  // Hidden lines keep their last text.
  for (QWidget* w : figures_) w->setVisible(text.active);

  const bool installed = panel::IsServiceInstalled(env) == 1;
  // The && skips asking whether the gateway runs when no service is installed.
  const bool running = installed && panel::IsGatewayRunning(env) == 1;
  const panel::ServiceButtons state = panel::ServiceButtonState(installed, running);
  start_->setEnabled(state.start_enabled);
  stop_->setEnabled(state.stop_enabled);
}

// Ticking the box stops the gateway and installs the service without a question. Unticking it asks
// only when a service is installed, and only Yes stops and removes it.
void ServicePage::OnServiceBox(bool ticked) {
  panel::PanelEnv& env = *context().env;
  if (ticked) {
    // The busy cursor spans both the stop and the install.
    BusyCursor busy;
    panel::StopGateway(env);
    panel::InstallGatewayService(env);
  } else if (panel::IsServiceInstalled(env) == 1) {
    if (Ask(AreYouSure(panel::kRemoveServiceTitle)) == panel::MessageAnswer::kYes) {
      BusyCursor busy;
      panel::StopGateway(env);
      panel::RemoveGatewayService(env);
    }
  }
  // The box tells whether the service is there, also after a refused
  // question or a failed install or removal (their messages said why).
  service_box_->setChecked(panel::IsServiceInstalled(env) == 1);
  Refresh();
}

// Start works by installing the service again, and only while the box is ticked; otherwise the
// click just refreshes.
void ServicePage::OnStart() {
  {
    // The inner block ends the busy cursor before Refresh runs.
    BusyCursor busy;
    if (service_box_->isChecked()) panel::InstallGatewayService(*context().env);
  }
  Refresh();
}

void ServicePage::OnStop() {
  // Any answer but Yes leaves the gateway alone. The page refreshes either way.
  if (Ask(AreYouSure(panel::kStopServiceTitle)) == panel::MessageAnswer::kYes) {
    BusyCursor busy;
    panel::StopGateway(*context().env);
  }
  Refresh();
}

}  // namespace kavrixcp
