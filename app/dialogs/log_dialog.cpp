/*
 * Shows a port's log with clickable detail links, and compares the sector a link names with what
 * the test wrote. SetLogText converts the text and finds the links, then LoadSlice puts both into
 * the editor piece by piece, driven by a zero-interval timer. A click goes from eventFilter
 * through ClickAt to OnLink, which parses the line and starts the reader; OnReadDone takes the
 * answer and opens the compare window. Link positions, loadPos_ and editor positions all count the
 * same characters of text_, so text_ and the document must stay in step.
 */
#include "app/dialogs/log_dialog.h"

#include <QFile>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QSaveFile>
#include <QTextBlock>
#include <QTextCursor>
#include <QVBoxLayout>
#include <algorithm>

#include "platform/app_env.h"

namespace kestrum {

namespace {

// Characters put into the window per turn of the event loop: a few milliseconds of work.
constexpr std::size_t kSliceChars = 64 * 1024;

QTextCharFormat LinkFormat() {
  QTextCharFormat f;
  f.setForeground(QColor(0, 0, 255));
  f.setFontUnderline(true);
  return f;
}

}  // namespace

CLogDialog::CLogDialog(LogDialogOptions options, QWidget* parent)
    : QDialog(parent),
      options_(std::move(options)),
      services_(options_.services ? options_.services : &StandardDialogServices()),
      edit_(new QPlainTextEdit(this)),
      status_(new QLabel(this)) {
  setWindowTitle(ResText(kStrLogCaption));
  setModal(false);
  edit_->setObjectName("1037");
  edit_->setReadOnly(true);
  edit_->setUndoRedoEnabled(false);
  edit_->setLineWrapMode(QPlainTextEdit::NoWrap);
  edit_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  // Mouse events go to the editor's viewport, not the editor itself, and without tracking moves
  // would arrive only while a button is held.
  edit_->viewport()->installEventFilter(this);
  edit_->viewport()->setMouseTracking(true);
  status_->setObjectName("status");
  auto* ok = new QPushButton(ResText(kStrLogOk), this);
  ok->setObjectName("1");
  connect(ok, &QPushButton::clicked, this, &QDialog::hide);
  auto* row = new QHBoxLayout;
  row->addWidget(status_, 1);
  row->addWidget(ok);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(edit_);
  layout->addLayout(row);
  resize(760, 520);
  loadTimer_.setInterval(0);
  connect(&loadTimer_, &QTimer::timeout, this, &CLogDialog::LoadSlice);
}

void CLogDialog::SetLogText(const QString& text, bool factoryDriver, uint32_t h5InitData, uint32_t h5Length) {
  factoryDriver_ = factoryDriver;
  h5InitData_ = h5InitData;
  h5Length_ = h5Length;
  text_ = DisplayText(std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()),
                                          static_cast<std::size_t>(text.size())));
  // Links are searched in the converted text because the editor counts a line end as one
  // character; offsets into text with "\r\n" would drift by one per line.
  links_ = FindDetailLinks(text_);
  loadPos_ = 0;
  nextLink_ = 0;
  edit_->clear();
  if (text_.empty()) {
    emit loaded();
    return;
  }
  LoadSlice();
  if (Loading()) loadTimer_.start();
}

void CLogDialog::LoadSlice() {
  if (!Loading()) {
    loadTimer_.stop();
    return;
  }
  std::size_t end = std::min(text_.size(), loadPos_ + kSliceChars);
  if (end < text_.size()) {
    // End the slice after a line (a line longer than a slice is cut inside).
    const std::size_t nl = text_.rfind(u'\n', end - 1);
    // A newline before loadPos_ belongs to an earlier slice and would move the end back. Starting
    // from 0 with the last newline at 65500, the slice ends at 65501 instead of 65536.
    if (nl != std::u16string::npos && nl >= loadPos_) end = nl + 1;
  }
  QTextCursor cursor(edit_->document());
  cursor.movePosition(QTextCursor::End);
  cursor.beginEditBlock();
  cursor.insertText(QString::fromUtf16(text_.data() + loadPos_, static_cast<qsizetype>(end - loadPos_)));
  loadPos_ = end;
  const QTextCharFormat link = LinkFormat();
  // A link is coloured once its whole word is in the document; one cut by the slice end stays at
  // nextLink_ for the next round.
  while (nextLink_ < links_.size() && links_[nextLink_] + kDetailWord.size() <= loadPos_) {
    cursor.setPosition(static_cast<int>(links_[nextLink_]));
    cursor.setPosition(static_cast<int>(links_[nextLink_] + kDetailWord.size()), QTextCursor::KeepAnchor);
    cursor.mergeCharFormat(link);
    ++nextLink_;
  }
  cursor.endEditBlock();
  if (!Loading()) {
    loadTimer_.stop();
    QTextCursor start(edit_->document());
    start.movePosition(QTextCursor::Start);
    edit_->setTextCursor(start);
    emit loaded();
  }
}

