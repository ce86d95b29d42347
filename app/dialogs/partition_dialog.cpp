/*
 * Lets the user edit the layout of three disks and passes the result through PartitionDialogModel
 * into the settings record. The handlers share one cycle: ReadControls copies the widgets into the
 * model, the model changes, and ShowMembers writes the model back and ends in ApplyEnable.
 * Skipping the first step would make ShowMembers overwrite what the user had typed since the last
 * read. The capacity query is the one asynchronous path, and its answer goes through the same
 * cycle. OK stores only after the sizes and the model's own check have passed.
 */
#include "app/dialogs/partition_dialog.h"

#include <QButtonGroup>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>
#include <filesystem>

#include "platform/app_env.h"
#include "platform/text.h"

namespace kestrum {

namespace {

// Looks in four fixed folders and does not search PATH. The error_code overload makes a folder
// that cannot be examined count as not found instead of throwing.
bool MkntfsInstalled() {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    std::error_code ec;
    if (std::filesystem::exists(std::string(dir) + "mkntfs", ec)) return true;
  }
  return false;
}

// Labels and ticks of the dialog: 1440000 + control id, shared labels from 1449001.
QString Text(int id) { return ResText(1440000u + static_cast<uint32_t>(id)); }

// "/data/a" becomes "/data/a/"; an empty path stays empty, so it does not turn into the root
// folder.
QString Folder(const QString& path) {
  if (path.isEmpty() || path.endsWith('/')) return path;
  return path + '/';
}

}  // namespace

// The initialisers run in the order the members are declared: model_ reads options before options_
// moves from it, and services_ then reads the moved-to options_. Declaring options_ ahead of
// model_ would let the model see a moved-from folder.
CDiskPartionDlg::CDiskPartionDlg(SettingsRecord& editing, PartitionDialogOptions options, QWidget* parent)
    : QDialog(parent),
      model_(editing,
             options.programFolder.empty() ? Utf8ToUtf16(GetAppFolder()) : options.programFolder,
             options.ntfsAvailable ? *options.ntfsAvailable : MkntfsInstalled()),
      options_(std::move(options)),
      services_(options_.services ? options_.services : &StandardDialogServices()) {
  setWindowTitle(ResText(kStrPartitionCaption));
  type_ = new QComboBox(this);
  type_->setObjectName(QString::number(kPartType));
  // The position in the list is the type number that OnType passes to the model, so the items must
  // be added in type order.
  for (int t = 0; t < kPartitionTypes; ++t) type_->addItem(ResText(kStrTypeBase + static_cast<uint32_t>(t)));
  total_ = new QLineEdit(this);
  total_->setObjectName(QString::number(kPartTotal));
  SetAllowedChars(total_, u"0123456789");
  // Ten digits hold the largest value, 4294967295, but also larger ones such as 9999999999, so
  // ReadDecimal is still given the upper limit.
  total_->setMaxLength(10);
  getTotal_ = new QPushButton(Text(kPartGetTotal), this);
  getTotal_->setObjectName(QString::number(kPartGetTotal));
  getTotal_->setAutoDefault(false);
  busy_ = new QLabel(this);
  busy_->setObjectName("busy");

  auto* top = new QHBoxLayout;
  top->addWidget(new QLabel(Text(kPartType), this));
  top->addWidget(type_, 1);
  top->addSpacing(12);
  top->addWidget(new QLabel(Text(kPartTotal), this));
  top->addWidget(total_);
  top->addWidget(new QLabel(ResText(1449003), this));
  top->addWidget(getTotal_);
  top->addWidget(busy_);

  auto* groups = new QHBoxLayout;
  for (int i = 0; i < 3; ++i) {
    auto* grid = new QGridLayout;
    BuildGroup(i, grid);
    groups->addWidget(w_[static_cast<std::size_t>(i)].group, 1);
  }

  const OkCancelRow okCancel = MakeOkCancelRow(this);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addLayout(groups);
  layout->addLayout(okCancel.row);

  // The activated signal comes from a user's choice only; setCurrentIndex in ShowMembers does not
  // send it, so showing the model cannot select a type again.
  connect(type_, &QComboBox::activated, this, &CDiskPartionDlg::OnType);
  connect(getTotal_, &QPushButton::clicked, this, &CDiskPartionDlg::OnGetTotal);
  connect(okCancel.ok, &QPushButton::clicked, this, &CDiskPartionDlg::OnOk);
  connect(okCancel.cancel, &QPushButton::clicked, this, &QDialog::reject);
  ShowMembers();
}

