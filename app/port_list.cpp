/*
 * Shows the port rows as a table and works out the font, row height and column widths at which the
 * cell texts fit without a horizontal scroll bar. The model reads the rows on demand, so they must
 * be updated before its change methods are called. Its signals make the view queue a layout, which
 * measures the texts, tries smaller fonts where needed and applies the resulting plan. The
 * delegate wraps each text within the same margins the plan was measured with, and a tool tip
 * gives the whole text of a cell that cuts it.
 */
#include "app/port_list.h"

#include <QHeaderView>
#include <QHelpEvent>
#include <QTimer>
#include <QToolTip>
#include <QPainter>
#include <QResizeEvent>
#include <algorithm>
#include <vector>

#include "platform/app_env.h"
#include "platform/text.h"

namespace kestrum {

// The low byte is red, as in a Windows COLORREF: 0x0000FF gives pure red. The model tests for -1,
// its mark for no colour, before the call; here it would come out white.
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

// The rows have already been replaced when this is called. The empty reset makes views drop their
// stale indexes and reaches PortListView::reset, which queues a layout.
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

// Wraps greedily: words join the pending line until one does not fit, then that line is stored and
// the word starts the next. The result has at most maxLines entries, and an empty paragraph keeps
// its blank line. The flag more means that text was left over, and it puts an ellipsis on the last
// line.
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

// The reverse of the subtraction in CellLines. The extra pixel makes up for the grid line, which
// the view takes off the cell's width.
int ColumnWidthFor(int textAdvance) { return textAdvance + kCellTextLeft + kCellTextRight + kCellTextSlack + 1; }

// Must wrap as FitCellText does, or the planned widths and the tool tips would disagree with what
// is painted. Returns -1 when a single word is wider than width, since it would have to be cut.
int LinesNeeded(const QString& text, const QFontMetrics& fm, int width) {
  int lines = 0;
  for (const QString& paragraph : text.split('\n')) {
    if (fm.horizontalAdvance(paragraph) <= width) {
      ++lines;
      continue;
    }
    QString line;
    for (const QString& word : paragraph.split(' ', Qt::SkipEmptyParts)) {
      if (fm.horizontalAdvance(word) > width) return -1;
      const QString joined = line.isEmpty() ? word : line + ' ' + word;
      if (fm.horizontalAdvance(joined) <= width) {
        line = joined;
      } else {
        ++lines;
        line = word;
      }
    }
    ++lines;
  }
  return lines;
}

// Searches between the widest word and the widest paragraph for the smallest width that needs no
// more than maxLines. Example: three words of 20 pixels with spaces of 5 give the range 20 to 70;
// for two lines the search tries 45, which fits, then 32, 39, 42 and 44, which do not, and returns
// 45.
int NarrowestWhole(const QString& text, const QFontMetrics& fm, int maxLines) {
  int lo = 0, hi = 0;
  for (const QString& paragraph : text.split('\n')) {
    hi = std::max(hi, fm.horizontalAdvance(paragraph));
    for (const QString& word : paragraph.split(' ', Qt::SkipEmptyParts)) lo = std::max(lo, fm.horizontalAdvance(word));
  }
  // Keeps the range valid should a word measured alone come out wider than its whole paragraph.
  lo = std::min(lo, hi);
  const auto fits = [&](int w) {
    const int n = LinesNeeded(text, fm, w);
    return n >= 0 && n <= maxLines;
  };
  if (!fits(hi)) return hi;  // more paragraphs than lines: no width helps
  // Greedy wrapping never needs more lines at a greater width.
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (fits(mid)) hi = mid;
    else lo = mid + 1;
  }
  return hi;
}

// Uses the same width and line limit as CellLines; a change to one has to be made in both.
bool CellShowsWhole(const QString& text, const QFont& font, QPaintDevice* device, const QRect& cell) {
  const QFontMetrics fm(font, device);
  const int width = cell.width() - kCellTextLeft - kCellTextRight - kCellTextSlack;
  const int maxLines = std::max(1, cell.height() / std::max(1, fm.lineSpacing()));
  const int n = LinesNeeded(text, fm, width);
  return n >= 0 && n <= maxLines;
}

