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
// How many lines a cell of this text width takes for text, wrapped as FitCellText wraps it; -1
// when a word does not fit the width at all.
int LinesNeeded(const QString& text, const QFontMetrics& metrics, int width);
// The narrowest text width that shows text whole in at most maxLines lines.
int NarrowestWhole(const QString& text, const QFontMetrics& metrics, int maxLines);
// Whether a cell (its rectangle as the view gives it) shows text whole, nothing cut.
bool CellShowsWhole(const QString& text, const QFont& font, QPaintDevice* device, const QRect& cell);

// How the list lays out its columns: the font (the list's own, or a more compact one when the
// identification cells would not fit whole), the row height and each column's width.
struct ColumnPlan {
  QFont font;
  int rowHeight = 0;
  int widths[kPortColumns] = {};
  bool whole = false;  // every identification cell whole; else the narrowest font, cut cells shown in tool tips
};
// Sizes the columns from their content: each identification column (0 to 14) and the status
// column (16) gets the narrowest width that shows every cell of it whole in the lines a row has;
// when they do not fit the width, the font shrinks (down to three quarters of its size, at
// least 10 pixels). What is left goes to the headers, then to single lines, then to the
// Process/Info column (15), which takes the rest. needs caches NarrowestWhole by text and font.
ColumnPlan PlanColumns(const PortRows& rows, const QFont& base, const QFont& headerFont, QPaintDevice* device,
                       int width, int bodyHeight, QHash<QString, int>& needs);

// The font a settings record describes, what it leaves open taken from the fallback.
QFont ListFontOf(const LogFontW& description, const QFont& fallback);

class PortListDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  // A cell that shows its text cut has the whole text as its tool tip.
  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override;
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
  // Fits 16 rows into the height and sizes the columns from their content (PlanColumns);
  // follows every font change and every change of the rows.
  void Layout();
  // The font the settings give the list; font() is the one in use, more compact when needed.
  const QFont& ListFont() const { return baseFont_; }
  // The list's font before a settings record gives it one.
  static QFont DefaultFont();
  // What the status column must show whole: a status word over an elapsed time.
  static const QStringList& StatusSamples();

 signals:
  void rowDoubleClicked(int row);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                   const QList<int>& roles = QList<int>()) override;
  void reset() override;

 private:
  void ScheduleLayout();
  QFont baseFont_;
  QHash<QString, int> needs_;
  bool laying_ = false;
  bool layoutPending_ = false;
  PortRows* rows_;
  std::function<bool(int)> isPortIdle_;
  PortListDelegate* delegate_ = nullptr;
};

}  // namespace kestrum