// Builds the widgets of disk i with the ids from kLunControls. An id of 0 marks a control this
// disk does not have; its pointer in w_ stays null, and ReadControls and ShowMembers test for
// that. Each object name is the decimal id, which is how ApplyEnable finds the widget later. The
// last widget of a grid row advances row.
void CDiskPartionDlg::BuildGroup(int i, QGridLayout* grid) {
  const LunControls& c = kLunControls[static_cast<std::size_t>(i)];
  LunWidgets& w = w_[static_cast<std::size_t>(i)];
  w.group = new QGroupBox(this);
  w.group->setObjectName(QString::number(kPartGroupNormal + i));
  // The third title depends on the chosen type, so ApplyEnable sets it.
  if (i < 2) w.group->setTitle(Text(kPartGroupNormal + i));
  const auto named = [](QWidget* widget, int id) {
    widget->setObjectName(QString::number(id));
    return widget;
  };
  int row = 0;
  w.capacity = static_cast<QLineEdit*>(named(new QLineEdit(w.group), c.capacity));
  SetAllowedChars(w.capacity, u"0123456789");
  w.capacity->setMaxLength(10);
  grid->addWidget(new QLabel(ResText(1449001), w.group), row, 0);
  grid->addWidget(w.capacity, row, 1);
  grid->addWidget(new QLabel(ResText(1449003), w.group), row++, 2);
  w.label = static_cast<QLineEdit*>(named(new QLineEdit(w.group), c.label));
  grid->addWidget(new QLabel(ResText(1449002), w.group), row, 0);
  grid->addWidget(w.label, row++, 1, 1, 2);
  // Only the second disk has a password edit, so it is kept in password_ and not in LunWidgets.
  if (i == 1) {
    password_ = static_cast<QLineEdit*>(named(new QLineEdit(w.group), kPartPassword));
    password_->setEchoMode(QLineEdit::Password);
    auto* show = new QCheckBox(ResText(kStrShowSecret), w.group);
    show->setObjectName("showPassword");
    connect(show, &QCheckBox::toggled, this,
            [this](bool on) { password_->setEchoMode(on ? QLineEdit::Normal : QLineEdit::Password); });
    grid->addWidget(new QLabel(Text(kPartPassword), w.group), row, 0);
    grid->addWidget(password_, row, 1);
    grid->addWidget(show, row++, 2);
  }
  w.writeProtect = static_cast<QCheckBox*>(named(new QCheckBox(ResText(1449004), w.group), c.writeProtect));
  grid->addWidget(w.writeProtect, row++, 0, 1, 3);
  if (c.formatRadio != 0) {
    auto* radios = new QButtonGroup(w.group);
    w.format = static_cast<QRadioButton*>(named(new QRadioButton(ResText(1449005), w.group), c.formatRadio));
    w.image = static_cast<QRadioButton*>(named(new QRadioButton(ResText(1449006), w.group), c.imageRadio));
    radios->addButton(w.format, 0);
    radios->addButton(w.image, 1);
    w.fileSystem = static_cast<QComboBox*>(named(new QComboBox(w.group), c.fileSystem));
    // The list index is stored as the file system number, and the model decides how many entries
    // there are.
    for (int f = 0; f < model_.FileSystemCount(); ++f) w.fileSystem->addItem(ResText(1449010 + static_cast<uint32_t>(f)));
    w.mbr = static_cast<QComboBox*>(named(new QComboBox(w.group), c.mbr));
    for (uint32_t id : {1449020u, 1449021u, 1449022u}) w.mbr->addItem(ResText(id));
    grid->addWidget(w.format, row, 0);
    grid->addWidget(w.fileSystem, row, 1);
    grid->addWidget(w.mbr, row++, 2);
    w.imagePath = static_cast<QLineEdit*>(named(new QLineEdit(w.group), c.imagePath));
    w.imageBrowse = static_cast<QPushButton*>(named(new QPushButton("..", w.group), c.imageBrowse));
    w.imageBrowse->setAutoDefault(false);
    w.verifyImage = static_cast<QCheckBox*>(named(new QCheckBox(ResText(1449007), w.group), c.verifyImage));
    grid->addWidget(w.image, row, 0);
    grid->addWidget(w.imagePath, row, 1);
    auto* imageRow = new QHBoxLayout;
    imageRow->addWidget(w.imageBrowse);
    imageRow->addWidget(w.verifyImage);
    grid->addLayout(imageRow, row++, 2);
    // idClicked reports clicks only, so setChecked in ShowMembers does not come back through this
    // handler.
    connect(radios, &QButtonGroup::idClicked, this, [this] {
      ReadControls();
      ApplyEnable();
    });
    connect(w.imageBrowse, &QPushButton::clicked, this, [this, i] { OnImageBrowse(i); });
  }
  w.copy = static_cast<QCheckBox*>(named(new QCheckBox(ResText(1449008), w.group), c.copy));
  w.copyFolder = static_cast<QLineEdit*>(named(new QLineEdit(w.group), c.copyFolder));
  w.folderBrowse = static_cast<QPushButton*>(named(new QPushButton("..", w.group), c.folderBrowse));
  w.folderBrowse->setAutoDefault(false);
  grid->addWidget(w.copy, row, 0);
  grid->addWidget(w.copyFolder, row, 1);
  auto* folderRow = new QHBoxLayout;
  folderRow->addWidget(w.folderBrowse);
  if (c.verifyCopy != 0) {
    w.verifyCopy = static_cast<QCheckBox*>(named(new QCheckBox(ResText(1449007), w.group), c.verifyCopy));
    folderRow->addWidget(w.verifyCopy);
  }
  grid->addLayout(folderRow, row++, 2);
  grid->setRowStretch(row, 1);
  w.group->setLayout(grid);
  // Wide enough for the longest 32-bit number, plus a margin for the frame.
  w.capacity->setMinimumWidth(w.capacity->fontMetrics().horizontalAdvance("4294967295") + 12);
  w.copyFolder->setMinimumWidth(160);

  // textEdited is not sent for setText, so the sizes ShowMembers writes after a rebalance do not
  // start another one.
  connect(w.capacity, &QLineEdit::textEdited, this, [this, i] { OnCapacityEdited(i); });
  connect(w.copy, &QCheckBox::clicked, this, [this] {
    ReadControls();
    ApplyEnable();
  });
  connect(w.folderBrowse, &QPushButton::clicked, this, [this, i] { OnFolderBrowse(i); });
}

