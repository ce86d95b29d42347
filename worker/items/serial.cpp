// The serial-number item: the number is chosen and its progress committed under the
// serial-number lock, then written to the drive outside it.
#include <sys/stat.h>

#include "platform/text.h"
#include "settings/settings.h"
#include "worker/i2c_object.h"
#include "worker/protocol/param_block.h"
#include "worker/items/serial_number.h"

namespace kestrum {

namespace {

std::u16string Cut(std::u16string text, std::size_t n) {
  if (text.size() > n) text.resize(n);
  return text;
}

// Column A of a workbook, parsed once per version of the file: every drive reads it under the
// serial-number lock, so a large workbook parsed per drive would hold up every other draw. A read
// that fails (a reader that hangs until its time-out, a file too big for it) is remembered too,
// for the drives of the same run: until the file changes (another file, size or time) or the
// settings are applied again, the next drives fail at once with the same reason instead of each
// paying for it in turn. Called with SerialNumberLock held (which guards the cache). A draw shares
// the cached column rather than copying it.
using Column = std::shared_ptr<const std::vector<std::string>>;
Column CachedColumnA(const std::string& path, ListKind kind, std::string* error) {
  struct Entry {
    dev_t device;
    ino_t inode;
    off_t size;
    struct timespec mtime;
    ListKind kind;
    uint64_t generation;  // of the settings, for a failure
    Column column;        // null: the read failed
    std::string error;
  };
  static std::optional<Entry> cache;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    auto column = ReadSheetColumnA(path, kind, error);
    return column ? std::make_shared<const std::vector<std::string>>(std::move(*column)) : nullptr;
  }
  const uint64_t generation = WorkerSettings::Instance().Generation();
  if (cache && cache->device == st.st_dev && cache->inode == st.st_ino && cache->size == st.st_size &&
      cache->mtime.tv_sec == st.st_mtim.tv_sec && cache->mtime.tv_nsec == st.st_mtim.tv_nsec && cache->kind == kind) {
    if (cache->column) return cache->column;
    if (cache->generation == generation) {
      *error = cache->error +
               " (found by an earlier drive of this run; the file is read again once it changes or the settings are "
               "applied again)";
      return nullptr;
    }
  }
  std::string why;
  auto column = ReadSheetColumnA(path, kind, &why);
  if (!column) {
    *error = why;
    cache = Entry{st.st_dev, st.st_ino, st.st_size, st.st_mtim, kind, generation, nullptr, why};
    return nullptr;
  }
  Column shared = std::make_shared<const std::vector<std::string>>(std::move(*column));
  cache = Entry{st.st_dev, st.st_ino, st.st_size, st.st_mtim, kind, generation, shared, {}};
  return shared;
}

// The next number of the list file; advances the progress. false with *error when the list is
// used up or cannot be read.
bool TakeListNumber(const SettingsRecord& s, SerialProgress& progress, std::u16string* serial,
                    std::string* error) {
  const std::string path = FieldTextUtf8(s.snListPath);
  const ListKind kind = ListKindOf(FieldText(s.snListExt));
  if (kind == ListKind::Text) {
    const auto file = ReadListFile(path, error);
    const auto entry = file ? TextListLine(*file, progress.snListTextOffset, error) : std::nullopt;
    if (!entry) return false;
    *serial = Utf8ToUtf16(entry->serial);
    progress.snListTextOffset = entry->nextOffset;
    progress.snListRow += 1;
    return true;
  }
  if (kind == ListKind::Xls || kind == ListKind::Xlsx) {
    const auto column = CachedColumnA(path, kind, error);
    if (!column) return false;
    // An empty cell ends the list, as the end of a text list does.
    if (progress.snListRow >= column->size() || (*column)[progress.snListRow].empty()) {
      *error = "the serial-number list is used up at row " + std::to_string(progress.snListRow + 1);
      return false;
    }
    *serial = Utf8ToUtf16((*column)[progress.snListRow]);
    progress.snListRow += 1;
    progress.snListTextOffset = 0;
    return true;
  }
  *error = "serial-number list \"" + path + "\": unknown kind \"" + FieldTextUtf8(s.snListExt) + "\"";
  return false;
}

}  // namespace

