// Shared by the dialog suites: a temporary folder per test, English texts, a record with many
// fields set, and a byte comparison that names the fields where two records differ.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "app/dialogs/dialog_model.h"
#include "platform/app_env.h"
#include "platform/text.h"
#include "settings/settings.h"

namespace kestrum {
inline void PrintTo(const Refusal& r, std::ostream* os) {
  *os << "refusal \"" << r.text << "\" focus " << r.focus;
}
}  // namespace kestrum

namespace kestrum::testing {

inline std::string MakeTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kestrum_dlg_XXXXXX").string();
  char* made = ::mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  return pattern;
}

// Offsets of the bytes where a and b differ, as "offset" texts (at most 16 listed).
inline std::vector<std::size_t> DifferingOffsets(const SettingsRecord& a, const SettingsRecord& b) {
  std::vector<std::size_t> out;
  const auto* x = reinterpret_cast<const uint8_t*>(&a);
  const auto* y = reinterpret_cast<const uint8_t*>(&b);
  for (std::size_t i = 0; i < sizeof a && out.size() < 16; ++i) {
    if (x[i] != y[i]) out.push_back(i);
  }
  return out;
}

// A record an administrator might have saved: items in an order, paths, hex and double values
// that do not round-trip through 15 digits, bytes after text terminators, reserved bytes, the
// high byte of a colour, a COM port not on this machine and no parity chosen.
inline SettingsRecord BusyRecord() {
  SettingsRecord r = MakeFreshRecord();
  const uint16_t order[] = {kItemCopyFiles, kItemFormat, kItemH2Test, kItemVidPid, kItemSerialNumber};
  for (std::size_t i = 0; i < std::size(order); ++i) {
    r.testOrder[i] = kTestOrderEnabled | order[i];
    r.itemEnabled[order[i]] = 1;
  }
  r.itemEnabled[kItemLedFreq] = 2;  // ticked in the file, not listed: shown ticked, kept
  SetFieldText(r.copySourcePath, u"/srv/copy");
  r.copySourcePath[20] = u'x';  // garbage after the terminator is carried
  SetFieldText(r.verifySourcePath, u"/srv/verify");
  SetFieldText(r.volumeLabel, u"KESTRUM");
  r.newVid = 0x13FE;
  r.newPid = 0x4200;
  r.usbFlagsVid = 0xABCD;
  r.commandTimeoutSec = 6000;
  r.capTotalMin = 1.0 / 3.0;
  r.capTotalMax = 7.2;
  r.capUsed = 0.1;
  r.h5InitData = 0xFFFFFFFF;
  r.h5Length = 0x1F;
  r.retryAcParam = 0xAC;
  r.retryStartSector = 3000000000u;
  std::memcpy(r.bcdText, "1.10", 5);
  SetFieldText(r.fwVersion, u"2.0.1");
  SetFieldText(r.authorizationCode, u"s3cret");
  r.reserved591 = 0x5A;
  r.reserved3112[3] = 0x77;
  r.reserved7429[1] = 0x11;
  r.bins[0] = {16000, 0xFF0000FF};
  r.bins[1] = {8000, 0x00C000};
  r.binColorMode = 2;
  SetFieldText(r.link.comPortName, u"ttyACM9");
  r.link.baudRate = 115200;
  r.link.parity = 255;
  r.link.stopBits = 0;
  r.link.dataBits = 8;
  SetFieldText(r.link.serverIp, u"192.168.1.20");
  r.link.tcpPort = 5000;
  SetFieldText(r.link.scriptFile, u"handler.lua");
  r.snMode = 2;
  r.snCharset = 1;
  SetFieldText(r.snHeader, u"KS");
  SetFieldText(r.snValue, u"00FF");
  SetFieldText(r.snListPath, u"/srv/lists/serials.txt");
  SetFieldText(r.snListExt, u"txt");
  r.listFont.lfWeight = 700;
  r.runMode = 0;
  return r;
}

// Every test speaks English and has a station folder of its own.
class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetThreadUiLanguage(kLangEnglish);
    dir_ = MakeTempDir();
    SetAppFolder(dir_ + "/station");
  }
  void TearDown() override {
    SetAppFolder("");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string dir_;
};

}  // namespace kestrum::testing