// Copies the widgets into the model without showing an error: a number that ReadDecimal refuses
// leaves the model's earlier value in place. The type list is not read here, since OnType passes
// its index on. The result is true in all cases.
bool CDiskPartionDlg::ReadControls() {
  uint64_t total = 0;
  if (!ReadDecimal(ToU16(total_->text()), 0, UINT32_MAX, true, kPartTotal, &total)) {
    model_.SetTotal(static_cast<uint32_t>(total));
  }
  for (int i = 0; i < 3; ++i) {
    LunWidgets& w = w_[static_cast<std::size_t>(i)];
    LunForm& f = model_.Lun(i);
    uint64_t mb = 0;
    // Control id 0 is enough because the refusal is dropped here; OnOk repeats the check with the
    // real id.
    if (!ReadDecimal(ToU16(w.capacity->text()), 0, UINT32_MAX, true, 0, &mb)) f.capacity = static_cast<uint32_t>(mb);
    f.label = ToU16(w.label->text());
    f.writeProtect = w.writeProtect->isChecked();
    // A null format stands for the whole format and image set, which BuildGroup creates together.
    if (w.format) {
      f.contentMode = w.image->isChecked() ? 1 : 0;
      f.fileSystem = w.fileSystem->currentIndex();
      f.mbr = w.mbr->currentIndex();
      f.imagePath = ToU16(w.imagePath->text());
      f.verifyImage = w.verifyImage->isChecked();
    }
    f.copy = w.copy->isChecked();
    f.copyFolder = ToU16(w.copyFolder->text());
    if (w.verifyCopy) f.verifyCopy = w.verifyCopy->isChecked();
  }
  model_.Lun(1).password = ToU16(password_->text());
  return true;
}

