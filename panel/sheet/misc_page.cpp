// MiscPage: the controls, their enabling, the allowed-address list and Apply
// over the Misc settings rules.
#include "panel/sheet/misc_page.h"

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
// Characters that Latin-1 cannot hold do not come back as typed; only text shown through Text
// round-trips byte for byte.
std::string Bytes(const QString& s) { return s.toLatin1().toStdString(); }

// Left margin of the proxy grid, which sets the three proxy fields in under the Route check box.
constexpr int kIndent = 20;
constexpr int kAddressWidth = 110;

}  // namespace

// The constructor only builds and connects the widgets; Init fills them, so until then the fields
// are empty and the enabling matches unchecked boxes.
MiscPage::MiscPage(SheetContext& context)
    : Page(context, QStringLiteral("Misc"), QStringLiteral("KAVRIX_OPTIONS"), false) {
  route_ = new QCheckBox(tr("Route connections via external HTTP Proxy Server"), this);
  route_->setObjectName(QStringLiteral("Route connections via external HTTP Proxy Server"));
  proxy_ = new QLineEdit(this);
  // The three proxy labels are kept as members so UpdateEnabling can disable them together with
  // their fields.
  proxy_label_ = LabelFor(QStringLiteral("HTTP Proxy Server:"), proxy_);
  user_ = new QLineEdit(this);
  user_label_ = LabelFor(QStringLiteral("HTTP Proxy User Name:"), user_);
  password_ = new QLineEdit(this);
  // Password mode only hides the text on screen; Values reads it back and it is saved as typed.
  password_->setEchoMode(QLineEdit::Password);
  password_label_ = LabelFor(QStringLiteral("HTTP Proxy Password:"), password_);
  home_page_ = new QLineEdit(this);
  QLabel* home_label = LabelFor(QStringLiteral("Default home page for legacy browsers:"), home_page_);
  restrict_ = new QCheckBox(tr("Restrict access to the gateway"), this);
  restrict_->setObjectName(QStringLiteral("Restrict access to the gateway"));

  restrictions_ = new QGroupBox(tr("IP Address Restrictions"), this);
  restrictions_->setObjectName(QStringLiteral("IP Address Restrictions"));
  // The address controls are children of the group box, so disabling restrictions_ in
  // UpdateEnabling disables all of them at once.
  address_ = new QLineEdit(restrictions_);
  QLabel* address_label = LabelFor(QStringLiteral("Address:"), address_);
  mask_ = new QLineEdit(restrictions_);
  QLabel* mask_label = LabelFor(QStringLiteral("Mask:"), mask_);
  add_ = new QPushButton(tr("&Add"), restrictions_);
  add_->setObjectName(QStringLiteral("Add"));
  allowed_ = new QListWidget(restrictions_);
  QLabel* allowed_label = LabelFor(QStringLiteral("Addresses Allowed to Use Gateway:"), allowed_);
  // A list's name is not taken from its label: it is given as well.
  allowed_->setAccessibleName(QStringLiteral("Addresses Allowed to Use Gateway"));
  remove_ = new QPushButton(tr("&Remove"), restrictions_);
  remove_->setObjectName(QStringLiteral("Remove"));
  address_->setFixedWidth(kAddressWidth);
  mask_->setFixedWidth(kAddressWidth);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(route_);
  auto* proxy = new QGridLayout;
  proxy->setContentsMargins(kIndent, 0, 0, 0);
  proxy->addWidget(proxy_label_, 0, 0);
  proxy->addWidget(proxy_, 0, 1);
  proxy->addWidget(user_label_, 1, 0);
  proxy->addWidget(user_, 1, 1);
  proxy->addWidget(password_label_, 2, 0);
  proxy->addWidget(password_, 2, 1);
  layout->addLayout(proxy);
  layout->addSpacing(6);
  layout->addWidget(home_label);
  layout->addWidget(home_page_);
  layout->addSpacing(6);
  layout->addWidget(restrict_);

  auto* group = new QGridLayout(restrictions_);
  auto* entry = new QHBoxLayout;
  entry->addWidget(address_label);
  entry->addWidget(address_);
  entry->addSpacing(8);
  entry->addWidget(mask_label);
  entry->addWidget(mask_);
  entry->addStretch(1);
  group->addLayout(entry, 0, 0);
  group->addWidget(add_, 0, 1);
  group->addWidget(allowed_label, 1, 0, 1, 2);
  group->addWidget(allowed_, 2, 0);
  group->addWidget(remove_, 2, 1, Qt::AlignTop);
  // Stretch factor 1 gives the restriction group, with its list, the page's spare height.
  layout->addWidget(restrictions_, 1);

  // A toggle of either check box recomputes the whole enabling.
  connect(route_, &QCheckBox::toggled, this, [this] { UpdateEnabling(); });
  connect(restrict_, &QCheckBox::toggled, this, [this] { UpdateEnabling(); });
  connect(add_, &QPushButton::clicked, this, [this] { AddAddress(); });
  connect(remove_, &QPushButton::clicked, this, [this] { RemoveAddress(); });
  UpdateEnabling();
}

