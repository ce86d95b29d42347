/*
 * Builds the settings form and moves values between its widgets and the model that holds the
 * rules. The builders register each control under its numeric id in maps by kind, and
 * ReadControls, ShowMembers and ApplyEnable walk those maps instead of naming single controls.
 * Most handlers follow one path: read the controls into the model, let the model act, then show
 * the model again. Skipping the read would lose what the operator has just typed, since showing
 * overwrites the widgets. The serial number, partition and bin dialogs work on the same record
 * directly.
 */
#include "app/dialogs/setting_dialog.h"

#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QScreen>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "app/dialogs/bin_dialog.h"
#include "app/dialogs/serial_ports.h"
#include "app/dialogs/sn_setting_dialog.h"
#include "platform/app_env.h"
#include "platform/text.h"
#include "settings/settings.h"

namespace kestrum {

namespace {

constexpr uint32_t kControlText = 1330000;  // + control id
constexpr int kPathWidth = 260;

SettingDialogModel::Environment MakeEnvironment(const SettingDialogOptions& options) {
  SettingDialogModel::Environment env;
  // A given list replaces the sysfs scan even when it is empty.
  env.comPorts = options.comPorts ? *options.comPorts : ListSerialPorts();
  env.scriptFolder = options.scriptFolder.empty() ? GetAppFolder() + "script/" : options.scriptFolder;
  // OnBrowseScript joins folder and file name without adding a separator, so the folder has to end
  // with one.
  if (env.scriptFolder.back() != '/') env.scriptFolder += '/';
  return env;
}

// The layout is installed here so that callers can use box->layout() at once, and some cast it to
// QVBoxLayout.
QGroupBox* Group(uint32_t textId, QWidget* parent) {
  auto* box = new QGroupBox(ResText(textId), parent);
  new QVBoxLayout(box);
  return box;
}

}  // namespace

// The services and the model read options_, because the parameter has been moved from by then.
// Members are initialized in the order of their declaration, so options_ has to be declared before
// both of them, and services_ and model_ must not be moved ahead of it.
CSettingDialog::CSettingDialog(SettingsRecord& editing, SettingDialogOptions options, QWidget* parent)
    : QDialog(parent),
      record_(&editing),
      options_(std::move(options)),
      services_(options_.services ? options_.services : &StandardDialogServices()),
      model_(editing, MakeEnvironment(options_)) {
  setWindowTitle(ResText(kControlText));
  // Has no parent yet: the builders use it as parent for the controls, and the scroll area takes
  // ownership of it in setWidget.
  content_ = new QWidget;
  auto* columns = new QHBoxLayout(content_);
  // Must run before BuildGeneral, which connects the browse and detail buttons created here.
  // Looked up earlier, others_ would yield null pointers.
  columns->addWidget(BuildItems(), 0, Qt::AlignTop);
  auto* right = new QVBoxLayout;
  right->addWidget(BuildGeneral());
  right->addWidget(BuildOrder());
  right->addWidget(BuildLink());
  auto* file = Group(1339046, content_);
  file->layout()->addWidget(Row({Button(kSetLoadSetting), Button(kSetSaveSetting)}));
  right->addWidget(file);
  connect(static_cast<QPushButton*>(others_[kSetLoadSetting]), &QPushButton::clicked, this,
          &CSettingDialog::OnLoad);
  connect(static_cast<QPushButton*>(others_[kSetSaveSetting]), &QPushButton::clicked, this,
          &CSettingDialog::OnSave);
  right->addStretch();
  columns->addLayout(right);

  scroll_ = new QScrollArea(this);
  scroll_->setWidget(content_);
  scroll_->setWidgetResizable(true);
  // No horizontal bar is needed because the resize below gives the form its full width plus room
  // for the vertical bar.
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

  const OkCancelRow okCancel = MakeOkCancelRow(this);
  auto* buttons = okCancel.row;
  auto* ok = okCancel.ok;
  auto* cancel = okCancel.cancel;
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(scroll_);
  layout->addLayout(buttons);
  connect(ok, &QPushButton::clicked, this, &CSettingDialog::OnOk);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

  // Needs every builder to have run: it fills the order list and the font button as well as the
  // mapped controls.
  ShowMembers();
  // The full width and half the form's height; the rest scrolls.
  const QSize form = content_->sizeHint();
  // A form 1400 high opens at 700 and one 800 high opens at 480, the lower limit.
  resize(form.width() + scroll_->verticalScrollBar()->sizeHint().width() + 40,
         std::max(480, form.height() / 2));
}

// ---- Builders ----

QCheckBox* CSettingDialog::Check(int id) {
  auto* box = new QCheckBox(ResText(kControlText + static_cast<uint32_t>(id)), content_);
  // The id as object name lets Show find the control a refusal points at.
  box->setObjectName(QString::number(id));
  checks_[id] = box;
  // Uses clicked, not toggled: setChecked does not emit clicked, so filling the box from the model
  // cannot start the handler again.
  connect(box, &QCheckBox::clicked, this, [this, id] { OnCheck(id); });
  return box;
}

QLineEdit* CSettingDialog::Edit(int id, int minWidth) {
  auto* edit = new QLineEdit(content_);
  edit->setObjectName(QString::number(id));
  const EditRule rule = SettingDialogModel::RuleFor(id);
  SetAllowedChars(edit, rule.allowed);
  if (rule.inPlace) TypeInPlace(edit, rule.layout);
  // A positive width is a minimum and the field may grow. Otherwise the width is fixed from the
  // rule's length, held between 4 and 16 characters: a limit of 2 gets room for 4 zeros, a limit
  // of 64 room for 16.
  if (minWidth > 0) {
    edit->setMinimumWidth(minWidth);
  } else {
    const int chars = std::clamp(rule.maxChars, 4, 16);
    edit->setFixedWidth(edit->fontMetrics().horizontalAdvance(QString(chars, QChar('0'))) + 14);
  }
  if (rule.secret) edit->setEchoMode(QLineEdit::Password);
  edits_[id] = edit;
  return edit;
}

QComboBox* CSettingDialog::Combo(int id) {
  auto* combo = new QComboBox(content_);
  combo->setObjectName(QString::number(id));
  // Entries keep the model's order, because ReadControls and ShowMembers exchange plain indexes
  // with it.
  for (const auto& entry : model_.ComboEntries(id)) combo->addItem(ToQString(entry));
  combos_[id] = combo;
  return combo;
}

QPushButton* CSettingDialog::Button(int id, uint32_t textId) {
  // A text id of 0 means the button's own text, found by its control id.
  auto* button = new QPushButton(ResText(textId ? textId : kControlText + static_cast<uint32_t>(id)), content_);
  button->setObjectName(QString::number(id));
  // Buttons in a dialog are auto-default otherwise, and Return in a text field could then press
  // one of them.
  button->setAutoDefault(false);
  if (button->text() == "...") button->setFixedWidth(button->fontMetrics().horizontalAdvance("...") + 20);
  others_[id] = button;
  return button;
}

QLabel* CSettingDialog::Label(uint32_t textId, int buddy) {
  auto* label = new QLabel(ResText(textId), content_);
  // A label with a buddy is greyed together with that control in ApplyEnable; with 0 it is not
  // tracked and keeps its state.
  if (buddy != 0) buddies_.emplace_back(label, buddy);
  return label;
}

QRadioButton* CSettingDialog::Radio(int id, int group) {
  auto* radio = new QRadioButton(ResText(kControlText + static_cast<uint32_t>(id)), content_);
  radio->setObjectName(QString::number(id));
  // A pair is stored under the id of its first button: the button whose id equals the group is
  // index 0, the other is index 1. Both must be created before the pair is used.
  auto& pair = radios_[group];
  (id == group ? pair.first : pair.second) = radio;
  return radio;
}

QWidget* CSettingDialog::Row(std::initializer_list<QWidget*> widgets, bool stretch) {
  auto* row = new QWidget(content_);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  // Adding a widget to the layout makes the row its parent in place of content_. Lookups by object
  // name still work because findChild searches recursively.
  for (QWidget* w : widgets) layout->addWidget(w);
  if (stretch) layout->addStretch();
  return row;
}

// Creates the rows of test items from top to bottom. Buttons made here are connected in
// BuildGeneral, except the ones that need nothing but this group.
QWidget* CSettingDialog::BuildItems() {
  auto* box = Group(1339043, content_);
  auto* v = static_cast<QVBoxLayout*>(box->layout());
  v->setSpacing(4);
  auto add = [v](QWidget* w) { v->addWidget(w); };
  // A second line of an item sits under the item's fields, not under its box.
  auto indent = [](QWidget* row) {
    row->layout()->setContentsMargins(24, 0, 0, 0);
    return row;
  };
  add(Row({Check(kSetFormat), Label(1339008, kSetFatFormat), Combo(kSetFatFormat),
           Label(1339009, kSetSysVer), Combo(kSetSysVer)}));
  add(Row({Check(kSetCopyFiles), Label(1339010, kSetCopyPath), Edit(kSetCopyPath, kPathWidth),
           Button(kSetCopyBrowse)}));
  add(Row({Check(kSetVerifyFiles), Label(1339010, kSetVerifyPath), Edit(kSetVerifyPath, kPathWidth),
           Button(kSetVerifyBrowse)}));
  add(Row({Check(kSetDeleteFiles)}));
  add(Row({Check(kSetSetVolume), Label(1339011, kSetVolumeLabel), Edit(kSetVolumeLabel, 180)}));
  add(indent(Row({Label(1339040), Label(1339041)})));
  add(Row({Check(kSetH2), Label(1339012, kSetH2Cap), Edit(kSetH2Cap), Label(1339013, kSetH2Cap),
           Check(kSetH2FormatAfter)}));
  add(Row({Check(kSetWriteImage), Label(1339010, kSetImagePath), Edit(kSetImagePath, kPathWidth),
           Button(kSetImageBrowse), Check(kSetImageVerify)}));
  add(Row({Check(kSetCheckCapacity), Label(1339014, kSetCapTotalMin), Edit(kSetCapTotalMin),
           new QLabel("~", content_), Edit(kSetCapTotalMax), Combo(kSetCapTotalUnit)}));
  add(indent(Row({Label(1339015, kSetCapUsed), Edit(kSetCapUsed), Combo(kSetCapUsedUnit), Label(1339042)})));
  add(Row({Label(1339038)}));
  add(Row({Check(kSetVidPid), Label(1339002, kSetNewVid), Edit(kSetNewVid), Label(1339003, kSetNewPid),
           Edit(kSetNewPid)}));
  add(Row({Check(kSetWp), Check(kSetWriteProtect)}));
  add(Row({Check(kSetScsi), Label(1339017, kSetScsiVendor), Edit(kSetScsiVendor),
           Label(1339018, kSetScsiProduct), Edit(kSetScsiProduct)}));
  add(Row({Check(kSetUsb), Label(1339017, kSetUsbVendor), Edit(kSetUsbVendor, 160),
           Label(1339018, kSetUsbProduct), Edit(kSetUsbProduct, 200)}));
  add(Row({Check(kSetBcd), Edit(kSetBcdText)}));
  add(Row({Check(kSetSnForTxt), Button(kSetSnDetail), Check(kSetSnFromFile),
           Label(1339019, kSetSnListPath), Edit(kSetSnListPath, 220), Button(kSetSnListBrowse)}));
  add(Row({Check(kSetLed), Label(1339020, kSetLedFreq), Combo(kSetLedFreq)}));
  add(Row({Check(kSetFwVer), Edit(kSetFwText)}));
  add(Row({Check(kSetPartition), Button(kSetPartitionDetail), Label(1339039)}));
  auto* show = new QCheckBox(ResText(kStrShowSecret), content_);
  // This box is kept out of checks_, so its state never reaches the model. The suffix keeps its
  // name apart from the edit's, and ApplyEnable finds it by that name.
  show->setObjectName(QString::number(kSetAuthCode) + "show");
  add(Row({Check(kSetBastion), Label(1339021, kSetAuthCode), Edit(kSetAuthCode), show,
           Label(1339022, kSetPrivateDisk), Edit(kSetPrivateDisk), Label(1339023, kSetPrivateDisk)}));
  connect(show, &QCheckBox::toggled, this, [this](bool on) {
    edits_[kSetAuthCode]->setEchoMode(on ? QLineEdit::Normal : QLineEdit::Password);
  });
  add(Row({Check(kSetCpMachine), Label(1339024, kSetInitData), Edit(kSetInitData),
           Label(1339025, kSetDataLength), Edit(kSetDataLength), Check(kSetVerifyOnly)}));
  auto* cmdLabel = Label(kControlText + kSetCmdTypeLabel);
  // Registered by its own id instead of through a buddy, so the model decides its enabled state
  // directly.
  others_[kSetCmdTypeLabel] = cmdLabel;
  add(indent(Row({Label(1339026, kSetH5Length), Edit(kSetH5Length), Label(1339027, kSetH5Cap), Edit(kSetH5Cap),
           Label(1339023, kSetH5Cap), cmdLabel, Radio(kSetCmdStand, kSetCmdStand),
           Radio(kSetCmdPrivate, kSetCmdStand)})));
  add(Row({Check(kSetTestRetry)}));
  add(indent(Row({Label(kControlText + 1186, kSetRetryAcParam), Edit(kSetRetryAcParam),
                  Label(kControlText + 1187, kSetRetryErrorIndex), Edit(kSetRetryErrorIndex)})));
  add(indent(Row({Label(kControlText + 1188, kSetRetryAssignReg), Edit(kSetRetryAssignReg),
                  Label(kControlText + 1189, kSetRetryStartSector), Edit(kSetRetryStartSector)})));
  // The explicit button group is what ShowMembers reaches through group() to lift exclusivity when
  // neither button is to be checked.
  for (int group : {kSetCmdStand}) {
    auto* g = new QButtonGroup(this);
    g->addButton(radios_[group].first);
    g->addButton(radios_[group].second);
  }
  return box;
}

QWidget* CSettingDialog::BuildGeneral() {
  auto* box = Group(1339045, content_);
  auto* v = box->layout();
  auto* capGroup = new QButtonGroup(this);
  // Both radios are created here, before the row below takes them from radios_.
  capGroup->addButton(Radio(kSetCapMb, kSetCapMb));
  capGroup->addButton(Radio(kSetCapGb, kSetCapMb));
  v->addWidget(Row({Label(1339001), radios_[kSetCapMb].first, radios_[kSetCapMb].second}));
  v->addWidget(Row({Check(kSetRegister), Label(1339002, kSetUsbFlagsVid), Edit(kSetUsbFlagsVid),
                    Label(1339003, kSetUsbFlagsPid), Edit(kSetUsbFlagsPid)}));
  v->addWidget(Row({Check(kSetStopIfFail), Check(kSetUiShowId)}));
  v->addWidget(Row({Label(1339004), Edit(kSetTimeout), Label(1339005)}));
  // The text given here is temporary; ShowMembers replaces it with the caption of the current
  // font.
  font_ = Button(kSetFont, 1339007);
  v->addWidget(Row({Label(1339006), Button(kSetBinSetting), Label(1339007), font_}));
  auto* modeGroup = new QButtonGroup(this);
  modeGroup->addButton(Radio(kSetModifyMode, kSetModifyMode));
  modeGroup->addButton(Radio(kSetVerifyMode, kSetModifyMode));
  v->addWidget(Row({radios_[kSetModifyMode].first, radios_[kSetModifyMode].second}));
  // The handler gets the index of the pair, 0 for modify and 1 for verify, the same numbering
  // ReadControls uses.
  connect(radios_[kSetModifyMode].first, &QRadioButton::clicked, this, [this] { OnMode(0); });
  connect(radios_[kSetModifyMode].second, &QRadioButton::clicked, this, [this] { OnMode(1); });
  connect(static_cast<QPushButton*>(others_[kSetBinSetting]), &QPushButton::clicked, this, &CSettingDialog::OnBin);
  connect(font_, &QPushButton::clicked, this, &CSettingDialog::OnFont);
  connect(static_cast<QPushButton*>(others_[kSetCopyBrowse]), &QPushButton::clicked, this,
          [this] { OnBrowseFolder(kSetCopyPath); });
  connect(static_cast<QPushButton*>(others_[kSetVerifyBrowse]), &QPushButton::clicked, this,
          [this] { OnBrowseFolder(kSetVerifyPath); });
  connect(static_cast<QPushButton*>(others_[kSetImageBrowse]), &QPushButton::clicked, this,
          &CSettingDialog::OnBrowseImage);
  connect(static_cast<QPushButton*>(others_[kSetSnListBrowse]), &QPushButton::clicked, this,
          &CSettingDialog::OnBrowseList);
  connect(static_cast<QPushButton*>(others_[kSetSnDetail]), &QPushButton::clicked, this,
          &CSettingDialog::OnSnDetail);
  connect(static_cast<QPushButton*>(others_[kSetPartitionDetail]), &QPushButton::clicked, this,
          &CSettingDialog::OnPartition);
  return box;
}

QWidget* CSettingDialog::BuildOrder() {
  auto* box = Group(1339016, content_);
  order_ = new QListWidget(content_);
  order_->setObjectName(QString::number(kSetOrderList));
  order_->setMinimumHeight(order_->fontMetrics().height() * 12);
  box->layout()->addWidget(order_);
  auto* up = Button(kSetUp);
  auto* down = Button(kSetDown);
  box->layout()->addWidget(Row({up, down}));
  // A new selection changes only the two arrow buttons, so the rest of the form is neither read
  // nor refilled.
  connect(order_, &QListWidget::currentRowChanged, this, [this](int row) {
    model_.Select(row);
    others_[kSetUp]->setEnabled(model_.UpEnabled());
    others_[kSetDown]->setEnabled(model_.DownEnabled());
  });
  connect(up, &QPushButton::clicked, this, [this] {
    // Reading first also hands the current row to the model, and the move is followed by a rebuild
    // of the list that restores the selection from the model.
    ReadControls();
    model_.MoveUp();
    ShowMembers();
  });
  connect(down, &QPushButton::clicked, this, [this] {
    ReadControls();
    model_.MoveDown();
    ShowMembers();
  });
  return box;
}

QWidget* CSettingDialog::BuildLink() {
  auto* box = Group(1339044, content_);
  auto* grid = new QGridLayout;
  // The grid is attached to the box before it gets widgets, so they are given the box as parent
  // when they are added.
  static_cast<QVBoxLayout*>(box->layout())->addLayout(grid);
  int row = 0;
  // Puts a caption and one or two controls on the next grid row; row is captured by reference and
  // counts on.
  auto line = [&](uint32_t label, QWidget* a, QWidget* b = nullptr) {
    grid->addWidget(Label(label), row, 0);
    grid->addWidget(a, row, 1);
    if (b) grid->addWidget(b, row, 2);
    ++row;
  };
  line(1339028, Combo(kSetComPort));
  line(1339029, Combo(kSetBaud));
  line(1339030, Combo(kSetParity));
  line(1339031, Combo(kSetStopBits));
  line(1339032, Edit(kSetDataBits));
  line(1339033, Edit(kSetServerIp));
  line(1339034, Edit(kSetTcpPort));
  // This box carries its own text, so it takes column 1 with no caption and advances the row
  // itself.
  grid->addWidget(Check(kSetFromScript), row++, 1);
  line(1339035, Row({Edit(kSetInitTimeout), Label(1339036)}));
  line(1339037, Edit(kSetScriptFile, 150), Button(kSetScriptBrowse));
  connect(static_cast<QPushButton*>(others_[kSetScriptBrowse]), &QPushButton::clicked, this,
          &CSettingDialog::OnBrowseScript);
  return box;
}

// ---- Transfer ----

void CSettingDialog::ReadControls() {
  // Disabled controls are read as well, so their values are kept in the model and not dropped.
  for (auto& [id, box] : checks_) model_.SetCheck(id, box->isChecked());
  for (auto& [id, edit] : edits_) model_.SetText(id, ToU16(edit->text()));
  for (auto& [id, combo] : combos_) model_.SetIndex(id, combo->currentIndex());
  for (auto& [id, pair] : radios_) {
    // Gives 0 or 1 for the checked button and -1 when neither is checked, matching what
    // ShowMembers accepts.
    model_.SetIndex(id, pair.first->isChecked() ? 0 : pair.second->isChecked() ? 1 : -1);
  }
  model_.Select(order_->currentRow());
}

void CSettingDialog::ShowMembers() {
  // Refills each widget from the model. Signals are blocked for the mapped boxes, edits and combos
  // so that a half-filled form sets off no handler.
  for (auto& [id, box] : checks_) {
    const QSignalBlocker block(box);
    box->setChecked(model_.Check(id));
  }
  for (auto& [id, edit] : edits_) {
    const QSignalBlocker block(edit);
    SetEditText(edit, ToQString(model_.Text(id)), SettingDialogModel::RuleFor(id).maxChars);
  }
  for (auto& [id, combo] : combos_) {
    const QSignalBlocker block(combo);
    combo->setCurrentIndex(model_.Index(id));
  }
  for (auto& [id, pair] : radios_) {
    const int index = model_.Index(id);
    QButtonGroup* group = pair.first->group();
    // An exclusive group does not let its checked button be unchecked. With exclusivity lifted, an
    // index of -1 can clear both buttons.
    if (group) group->setExclusive(false);
    pair.first->setChecked(index == 0);
    pair.second->setChecked(index == 1);
    if (group) group->setExclusive(true);
  }
  {
    // Clearing and filling the list would emit currentRowChanged and pass passing rows to the
    // model, so the selection read below would be wrong. The arrows are brought up to date by
    // ApplyEnable instead.
    const QSignalBlocker block(order_);
    order_->clear();
    for (uint16_t item : model_.Order()) {
      auto* entry = new QListWidgetItem(ToQString(SettingDialogModel::ItemCaption(item)), order_);
      entry->setData(Qt::UserRole, item);
    }
    order_->setCurrentRow(model_.Selection());
  }
  font_->setText(ToQString(model_.FontCaption(logicalDpiY())));
  // Comes last because the enabled states depend on the values just shown, and it also covers the
  // buttons in others_.
  ApplyEnable();
}

void CSettingDialog::ApplyEnable() {
  for (auto& [id, box] : checks_) box->setEnabled(model_.Enabled(id));
  for (auto& [id, edit] : edits_) edit->setEnabled(model_.Enabled(id));
  for (auto& [id, combo] : combos_) combo->setEnabled(model_.Enabled(id));
  for (auto& [id, pair] : radios_) {
    // Each radio is asked about under its own id, taken from its object name, since the map key
    // names only the first of the pair.
    pair.first->setEnabled(model_.Enabled(pair.first->objectName().toInt()));
    pair.second->setEnabled(model_.Enabled(pair.second->objectName().toInt()));
  }
  for (auto& [id, w] : others_) w->setEnabled(model_.Enabled(id));
  for (auto& [label, buddy] : buddies_) label->setEnabled(model_.Enabled(buddy));
  if (auto* show = content_->findChild<QCheckBox*>(QString::number(kSetAuthCode) + "show")) {
    show->setEnabled(model_.Enabled(kSetAuthCode));
  }
}

void CSettingDialog::Show(const std::optional<Refusal>& refusal) {
  // Accepts an empty result, so handlers can pass on what the model returns without testing it.
  if (!refusal) return;
  // Scrolls before the message opens, so the field in question is already in view behind it. A
  // focus of 0 names no control.
  if (refusal->focus != 0) {
    if (QWidget* w = content_->findChild<QWidget*>(QString::number(refusal->focus))) {
      scroll_->ensureWidgetVisible(w);
    }
  }
  ShowRefusal(this, *services_, *refusal);
}

// ---- Handlers ----

void CSettingDialog::OnCheck(int id) {
  // The model must know the other fields before the click is applied, because the click may change
  // them and the whole form is shown again afterwards.
  ReadControls();
  model_.ItemClicked(id);
  ShowMembers();
}

void CSettingDialog::OnMode(int mode) {
  ReadControls();
  model_.SetRunMode(mode);
  ShowMembers();
}

void CSettingDialog::OnBrowseFolder(int editId) {
  ReadControls();
  // The chooser starts from the text as typed, which ReadControls has just stored.
  const QString start = QString::fromStdString(ChooserFolder(Utf16ToUtf8(model_.Text(editId))));
  const QString path = services_->ChooseFolder(this, "Please select folder", start);
  if (path.isEmpty()) return;
  // The form is refreshed even after a refusal, so the field shows what the model holds and not
  // the rejected choice.
  Show(model_.SetChosenPath(editId, path.toStdString()));
  ShowMembers();
}

void CSettingDialog::OnBrowseImage() {
  ReadControls();
  const QString folder = QString::fromStdString(ChooserFolder(Utf16ToUtf8(model_.Text(kSetImagePath))));
  const QString path = services_->OpenFile(this, folder, "Image file (*.img)");
  if (path.isEmpty()) return;
  Show(model_.SetChosenPath(kSetImagePath, path.toStdString()));
  ShowMembers();
}

void CSettingDialog::OnBrowseList() {
  ReadControls();
  const QString folder = QString::fromStdString(ChooserFolder(Utf16ToUtf8(model_.Text(kSetSnListPath))));
  const QString path = services_->OpenFile(this, folder, "Txt file (*.txt);;Excul file (*.xls *.xlsx)");
  if (path.isEmpty()) return;
  // List files go through a call of their own instead of SetChosenPath.
  Show(model_.SetChosenListFile(path.toStdString()));
  ShowMembers();
}

void CSettingDialog::OnBrowseScript() {
  ReadControls();
  const QString folder = QString::fromStdString(model_.ScriptFolder());
  // Creates the folder if needed, so the chooser has an existing place to open.
  QDir().mkpath(folder);
  const QString current = ToQString(model_.Text(kSetScriptFile));
  // Only a plain name is joined to the folder; an empty text or one with any other form opens the
  // folder itself.
  const QString start = current.isEmpty() || !IsPlainScriptName(ToU16(current)) ? folder : folder + current;
  const QString path = services_->OpenFile(this, start, "Code file (*.lua);;All (*)");
  if (path.isEmpty()) return;
  Show(model_.SetChosenScript(path.toStdString()));
  ShowMembers();
}

void CSettingDialog::OnFont() {
  ReadControls();
  // A cancelled chooser returns no font and the current one stays.
  if (auto font = services_->ChooseFont(this, model_.Font())) model_.SetFont(*font);
  ShowMembers();
}

void CSettingDialog::OnBin() { RunBinDialog(this, *record_, services_); }

void CSettingDialog::OnSnDetail() {
  // Once the operator set the rule in this flow (here or by Load Setting), the record's value is
  // the one that will be saved, so it is the one shown.
  std::optional<std::u16string> workers;
  // Three sources in order: the record's own value once edited, then the caller's function, then
  // the progress committed in the worker settings. If none applies, workers stays empty and the
  // dialog gets no value.
  if (SerialFieldsEdited()) {
    // nothing: show the record's own value
  } else if (options_.workersSerialValue) {
    workers = options_.workersSerialValue();
  } else if (auto progress = WorkerSettings::Instance().CommittedSerialProgress()) {
    workers = progress->snValue;
  }
  // Set only when the dialog reports success; cancelling leaves an earlier edit marked.
  if (RunSnSettingDialog(this, *record_, std::move(workers), services_)) serialEdited_ = true;
}

void CSettingDialog::OnPartition() {
  // The caller supplies the partition dialog; without one the operator gets a message that it is
  // not available.
  if (options_.runPartitionDialog) {
    options_.runPartitionDialog(this, *record_);
    return;
  }
  services_->Message(this, Refusal{DialogText(kStrNotAvailable), "", MessageIcon::kInformation, 0});
}

void CSettingDialog::OnLoad() {
  ReadControls();
  // Settings files live beside Default.cfg unless the operator goes elsewhere.
  const QString path = services_->OpenFile(this, QString::fromStdString(GetAppFolder()), "Config Setting (*.cfg)");
  if (path.isEmpty()) return;
  bool loaded = false;
  Show(model_.LoadFromFile(path.toStdString(), &loaded));
  // After a failed load the controls are left as they are, still showing what the operator
  // entered.
  if (loaded) ShowMembers();
}

void CSettingDialog::OnSave() {
  ReadControls();
  // Checked before the file chooser opens, so no file name is asked for settings that would be
  // refused.
  if (auto refusal = model_.Validate()) {
    Show(refusal);
    return;
  }
  const QString path = services_->SaveFile(this, QString::fromStdString(GetAppFolder()), "Config Setting (*.cfg)", "cfg");
  if (path.isEmpty()) return;
  Show(model_.SaveToFile(path.toStdString()));
  ShowMembers();
}

void CSettingDialog::OnOk() {
  ReadControls();
  // The dialog closes only when the model returns no refusal; otherwise it stays open with the
  // entries intact.
  if (auto refusal = model_.Ok()) {
    Show(refusal);
    return;
  }
  accept();
}

bool RunSettingDialog(QWidget* parent, SettingsRecord& editing, const SettingDialogOptions& options,
                      bool* serialFieldsEdited) {
  CSettingDialog dialog(editing, options, parent);
  const bool ok = dialog.exec() == QDialog::Accepted;
  // Reported after a cancel as well as after OK, and the pointer may be null when the caller does
  // not need it.
  if (serialFieldsEdited) *serialFieldsEdited = dialog.SerialFieldsEdited();
  return ok;
}

}  // namespace kestrum
