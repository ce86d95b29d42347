/*
 * Measures and paints the help text through one routine, Layout, which heightForWidth runs without
 * a painter and paintEvent with one, so both step through the same lines at the given width.
 */
#include "app/help_text.h"

#include <QPainter>
#include <QTextOption>

namespace kestrum {

HelpText::HelpText(QWidget* parent) : QFrame(parent) {
  setFrameShape(QFrame::Box);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

void HelpText::setText(const QString& text) {
  text_ = text;
  // New text may need another height, so the parent layout must ask again; update() alone would
  // repaint at the old size.
  updateGeometry();
  update();
}

// Lays the text out line by line from the top; draws when painter is set. Returns the height used.
int HelpText::Layout(QPainter* painter, int width) const {
  const QFontMetrics fm(font());
  QTextOption option(Qt::AlignLeft);
  option.setTabStopDistance(fm.horizontalAdvance(QString(4, ' ')));
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  const int margin = 3;
  int y = margin;
  for (const QString& line : text_.split('\n')) {
    // Only dashes, as in "-----", make a separator, which takes one line and is never wrapped. The
    // empty line is excluded because its counts, 0 and 0, would match.
    const bool separator = !line.isEmpty() && line.count('-') == line.size();
    QRectF box(margin, y, width - 2 * margin, 10000);
    QRectF used;
    if (separator) {
      used = QRectF(box.topLeft(), QSizeF(box.width(), fm.lineSpacing()));
      if (painter) painter->drawText(used, Qt::AlignLeft | Qt::TextSingleLine,
                                     fm.elidedText(line, Qt::ElideNone, static_cast<int>(box.width())));
    } else {
      used = fm.boundingRect(box.toRect(), Qt::TextWordWrap | Qt::TextExpandTabs, line);
      if (painter) painter->drawText(box, line, option);
    }
    y += std::max(fm.lineSpacing(), static_cast<int>(used.height()));
  }
  // Both margins count: three unwrapped lines at a spacing of 15 give 3 + 45 + 3 = 51.
  return y + margin;
}

int HelpText::heightForWidth(int width) const { return Layout(nullptr, width); }

void HelpText::paintEvent(QPaintEvent* event) {
  QFrame::paintEvent(event);
  QPainter painter(this);
  // Keeps text off the frame's border when the widget is shorter than the text needs.
  painter.setClipRect(contentsRect());
  Layout(&painter, width());
}

}  // namespace kestrum
