#include "app/port_list.h"

#include <QHeaderView>
#include <QPainter>
#include <QResizeEvent>

#include "platform/app_env.h"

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
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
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

void PortListDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
  painter->save();
  painter->fillRect(option.rect, index.data(Qt::BackgroundRole).value<QColor>());
  painter->setPen(index.data(Qt::ForegroundRole).value<QColor>());
  painter->setFont(option.font);
  QString s = index.data(Qt::DisplayRole).toString();
  if (!s.isEmpty()) {
    // Word-wrapped and centred as a block, so "12%\n00:01:05" shows as two centred lines.
    QRect text = option.rect.adjusted(5, 0, -2, 0);
    painter->setClipRect(option.rect);  // a long text stays in its cell
    painter->drawText(text, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap, s);
  }
  painter->restore();
}

PortListView::PortListView(PortRows* rows, std::function<bool(int)> isPortIdle, QWidget* parent)
    : QTableView(parent), rows_(rows), isPortIdle_(std::move(isPortIdle)) {
  setItemDelegate(new PortListDelegate(this));
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setShowGrid(true);
  setWordWrap(true);
  verticalHeader()->hide();
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  horizontalHeader()->setHighlightSections(false);
  horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  QFont f("Arial");
  f.setPointSize(10);
  setFont(f);
  connect(this, &QTableView::doubleClicked, this, [this](const QModelIndex& i) {
    if (i.isValid() && i.row() >= 0) emit rowDoubleClicked(i.row());
  });
}

void PortListView::Layout() {
  int header = horizontalHeader()->height();
  int rowHeight = std::max(20, (height() - header - 2 * frameWidth()) / 16);
  verticalHeader()->setDefaultSectionSize(rowHeight);
  int width = viewport()->width();
  int unit = width / 125;
  int sum = 0;
  for (int c = 0; c < kPortColumns; ++c) {
    int w = kBaseWidths[c] / 10 * unit;
    sum += w;
    setColumnWidth(c, w);
  }
  if (width > sum) setColumnWidth(15, kBaseWidths[15] / 10 * unit + width - sum - 5);
}

void PortListView::resizeEvent(QResizeEvent* event) {
  QTableView::resizeEvent(event);
  Layout();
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
