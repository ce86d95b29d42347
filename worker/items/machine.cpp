// The Test As Machine item: the counting word pattern written over the drive's sectors below any
// file system, read back and compared, the way a duplicating machine uses the medium. The first
// transfer that differs ends the test with a detail line per differing sector (at most 100; the
// count stays exact) and the transfer's expected and read data in the port's folder.
//
// A pattern that repeats within the area tested cannot tell one address from another: the log
// says so, since a drive that maps high sectors onto low ones then passes.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "platform/text.h"
#include "worker/i2c_object.h"
#include "worker/items/owner_file.h"
#include "worker/patterns/machine_pattern.h"

namespace kestrum {

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kDefaultTransfer = 128;
constexpr uint32_t kMaxTransfer = 65536;
// What one sector command may carry (its count field is 16 bits); the channel splits further
// where the transport takes less.
constexpr uint32_t kSectorsPerCall = 32768;
constexpr int kDetailLines = 100;
constexpr auto kRowGap = std::chrono::milliseconds(100);

}  // namespace

int32_t CI2CObject::RunMachineTest() {
  const SettingsRecord& s = Settings();
  if (!channel_) return -1;
  PostRow("Get Capacity ...", "0%", kColorKeep, kColorKeep);
  uint32_t last = 0, blockLength = 0;
  if (channel_->ReadCapacity10(&last, &blockLength) < 0 || last == 0xFFFFFFFF) {
    AppendLog("Test As Machine: the drive's capacity cannot be read");
    return -1;
  }
  if (blockLength != 512) {
    AppendLog("Test As Machine: the LUN has " + std::to_string(blockLength) + "-byte sectors, not 512");
    return -1;
  }
  PostRow("Write H5 Data ...", "0%", kColorKeep, kColorKeep);
  const uint64_t lunSectors = uint64_t{last} + 1;
  // A size the drive does not hold is tested as set: the transfer past the drive's end fails the
  // item, so a station set up for larger drives never passes smaller ones on part of their sectors.
  const uint64_t total = s.h5CapMb != 0 ? uint64_t{s.h5CapMb} * 2048 : lunSectors;
  if (total > lunSectors)
    AppendLog(FormatWideBuffer("Test As Machine: %u MB (%llu sectors) is more than the drive's %llu sectors; "
                               "the sectors past its end cannot be tested",
                               s.h5CapMb, static_cast<unsigned long long>(total),
                               static_cast<unsigned long long>(lunSectors)));
  uint32_t perTransfer = s.h5DataLengthSectors;
  if (perTransfer == 0 || perTransfer > kMaxTransfer) {
    perTransfer = perTransfer == 0 ? kDefaultTransfer : kMaxTransfer;
    AppendLog(FormatWideBuffer("Test As Machine: %u sectors per transfer is out of range; %u used",
                               s.h5DataLengthSectors, perTransfer));
  }
  if (const std::string warning = machine::PeriodWarning(s.h5Length, total); !warning.empty())
    AppendLog("Test As Machine: " + warning);

  std::vector<uint8_t> expected(std::size_t{perTransfer} * 512), read;
  if (s.h5VerifyOnly == 0) {
    if (!RawWritesAllowed("Test As Machine")) return -1;
    volume_.reset();   // it would flush over the pattern
    const int32_t r = MachinePass(true, total, perTransfer, expected, read);
    AfterRawWrites();
    if (r < 0) return -1;
  }
  read.resize(expected.size());
  return MachinePass(false, total, perTransfer, expected, read);
}

