// The H2 capacity test: fill the free space with test files whose every sector holds the pattern
// of its position, read them back and compare every sector. It catches fake-capacity drives
// (aliased or dropped writes), unreadable sectors and silent corruption.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "platform/app_env.h"
#include "platform/text.h"
#include "fs/volume.h"
#include "worker/items/h2_guard.h"
#include "worker/items/h2_roads.h"
#include "worker/i2c_object.h"
#include "worker/item_texts.h"
#include "worker/patterns/h2_pattern.h"

namespace kestrum {

namespace {

constexpr uint32_t kStrDiskNotReady = 3028;
constexpr uint32_t kStrH2WriteFail = 3029;
constexpr uint32_t kStrH2ReadFail = 3030;
constexpr uint32_t kWriteChunk = 1u << 20;
constexpr uint32_t kReadChunk = 65536;
constexpr uint32_t kChunksPerMb = kWriteChunk / kReadChunk;
constexpr uint32_t kSectorsPerReadChunk = kReadChunk / h2::kSectorBytes;
constexpr int32_t kDetailLines = 100;
// ENOSPC this close to the planned end is the volume's own bookkeeping, not a lost megabyte.
constexpr uint64_t kFullSlackMb = 2;

using Clock = std::chrono::steady_clock;

// The differing sectors of one read chunk, by index in the chunk.
struct DifferingSectors {
  uint32_t index[kSectorsPerReadChunk];
  uint32_t count = 0;
  static void Add(std::size_t i, void* self) {
    auto* d = static_cast<DifferingSectors*>(self);
    if (d->count < kSectorsPerReadChunk) d->index[d->count++] = static_cast<uint32_t>(i);
  }
};

uint32_t FileCount(uint64_t mb) { return static_cast<uint32_t>((mb + 1023) / 1024); }

std::string PercentText(uint64_t done, uint64_t total) {
  return std::to_string(total == 0 ? 0 : done * 100 / total) + "%";
}

double Speed(uint64_t mb, double ioMs) { return ioMs <= 0 ? 0.0 : static_cast<double>(mb) / (ioMs / 1000.0); }

// The I/O time of a phase and its once-a-second reports.
struct PhaseClock {
  double ioMs = 0;
  Clock::time_point lastReport = Clock::now();
  template <typename F>
  auto Time(F op) {
    const auto start = Clock::now();
    auto r = op();
    ioMs += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return r;
  }
  bool Due() {
    const auto now = Clock::now();
    if (ioMs < 1000 || now - lastReport < std::chrono::milliseconds(1000)) return false;
    lastReport = now;
    return true;
  }
};

}  // namespace

std::string CI2CObject::WorkerToken() const {
  // Slot and generation: a token that names this worker and no later one on the same slot.
  const uint32_t slot = static_cast<uint32_t>(const_cast<CI2CObject*>(this)->GetIndex() + 1) & 0xFF;
  char token[16];
  std::snprintf(token, sizeof token, "%02X%06X", slot, workerGeneration & 0xFFFFFF);
  return token;
}

int32_t CI2CObject::H2Progress(int32_t code, const std::string* writeText, const std::string* readText,
                               const std::string* percent, uint32_t sectors) {
  if (GetStop() != 0) {
    PostRow(LoadResString(kStrUserStopped).c_str(), "Fail", kColorRed, kColorKeep);
    return 0;
  }
  if (code >= 0) {
    if (writeText) {
      h2WriteSummary = *writeText;
      PostRow(writeText->c_str(), percent ? percent->c_str() : nullptr, kColorKeep, kColorKeep);
    } else if (readText) {
      h2ReadSummary = *readText;
      PostRow(readText->c_str(), percent ? percent->c_str() : nullptr, kColorKeep, kColorKeep);
    }
    return 1;
  }
  if (writeText) {
    AppendLog(*writeText);
    PostRow(writeText->c_str(), nullptr, kColorRed, kColorKeep);
    return 0;
  }
  if (readText) {
    // Counted exactly; rows past the detail lines would only hold up the drive and the window.
    if (h2DetailLines < kDetailLines) {
      ++h2DetailLines;
      AppendLog(*readText + "{{Detail}} " + WorkerToken());
      PostRow(readText->c_str(), nullptr, kColorRed, kColorKeep);
    }
    h2ErrorCount += static_cast<int32_t>(sectors);
    h2ErrorSeen = 1;
  }
  return Settings().stopIfFail == 0 ? 1 : 0;
}

int32_t CI2CObject::H2WriteFiles(H2Road& road, uint64_t* mb) {
  const uint64_t M = *mb;
  AlignedBuffer buffer(kWriteChunk);
  PhaseClock clock;
  uint64_t D = 0;
  const auto report = [&](bool always) {
    if (!always && !clock.Due()) return 1;
    const std::string text = FormatWideBuffer("Write %llu MB, Speed %0.2f MB/s", static_cast<unsigned long long>(D),
                                              static_cast<double>(static_cast<float>(Speed(D, clock.ioMs))));
    const std::string pct = PercentText(D, M);
    return H2Progress(0, &text, nullptr, &pct, 0);
  };
  for (uint32_t n = 1; n <= FileCount(M); ++n) {
    if (!clock.Time([&] { return road.OpenWrite(n); })) return 0;
    const uint64_t fileMb = std::min<uint64_t>(1024, M - (n - 1) * 1024ull);
    for (uint64_t m = 0; m < fileMb; ++m) {
      const uint64_t offset = m * h2::kMiB;
      h2::Fill(h2::SectorOffset(n, 0) + offset, std::span<uint8_t>(buffer.data, kWriteChunk));
      if (!clock.Time([&] { return road.WriteAt(offset, buffer.data, kWriteChunk); })) {
        if (road.LastWriteWasFull() && M - D <= kFullSlackMb) {
          // The volume took less than its free space promised: the test covers what it holds.
          AppendLog(FormatWideBuffer("H2: the volume was full after %llu MB of %llu MB; the test covers %llu MB",
                                     static_cast<unsigned long long>(D), static_cast<unsigned long long>(M),
                                     static_cast<unsigned long long>(D)));
          road.Close();
          if (m == 0) road.Delete(n);
          *mb = D;
          report(true);
          return 1;
        }
        const std::string text = FormatWideBuffer("Write error at %u.h2w offset at %lluMB fail!", n,
                                                  static_cast<unsigned long long>(D));
        if (H2Progress(-1, &text, nullptr, nullptr, 0) == 0) {
          road.Close();
          return 0;
        }
      }
      ++D;
      // A stop ends the phase at its next megabyte, not only at a report a fast drive may never reach.
      if ((GetStop() != 0 ? H2Progress(0, nullptr, nullptr, nullptr, 0) : report(false)) == 0) {
        road.Close();
        return 0;
      }
    }
    clock.Time([&] {
      road.Close();
      return 0;
    });
  }
  report(true);
  return 1;
}

int32_t CI2CObject::H2ReadVerifyFiles(H2Road& road, uint64_t M) {
  // A megabyte is read in one call and compared by chunks: every volume call takes the device's
  // busy marker, and at 64 KiB a call that share of the work grows with the drives testing at
  // once. A megabyte that does not come whole is read again chunk by chunk, so that each error
  // names its chunk as before.
  AlignedBuffer buffer(kWriteChunk);
  std::fill(buffer.data, buffer.data + kWriteChunk, uint8_t{0xA5});
  PhaseClock clock;
  uint64_t D = 0;
  const auto report = [&](uint64_t mbShown, uint64_t pctDone) {
    const std::string text =
        FormatWideBuffer("Read %llu MB, Speed %0.1f MB/s", static_cast<unsigned long long>(mbShown),
                         static_cast<double>(static_cast<float>(Speed(mbShown, clock.ioMs))));
    const std::string pct = PercentText(pctDone, M);
    return H2Progress(0, nullptr, &text, &pct, 0);
  };
  // A failed read counts once in the error count, like one differing sector; kb is the chunk's
  // offset in the file.
  const auto readError = [&](uint32_t n, uint64_t kb) {
    const std::string text = FormatWideBuffer("Read error at %u.h2w offset at %lluMB + %llu kb fail!", n,
                                              static_cast<unsigned long long>(D), static_cast<unsigned long long>(kb));
    return H2Progress(-1, nullptr, &text, nullptr, 1) != 0;
  };
  bool noted = false;
  for (uint32_t n = 1; n <= FileCount(M); ++n) {
    const bool opened = clock.Time([&] { return road.OpenRead(n); });
    if (!noted) {
      noted = true;
      if (const std::string note = road.TakeNote(); !note.empty()) AppendLog(note);
    }
    if (!opened) return 0;
    const uint64_t fileMb = std::min<uint64_t>(1024, M - D);
    for (uint64_t m = 0; m < fileMb; ++m) {
      const uint64_t mbOffset = m * kWriteChunk;
      const int64_t whole = clock.Time([&] { return road.ReadAt(mbOffset, buffer.data, kWriteChunk); });
      // Bytes read per chunk; bytes the drive did not give are an earlier megabyte's, whose
      // sectors begin with other offsets, or the poison above: they never pass for this one's.
      int64_t got[kChunksPerMb];
      bool chunkFailed = false;
      for (uint32_t c = 0; c < kChunksPerMb; ++c) {
        got[c] = static_cast<int64_t>(kReadChunk);
        if (whole == static_cast<int64_t>(kWriteChunk)) continue;
        uint8_t* slot = buffer.data + std::size_t{c} * kReadChunk;
        got[c] = clock.Time([&] { return road.ReadAt(mbOffset + c * kReadChunk, slot, kReadChunk); });
        if (got[c] == static_cast<int64_t>(kReadChunk)) continue;
        // A short read before the expected end loses the rest of the chunk like a failed one.
        chunkFailed = true;
        if (!readError(n, (m * kChunksPerMb + c) * (kReadChunk / 1024))) {
          road.Close();
          return 0;
        }
      }
      // The megabyte failed once and read whole the second time: the drive still failed a read.
      if (whole != static_cast<int64_t>(kWriteChunk) && !chunkFailed &&
          !readError(n, m * kChunksPerMb * (kReadChunk / 1024))) {
        road.Close();
        return 0;
      }
      for (uint32_t c = 0; c < kChunksPerMb; ++c) {
        const uint64_t chunk = m * kChunksPerMb + c;
        const uint32_t sectors = got[c] > 0 ? static_cast<uint32_t>(got[c]) / h2::kSectorBytes : 0;
        // One compare per chunk; only differing sectors come back, in order.
        DifferingSectors differing;
        h2::Compare(h2::SectorOffset(n, chunk * kSectorsPerReadChunk),
                    std::span<const uint8_t>(buffer.data + std::size_t{c} * kReadChunk,
                                             std::size_t{sectors} * h2::kSectorBytes),
                    &DifferingSectors::Add, &differing);
        for (uint32_t k = 0; k < differing.count; ++k) {
          const uint32_t s = differing.index[k];
          const std::string text = FormatWideBuffer("Verify data at %u.h2w offset at %lluMB, at %llu sector fail!", n,
                                                    static_cast<unsigned long long>(D),
                                                    static_cast<unsigned long long>(chunk * kSectorsPerReadChunk + s));
          if (H2Progress(-2, nullptr, &text, nullptr, 1) == 0) {
            road.Close();
            return 0;
          }
        }
      }
      ++D;
      if ((GetStop() != 0 ? H2Progress(0, nullptr, nullptr, nullptr, 0) : clock.Due() ? report(D, D) : 1) == 0) {
        road.Close();
        return 0;
      }
    }
    road.Close();
  }
  report(M, M);
  return 1;
}

uint64_t CI2CObject::OpenH2File(H2Road& road, uint64_t totalMb, bool* complete) {
  uint64_t mb = 0;
  *complete = true;
  uint32_t found = 0;
  int64_t lastSize = 0;
  for (uint32_t n = 1; n <= FileCount(totalMb) + 1; ++n) {
    const int64_t size = road.FileSize(n);
    if (size < 0) break;
    // Every file but the last holds exactly 1 GiB; the last whole sectors (f3write ends its
    // last file where the volume is full).
    if (found > 0 && lastSize != static_cast<int64_t>(h2::kFileBytes)) *complete = false;
    if (size < static_cast<int64_t>(h2::kMiB) || size % h2::kSectorBytes != 0 ||
        size > static_cast<int64_t>(h2::kFileBytes))
      *complete = false;
    ++found;
    lastSize = size;
    mb += static_cast<uint64_t>(size) / h2::kMiB;
  }
  if (found == 0) *complete = false;
  return mb;
}

int32_t CI2CObject::RunH2Test(int32_t fileSystem) {
  const SettingsRecord& s = Settings();
  h2WriteSummary.clear();
  h2ReadSummary.clear();
  h2ErrorCount = 0;
  h2DetailLines = 0;

  std::unique_ptr<H2Road> road;
  if (fileSystem == 1) {
    const std::string root = HostVolumeRoot();
    if (!root.empty()) road = MakeHostH2Road(root);
  } else if (volume_ && volume_->Holder()) {
    road = MakeOwnH2Road(volume_->Holder());
  }
  uint64_t freeBytes = 0, totalBytes = 0;
  if (!road || !road->FreeSpace(&freeBytes, &totalBytes)) {
    const std::string text = LoadResString(kStrDiskNotReady);
    AppendLog(text + "!");
    PostRow(text.c_str(), nullptr, kColorKeep, kColorKeep);
    return -1;
  }
  const uint64_t freeMb = freeBytes / h2::kMiB, totalMb = totalBytes / h2::kMiB;
  uint64_t size = s.h2CapacityMb == 0 ? freeMb : std::min<uint64_t>(s.h2CapacityMb, freeMb);

  const auto failed = [&](uint32_t textId, const std::string& summary) -> int32_t {
    AppendLog(summary);
    const std::string T = LoadResString(textId);
    if (GetStop() != 0) {
      const std::string U = LoadResString(kStrUserStopped);
      AppendLog(T + ", " + U + "!");
      PostRow((T + ", " + U).c_str(), nullptr, kColorKeep, kColorKeep);
    } else {
      AppendLog(T);
      PostRow(T.c_str(), nullptr, kColorKeep, kColorKeep);
    }
    return -1;
  };

  bool complete = false;
  uint64_t existing = OpenH2File(*road, totalMb, &complete);
  if (!complete && road->FileSize(1) >= 0) {
    // Files of a test that did not finish prove nothing: they go, and a whole test runs.
    AppendLog("H2: the test files on the drive are not those of a complete test; they are deleted");
    for (uint32_t n = 1; road->FileSize(n) >= 0; ++n) {
      if (!road->Delete(n)) {
        AppendLog("H2: " + std::to_string(n) + ".h2w cannot be deleted");
        return failed(kStrH2WriteFail, h2WriteSummary);
      }
    }
    if (!road->FreeSpace(&freeBytes, &totalBytes)) return failed(kStrH2WriteFail, h2WriteSummary);
    size = s.h2CapacityMb == 0 ? freeBytes / h2::kMiB : std::min<uint64_t>(s.h2CapacityMb, freeBytes / h2::kMiB);
    existing = 0;
  }

  const bool wrote = existing == 0;
  if (wrote) {
    // On the own volume the test also watches the sectors the volume keeps for itself and the
    // data of the files already on it: a drive that wraps its missing tail onto them overwrites
    // them with test data, which the test files' own read-back need not notice.
    std::optional<H2VolumeGuard> guard;
    CVolumeHolder* holder = fileSystem != 1 && volume_ ? volume_->Holder() : nullptr;
    if (CFileSystem* mounted = holder ? holder->Volume() : nullptr; mounted && channel_) {
      guard.emplace(*channel_, sectorIo_, *mounted);
      if (std::string why; !guard->Armed(&why)) AppendLog("H2: the volume's own sectors are not watched: " + why);
    }
    if (H2WriteFiles(*road, &size) == 0) return failed(kStrH2WriteFail, h2WriteSummary);
    if (std::string why; guard && !guard->Unchanged(&why)) {
      AppendLog(h2WriteSummary);
      AppendLog("H2: " + why + " while the test wrote its files: the drive holds fewer sectors than it reports");
      const std::string row = "H2 Verify fail, fake capacity!";
      AppendLog(row);
      PostRow(row.c_str(), nullptr, kColorKeep, kColorKeep);
      return -1;
    }
    if (H2ReadVerifyFiles(*road, size) == 0) return failed(kStrH2ReadFail, h2ReadSummary);
  } else {
    const uint64_t verify = size != 0 && size < existing ? size : existing;
    if (H2ReadVerifyFiles(*road, verify) == 0) return failed(kStrH2ReadFail, h2ReadSummary);
  }

  if (wrote) AppendLog(h2WriteSummary);
  AppendLog(h2ReadSummary);
  // This test's own errors decide it.
  if (h2ErrorCount != 0) {
    AppendLog(FormatWideBuffer("H2 Verify fail, error sectors:%d !", h2ErrorCount));
    const std::string row = h2ErrorCount % 2 == 0
                                ? FormatWideBuffer("H2 Verify fail, total %d kb lost!", h2ErrorCount / 2)
                                : FormatWideBuffer("H2 Verify fail, total %0.1f kb lost!", h2ErrorCount * 0.5);
    PostRow(row.c_str(), nullptr, kColorKeep, kColorKeep);
    return -1;
  }
  AppendLog("H2 test complete!");
  return 0;
}

}  // namespace kestrum