// Ends because each slice moves loadPos_ forward by at least one character; the last one stops the
// timer and emits loaded.
void CLogDialog::FinishLoading() {
  while (Loading()) LoadSlice();
}

bool CLogDialog::eventFilter(QObject* watched, QEvent* event) {
  if (watched == edit_->viewport()) {
    if (event->type() == QEvent::MouseButtonRelease) {
      auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() == Qt::LeftButton) {
        const QTextCursor at = edit_->cursorForPosition(mouse->position().toPoint());
        // The cursor lies between characters: the one clicked is before it when the click is
        // left of the cursor.
        int pos = at.position();
        if (pos > 0 && mouse->position().x() < edit_->cursorRect(at).left()) --pos;
        ClickAt(static_cast<std::size_t>(pos));
      }
    } else if (event->type() == QEvent::MouseMove) {
      auto* mouse = static_cast<QMouseEvent*>(event);
      const std::size_t pos = static_cast<std::size_t>(edit_->cursorForPosition(mouse->position().toPoint()).position());
      // Links are in ascending order, so the candidate is the one before the first link past pos:
      // with links at 40 and 200, pos 45 finds 200 and steps back to 40.
      const auto it = std::upper_bound(links_.begin(), links_.end(), pos);
      const bool over = it != links_.begin() && pos < *std::prev(it) + kDetailWord.size();
      edit_->viewport()->setCursor(over ? Qt::PointingHandCursor : Qt::IBeamCursor);
    }
  }
  return QDialog::eventFilter(watched, event);
}

void CLogDialog::ClickAt(std::size_t pos) {
  const auto it = std::upper_bound(links_.begin(), links_.end(), pos);
  if (it == links_.begin()) return;
  const std::size_t link = *std::prev(it);
  // A click past the word is ignored, and so is a link whose word is not fully in the window yet.
  if (pos >= link + kDetailWord.size() || link + kDetailWord.size() > loadPos_) return;
  OnLink(link);
}

// Parses the clicked line, then hands the request to the reader; a refused line or an unset reader
// shows a box and leaves readPending_ false, so the next click is taken.
void CLogDialog::OnLink(std::size_t linkPos) {
  if (readPending_) return;  // one re-read at a time
  const LinkLine line = LineOfLink(text_, linkPos);
  DetailRequest request;
  if (auto refusal = ParseDetailLine(line.line, line.linkInLine, &request)) {
    ShowRefusal(this, *services_, *refusal);
    return;
  }
  if (!options_.reader) {
    ShowRefusal(this, *services_, ReadRefusal(ReadStatus::kFailed));
    return;
  }
  readPending_ = true;
  status_->setText(ResText(kStrDetailReading));
  // The answer can come after the window is destroyed; the guarded pointer is then null and the
  // answer is dropped.
  QPointer<CLogDialog> self(this);
  // ParseDetailLine does not fill h5Length, and it overwrites the whole request, so this has to
  // follow it.
  request.h5Length = h5Length_;
  options_.reader(request, factoryDriver_, [self](DetailReadResult result) {
    if (self) self->OnReadDone(result);
  });
}

