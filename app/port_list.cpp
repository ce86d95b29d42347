#include "app/port_list.h"

#include <QHeaderView>
#include <QPainter>
#include <QResizeEvent>

#include "platform/app_env.h"
#include "platform/text.h"

namespace kestrum {

QColor FromColorRef(int32_t c) { return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }

int PortListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : rows_->PortCount();
}

int PortListModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : kPortColumns;
}

QVariant PortListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rows_->PortCount()) return {};
  const PortRow& row = rows_->Row(index.row());
  auto col = static_cast<std::size_t>(index.column());
  switch (role) {
    case Qt::DisplayRole:
      return QString::fromStdString(row.cells[col]);
    case Qt::ForegroundRole: {
      int32_t color = row.textColor;
      if (row.cellColorsSet && row.cellColors[col] != -1) color = row.cellColors[col];
      return FromColorRef(color);
    }
    case Qt::BackgroundRole:
      if (row.backColor != -1) return FromColorRef(row.backColor);
      return index.row() % 2 ? QColor(0xEB, 0xEB, 0xEB) : QColor(Qt::white);
    default:
      return {};
  }
}

QVariant PortListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || (role != Qt::DisplayRole && role != Qt::ToolTipRole)) return {};
  // The tool tip carries the whole header where a narrow column shows it cut.
  return QString::fromStdString(LoadResString(static_cast<uint32_t>(1900 + section)));
}

void PortListModel::RowsChanged(const StatusEffects& fx) {
  if (fx.allRows) {
    emit dataChanged(index(0, 0), index(rows_->PortCount() - 1, kPortColumns - 1));
    return;
  }
  for (int r : fx.changedRows)
    if (r < rows_->PortCount()) emit dataChanged(index(r, 0), index(r, kPortColumns - 1));
}

void PortListModel::Rebuilt() {
  beginResetModel();
  endResetModel();
}

void PortListModel::HeadersChanged() { emit headerDataChanged(Qt::Horizontal, 0, kPortColumns - 1); }

namespace {

bool LooksLikePath(const QString& word) { return word.contains('/') || word.contains('\\'); }

QString FitWord(const QString& word, const QFontMetrics& fm, int width) {
  if (fm.horizontalAdvance(word) <= width) return word;
  return fm.elidedText(word, LooksLikePath(word) ? Qt::ElideMiddle : Qt::ElideRight, width);
}

}  // namespace

QStringList FitCellText(const QString& text, const QFontMetrics& fm, int width, int maxLines) {
  QStringList lines;
  if (width <= 0 || maxLines <= 0) return lines;
  bool more = false;
  const QStringList paragraphs = text.split('\n');
  for (int p = 0; p < paragraphs.size() && !more; ++p) {
    const QString& paragraph = paragraphs[p];
    if (fm.horizontalAdvance(paragraph) <= width) {  // the common case: one measurement
      if (lines.size() == maxLines) {
        more = true;
        break;
      }
      lines << paragraph;
      continue;
    }
    QString line;
    for (const QString& word : paragraph.split(' ', Qt::SkipEmptyParts)) {
      const QString joined = line.isEmpty() ? word : line + ' ' + word;
      if (fm.horizontalAdvance(joined) <= width) {
        line = joined;
        continue;
      }
      if (!line.isEmpty()) {
        if (lines.size() == maxLines) {
          more = true;
          break;
        }
        lines << line;
      }
      line = FitWord(word, fm, width);
    }
    if (more) break;
    if (lines.size() == maxLines) {
      more = !line.isEmpty();
      break;
    }
    lines << line;
  }
  if (more && !lines.isEmpty())
    lines.back() = fm.elidedText(lines.back() + QString(3, QChar(0x2026)), Qt::ElideRight, width);
  return lines;
}

QStringList CellLines(const QString& text, const QFont& font, QPaintDevice* device, const QRect& cell) {
  const QFontMetrics fm(font, device);
  const int width = cell.width() - kCellTextLeft - kCellTextRight - kCellTextSlack;
  const int maxLines = std::max(1, cell.height() / std::max(1, fm.lineSpacing()));
  return FitCellText(text, fm, width, maxLines);
}

int ColumnWidthFor(int textAdvance) { return textAdvance + kCellTextLeft + kCellTextRight + kCellTextSlack + 1; }

QFont ListFontOf(const LogFontW& lf, const QFont& fallback) {
  QFont font = fallback;
  const std::u16string face = ReadFixedText(lf.lfFaceName, 32);
  if (!face.empty()) font.setFamily(QString::fromStdU16String(face));
  // A negative height is the character height in pixels, a positive one the cell height.
  if (lf.lfHeight < 0 && lf.lfHeight > -200) font.setPixelSize(-lf.lfHeight);
  else if (lf.lfHeight > 0 && lf.lfHeight < 200) font.setPixelSize(lf.lfHeight * 4 / 5 > 0 ? lf.lfHeight * 4 / 5 : 1);
  if (lf.lfWeight > 0) font.setBold(lf.lfWeight >= 600);
  font.setItalic(lf.lfItalic != 0);
  font.setUnderline(lf.lfUnderline != 0);
  font.setStrikeOut(lf.lfStrikeOut != 0);
  return font;
}

void PortListDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
  painter->save();
  painter->fillRect(option.rect, index.data(Qt::BackgroundRole).value<QColor>());
  painter->setPen(index.data(Qt::ForegroundRole).value<QColor>());
  painter->setFont(option.font);
  QString s = index.data(Qt::DisplayRole).toString();
  if (!s.isEmpty()) {
    // Word-wrapped and centred as a block, so "12%\n00:01:05" shows as two centred lines.
    const QString key = s + QChar(0) + QString::number(option.rect.width()) + 'x' +
                        QString::number(option.rect.height());
    auto it = fitted_.constFind(key);
    if (it == fitted_.constEnd()) {
      if (fitted_.size() > 4096) fitted_.clear();
      // Measured on the device painted to, so the fit matches what is drawn.
      it = fitted_.insert(key, CellLines(s, option.font, painter->device(), option.rect));
    }
    painter->setClipRect(option.rect);
    painter->drawText(option.rect.adjusted(kCellTextLeft, 0, -kCellTextRight, 0), Qt::AlignLeft | Qt::AlignVCenter,
                      it->join('\n'));
  }
  painter->restore();
}

PortListView::PortListView(PortRows* rows, std::function<bool(int)> isPortIdle, QWidget* parent)
    : QTableView(parent), rows_(rows), isPortIdle_(std::move(isPortIdle)) {
  delegate_ = new PortListDelegate(this);
  setItemDelegate(delegate_);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setShowGrid(true);
  setWordWrap(true);
  verticalHeader()->hide();
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  horizontalHeader()->setHighlightSections(false);
  // Long headers wrap onto a second line instead of being cut.
  horizontalHeader()->setDefaultAlignment(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap));
  horizontalHeader()->setTextElideMode(Qt::ElideRight);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  const QFont f = DefaultFont();
  setFont(f);
  QFont headerFont = f;
  headerFont.setPointSize(8);
  horizontalHeader()->setFont(headerFont);
  horizontalHeader()->setFixedHeight(2 * QFontMetrics(headerFont).lineSpacing() + 6);
  connect(this, &QTableView::doubleClicked, this, [this](const QModelIndex& i) {
    if (i.isValid() && i.row() >= 0) emit rowDoubleClicked(i.row());
  });
}

QFont PortListView::DefaultFont() {
  QFont f("Arial");
  f.setPointSize(10);
  return f;
}

const QStringList& PortListView::StatusSamples() {
  static const QStringList samples = {"00:00:00", "Processing", "Succeed", "100%"};
  return samples;
}

void PortListView::Layout() {
  // Measured as the cells are painted: on the viewport, in the list's font.
  const QFontMetrics fm(font(), viewport());
  int header = horizontalHeader()->height();
  // Never lower than the two lines of a status and its elapsed time.
  const int twoLines = 2 * fm.lineSpacing() + 4;
  int rowHeight = std::max({20, twoLines, (height() - header - 2 * frameWidth()) / 16});
  verticalHeader()->setDefaultSectionSize(rowHeight);
  int width = viewport()->width();
  int unit = width / 125;
  int sum = 0;
  int widths[kPortColumns];
  for (int c = 0; c < kPortColumns; ++c) {
    widths[c] = kBaseWidths[c] / 10 * unit;
    sum += widths[c];
  }
  if (width > sum) widths[15] += width - sum - 5;
  // The status column shows its word over an elapsed time, each whole: it never gets too narrow
  // for them, taking what it lacks from the text column beside it.
  int widest = 0;
  for (const QString& sample : StatusSamples()) widest = std::max(widest, fm.horizontalAdvance(sample));
  const int status = ColumnWidthFor(widest);
  if (widths[16] < status) {
    const int give = std::min(status - widths[16], std::max(0, widths[15] - status));
    widths[16] += give;
    widths[15] -= give;
  }
  for (int c = 0; c < kPortColumns; ++c) setColumnWidth(c, widths[c]);
}

void PortListView::changeEvent(QEvent* event) {
  QTableView::changeEvent(event);
  if (event->type() == QEvent::FontChange) {
    delegate_->ForgetFits();
    Layout();
  }
}

void PortListView::resizeEvent(QResizeEvent* event) {
  QTableView::resizeEvent(event);
  Layout();
}

void PortListView::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
  QTableView::currentChanged(current, previous);
  // The blue frame spans the whole row: repaint it all where it was and where it goes.
  viewport()->update();
}

void PortListView::focusInEvent(QFocusEvent* event) {
  QTableView::focusInEvent(event);
  viewport()->update();
}

void PortListView::focusOutEvent(QFocusEvent* event) {
  QTableView::focusOutEvent(event);
  viewport()->update();
}

void PortListView::paintEvent(QPaintEvent* event) {
  QTableView::paintEvent(event);
  // The blue frame marks the selected row only while the list has the focus and a worker holds
  // the port.
  QModelIndex current = currentIndex();
  if (!hasFocus() || !current.isValid() || !selectionModel()->isRowSelected(current.row(), {})) return;
  if (isPortIdle_ && isPortIdle_(current.row())) return;
  QRect r = visualRect(model()->index(current.row(), 0));
  r.setLeft(0);
  r.setRight(viewport()->width() - 1);
  QPainter p(viewport());
  p.setPen(QColor(0, 0, 255));
  p.drawRect(r.adjusted(0, 0, -1, -1));
}

}  // namespace kestrum