namespace {

constexpr int kInfoColumn = 15;
constexpr int kStatusColumn = 16;
constexpr int kCompactFloorPixels = 10;

// Sixteen rows fill a body that is tall enough: height 640 with a line spacing of 16 gives max(20,
// 36, 40) = 40.
int RowHeightFor(const QFontMetrics& fm, int bodyHeight) {
  // Never lower than the two lines of a status and its elapsed time.
  return std::max({20, 2 * fm.lineSpacing() + 4, bodyHeight / 16});
}

// Plans the columns for one font. In hard stands the smallest width at which a column's texts show
// whole when wrapped, in single the width at which they need no wrapping. If the hard widths fit,
// spare pixels go to header words, then to single lines, then to Process/Info; otherwise the
// columns shrink in proportion.
ColumnPlan PlanAt(const PortRows& rows, const QFont& font, const QFont& headerFont, QPaintDevice* device, int width,
                  int bodyHeight, QHash<QString, int>& needs) {
  ColumnPlan plan;
  plan.font = font;
  const QFontMetrics fm(font, device);
  plan.rowHeight = RowHeightFor(fm, bodyHeight);
  // A cell is one pixel lower than its row: the grid line.
  const int maxLines = std::max(1, (plan.rowHeight - 1) / std::max(1, fm.lineSpacing()));
  // The cache outlives this call and serves each font size tried, so the font is part of the key;
  // without it a width measured at 16 pixels would be reused at 12.
  const QString key = QString("%1/%2/%3/").arg(font.key()).arg(QFontInfo(font).pixelSize()).arg(maxLines);
  const auto need = [&](const QString& text, int lines) {
    const QString k = key + QString::number(lines) + '/' + text;
    auto it = needs.constFind(k);
    if (it != needs.constEnd()) return *it;
    if (needs.size() > 8192) needs.clear();
    return *needs.insert(k, NarrowestWhole(text, fm, lines));
  };
  int hard[kPortColumns], single[kPortColumns];
  for (int c = 0; c < kPortColumns; ++c) {
    hard[c] = single[c] = ColumnWidthFor(fm.horizontalAdvance("00"));
    for (int r = 0; r < rows.PortCount(); ++r) {
      const QString text = QString::fromStdString(rows.Row(r).cells[static_cast<std::size_t>(c)]);
      if (text.isEmpty()) continue;
      hard[c] = std::max(hard[c], ColumnWidthFor(need(text, maxLines)));
      // One line per paragraph is allowed, so the result is the advance of the widest paragraph: a
      // percentage with a time below it asks for two lines.
      single[c] = std::max(single[c], ColumnWidthFor(need(text, static_cast<int>(text.count('\n')) + 1)));
    }
  }
  // Reserved even while no port shows these texts, so the column need not grow for them when a run
  // starts.
  for (const QString& sample : PortListView::StatusSamples())
    hard[kStatusColumn] = std::max(hard[kStatusColumn], ColumnWidthFor(fm.horizontalAdvance(sample)));
  single[kStatusColumn] = std::max(single[kStatusColumn], hard[kStatusColumn]);
  // Process/Info takes what is left; its texts change all through a run, so they do not size the
  // list, but it keeps room for a few words.
  hard[kInfoColumn] = single[kInfoColumn] = std::max(ColumnWidthFor(fm.horizontalAdvance("Used: 16 KB /")), width / 8);
  int sum = 0;
  for (int c = 0; c < kPortColumns; ++c) sum += hard[c];
  const int slack = 2;
  plan.whole = sum + slack <= width;
  // Example: hard widths that sum to 1000 in a list 802 pixels wide turn a column of 100 into 100
  // * 800 / 1000 = 80.
  if (!plan.whole) {
    // Each column its share; the cut cells carry their whole text in a tool tip.
    for (int c = 0; c < kPortColumns; ++c)
      plan.widths[c] = std::max(ColumnWidthFor(0), static_cast<int>(int64_t{hard[c]} * (width - slack) / std::max(1, sum)));
    return plan;
  }
  for (int c = 0; c < kPortColumns; ++c) plan.widths[c] = hard[c];
  int left = width - slack - sum;
  // First the headers (their words whole), then single lines where they fit, narrowest first.
  const QFontMetrics hm(headerFont, device);
  for (int c = 0; c < kPortColumns && left > 0; ++c) {
    if (c == kInfoColumn) continue;
    int widest = 0;
    const QString header = QString::fromStdString(LoadResString(static_cast<uint32_t>(1900 + c)));
    for (const QString& word : header.split(' ', Qt::SkipEmptyParts)) widest = std::max(widest, hm.horizontalAdvance(word));
    const int give = std::min(left, std::max(0, widest + 12 - plan.widths[c]));
    plan.widths[c] += give;
    left -= give;
  }
  std::vector<int> order;
  for (int c = 0; c < kPortColumns; ++c)
    if (c != kInfoColumn && single[c] > plan.widths[c]) order.push_back(c);
  std::sort(order.begin(), order.end(),
            [&](int a, int b) { return single[a] - plan.widths[a] < single[b] - plan.widths[b]; });
  // Sorted by missing width, so once one column does not fit, the later ones cannot either.
  // Example: with 30 pixels left and gaps of 10, 25 and 40, the first gets its 10, 25 is more than
  // the remaining 20, and those 20 go to Process/Info.
  for (int c : order) {
    const int give = single[c] - plan.widths[c];
    if (give > left) break;
    plan.widths[c] += give;
    left -= give;
  }
  plan.widths[kInfoColumn] += left;
  return plan;
}

}  // namespace

