// Wap2Page: the controls of the proxy and MM1 throttle settings, their
// enabling, Apply through the WAP2 settings writer, and the MM1 lines.
#include "panel/sheet/wap2_page.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "panel/stats_snapshot.h"
#include "platform/ini_file.h"

namespace kavrixcp {

namespace {
// Minimum width and height in pixels, given to the page through setMinimumSize at the end of the
// constructor.
constexpr int kPageWidth = 440;
constexpr int kPageHeight = 330;

// Qt reads and writes std::string as UTF-8 in both conversions, so non-ASCII text survives a Fill
// followed by Settings unchanged.
QString Text(const std::string& s) { return QString::fromStdString(s); }
std::string Std(const QLineEdit* edit) { return edit->text().toStdString(); }
}  // namespace

// The caption also becomes the object name, so a box can be looked up with findChild by its
// visible text.
QCheckBox* Wap2Page::Box(const QString& text) {
  auto* box = new QCheckBox(text, this);
  box->setObjectName(text);
  return box;
}

// The edit accepts at most width characters and is sized for width plus two digit glyphs and 8
// pixels: with a '0' 7 px wide and width 5, it is 7 × 7 + 8 = 57 px wide.
QLineEdit* Wap2Page::NumberEdit(int width) {
  auto* edit = new QLineEdit(this);
  edit->setMaxLength(width);
  edit->setFixedWidth(edit->fontMetrics().horizontalAdvance(QLatin1Char('0')) * (width + 2) + 8);
  return edit;
}

// Lays out the proxy group and the MM1 group, records which widgets each master box governs, and
// connects both boxes to UpdateEnabling; the closing call sets the enabled state before Init fills
// in any values.
Wap2Page::Wap2Page(SheetContext& context)
    : Page(context, QStringLiteral("WAP2"), QStringLiteral("KAVRIX_HTTPROXY"), true) {
  auto* layout = new QVBoxLayout(this);

  // The proxy and its options.
  auto* proxy = new QGroupBox(this);
  auto* pgrid = new QGridLayout(proxy);
  proxy_box_ = Box(QStringLiteral("Enable WAP2 (HTTP) Proxy"));
  port_ = NumberEdit(5);
  QLabel* port_label = LabelFor(QStringLiteral("HTTP Proxy Port:"), port_);
  // The port row spans all three grid columns, so its edit sits right after its label instead of
  // lining up after the long keep-alive labels in column 0.
  auto* port_row = new QHBoxLayout;
  port_row->addWidget(port_label);
  port_row->addWidget(port_);
  port_row->addStretch(1);
  pgrid->addWidget(proxy_box_, 0, 0, 1, 3);
  pgrid->addLayout(port_row, 1, 0, 1, 3);
  compression_ = Box(QStringLiteral("Enable Compression"));
  compiler_ = Box(QStringLiteral("Enable WML/WMLScript Compiler"));
  wtcp_ = Box(QStringLiteral("Enable WTCP Extensions"));
  tunnel_ = Box(QStringLiteral("Allow SSL/TLS Tunnel to non-standard ports"));
  pgrid->addWidget(compression_, 2, 0, 1, 3);
  pgrid->addWidget(compiler_, 3, 0, 1, 3);
  pgrid->addWidget(wtcp_, 4, 0, 1, 3);
  pgrid->addWidget(tunnel_, 5, 0, 1, 3);
  keep_alive_client_ = NumberEdit(5);
  keep_alive_server_ = NumberEdit(5);
  QLabel* client_label = LabelFor(QStringLiteral("Max Keep-Alive for Client Connections:"), keep_alive_client_);
  QLabel* server_label = LabelFor(QStringLiteral("Max Keep-Alive for Server Connections:"), keep_alive_server_);
  auto* client_unit = new QLabel(QStringLiteral("seconds"), this);
  auto* server_unit = new QLabel(QStringLiteral("seconds"), this);
  pgrid->addWidget(client_label, 6, 0);
  pgrid->addWidget(keep_alive_client_, 6, 1);
  pgrid->addWidget(client_unit, 6, 2);
  pgrid->addWidget(server_label, 7, 0);
  pgrid->addWidget(keep_alive_server_, 7, 1);
  pgrid->addWidget(server_unit, 7, 2);
  // Column 2 takes the spare width, so labels, edits and units stay packed to the left.
  pgrid->setColumnStretch(2, 1);
  layout->addWidget(proxy);
  // Every widget of the proxy group except proxy_box_ itself, so unticking the box greys them all
  // while the box stays clickable.
  proxy_controls_ = {port_label, port_,       compression_,      compiler_,          wtcp_,       tunnel_,
                     client_label, keep_alive_client_, client_unit, server_label, keep_alive_server_, server_unit};

  // The MM1 send throttle and its live figures.
  auto* mm1 = new QGroupBox(this);
  auto* mgrid = new QVBoxLayout(mm1);
  throttle_ = Box(QStringLiteral("Throttle MM1 (MMS) Send Transactions"));
  mgrid->addWidget(throttle_);
  mm1_requests_ = NumberEdit(5);
  mm1_interval_ = NumberEdit(5);
  mm1_timeout_ = NumberEdit(5);
  QLabel* requests_label = LabelFor(QStringLiteral("requests allowed per"), mm1_requests_);
  QLabel* interval_label = LabelFor(QStringLiteral("second(s) interval"), mm1_interval_);
  QLabel* timeout_label = LabelFor(QStringLiteral("second(s) max wait"), mm1_timeout_);
  auto* rate_row = new QHBoxLayout;
  rate_row->addWidget(mm1_requests_);
  rate_row->addWidget(requests_label);
  rate_row->addWidget(mm1_interval_);
  rate_row->addWidget(interval_label);
  rate_row->addStretch(1);
  mgrid->addLayout(rate_row);
  mm1_reject_ = Box(QStringLiteral("Reject if max wait exceeded"));
  auto* wait_row = new QHBoxLayout;
  wait_row->addWidget(mm1_timeout_);
  wait_row->addWidget(timeout_label);
  wait_row->addSpacing(12);
  wait_row->addWidget(mm1_reject_);
  wait_row->addStretch(1);
  mgrid->addLayout(wait_row);
  // These three labels show live figures that Refresh writes; Settings never reads them.
  queue_line_ = new QLabel(this);
  delay_line_ = new QLabel(this);
  exceeded_line_ = new QLabel(this);
  QLabel* queue_label = LabelFor(QStringLiteral("MM1 Send Queue Depth:"), queue_line_);
  QLabel* delay_label = LabelFor(QStringLiteral("Longest Delay in MM1 Send Queue:"), delay_line_);
  // exceeded_line_ has no heading label of its own, unlike the two lines above it, so its object
  // name is set here directly.
  exceeded_line_->setObjectName(QStringLiteral("Requests exceeded max wait"));
  MakeLiveValue(queue_line_, QStringLiteral("MM1 Send Queue Depth"));
  MakeLiveValue(delay_line_, QStringLiteral("Longest Delay in MM1 Send Queue"));
  MakeLiveValue(exceeded_line_, QStringLiteral("MM1 requests exceeded max wait"));
  // The live lines can be selected and copied with the mouse, and are indented 12 px under their
  // headings.
  for (QLabel* line : {queue_line_, delay_line_, exceeded_line_}) {
    line->setTextInteractionFlags(Qt::TextSelectableByMouse);
    line->setIndent(12);
  }
  mgrid->addWidget(queue_label);
  mgrid->addWidget(queue_line_);
  mgrid->addWidget(delay_label);
  mgrid->addWidget(delay_line_);
  mgrid->addWidget(exceeded_line_);
  layout->addWidget(mm1);
  layout->addStretch(1);
  // The live MM1 lines are in this list too, so they grey out while throttling is off, but Refresh
  // keeps writing them.
  throttle_controls_ = {mm1_requests_, requests_label, mm1_interval_, interval_label, mm1_timeout_,  timeout_label,
                        mm1_reject_,   queue_label,    queue_line_,   delay_label,    delay_line_, exceeded_line_};
  setMinimumSize(kPageWidth, kPageHeight);

  // Both boxes drive the same slot, which sets both lists again each time.
  connect(proxy_box_, &QCheckBox::toggled, this, &Wap2Page::UpdateEnabling);
  connect(throttle_, &QCheckBox::toggled, this, &Wap2Page::UpdateEnabling);
  UpdateEnabling();
}

// loaded_ is read back from the controls instead of being copied from the loaded settings, so it
// equals what Settings() returns as long as nothing is edited.
void Wap2Page::Init() {
  plat::IniFile ini;
  ini.Load(context().settings->path());  // a missing file gives the defaults
  Fill(panel::LoadWap2Settings(ini));
  loaded_ = Settings();
}

// setChecked emits toggled only when the state changes, so the final call makes the enabling match
// even when both boxes keep their state.
void Wap2Page::Fill(const panel::Wap2Settings& s) {
  proxy_box_->setChecked(s.proxy_enabled);
  port_->setText(Text(s.port));
  compression_->setChecked(s.compression);
  compiler_->setChecked(s.wml_compiler);
  wtcp_->setChecked(s.wtcp_extensions);
  tunnel_->setChecked(s.tunnel_non_standard);
  keep_alive_client_->setText(Text(s.keep_alive_client));
  keep_alive_server_->setText(Text(s.keep_alive_server));
  throttle_->setChecked(s.throttle);
  mm1_requests_->setText(Text(s.mm1_requests));
  mm1_interval_->setText(Text(s.mm1_interval));
  mm1_timeout_->setText(Text(s.mm1_timeout));
  mm1_reject_->setChecked(s.mm1_reject);
  UpdateEnabling();
}

void Wap2Page::UpdateEnabling() {
  for (QWidget* w : proxy_controls_) w->setEnabled(proxy_box_->isChecked());
  for (QWidget* w : throttle_controls_) w->setEnabled(throttle_->isChecked());
}

// Text fields are copied exactly as typed, without trimming or parsing; nothing is checked here.
panel::Wap2Settings Wap2Page::Settings() const {
  panel::Wap2Settings s;
  s.proxy_enabled = proxy_box_->isChecked();
  s.port = Std(port_);
  s.compression = compression_->isChecked();
  s.wml_compiler = compiler_->isChecked();
  s.wtcp_extensions = wtcp_->isChecked();
  s.tunnel_non_standard = tunnel_->isChecked();
  s.keep_alive_client = Std(keep_alive_client_);
  s.keep_alive_server = Std(keep_alive_server_);
  s.throttle = throttle_->isChecked();
  s.mm1_requests = Std(mm1_requests_);
  s.mm1_interval = Std(mm1_interval_);
  s.mm1_timeout = Std(mm1_timeout_);
  s.mm1_reject = mm1_reject_->isChecked();
  return s;
}

// A refusal goes to Refuse with port_ as its widget, and a write error goes to CannotWrite with
// the settings path. loaded_ takes the new settings only when neither happens, so after a failure
// it still holds the last applied state.
bool Wap2Page::Apply() {
  const panel::Wap2Settings s = Settings();
  const std::string& path = context().settings->path();
  int error = 0;
  if (auto refusal = panel::ApplyWap2Settings(*context().settings, context().tcp_dropin_path, s, &error, &loaded_))
    return Refuse(port_, refusal->text, refusal->icon);
  if (error != 0) return CannotWrite(path, error);
  loaded_ = s;
  return true;
}

// When the gateway's area cannot be opened, the method returns early and the three lines keep
// their previous text.
void Wap2Page::Refresh() {
  const std::optional<panel::StatsWords> words = panel::ReadGatewayWords(*context().env);
  if (!words) return;
  const panel::Mm1Lines lines = panel::FormatMm1Lines(*words);
  SetTextIfDiffers(queue_line_, Text(lines.queue));
  SetTextIfDiffers(delay_line_, Text(lines.delay));
  SetTextIfDiffers(exceeded_line_, Text(lines.exceeded));
}

}  // namespace kavrixcp
