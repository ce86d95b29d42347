// libusb 0.1 reads its device list from USB_DEVFS_PATH: a folder of "bus/device" files holding
// the device and configuration descriptors lets the real library enumerate without hardware.
#include <gtest/gtest.h>

#include <fstream>
#include <usb.h>

#include "device/libusb_device.h"
#include "tests/support/temp_dir.h"

namespace kestrum::device {
namespace {

// Builds the contents of one device file: an 18-byte device descriptor, then one configuration
// with a single interface and its endpoints. Two-byte values go low byte first, so vid 0x1234 is
// stored as 34 12. bulkPair selects a bulk endpoint in each direction, otherwise there is one
// interrupt endpoint.
std::vector<uint8_t> Descriptors(uint16_t vid, uint16_t pid, uint8_t cls, uint8_t sub, uint8_t proto, bool bulkPair) {
  std::vector<uint8_t> d = {18, 1, 0x00, 0x02, 0, 0, 0, 64, uint8_t(vid), uint8_t(vid >> 8), uint8_t(pid),
                            uint8_t(pid >> 8), 0x00, 0x01, 1, 2, 3, 1};
  const uint8_t endpoints = bulkPair ? 2 : 1;
  // Must equal the number of bytes that follow the device descriptor: 9 + 9 + 2 * 7 = 32 with the
  // pair, 9 + 9 + 7 = 25 with the single endpoint.
  const uint16_t total = static_cast<uint16_t>(9 + 9 + 7 * endpoints);
  const std::vector<uint8_t> config = {9, 2, uint8_t(total), uint8_t(total >> 8), 1, 1, 0, 0x80, 50,
                                       9, 4, 0, 0, endpoints, cls, sub, proto, 0};
  d.insert(d.end(), config.begin(), config.end());
  if (bulkPair) {
    const std::vector<uint8_t> eps = {7, 5, 0x81, 2, 0x00, 0x02, 0, 7, 5, 0x02, 2, 0x00, 0x02, 0};
    d.insert(d.end(), eps.begin(), eps.end());
  } else {
    const std::vector<uint8_t> ep = {7, 5, 0x81, 3, 8, 0, 10};
    d.insert(d.end(), ep.begin(), ep.end());
  }
  return d;
}

// Writes the device tree once for the whole program and points libusb at it before the first test
// enumerates.
class FakeDevfs : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<kestrum::testing::TempDir>();
    // Device number 005 occurs on both buses, so a lookup has to compare the bus as well.
    Write("001", "005", Descriptors(0x1234, 0x5678, 8, 6, 0x50, true));
    Write("002", "005", Descriptors(0xabcd, 0x0001, 8, 6, 0x50, true));
    Write("002", "007", Descriptors(0x046d, 0xc31c, 3, 1, 1, false));
    Write("002", "009", Descriptors(0x0bda, 0x8153, 0xff, 0xff, 0, true));  // vendor class with a bulk pair
    ::setenv("USB_DEVFS_PATH", dir_->Path().c_str(), 1);
  }
  void TearDown() override { dir_.reset(); }

 private:
  void Write(const std::string& bus, const std::string& dev, const std::vector<uint8_t>& bytes) {
    // Bus 002 is written three times; create_directories accepts a folder that already exists.
    std::filesystem::create_directories(dir_->Path() + "/" + bus);
    std::ofstream(dir_->Path() + "/" + bus + "/" + dev, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::unique_ptr<kestrum::testing::TempDir> dir_;
};

// Registered while statics are initialised, so SetUp runs ahead of the first test. GoogleTest owns
// the object and deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new FakeDevfs);

TEST(Libusb, ListsBusAndDeviceNames) {
  auto names = ListLibusbDevices();
  // The order of enumeration is not part of what is tested.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"001/005", "002/005", "002/007", "002/009"}));
}

TEST(Libusb, FindsByNameOrPathTail) {
  struct Case {
    const char* name;
    int vendor;  // 0: not found
  };
  const Case cases[] = {
      {"001/005", 0x1234},
      {"/dev/bus/usb/001/005", 0x1234},
      {"/DEV/BUS/USB/002/005", 0xabcd},
      {"002/005", 0xabcd},
      {"005", 0},       // a device number alone names no device
      {"x001/005", 0},  // the tail must start after a '/'
      {"003/005", 0},
      {"", 0},
  };
  // Held for as long as the returned pointers are used: they lead into libusb's shared device
  // list, which another enumeration may change or free.
  std::lock_guard guard(LibusbLock());
  for (const auto& c : cases) {
    struct usb_device* d = FindUsbDeviceByName(c.name);
    EXPECT_EQ(d ? d->descriptor.idVendor : 0, c.vendor) << c.name;
  }
}

TEST(Libusb, BulkEndpointsOfAnyInterfaceClass) {
  std::lock_guard guard(LibusbLock());
  BotEndpoints ep;
  ASSERT_TRUE(FindBulkEndpoints(FindUsbDeviceByName("001/005"), &ep));
  EXPECT_EQ(ep.interfaceNumber, 0);
  EXPECT_EQ(ep.bulkIn, 0x81);
  EXPECT_EQ(ep.bulkOut, 0x02);
  EXPECT_FALSE(FindBulkEndpoints(FindUsbDeviceByName("002/007"), &ep));  // a keyboard: interrupt only
  EXPECT_TRUE(FindBulkEndpoints(FindUsbDeviceByName("002/009"), &ep));   // a vendor-class bulk pair
}

TEST(Libusb, FactoryScanListsOnlyDevicesWithABulkPair) {
  auto names = ListFactoryDevices();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"001/005", "002/005", "002/009"}));
}

// The three names fail at different stages: the first is found and has its bulk pair but cannot be
// claimed, the second has no pair, the third is not in the list. Each check looks for a different
// word, so a text left over from the call before would not pass.
TEST(Libusb, OpenRefusesWhatItCannotClaim) {
  std::string error;
  EXPECT_FALSE(OpenLibusbDevice("001/005", &error));  // the descriptor file cannot be claimed
  EXPECT_NE(error.find("claim"), std::string::npos) << error;
  EXPECT_FALSE(OpenLibusbDevice("002/007", &error));
  EXPECT_NE(error.find("bulk-only"), std::string::npos) << error;
  EXPECT_FALSE(OpenLibusbDevice("009/001", &error));
  EXPECT_NE(error.find("no such"), std::string::npos) << error;
}

}  // namespace
}  // namespace kestrum::device