// Tries the base size first and goes down one pixel at a time, so the largest font that shows
// everything whole wins. If none does, the plan for the smallest size is returned with its columns
// cut.
ColumnPlan PlanColumns(const PortRows& rows, const QFont& base, const QFont& headerFont, QPaintDevice* device,
                       int width, int bodyHeight, QHash<QString, int>& needs) {
  const int basePixels = QFontInfo(base).pixelSize();
  // A base of 16 pixels may shrink to 12, and one of 12 to 10. A base of 8 stays at 8, and because
  // the floor is never above the base, the loop runs at least once.
  const int floor = std::min(basePixels, std::max(kCompactFloorPixels, basePixels * 3 / 4));
  ColumnPlan plan;
  for (int pixels = basePixels; pixels >= floor; --pixels) {
    QFont font = base;
    if (pixels != basePixels) font.setPixelSize(pixels);
    plan = PlanAt(rows, font, headerFont, device, width, bodyHeight, needs);
    if (plan.whole) break;
  }
  return plan;
}

// Starts from the fallback and keeps its family, size or boldness where the record gives no usable
// value. A height of -16 gives 16 pixels, and 20 gives 20 * 4 / 5 = 16; zero and magnitudes of 200
// or more leave the size alone.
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

// Draws the cell without the base class, so a selected cell gets no highlight here;
// PortListView::paintEvent frames the row instead.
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
    // The key holds the text and the cell size but not the font, so ForgetFits has to follow a
    // font change, or texts would keep the line breaks of the old font.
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

// Passing the cell's rectangle to the tool tip makes it go away when the mouse leaves that cell.
bool PortListDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) {
  if (event->type() != QEvent::ToolTip) return QStyledItemDelegate::helpEvent(event, view, option, index);
  const QString text = index.data(Qt::DisplayRole).toString();
  if (text.isEmpty() || CellShowsWhole(text, option.font, view->viewport(), option.rect)) {
    QToolTip::hideText();
    return true;
  }
  QToolTip::showText(event->globalPos(), text, view->viewport(), option.rect);
  return true;
}

PortListView::PortListView(PortRows* rows, std::function<bool(int)> isPortIdle, QWidget* parent)
    : QTableView(parent), rows_(rows), isPortIdle_(std::move(isPortIdle)) {
  // Created before setFont below, because a font change is delivered at once to changeEvent, which
  // uses the delegate. A view does not own its delegate, so the parent takes care of deleting it.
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
  baseFont_ = f;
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

// Plans from baseFont_ and not from the current font, so a list made compact returns to full size
// once there is room. Setting the font or the widths can lead back into this method; laying_ ends
// such a nested call.
void PortListView::Layout() {
  if (laying_) return;
  laying_ = true;
  const int body = height() - horizontalHeader()->height() - 2 * frameWidth();
  // Measured as the cells are painted: on the viewport.
  const ColumnPlan plan =
      PlanColumns(*rows_, baseFont_, horizontalHeader()->font(), viewport(), viewport()->width(), body, needs_);
  if (plan.font != font()) {
    setFont(plan.font);
    delegate_->ForgetFits();
  }
  verticalHeader()->setDefaultSectionSize(plan.rowHeight);
  for (int c = 0; c < kPortColumns; ++c)
    if (columnWidth(c) != plan.widths[c]) setColumnWidth(c, plan.widths[c]);
  laying_ = false;
}

void PortListView::ScheduleLayout() {
  if (layoutPending_) return;
  layoutPending_ = true;
  // A burst of reports lays the list out once.
  QTimer::singleShot(0, this, [this] {
    // Cleared before Layout, so a change that arrives from then on can queue another one.
    layoutPending_ = false;
    Layout();
  });
}

void PortListView::dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight, const QList<int>& roles) {
  QTableView::dataChanged(topLeft, bottomRight, roles);
  ScheduleLayout();
}

void PortListView::reset() {
  QTableView::reset();
  ScheduleLayout();
}

void PortListView::changeEvent(QEvent* event) {
  QTableView::changeEvent(event);
  // While laying_ is set, the change comes from Layout's own compact font; taking that as the base
  // would keep the list from growing back and let it shrink further.
  if (event->type() == QEvent::FontChange && !laying_) {
    // A font from outside (the settings): the list's own, which a layout may make more compact.
    baseFont_ = font();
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
  // Column 0 supplies the row's top and height; the sides are then moved to the edges of the
  // viewport.
  QRect r = visualRect(model()->index(current.row(), 0));
  r.setLeft(0);
  r.setRight(viewport()->width() - 1);
  QPainter p(viewport());
  p.setPen(QColor(0, 0, 255));
  // With a one-pixel pen drawRect reaches one pixel past the given width and height, so the
  // rectangle is made smaller to keep the frame inside the row.
  p.drawRect(r.adjusted(0, 0, -1, -1));
}

}  // namespace kestrum
