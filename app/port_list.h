// The port list: a table model over PortRows and a view that paints rows as the station shows
// them (row and cell colours, two centred lines, a blue frame on the selected busy port).
#pragma once

#include <QAbstractTableModel>
#include <QFontMetrics>
#include <QHash>
#include <QStringList>
#include <QStyledItemDelegate>
#include <QTableView>
#include <functional>

#include "app/port_rows.h"
#include "settings/record.h"

namespace kestrum {

QColor FromColorRef(int32_t colorRef);

class PortListModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  explicit PortListModel(PortRows* rows, QObject* parent = nullptr) : QAbstractTableModel(parent), rows_(rows) {}
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  void RowsChanged(const StatusEffects& fx);
  void Rebuilt();            // the row count changed
  void HeadersChanged();     // language switch

 private:
  PortRows* rows_;
};

// A cell's text as the lines it shows: word-wrapped to the width, a word too long for a line cut
// with an ellipsis (a path in its middle, so both ends stay readable), at most maxLines lines, the
// last one ending in an ellipsis when more text was left.
QStringList FitCellText(const QString& text, const QFontMetrics& metrics, int width, int maxLines);

// Where a cell's text goes: this far in from the cell's left and right edges, and measured this
// much narrower still, since measured and drawn advances differ by a pixel or two with hinting.
constexpr int kCellTextLeft = 5;
constexpr int kCellTextRight = 2;
constexpr int kCellTextSlack = 3;
// The lines a cell (its rectangle as the view gives it) shows of a text in this font on this device.
QStringList CellLines(const QString& text, const QFont& font, QPaintDevice* device, const QRect& cell);
// The column width whose cells show a line of this advance whole (the grid line included).
int ColumnWidthFor(int textAdvance);

// The font a settings record describes, what it leaves open taken from the fallback.
QFont ListFontOf(const LogFontW& description, const QFont& fallback);

class PortListDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void ForgetFits() { fitted_.clear(); }

 private:
  // Reports repaint the same texts again and again: fitting is done once per text and size.
  mutable QHash<QString, QStringList> fitted_;
};

class PortListView : public QTableView {
  Q_OBJECT
 public:
  // isPortIdle answers whether no worker holds the row's port.
  PortListView(PortRows* rows, std::function<bool(int)> isPortIdle, QWidget* parent = nullptr);
  // Fits 16 rows into the height and scales the columns to the width; follows every font change.
  void Layout();
  // The list's font before a settings record gives it one.
  static QFont DefaultFont();
  // What the status column must show whole: a status word over an elapsed time.
  static const QStringList& StatusSamples();
  static constexpr int kBaseWidths[kPortColumns] = {40, 40, 80, 60, 60, 60, 70, 130, 70,
                                                     80, 70, 80, 60, 100, 60, 140, 50};

 signals:
  void rowDoubleClicked(int row);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  PortRows* rows_;
  std::function<bool(int)> isPortIdle_;
  PortListDelegate* delegate_ = nullptr;
};

}  // namespace kestrum