void MiscPage::Init() {
  plat::IniFile ini;
  ini.Load(context().settings->path());
  const panel::MiscSettings s = panel::LoadMiscSettings(ini);
  route_->setChecked(s.route);
  proxy_->setText(Text(s.proxy));
  user_->setText(Text(s.user));
  password_->setText(Text(s.password));
  home_page_->setText(Text(s.home_page));
  restrict_->setChecked(s.restrict_access);
  // The page edits its own copy of the allowed lines; the list widget only shows them.
  allowed_lines_ = s.allowed;
  FillLineList(allowed_, allowed_lines_, -1);
  UpdateEnabling();
  // loaded_ holds the values as filled and is handed to ApplyMiscSettings, which compares the
  // current values against it.
  loaded_ = Values();
}

void MiscPage::UpdateEnabling() {
  const bool route = route_->isChecked();
  for (QWidget* w : std::initializer_list<QWidget*>{proxy_label_, proxy_, user_label_, user_, password_label_,
                                                    password_})
    w->setEnabled(route);
  restrictions_->setEnabled(restrict_->isChecked());
}

void MiscPage::AddAddress() {
  // The rules work on a scratch MiscSettings holding only the current lines, so a refused add
  // leaves allowed_lines_ as it was.
  panel::MiscSettings s;
  s.allowed = allowed_lines_;
  int selected = -1;
  if (auto refusal = panel::AddAllowedAddress(s, Bytes(address_->text()), Bytes(mask_->text()), &selected)) {
    // On a refusal the typed address and mask stay in their fields and the widget named by the
    // refusal is focused.
    Refuse(Field(refusal->focus), refusal->text, refusal->icon);
    return;
  }
  allowed_lines_ = std::move(s.allowed);
  FillLineList(allowed_, allowed_lines_, selected);
  // The entry fields are cleared only after a successful add.
  address_->clear();
  mask_->clear();
  MarkChanged();
}

void MiscPage::RemoveAddress() {
  // The page is marked changed only when a line was removed.
  if (RemoveSelectedLine(allowed_, allowed_lines_)) MarkChanged();
}

panel::MiscSettings MiscPage::Values() const {
  panel::MiscSettings s;
  s.route = route_->isChecked();
  s.proxy = Bytes(proxy_->text());
  s.user = Bytes(user_->text());
  s.password = Bytes(password_->text());
  s.home_page = Bytes(home_page_->text());
  s.restrict_access = restrict_->isChecked();
  s.allowed = allowed_lines_;
  return s;
}

// Maps each field the Misc rules can name to its widget; any other value gives nullptr.
QWidget* MiscPage::Field(panel::MiscField field) const {
  switch (field) {
    case panel::MiscField::kAddress: return address_;
    case panel::MiscField::kMask: return mask_;
    case panel::MiscField::kRestrictBox: return restrict_;
    case panel::MiscField::kAllowedList: return allowed_;
  }
  return nullptr;
}

bool MiscPage::Apply() {
  int err = 0;
  const std::string& path = context().settings->path();
  const panel::MiscSettings now = Values();
  // A refusal by the rules is handled first; err is looked at only when there was none.
  if (auto refusal = panel::ApplyMiscSettings(*context().settings, now, &err, &loaded_))
    return Refuse(Field(refusal->focus), refusal->text, refusal->icon);
  if (err != 0) return CannotWrite(path, err);
  // loaded_ moves to the written values only on success, so after a failed Apply the next one
  // still compares against the values as filled.
  loaded_ = now;
  return true;
}

}  // namespace kavrixcp
