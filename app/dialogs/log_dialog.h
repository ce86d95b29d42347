// The log window (a port's log, modeless, reused for every later log) and the compare window a
// "{{Detail}}" link opens: the sector the test wrote beside the sector the drive holds now, the
// differing bytes in red. The log is put into the window in slices from the event loop, so a log
// of many megabytes never holds the window up; the re-read runs off the window's thread and its
// answer is shown only while the window is still there.
#pragma once

#include <QAbstractTableModel>
#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTableView>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/dialogs/dialog_services.h"
#include "app/dialogs/log_model.h"

namespace kestrum {

// Re-reads the sector a link names and computes what the test wrote there (ExpectedSector),
// both off the window's thread; done is called later on the window's thread (possibly never,
// when the station stops first).
using DetailReader = std::function<void(const DetailRequest& request, bool factoryDriver,
                                        std::function<void(DetailReadResult)> done)>;

struct LogDialogOptions {
  DialogServices* services = nullptr;  // null: Qt's boxes and choosers
  DetailReader reader;                 // unset: every link reports "Read Data fail!"
  // Shows the compare window; unset: runs CH2DataDialog modally.
  std::function<void(QWidget* parent, const SectorBytes& written, const SectorBytes& read)> showCompare;
};

class CLogDialog : public QDialog {
  Q_OBJECT
 public:
  explicit CLogDialog(LogDialogOptions options, QWidget* parent = nullptr);
  // Replaces the content; the settings the H2 and copy-machine lines were written under.
  void SetLogText(const QString& text, bool factoryDriver, uint32_t h5InitData, uint32_t h5Length);
  // The whole log as shown ("\n" line ends), also while it is still being put in.
  QString Text() const { return QString::fromStdU16String(text_); }
  bool Loading() const { return loadPos_ < text_.size(); }
  const std::vector<std::size_t>& Links() const { return links_; }
  bool ReadPending() const { return readPending_; }
  QPlainTextEdit* Editor() const { return edit_; }
  // A left click on the character at pos of the text (as the mouse would give it).
  void ClickAt(std::size_t pos);
  // Puts in the rest of the log at once (tests and screenshots).
  void FinishLoading();

 signals:
  void loaded();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void LoadSlice();
  void OnLink(std::size_t linkPos);
  void OnReadDone(const DetailReadResult& result);

  LogDialogOptions options_;
  DialogServices* services_;
  QPlainTextEdit* edit_;
  QLabel* status_;
  QTimer loadTimer_;
  std::u16string text_;
  std::size_t loadPos_ = 0;
  std::size_t nextLink_ = 0;
  std::vector<std::size_t> links_;
  bool factoryDriver_ = false;
  uint32_t h5InitData_ = 0;
  uint32_t h5Length_ = 0;
  bool readPending_ = false;
};

// One grid of the compare window: its own sector, red where it differs from the other one.
class CH2ListModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  CH2ListModel(const CompareModel& compare, bool written, QObject* parent = nullptr);
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  const CompareModel* compare_;
  bool written_;
};

class CH2DataDialog : public QDialog {
  Q_OBJECT
 public:
  CH2DataDialog(const SectorBytes& written, const SectorBytes& read, DialogServices* services = nullptr,
                QWidget* parent = nullptr);
  const CompareModel& Compare() const { return compare_; }
  QTableView* WrittenList() const { return writtenList_; }
  QTableView* ReadList() const { return readList_; }
  // Save of one sector (1080 written, 1081 read): the chosen file gets the 512 bytes.
  void Save(bool written);

 private:
  CompareModel compare_;
  DialogServices* services_;
  QTableView* writtenList_;
  QTableView* readList_;
};

}  // namespace kestrum
