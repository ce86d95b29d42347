// The controller help text beside the commands: its tab-separated columns laid out on narrow tab
// stops and wrapped at the panel's edge, the separator line cut to the width, so nothing of it
// runs past the panel.
#pragma once

#include <QFrame>
#include <QString>

namespace kestrum {

class HelpText : public QFrame {
  Q_OBJECT
 public:
  explicit HelpText(QWidget* parent = nullptr);
  void setText(const QString& text);
  QString text() const { return text_; }
  // The height the text needs at this width.
  int heightForWidth(int width) const override;
  bool hasHeightForWidth() const override { return true; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int Layout(class QPainter* painter, int width) const;
  QString text_;
};

}  // namespace kestrum