// Writes the model to the widgets. Text typed but not yet taken in by ReadControls is lost, so
// handlers read first.
void CDiskPartionDlg::ShowMembers() {
  type_->setCurrentIndex(model_.Type());
  total_->setText(ToQString(DecimalText(model_.Total())));
  for (int i = 0; i < 3; ++i) {
    LunWidgets& w = w_[static_cast<std::size_t>(i)];
    const LunForm& f = model_.Lun(i);
    // Only a changed text is set, so the caret of the edit being typed in stays where it is.
    const QString mb = ToQString(DecimalText(f.capacity));
    if (w.capacity->text() != mb) w.capacity->setText(mb);
    SetEditText(w.label, ToQString(f.label), kLabelChars - 1);
    w.writeProtect->setChecked(f.writeProtect);
    if (w.format) {
      (f.contentMode == 1 ? w.image : w.format)->setChecked(true);
      w.fileSystem->setCurrentIndex(f.fileSystem);
      w.mbr->setCurrentIndex(f.mbr);
      w.imagePath->setText(ToQString(f.imagePath));
      w.verifyImage->setChecked(f.verifyImage);
    }
    w.copy->setChecked(f.copy);
    w.copyFolder->setText(ToQString(f.copyFolder));
    if (w.verifyCopy) w.verifyCopy->setChecked(f.verifyCopy);
  }
  SetEditText(password_, ToQString(model_.Lun(1).password), kLabelChars - 1);
  ApplyEnable();
}

// Sets the groups first, then the single controls. In Qt a child of a disabled group stays
// disabled even when it is enabled itself, so a group's state overrides those of its controls.
void CDiskPartionDlg::ApplyEnable() {
  for (int i = 0; i < 3; ++i) {
    w_[static_cast<std::size_t>(i)].group->setEnabled(model_.GroupEnabled(kPartGroupNormal + i));
  }
  w_[2].group->setTitle(model_.ThirdIsCdRom() ? ResText(kStrCdRom) : ResText(kStrNormalDisk));
  for (const auto& [id, on] : model_.EnableState()) {
    // An id without a widget in this dialog is skipped.
    if (QWidget* widget = findChild<QWidget*>(QString::number(id))) widget->setEnabled(on);
  }
  // Set after the loop, so a running query keeps the button disabled whatever the model's list
  // says.
  getTotal_->setEnabled(!queryRunning_);
}

void CDiskPartionDlg::OnType(int index) {
  ReadControls();
  model_.SelectType(index);
  ShowMembers();
}

// Reading first gives the model the new size of the edited disk; Rebalance then works from it, and
// ShowMembers shows the outcome in all three groups.
void CDiskPartionDlg::OnCapacityEdited(int lun) {
  ReadControls();
  model_.Rebalance(lun);
  ShowMembers();
}

