// UsersPage: the controls over the user file logic of panel/user_file.h.
#include "panel/sheet/users_page.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "platform/ini_file.h"
#include "platform/ini_write.h"

namespace kavrixcp {

namespace {
constexpr int kPageWidth = 440;
constexpr int kPageHeight = 330;
// The radio buttons sit below their check box, indented.
constexpr int kRadioIndent = 24;
}  // namespace

UsersPage::UsersPage(SheetContext& context) : Page(context, QStringLiteral("Users"), QStringLiteral("KAVRIX_USERS"), false) {
  require_ = new QLabel(tr("Require User Name/Password for:"), this);
  http_ = new QCheckBox(tr("Access to HTTP Proxy"), this);
  http_->setObjectName(QStringLiteral("Access to HTTP Proxy"));
  basic_ = new QRadioButton(tr("Basic Authentication"), this);
  basic_->setObjectName(QStringLiteral("Basic Authentication"));
  digest_ = new QRadioButton(tr("Digest Authentication"), this);
  digest_->setObjectName(QStringLiteral("Digest Authentication"));
  auth_ = new QButtonGroup(this);
  auth_->addButton(basic_);
  auth_->addButton(digest_);
  // Basic is the starting choice within the exclusive group; Init then sets the choice from the
  // settings.
  basic_->setChecked(true);
  wsp_ = new QCheckBox(tr("Access to WAP/WSP Proxy"), this);
  wsp_->setObjectName(QStringLiteral("Access to WAP/WSP Proxy"));
  radius_ = new QCheckBox(tr("Authentication via built-in RADIUS Server"), this);
  radius_->setObjectName(QStringLiteral("Authentication via built-in RADIUS Server"));

  group_ = new QGroupBox(tr("User List"), this);
  list_ = new QListWidget(group_);
  list_->setObjectName(QStringLiteral("User List"));
  list_->setAccessibleName(tr("User List"));
  remove_ = new QPushButton(tr("&Remove"), group_);
  remove_->setObjectName(QStringLiteral("Remove"));
  name_ = new QLineEdit(group_);
  password_ = new QLineEdit(group_);
  password_->setEchoMode(QLineEdit::Password);
  // The edit refuses typing beyond the longest password the user file logic accepts.
  password_->setMaxLength(static_cast<int>(panel::kPasswordMaxLength));
  add_ = new QPushButton(tr("&Add"), group_);
  add_->setObjectName(QStringLiteral("Add"));
  QLabel* name_label = LabelFor(tr("User Name:"), name_);
  QLabel* password_label = LabelFor(tr("Password:"), password_);
  // The labels move into the group so that disabling the group disables them together with their
  // edits.
  name_label->setParent(group_);
  password_label->setParent(group_);

  auto* radios = new QVBoxLayout;
  radios->setContentsMargins(kRadioIndent, 0, 0, 0);
  radios->addWidget(basic_);
  radios->addWidget(digest_);

  auto* left = new QVBoxLayout;
  left->addWidget(list_, 1);
  left->addWidget(remove_, 0, Qt::AlignLeft);
  auto* right = new QVBoxLayout;
  right->addWidget(name_label);
  right->addWidget(name_);
  right->addWidget(password_label);
  right->addWidget(password_);
  right->addWidget(add_, 0, Qt::AlignLeft);
  right->addStretch(1);
  auto* inside = new QHBoxLayout(group_);
  // The list gets three parts of the group's width and the name and password fields get two.
  inside->addLayout(left, 3);
  inside->addLayout(right, 2);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(require_);
  layout->addWidget(http_);
  layout->addLayout(radios);
  layout->addWidget(wsp_);
  layout->addWidget(radius_);
  layout->addWidget(group_, 1);
  setMinimumSize(kPageWidth, kPageHeight);

  // toggled also fires on setChecked, so Init's setChecked calls update the enabling too.
  for (QCheckBox* box : {http_, wsp_, radius_}) connect(box, &QCheckBox::toggled, this, [this] { UpdateEnabled(); });
  connect(add_, &QPushButton::clicked, this, &UsersPage::OnAdd);
  connect(remove_, &QPushButton::clicked, this, &UsersPage::OnRemove);
  connect(list_, &QListWidget::itemSelectionChanged, this, &UsersPage::UpdateEnabled);
  // Sets the enabled states before Init runs, with every box unticked.
  UpdateEnabled();
}

std::string UsersPage::users_path() {
  return context().env->program_dir + panel::kUsersFileName;
}

void UsersPage::Init() {
  plat::IniFile ini;
  ini.Load(context().settings->path());
  const panel::UserSwitches s = panel::LoadUserSwitches(ini);
  http_->setChecked(s.http);
  (s.digest ? digest_ : basic_)->setChecked(true);
  wsp_->setChecked(s.wsp);
  radius_->setChecked(s.radius);

  // Only kFailed counts as a failed load; any other result of LoadUserFile is treated as loaded.
  load_failed_ = panel::LoadUserFile(users_path(), users_) == panel::UserFileLoad::kFailed;
  // -1 leaves no line selected.
  FillList(-1);
  // The baseline pairs the switches as filled with the lines as loaded, and Apply passes it on.
  loaded_ = {Switches(), users_.lines};
  if (load_failed_) {
    // A file the page could not read is never overwritten: the switches and
    // the list stay disabled.
    Ask({panel::kInsufficientMemoryMessage, panel::MessageIcon::kError});
    // Only these four are disabled here. The radio buttons and the user list group follow
    // load_failed_ through UpdateEnabled.
    for (QWidget* w : std::initializer_list<QWidget*>{require_, http_, wsp_, radius_}) w->setEnabled(false);
  }
  UpdateEnabled();
}

// The radio buttons need HTTP proxy access, and the list group needs any one of the three boxes.
// Example: HTTP unticked and WAP/WSP ticked gives disabled radio buttons and an enabled group. A
// failed load disables both.
void UsersPage::UpdateEnabled() {
  const bool http = http_->isChecked();
  basic_->setEnabled(http && !load_failed_);
  digest_->setEnabled(http && !load_failed_);
  group_->setEnabled(!load_failed_ && (http || wsp_->isChecked() || radius_->isChecked()));
  // "&Remove" has something to remove only while a line is selected.
  remove_->setEnabled(!list_->selectedItems().isEmpty());
}

void UsersPage::FillList(int selected) {
  list_->clear();
  for (const std::string& line : users_.lines) {
    // The TAB between the fields lines the second fields up in a column.
    list_->addItem(QString::fromStdString(panel::DisplayUserLine(line)));
  }
  // An index outside the list, such as -1, selects nothing.
  if (selected >= 0 && selected < list_->count()) list_->setCurrentRow(selected);
  // Clearing the list drops its selection, so the Remove button's state is worked out again.
  UpdateEnabled();
}

void UsersPage::OnAdd() {
  const std::string name = name_->text().toStdString();
  const std::string password = password_->text().toStdString();
  // The question is handed to AddUser, which decides when to ask. Its default answer is Yes.
  auto confirm = [this] {
    panel::Message question{panel::kReplaceAccountQuestion, panel::MessageIcon::kQuestion,
                            panel::MessageButtons::kYesNoCancel, panel::MessageAnswer::kYes};
    return Ask(question) == panel::MessageAnswer::kYes;
  };
  const panel::AddUserResult result = panel::AddUser(users_, name, password, confirm);
  // On a refusal, the field the refusal names takes the focus and the typed texts stay in the
  // edits.
  if (result.refusal) {
    Refuse(result.refusal->focus == panel::UserField::kName ? name_ : password_, result.refusal->text,
           result.refusal->icon);
    return;
  }
  // When nothing was added, for example after a declined question, the edits and the changed state
  // are left alone.
  if (!result.added) return;
  FillList(result.selected);
  name_->clear();
  password_->clear();
  MarkChanged();
}

void UsersPage::OnRemove() {
  // Removal is detected by the line count. currentRow gives -1 when no line is selected, and
  // RemoveUser returns the row to select next.
  const size_t before = users_.lines.size();
  const int next = panel::RemoveUser(users_, list_->currentRow());
  if (users_.lines.size() == before) return;
  FillList(next);
  MarkChanged();
}

panel::UserSwitches UsersPage::Switches() const {
  // The order http, digest, wsp, radius matches the fields that Init reads from UserSwitches.
  return {http_->isChecked(), digest_->isChecked(), wsp_->isChecked(), radius_->isChecked()};
}

// err carries the settings file's error and users_err the user file's. A settings failure returns
// CannotWrite's result and leaves loaded_ untouched. A user file failure still returns true but
// keeps the old lines in loaded_, so the next Apply still sees the list as changed.
bool UsersPage::Apply() {
  const std::string& ini_path = context().settings->path();
  const panel::UserSwitches switches = Switches();
  int err = 0;
  // A user file that cannot be written is passed over: the gateway keeps the
  // copy it loaded last, and the next Apply tries again.
  const int users_err = panel::ApplyUsersPage(*context().settings, users_path(), switches, users_, &err, &loaded_);
  if (err != 0) return CannotWrite(ini_path, err);
  loaded_.switches = switches;
  if (users_err == 0) loaded_.lines = users_.lines;
  return true;
}

}  // namespace kavrixcp
