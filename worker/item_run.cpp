// The run of the test items: the walk of the settings' test order through the modify or verify
// driver, and the final row with the bin and "Pass" or "Fail".
#include <cmath>
#include <cstdio>
#include <string>

#include "platform/app_env.h"
#include "settings/settings.h"
#include "settings/test_order.h"
#include "worker/host_volume.h"
#include "worker/i2c_object.h"
#include "worker/item_texts.h"

namespace kestrum {

std::string ResFormat(uint32_t id, const std::string& arg) {
  const std::string format = LoadResString(id);
  std::string out;
  const auto at = format.find("%s");
  if (at == std::string::npos) return format;
  out = format.substr(0, at) + arg + format.substr(at + 2);
  return out;
}

std::string ItemCaption(uint16_t id) {
  if (id < kTestItemCount) return LoadResString(kStrItemCaption + id);
  return " -- Item " + std::to_string(id);
}

std::vector<std::string> SplitText(const std::string& text, char separator) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

int32_t CI2CObject::RunItems() {
  ClearLog();
  // Until the run ends with a pass, its code must not read as a pass (also after a crash).
  runFailed = true;
  errorBytes.fill(0);
  int32_t result;
  if (runHook_) {
    result = runHook_(*this);
  } else {
    const auto settings = settings_;  // the command's copy stays alive for the whole run
    result = RunItemsBody(*settings);
  }
  runFailed = result < 0;
  return result;
}

int32_t CI2CObject::RunItemsBody(const SettingsRecord& s) {
  PostRow("!startTime", nullptr, kColorKeep, kColorKeep);
  CheckReady();
  verifyFailed = 0;
  h2ErrorSeen = 0;
  const bool verify = s.runMode == 1;
  if (verify) errorBytes = {0, 0, 0, 0, 0x40, 0x80, 0x20, 0x10};
  resultCellColors.fill(kColorKeep);
  resultCellColors2.fill(kColorKeep);

  int32_t h2flag = 0;
  int32_t lastVerify = -1;
  bool any = false;
  for (const uint16_t id : TestItemsToRun(s)) {
    // A Stop is honoured between items too: the items poll it only inside their own work, and
    // each ends at a point where the drive is whole.
    if (GetStop() != 0) return EndStoppedRun();
    any = true;
    if (!verify) {
      if (RunModifyItem(id, &h2flag) < 0) {
        if (GetStop() != 0) return EndStoppedRun();
        PostRow("!stoptime", nullptr, kColorKeep, kColorKeep);
        PostRow(nullptr, "Fail", kColorRed, kColorKeep);
        return -1;
      }
    } else {
      const int32_t r = RunVerifyItem(id);
      lastVerify = r;
      if (r < 0) break;
      if (r > 0) resultCellColors[15] = kColorKeep;
    }
  }
  // A Stop that came during the last item: the run did not pass, it was stopped.
  if (any && GetStop() != 0) return EndStoppedRun();
  if (!any) {
    const std::string none = LoadResString(kStrNoTestItem);
    AppendLog(none + "!");
    PostRow(none.c_str(), nullptr, kColorKeep, kColorKeep);
    PostRow("!stoptime", nullptr, kColorKeep, kColorKeep);
    // The run failed: the status says so, not the "Processing" of its start.
    PostRow(nullptr, "Fail", kColorRed, kColorKeep);
    return -1;
  }

  // The device line is read without the serial-number lock: a process-wide lock around device
  // commands would make every drive wait for every other.
  std::string info;
  if (s.uiShowId != 0 && !GetDeviceInfo(&info)) info.clear();

  std::string text;
  bool h2Text = false;
  if (h2flag != 0) {
    if (h2WriteSummary.empty()) {
      text = h2ReadSummary;
    } else {
      const auto after = [](const std::string& t) {
        const auto at = t.find(", Speed ");
        return at == std::string::npos ? t : t.substr(at + 8);
      };
      text = "Write " + after(h2WriteSummary) + ", Read " + after(h2ReadSummary);
    }
    h2Text = true;
  } else {
    noVolume = 0;
    text = GetUsageText();
    if (noVolume != 0) {
      PostRow(text.c_str(), "Fail", kColorRed, kColorKeep);
      PostRow("!stoptime", nullptr, kColorKeep, kColorKeep);
      return -1;
    }
  }

  const int32_t bin = BinIndexForCapacity(s, capacitySectors);
  // A failed verify run with a bin shows the verify rows below: a bin row would say "Pass".
  if (bin >= 0 && (!verify || lastVerify >= 0)) {
    const std::string binText = "Bin" + std::to_string(bin + 1) + ", " + text;
    if (s.uiShowId != 0 && !info.empty()) PostRow(nullptr, info.c_str(), kColorKeep, kColorKeep);
    const auto color = static_cast<int32_t>(s.bins[bin].color);
    switch (s.binColorMode) {
      case 0: PostRow(binText.c_str(), "Pass", kColorGreen, kColorKeep); break;
      case 1: PostRow(binText.c_str(), "Pass", color, kColorKeep); break;
      case 2: PostRow(binText.c_str(), "Pass", kColorGreen, color); break;
      default: break;
    }
  } else if (h2Text) {
    PostRow(text.c_str(), "Pass", kColorGreen, kColorKeep);
  } else if (verify) {
    PostRow(nullptr, lastVerify >= 0 ? "Pass" : "Fail", kColorKeep, kColorKeep);
    PostResultArray(info.c_str(), resultCellColors);
  } else {
    PostRow(nullptr, info.c_str(), kColorKeep, kColorKeep);
    PostRow(text.c_str(), "Pass", kColorGreen, kColorKeep);
  }
  PostRow("!stoptime", nullptr, kColorKeep, kColorKeep);
  return verify ? lastVerify : 0;
}

int32_t CI2CObject::EndStoppedRun() {
  const std::string stopped = LoadResString(kStrUserStopped);
  AppendLog(stopped + "!");
  PostRow("!stoptime", nullptr, kColorKeep, kColorKeep);
  PostRow(stopped.c_str(), "Fail", kColorRed, kColorKeep);
  return -1;
}

int32_t CI2CObject::RunModifyItem(uint16_t id, int32_t* h2flag) {
  const std::string caption = ItemCaption(id);
  PostRow(ResFormat(kStrProcessing, caption).c_str(), "...", 0, kColorKeep);
  int32_t flag = 0;
  const int32_t r = ModifyItem(id, &flag, caption);
  if (h2flag) *h2flag = flag;
  return r;
}

int32_t CI2CObject::RunVerifyItem(uint16_t id) {
  const std::string caption = ItemCaption(id);
  PostRow(ResFormat(kStrVerifying, caption).c_str(), "...", 0, kColorKeep);
  return VerifyItem(id, caption);
}

bool CI2CObject::WriteProtectCheck() {
  if (channel_ && channel_->ReadWriteProtect() == 0) return true;
  PostRow("Flash Write Protect!", nullptr, kColorKeep, kColorKeep);
  return false;
}

namespace {

// A bound of the capacity check in its integer unit; false for values that do not fit.
bool Bound(double v, double scale, int64_t* out) {
  const double x = v * scale;
  if (!std::isfinite(x) || x < 0 || x >= 9007199254740992.0) return false;
  *out = static_cast<int64_t>(x);
  return true;
}

}  // namespace

int32_t CI2CObject::CheckCapacity() {
  const SettingsRecord& s = Settings();
  const int32_t road = GetVolumeFileSystem(0, 0);
  if (road == 0 && WaitReady() != 0) {
    AppendLog("Check Capacity: the volume cannot be read");
    return -1;
  }
  if (IsCdromLun() == 1) return -1;
  FreeSpace fs;
  bool ok = false;
  if (road != 0) {
    if (auto host = HostVolumeForLetter(Roots(), GetDevicePath(), DriveLetter()))
      ok = HostDiskFreeSpace(host->mountPoint, &fs);
  } else if (volume_) {
    ok = volume_->GetDiskFreeSpace(&fs.sectorsPerCluster, &fs.bytesPerSector, &fs.freeClusters,
                                   &fs.totalClusters) != 0;
  }
  if (!ok) {
    AppendLog("Check Capacity: the free space cannot be read");
    return -1;
  }
  const uint64_t total = uint64_t{fs.totalClusters} * fs.sectorsPerCluster;
  capacitySectors = total > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(total);
  const double perSector = fs.bytesPerSector / 512.0;
  const double T = static_cast<double>(total) * perSector;
  const uint64_t freeClusters = std::min(fs.freeClusters, fs.totalClusters);
  const double Us = static_cast<double>(uint64_t{fs.totalClusters - freeClusters} * fs.sectorsPerCluster) * perSector;

  int64_t t = 0, lo = 0, hi = 0;
  bool bounds = false;
  switch (s.capTotalUnit) {
    case 0:
      t = static_cast<int64_t>((T / 2048 / 1024 + static_cast<double>(0.005f)) * 100);
      bounds = Bound(s.capTotalMin, 100, &lo) && Bound(s.capTotalMax, 100, &hi);
      break;
    case 1:
      t = static_cast<int64_t>(T / 2048);
      bounds = Bound(s.capTotalMin, 1, &lo) && Bound(s.capTotalMax, 1, &hi);
      break;
    default:
      t = static_cast<int64_t>(T / 2);
      bounds = Bound(s.capTotalMin, 1, &lo) && Bound(s.capTotalMax, 1, &hi);
      break;
  }
  if (!bounds) {
    AppendLog("Check Capacity: the capacity bounds are not valid numbers");
    return -1;
  }
  if (t < lo || t > hi) return -1;

  const double u = s.capUsedUnit == 0 ? Us / 2048 : s.capUsedUnit == 1 ? Us / 2 : Us * 512;
  int64_t want = 0;
  if (!Bound(s.capUsed, 100, &want)) {
    AppendLog("Check Capacity: the used-space setting is not a valid number");
    return -2;
  }
  if (s.capUsed == std::floor(s.capUsed)) return static_cast<int64_t>(u) == static_cast<int64_t>(s.capUsed) ? 0 : -2;
  return static_cast<int64_t>(u * 100) == want ? 0 : -2;
}

}  // namespace kestrum