void CDiskPartionDlg::OnImageBrowse(int lun) {
  ReadControls();
  // The third disk is offered ISO files only while it acts as a CD-ROM; the other cases get the
  // .img filter alone.
  const bool iso = lun == 2 && model_.ThirdIsCdRom() && model_.Type() >= 0;
  const QString filter = iso ? "Iso file (*.iso);;Image file (*.img)" : "Image file (*.img)";
  const QString folder = QString::fromStdString(ChooserFolder(Utf16ToUtf8(model_.Lun(lun).imagePath)));
  const QString path = services_->OpenFile(this, folder, filter);
  // A cancelled chooser gives an empty path, and the earlier image path is kept.
  if (path.isEmpty()) return;
  model_.Lun(lun).imagePath = ToU16(path);
  ShowMembers();
}

void CDiskPartionDlg::OnFolderBrowse(int lun) {
  ReadControls();
  const QString start = QString::fromStdString(ChooserFolder(Utf16ToUtf8(model_.Lun(lun).copyFolder)));
  const QString path = services_->ChooseFolder(this, ResText(kStrPleaseFolder), start);
  if (path.isEmpty()) return;
  // The stored folder ends in a slash, which the chooser's answer may lack.
  model_.Lun(lun).copyFolder = ToU16(Folder(path));
  ShowMembers();
}

void CDiskPartionDlg::OnGetTotal() {
  ReadControls();
  // With no query function the answer -1 is given at once, so this case ends in the same refusal
  // handling as a failed query.
  if (!options_.queryCapacity) {
    OnCapacityAnswer(-1);
    return;
  }
  // Set before the call, so an answer that arrived during it would still end with the flag
  // cleared.
  queryRunning_ = true;
  busy_->setText(ResText(kStrAsking));
  ApplyEnable();
  // The answer may come after the dialog is gone. The guarded pointer is null by then and the
  // answer is dropped, where a captured this would dangle.
  QPointer<CDiskPartionDlg> self(this);
  options_.queryCapacity([self](int64_t answer) {
    if (self) self->OnCapacityAnswer(answer);
  });
}

void CDiskPartionDlg::OnCapacityAnswer(int64_t answer) {
  // Cleared before ShowMembers, whose ApplyEnable turns the button on again.
  queryRunning_ = false;
  busy_->clear();
  // The dialog stays usable while the query runs, so edits made in the meantime are read before
  // the answer is applied.
  ReadControls();
  if (auto refusal = model_.ApplyCapacityAnswer(answer)) {
    // The widgets are refreshed before the box opens, so the user sees the model's current values
    // behind it.
    ShowMembers();
    ShowRefusal(this, *services_, *refusal);
    return;
  }
  ShowMembers();
}

// Checks run from the single sizes to the whole layout, and the first refusal leaves the dialog
// open with nothing stored.
void CDiskPartionDlg::OnOk() {
  ReadControls();
  // A size that is not a number is refused as the framework's exchange would.
  for (int i = 0; i < 3; ++i) {
    uint64_t mb = 0;
    // ReadControls keeps the old number when a size cannot be read, so Validate alone would judge
    // a value other than the one on screen.
    if (auto r = ReadDecimal(ToU16(w_[static_cast<std::size_t>(i)].capacity->text()), 0, UINT32_MAX, true,
                             kLunControls[static_cast<std::size_t>(i)].capacity, &mb)) {
      ShowRefusal(this, *services_, *r);
      return;
    }
  }
  if (auto r = model_.Validate()) {
    ShowRefusal(this, *services_, *r);
    return;
  }
  // Store comes before accept, so a caller that sees true finds the layout already in its editing
  // copy.
  model_.Store();
  accept();
}

// The dialog works on editing by reference, so the record must live until exec returns.
bool RunPartitionDialog(QWidget* parent, SettingsRecord& editing, PartitionDialogOptions options) {
  CDiskPartionDlg dialog(editing, std::move(options), parent);
  return dialog.exec() == QDialog::Accepted;
}

}  // namespace kestrum