// Clears the pending flag before anything is shown, so a failed read does not block later links.
void CLogDialog::OnReadDone(const DetailReadResult& result) {
  readPending_ = false;
  status_->clear();
  if (result.status != ReadStatus::kOk) {
    ShowRefusal(this, *services_, ReadRefusal(result.status));
    return;
  }
  const SectorBytes& written = result.expected;
  if (options_.showCompare) {
    options_.showCompare(this, written, result.data);
    return;
  }
  CH2DataDialog compare(written, result.data, services_, this);
  compare.exec();
}

// Keeps a pointer to the compare data, not a copy, so that object has to outlive the use of this
// model; CH2DataDialog passes its own member.
CH2ListModel::CH2ListModel(const CompareModel& compare, bool written, QObject* parent)
    : QAbstractTableModel(parent), compare_(&compare), written_(written) {}

int CH2ListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : CompareModel::kRows; }
int CH2ListModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : CompareModel::kColumns;
}

QVariant CH2ListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  if (role == Qt::DisplayRole) {
    return QString::fromStdU16String(
        CompareModel::CellText(written_ ? compare_->Written() : compare_->Read(), index.row(), index.column()));
  }
  // Differs is the same for both grids, so a differing byte is red on both sides.
  if (role == Qt::ForegroundRole) {
    return QColor(compare_->Differs(index.row(), index.column()) ? Qt::red : Qt::black);
  }
  return {};
}

QVariant CH2ListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole) return {};
  if (orientation == Qt::Horizontal) return QString::asprintf("%02x", section);
  // The row label is the offset of the row's first byte: with 16 columns, row 2 reads 020 and
  // column 10 reads 0a, together offset 0x2a.
  return QString::asprintf("%03x", section * CompareModel::kColumns);
}

CH2DataDialog::CH2DataDialog(const SectorBytes& written, const SectorBytes& read, DialogServices* services,
                             QWidget* parent)
    : QDialog(parent), compare_(written, read), services_(services ? services : &StandardDialogServices()) {
  setWindowTitle(ResText(kStrCompareCaption));
  auto* columns = new QHBoxLayout;
  QTableView** lists[] = {&writtenList_, &readList_};
  for (int k = 0; k < 2; ++k) {
    auto* view = new QTableView(this);
    view->setObjectName(k == 0 ? "1041" : "1042");
    view->setModel(new CH2ListModel(compare_, k == 0, view));
    view->horizontalHeader()->setDefaultSectionSize(26);
    view->horizontalHeader()->setMinimumSectionSize(20);
    view->verticalHeader()->setDefaultSectionSize(view->fontMetrics().height() + 2);
    view->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    view->setSelectionMode(QAbstractItemView::NoSelection);
    view->setMinimumSize(26 * 16 + 60, 420);
    *lists[k] = view;
    auto* save = new QPushButton(ResText(kStrCompareSave), this);
    save->setObjectName(k == 0 ? "1080" : "1081");
    save->setAutoDefault(false);
    connect(save, &QPushButton::clicked, this, [this, k] { Save(k == 0); });
    auto* top = new QHBoxLayout;
    top->addWidget(new QLabel(ResText(k == 0 ? kStrWrittenData : kStrReadData), this));
    top->addStretch();
    top->addWidget(save);
    auto* column = new QVBoxLayout;
    column->addLayout(top);
    column->addWidget(view);
    columns->addLayout(column);
  }
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(columns);
}

void CH2DataDialog::Save(bool written) {
  const QString path = services_->SaveFile(this, QString::fromStdString(GetAppFolder()), "Bin file (*.bin)", "bin");
  if (path.isEmpty()) return;
  const SectorBytes& bytes = written ? compare_.Written() : compare_.Read();
  // QSaveFile writes to a temporary file and replaces the chosen one at commit, so a failed save
  // leaves an earlier file as it was.
  QSaveFile file(path);
  // A failed write or close is a failed save too, not only a file that cannot be made.
  const bool ok = file.open(QIODevice::WriteOnly) &&
                  file.write(reinterpret_cast<const char*>(bytes.data()), kSectorBytes) ==
                      static_cast<qint64>(kSectorBytes) &&
                  file.commit();
  if (!ok) services_->Message(this, Refusal{DialogText(kStrSaveFileFail), "", MessageIcon::kError, 0});
}

}  // namespace kestrum