int32_t CI2CObject::MachinePass(bool write, uint64_t total, uint32_t perTransfer, std::vector<uint8_t>& expected,
                                std::vector<uint8_t>& read) {
  const SettingsRecord& s = Settings();
  // 0 is the unset value: the compare window takes it for the default word, so the test does too.
  const uint32_t init = machine::EffectiveInitData(s.h5InitData);
  machine::MachinePattern pattern(init, s.h5Length);
  machineWordCount = 0;
  double ioMs = 0;
  auto lastReport = Clock::now();
  std::string speed;
  const auto io = [&](uint64_t lba, uint32_t n, uint8_t* data) {
    const auto start = Clock::now();
    bool ok = true;
    for (uint32_t done = 0; ok && done < n;) {
      const uint32_t k = std::min(kSectorsPerCall, n - done);
      const auto lbaK = static_cast<uint32_t>(lba + done);
      ok = write ? channel_->VendorWriteSectors(lbaK, k, std::span<const uint8_t>(data + done * 512ull, k * 512ull)) == 1
                 : channel_->VendorReadSectors(lbaK, k, std::span<uint8_t>(data + done * 512ull, k * 512ull)) == 1;
      done += k;
    }
    ioMs += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return ok;
  };
  for (uint64_t lba = 0; lba < total;) {
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(perTransfer, total - lba));
    if (GetStop() != 0) return -1;
    const std::size_t bytes = std::size_t{n} * 512;
    pattern.Fill(std::span<uint8_t>(expected.data(), bytes));
    machineWordCount = static_cast<uint32_t>(pattern.WordCount());
    if (write) {
      if (!io(lba, n, expected.data())) {
        PostRow("Write H5 Data Fail!", "FAIL", kColorKeep, kColorKeep);
        AppendLog("Write H5 Data Fail!");
        return -1;
      }
    } else {
      // Poisoned with the complement of what is expected: a buffer the read left alone never passes.
      for (std::size_t i = 0; i < bytes; ++i) read[i] = static_cast<uint8_t>(~expected[i]);
      if (!io(lba, n, read.data())) {
        PostRow("Read H5 Data Fail!", "FAIL", kColorKeep, kColorKeep);
        AppendLog("Read H5 Data Fail!");
        return -1;
      }
      if (std::memcmp(expected.data(), read.data(), bytes) != 0) {
        uint64_t differing = 0;
        auto lastRow = Clock::now() - kRowGap;
        for (uint32_t i = 0; i < n; ++i) {
          if (std::memcmp(expected.data() + i * 512ull, read.data() + i * 512ull, 512) == 0) continue;
          if (++differing > kDetailLines) continue;
          if (Clock::now() - lastRow >= kRowGap) {
            PostRow("Verify H5 Data Fail!", "FAIL", kColorKeep, kColorKeep);
            lastRow = Clock::now();
          }
          AppendLog("Verify H5 Data Fail!");
          AppendLog(FormatWideBuffer("Error: Start Sector = %llu, Len = %u Sectors, InitData = %04X {{Detail}} %s",
                                     static_cast<unsigned long long>(lba + i), n, init, WorkerToken().c_str()));
        }
        if (differing > kDetailLines)
          AppendLog(FormatWideBuffer("Test As Machine: %llu sectors of the transfer differ; the first %d are listed",
                                     static_cast<unsigned long long>(differing), kDetailLines));
        SaveMachineBuffers(expected, read, bytes);
        return -1;
      }
    }
    lba += n;
    const auto now = Clock::now();
    if (now - lastReport >= std::chrono::milliseconds(1000) && ioMs >= 1000) {
      lastReport = now;
      const uint64_t mb = lba / 2048;
      speed = FormatWideBuffer("%s %llu MB, Speed %0.2f MB/s", write ? "Write" : "Read",
                               static_cast<unsigned long long>(mb), static_cast<double>(mb) / (ioMs / 1000));
      const std::string percent = std::to_string(lba * 100 / total) + "%";
      PostRow(speed.c_str(), percent.c_str(), kColorKeep, kColorKeep);
    }
  }
  AppendLog(speed);
  return 0;
}

void CI2CObject::SaveMachineBuffers(const std::vector<uint8_t>& expected, const std::vector<uint8_t>& read,
                                    std::size_t bytes) {
  std::string folder = StationFolder();
  if (!folder.empty() && folder.back() != '/') folder += '/';
  folder += FormatWideBuffer("%02d", GetIndex() + 1);
  struct stat st {};
  if (::mkdir(folder.c_str(), 0700) != 0 && (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
    AppendLog("Test As Machine: " + folder + " is not a folder; the buffers are not saved");
    return;
  }
  std::string why;
  for (const auto& [name, data] : {std::pair{"/WriteBuffer.bin", &expected}, std::pair{"/ReadBuffer.bin", &read}})
    if (!WriteOwnerFile(folder + name, std::span<const uint8_t>(data->data(), bytes), &why))
      AppendLog("Test As Machine: " + folder + name + ": " + why);
}

}  // namespace kestrum
