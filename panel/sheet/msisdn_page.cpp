// MsisdnPage: the controls, their enabling, the domain list and Apply over
// the MSISDN settings rules; the live statuses from the statistics areas.
#include "panel/sheet/msisdn_page.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "panel/sheet/line_list.h"
#include "platform/ini_file.h"

namespace kavrixcp {

namespace {

// Settings hold bytes: Latin-1 shows each byte as one character and gives it
// back unchanged, so a value the page did not touch is written as it was.
QString Text(const std::string& s) { return QString::fromLatin1(s.data(), static_cast<qsizetype>(s.size())); }
// The inverse of Text: each Latin-1 character becomes one byte; characters the operator types
// outside Latin-1 become '?' through QString::toLatin1.
std::string Bytes(const QString& s) { return s.toLatin1().toStdString(); }

// Pixel sizes. kIndent is the step for lines under their check box; the domain list uses twice
// that (40 px), one step under the forward box.
constexpr int kPortWidth = 60;
constexpr int kIndent = 20;
constexpr int kStatusWidth = 50;

}  // namespace

// Passes live as true, so the base class calls Tick once a second from the first show on. LabelFor
// sets the control's objectName from the label text, so the server-specific names below are set
// after it; set before it, they would be overwritten with "Port".
MsisdnPage::MsisdnPage(SheetContext& context)
    : Page(context, QStringLiteral("MSISDN"), QStringLiteral("KAVRIX_MSISDN"), true) {
  accounting_ = new QCheckBox(tr("Activate Radius Accounting for MSISDN Collection"), this);
  accounting_->setObjectName(QStringLiteral("Activate Radius Accounting for MSISDN Collection"));
  accounting_port_ = new QLineEdit(this);
  accounting_port_label_ = LabelFor(QStringLiteral("Port:"), accounting_port_);
  accounting_port_->setObjectName(QStringLiteral("Accounting Port"));
  // Three fields share the label "Port:": each is named for its server.
  accounting_port_->setAccessibleName(QStringLiteral("Accounting Port"));
  accounting_status_ = new QLabel(this);
  accounting_status_->setObjectName(QStringLiteral("Accounting Status"));
  // The status is read by screen readers as its changing text, with "Accounting Port status" as
  // its description.
  MakeLiveValue(accounting_status_, QStringLiteral("Accounting Port status"));
  secret_ = new QLineEdit(this);
  // Masks the shared secret on screen.
  secret_->setEchoMode(QLineEdit::Password);
  secret_label_ = LabelFor(QStringLiteral("Shared Secret:"), secret_);
  secret_status_ = new QLabel(this);
  secret_status_->setObjectName(QStringLiteral("Secret Status"));
  MakeLiveValue(secret_status_, QStringLiteral("Shared Secret status"));

  auth_ = new QCheckBox(tr("Activate Simple Radius Authentication Server"), this);
  auth_->setObjectName(QStringLiteral("Activate Simple Radius Authentication Server"));
  auth_port_ = new QLineEdit(this);
  auth_port_label_ = LabelFor(QStringLiteral("Port:"), auth_port_);
  auth_port_->setObjectName(QStringLiteral("Authentication Port"));
  auth_port_->setAccessibleName(QStringLiteral("Authentication Port"));
  auth_status_ = new QLabel(this);
  auth_status_->setObjectName(QStringLiteral("Authentication Status"));
  MakeLiveValue(auth_status_, QStringLiteral("Authentication Port status"));

  icap_ = new QCheckBox(tr("Activate ICAP Server Interface"), this);
  icap_->setObjectName(QStringLiteral("Activate ICAP Server Interface"));
  icap_port_ = new QLineEdit(this);
  icap_port_label_ = LabelFor(QStringLiteral("Port:"), icap_port_);
  icap_port_->setObjectName(QStringLiteral("ICAP Port"));
  icap_port_->setAccessibleName(QStringLiteral("ICAP Port"));

  require_cli_ = new QCheckBox(tr("Require MSISDN for all gateway connections"), this);
  require_cli_->setObjectName(QStringLiteral("Require MSISDN for all gateway connections"));
  include_msisdn_ = new QCheckBox(tr("Forward 'X-MSISDN:' header in content server requests"), this);
  include_msisdn_->setObjectName(QStringLiteral("Forward 'X-MSISDN:' header in content server requests"));

  domain_edit_ = new QLineEdit(this);
  domain_edit_->setObjectName(QStringLiteral("Content Domain"));
  add_ = new QPushButton(tr("&Add"), this);
  add_->setObjectName(QStringLiteral("Add"));
  domains_ = new QListWidget(this);
  domains_label_ = LabelFor(QStringLiteral("Content Domains to receive 'X-MSISDN:' header:"), domains_);
  domains_->setAccessibleName(QStringLiteral("Content Domains to receive 'X-MSISDN:' header"));
  domain_edit_->setAccessibleName(QStringLiteral("Content Domain"));
  remove_ = new QPushButton(tr("&Remove"), this);
  remove_->setObjectName(QStringLiteral("Remove"));

  for (QLineEdit* port : {accounting_port_, auth_port_, icap_port_}) port->setFixedWidth(kPortWidth);

  // Layout: each line under the check box that enables it, indented.
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(accounting_);
  auto* under = new QGridLayout;
  under->setContentsMargins(kIndent, 0, 0, 0);
  // Columns: label, field, status (the status column takes the spare width).
  under->addWidget(accounting_port_label_, 0, 0);
  under->addWidget(accounting_port_, 0, 1, Qt::AlignLeft);
  // The status spans columns 2 and 3. Column 3 alone stretches, so the status can grow into the
  // spare width.
  under->addWidget(accounting_status_, 0, 2, 1, 2);
  under->addWidget(secret_label_, 1, 0);
  under->addWidget(secret_, 1, 1);
  under->addWidget(secret_status_, 1, 2, 1, 2);
  under->setColumnStretch(3, 1);
  secret_->setMinimumWidth(180);
  // The two servers: box, port label, port and status in aligned columns.
  auto* servers = new QGridLayout;
  servers->addWidget(auth_, 0, 0);
  servers->addWidget(auth_port_label_, 0, 2);
  servers->addWidget(auth_port_, 0, 3);
  servers->addWidget(auth_status_, 0, 4);
  servers->addWidget(icap_, 1, 0);
  servers->addWidget(icap_port_label_, 1, 2);
  servers->addWidget(icap_port_, 1, 3);
  servers->setColumnStretch(1, 1);
  servers->setColumnMinimumWidth(4, kStatusWidth);
  under->addLayout(servers, 2, 0, 1, 4);
  under->addWidget(require_cli_, 3, 0, 1, 4);
  under->addWidget(include_msisdn_, 4, 0, 1, 4);
  layout->addLayout(under);

  auto* domains = new QGridLayout;
  // Indented 40 px, so the list sits one step deeper than include_msisdn_, which governs it.
  domains->setContentsMargins(2 * kIndent, 0, 0, 0);
  domains->addWidget(domains_label_, 0, 0, 1, 2);
  domains->addWidget(domain_edit_, 1, 0);
  domains->addWidget(add_, 1, 1);
  domains->addWidget(domains_, 2, 0, 2, 1);
  domains->addWidget(remove_, 2, 1, Qt::AlignTop);
  // Stretch 1 gives the domain list the page's spare height.
  layout->addLayout(domains, 1);

  // require_cli_ is left out because it enables nothing. Marking the page changed is separate:
  // WatchControls connects clicks at the first show.
  for (QCheckBox* box : {accounting_, auth_, icap_, include_msisdn_})
    connect(box, &QCheckBox::toggled, this, [this] { UpdateEnabling(); });
  connect(add_, &QPushButton::clicked, this, [this] { AddDomain(); });
  connect(remove_, &QPushButton::clicked, this, [this] { RemoveDomain(); });
  // At construction every box is unchecked, so this leaves only the accounting box enabled until
  // Init fills the page.
  UpdateEnabling();
}

// The settings file is read fresh from its path into an IniFile and parsed by LoadMsisdnSettings.
void MsisdnPage::Init() {
  plat::IniFile ini;
  ini.Load(context().settings->path());
  const panel::MsisdnSettings s = panel::LoadMsisdnSettings(ini);
  accounting_->setChecked(s.accounting);
  accounting_port_->setText(Text(s.accounting_port));
  secret_->setText(Text(s.secret));
  auth_->setChecked(s.auth);
  auth_port_->setText(Text(s.auth_port));
  icap_->setChecked(s.icap);
  icap_port_->setText(Text(s.icap_port));
  require_cli_->setChecked(s.require_cli);
  include_msisdn_->setChecked(s.include_msisdn);
  domain_list_ = s.domains;
  FillLineList(domains_, domain_list_, -1);
  // setChecked emits toggled only when the state changes. This call covers boxes loaded in the
  // state they already had.
  UpdateEnabling();
  // The snapshot is taken from the controls after filling, not from s, so it holds the values
  // after the Latin-1 round trip that Apply will also see.
  loaded_ = Values();
  // Fills the statuses now. The base starts the timer only after Init, so the first timer Tick
  // comes a second later.
  Tick();
}

void MsisdnPage::Tick() {
  // With neither area (no gateway, no RADIUS-only instance) the texts stay.
  const std::optional<panel::RadiusStatusTexts> status = panel::ReadRadiusStatus(*context().env);
  // When ReadRadiusStatus has nothing, the labels keep their last texts, which are empty until a
  // first successful read.
  if (!status) return;
  SetTextIfDiffers(accounting_status_, Text(status->accounting));
  SetTextIfDiffers(auth_status_, Text(status->authentication));
  SetTextIfDiffers(secret_status_, Text(status->secret));
}

// Enabling follows the check boxes: accounting gates everything below it, and each port or the
// domain group also needs its own box. For example, with accounting off and auth checked, the auth
// port stays disabled but the auth box keeps its check. Only enabling changes here; Values still
// reads every control.
void MsisdnPage::UpdateEnabling() {
  const bool acct = accounting_->isChecked();
  for (QWidget* w : std::initializer_list<QWidget*>{accounting_port_label_, accounting_port_, accounting_status_,
                                                    secret_label_, secret_, secret_status_, auth_, icap_,
                                                    require_cli_, include_msisdn_})
    w->setEnabled(acct);
  const bool auth = acct && auth_->isChecked();
  for (QWidget* w : std::initializer_list<QWidget*>{auth_port_label_, auth_port_, auth_status_}) w->setEnabled(auth);
  const bool icap = acct && icap_->isChecked();
  for (QWidget* w : std::initializer_list<QWidget*>{icap_port_label_, icap_port_}) w->setEnabled(icap);
  const bool domains = acct && include_msisdn_->isChecked();
  for (QWidget* w : std::initializer_list<QWidget*>{domains_label_, domain_edit_, add_, domains_, remove_})
    w->setEnabled(domains);
}

// A scratch settings value carries only the domains into AddContentDomain, which returns the index
// of the new line or a negative value to refuse it.
void MsisdnPage::AddDomain() {
  panel::MsisdnSettings s;
  s.domains = domain_list_;
  const int added = panel::AddContentDomain(s, Bytes(domain_edit_->text()));
  // On refusal the list, the edit text and the Apply button stay as they were, so the entry can be
  // corrected.
  if (added < 0) return;
  domain_list_ = std::move(s.domains);
  FillLineList(domains_, domain_list_, added);
  domain_edit_->clear();
  // Needed because WatchControls skips push buttons, so list edits would not otherwise enable
  // Apply.
  MarkChanged();
}

void MsisdnPage::RemoveDomain() {
  // MarkChanged is called only when RemoveSelectedLine reports a removal.
  if (RemoveSelectedLine(domains_, domain_list_)) MarkChanged();
}

// Reads every control, enabled or not, so a disabled server's port is still passed to
// ApplyMsisdnSettings.
panel::MsisdnSettings MsisdnPage::Values() const {
  panel::MsisdnSettings s;
  s.accounting = accounting_->isChecked();
  s.accounting_port = Bytes(accounting_port_->text());
  s.secret = Bytes(secret_->text());
  s.auth = auth_->isChecked();
  s.auth_port = Bytes(auth_port_->text());
  s.icap = icap_->isChecked();
  s.icap_port = Bytes(icap_port_->text());
  s.require_cli = require_cli_->isChecked();
  s.include_msisdn = include_msisdn_->isChecked();
  s.domains = domain_list_;
  return s;
}

QWidget* MsisdnPage::Field(panel::MsisdnField field) const {
  switch (field) {
    case panel::MsisdnField::kForwardBox: return include_msisdn_;
    case panel::MsisdnField::kIcapPort: return icap_port_;
    case panel::MsisdnField::kAccountingPort: return accounting_port_;
    case panel::MsisdnField::kAuthPort: return auth_port_;
  }
  // For a value outside the cases above, the result is null. Refuse then shows the message, and
  // FocusRefusedField moves the focus nowhere.
  return nullptr;
}

bool MsisdnPage::Apply() {
  int err = 0;
  const std::string& path = context().settings->path();
  const panel::MsisdnSettings now = Values();
  // A returned refusal wins over err. Its focus names the field to select, through Field.
  if (auto refusal = panel::ApplyMsisdnSettings(*context().settings, now, &err, &loaded_))
    return Refuse(Field(refusal->focus), refusal->text, refusal->icon);
  // The path is the settings file's own, so CannotWrite uses the settings file's WriteMessage
  // text.
  if (err != 0) return CannotWrite(path, err);
  // Updated only on success, so after a refused or failed Apply, loaded_ still holds the values of
  // the last good fill or write.
  loaded_ = now;
  return true;
}

}  // namespace kavrixcp