int32_t CI2CObject::ModifySerialNumber() {
  const SettingsRecord& s = Settings();
  WorkerSettings& shared = WorkerSettings::Instance();
  SerialProgressJournal& journal = SerialProgressJournal::Instance();
  const bool fromList = s.snFromFile != 0;
  const bool counter = !fromList && s.snMode != kSnModeAuto && s.snMode != kSnModeFixed;
  std::u16string serial;
  std::string error;
  SerialProgress progress;
  uint64_t ticket = 0;
  const auto draw = [&](SerialProgress& p, std::string* why) {
    if (fromList) return TakeListNumber(s, p, &serial, why);
    SerialGenerator g(s.snMode, s.snCharset, FieldText(s.snHeader), counter ? p.snValue : FieldText(s.snValue));
    const bool ok = MakeSerialNumber(GetIndex(), g, &serial, why);
    p.snValue = Cut(g.GetValue(), kSerialMaxChars);
    return ok;
  };
  const std::string linked = FieldTextUtf8(s.linkedCfgPath);
  if (!linked.empty()) {
    // The line's position lives in the linked file, which other stations may share: taken and
    // advanced there under its lock, before the number goes to the drive.
    std::lock_guard lock(SerialNumberLock());
    if (!shared.DrawFromLinkedFile(linked, fromList || counter, draw, &progress, &error)) {
      AppendLog("S/N: " + error);
      return -1;
    }
  } else {
    std::lock_guard lock(SerialNumberLock());
    // The position and the counter come from the shared progress (or the one staged for the
    // files), never from this command's copy: another worker may have advanced them since.
    progress = journal.Base([&] { return shared.CurrentSerialProgress(); });
    if (!draw(progress, &error)) {
      AppendLog("S/N: " + error);
      return -1;
    }
    if (fromList || counter) ticket = journal.Stage(progress);
  }
  // Written before the number leaves this call: a crash after this point loses a number, it
  // never hands one out twice.
  if (ticket != 0) {
    error.clear();
    if (!journal.WaitCommitted(ticket, &error)) {
      AppendLog("S/N: the serial-number progress was not saved: " + error);
      return -1;
    }
    if (!error.empty()) AppendLog("S/N: " + error);
  }
  // Reported after the lock: no worker's draw waits for the window.
  if (fromList) {
    PostData(nullptr, "!SNnum", static_cast<int32_t>(progress.snListRow),
             static_cast<int32_t>(progress.snListTextOffset));
  }
  if (!channel_) return -1;
  const std::string text = Utf16ToUtf8(Cut(serial, kSerialMaxChars));
  if (kestrum::ModifySerialNumber(*channel_, text) < 0) {
    AppendLog("S/N: " + text + " was not written");
    return -1;
  }
  return 0;
}

int32_t CI2CObject::VerifySerialNumber() {
  const SettingsRecord& s = Settings();
  SerialProgressJournal& journal = SerialProgressJournal::Instance();
  const std::u16string header = FieldText(s.snHeader);
  // The check is by the rule, also in list mode (the list is not consulted): a drive written on
  // another station, or before the list was reset, verifies by its head and length.
  const bool counter = s.snMode != kSnModeAuto && s.snMode != kSnModeFixed;
  std::u16string expected;
  uint64_t ticket = 0;
  const auto draw = [&](SerialProgress& p, std::string* why) {
    SerialGenerator g(s.snMode, s.snCharset, header, counter ? p.snValue : FieldText(s.snValue));
    const bool ok = MakeSerialNumber(GetIndex(), g, &expected, why);
    p.snValue = Cut(g.GetValue(), kSerialMaxChars);
    return ok;
  };
  const std::string linked = FieldTextUtf8(s.linkedCfgPath);
  if (!linked.empty()) {
    std::lock_guard lock(SerialNumberLock());
    std::string error;
    // In Increase mode each check takes a value of the counter, as a write does.
    if (!WorkerSettings::Instance().DrawFromLinkedFile(linked, counter, draw, nullptr, &error)) {
      AppendLog("Verify S/N: " + error);
      return -1;
    }
  } else {
    std::lock_guard lock(SerialNumberLock());
    SerialProgress progress = journal.Base([] { return WorkerSettings::Instance().CurrentSerialProgress(); });
    std::string error;
    if (!draw(progress, &error)) {
      AppendLog("Verify S/N: " + error);
      return -1;
    }
    if (counter) ticket = journal.Stage(progress);
  }
  if (ticket != 0) {
    std::string error;
    if (!journal.WaitCommitted(ticket, &error)) {
      AppendLog("Verify S/N: the serial-number progress was not saved: " + error);
      return -1;
    }
    if (!error.empty()) AppendLog("Verify S/N: " + error);
  }
  if (!channel_) return -1;
  ParamBlock block;
  if (ReadParamBlockInSequence(*channel_, block) < 0) return -1;
  const std::size_t n = std::min<std::size_t>(2 * expected.size(), 2 * kSerialMaxChars);
  if (block.bytes[ParamBlock::kSerialDescLength] != n + 2) {
    AppendLog("Verify S/N: the serial number's length differs from the rule's");
    return -1;
  }
  // The head is compared; the rest of the number is the drive's own.
  const std::size_t text = std::size_t{block.Word(ParamBlock::kSerialDescOffset)} + 2;
  const std::size_t head = std::min(header.size(), expected.size());
  if (text + 2 * head > ParamBlock::kSize) return -1;
  for (std::size_t i = 0; i < head; ++i)
    if (vendor::GetLe16(&block.bytes[text + 2 * i]) != static_cast<uint16_t>(expected[i])) {
      AppendLog("Verify S/N: the serial number does not begin with the rule's head");
      return -1;
    }
  return 0;
}

}  // namespace kestrum
