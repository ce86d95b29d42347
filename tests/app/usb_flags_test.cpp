/*
 * Checks how the USB flag values are written, first against a sink that records each call as text,
 * then through ApplyUsbFlags() into a store file in a temporary folder. The sink can refuse to
 * open or fail at a chosen write, which shows that the order is fixed, that a failure stops the
 * sequence and that the sink is closed afterwards.
 */
#include "app/usb_flags.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "platform/app_env.h"
#include "platform/regstore.h"
#include "settings/settings.h"

namespace kestrum {
namespace {

// Records the writes in order and fails the Nth one (1-based; 0 never).
class FakeSink : public UsbFlagsSink {
 public:
  explicit FakeSink(int failAt = 0, bool opens = true) : failAt_(failAt), opens_(opens) {}
  bool Open() override { return opens_; }
  bool SetExpandString(const std::string& n, const std::string& v) override { return Put("expand:" + n + "=" + v); }
  bool SetString(const std::string& n, const std::string& v) override { return Put("sz:" + n + "=" + v); }
  bool SetBinary(const std::string& n, const std::vector<uint8_t>& d) override {
    // Notes the size and the first byte, so "1/1" is a single byte of value 1; empty data gives
    // "0/-1".
    return Put("bin:" + n + "=" + std::to_string(d.size()) + "/" + std::to_string(d.empty() ? -1 : d[0]));
  }
  void Close() override { closed = true; }
  std::vector<std::string> writes;
  bool closed = false;

 private:
  bool Put(std::string w) {
    // A failing call is counted but not recorded, so writes holds only what succeeded before it.
    if (++count_ == failAt_) return false;
    writes.push_back(std::move(w));
    return true;
  }
  int failAt_;
  bool opens_;
  int count_ = 0;
};

// The expected order matters, as the failure test compares with the beginning of this list. Vendor
// and product are joined as lower-case hex.
const std::vector<std::string> kAll = {
    "expand:usbmpid=1234abcd",
    "sz:GenericUSBDeviceString=USB Device",
    "sz:GenericCompositeUSBDeviceString=Composite USB Device",
    "bin:IgnoreHWSerNum1234abcd=1/1",
    "bin:GlobalDisableSerNumGen=1/1",
};

TEST(UsbFlags, WritesTheFiveValuesInOrderWithLowerCaseDigits) {
  FakeSink sink;
  EXPECT_EQ(WriteUsbFlags(sink, 0x1234, 0xABCD), 1);
  EXPECT_EQ(sink.writes, kAll);
  EXPECT_TRUE(sink.closed);
}

TEST(UsbFlags, FirstFailureEndsTheWriteAndKeepsWhatCameBefore) {
  for (int failAt = 1; failAt <= 5; ++failAt) {
    FakeSink sink(failAt);
    std::string error;
    EXPECT_EQ(WriteUsbFlags(sink, 0x1234, 0xABCD, &error), 0) << failAt;
    // With failAt 3 the first two entries remain; with failAt 1 the list is empty.
    EXPECT_EQ(sink.writes, std::vector<std::string>(kAll.begin(), kAll.begin() + failAt - 1)) << failAt;
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(sink.closed);
  }
}

TEST(UsbFlags, KeyThatCannotBeOpenedOrNoDeviceWritesNothing) {
  FakeSink closedKey(0, false);
  EXPECT_EQ(WriteUsbFlags(closedKey, 0x1234, 0xABCD), 0);
  EXPECT_TRUE(closedKey.writes.empty());
  FakeSink zero;
  std::string error;
  EXPECT_EQ(WriteUsbFlags(zero, 0, 0, &error), 0);
  EXPECT_TRUE(zero.writes.empty());
  // The refusal names the device it was given, with each number as four digits.
  EXPECT_NE(error.find("0000:0000"), std::string::npos);
}

TEST(UsbFlags, StationStoreGetsTheValuesOnlyWhenTheSettingsAskForThem) {
  char tmpl[] = "/tmp/kestrum-usbflags-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  SetAppFolder(tmpl);
  SettingsRecord record = MakeFreshRecord();
  record.usbFlagsVid = 0x0951;
  record.usbFlagsPid = 0x1666;
  record.registerUsbFlags = 0;
  ApplyUsbFlags(record);
  // Not even an empty store file may appear while the setting is off.
  EXPECT_FALSE(std::filesystem::exists(UsbFlagsStorePath()));
  record.registerUsbFlags = 1;
  ApplyUsbFlags(record);
  // The store is opened after the values are applied, so it reads what reached the file.
  RegistryStore store(UsbFlagsStorePath());
  // 0x0951 keeps its leading zero: each number takes four digits, eight in all.
  EXPECT_EQ(store.GetExpandString(kUsbFlagsKey, "usbmpid"), "09511666");
  EXPECT_EQ(store.GetString(kUsbFlagsKey, "GenericUSBDeviceString"), "USB Device");
  EXPECT_EQ(store.GetBinary(kUsbFlagsKey, "IgnoreHWSerNum09511666"), std::vector<uint8_t>{1});
  EXPECT_EQ(store.GetBinary(kUsbFlagsKey, "GlobalDisableSerNumGen"), std::vector<uint8_t>{1});
  SetAppFolder("");
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace kestrum
