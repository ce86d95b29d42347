/*
 * Checks the parts of the protocol code that work on plain bytes and text, so no drive or channel
 * is set up. One group feeds hand-made answers to the functions that recognise a controller,
 * format a flash ID and choose a code file. The other parses drive descriptions, the text form of
 * the settings and faults an emulated drive is built from, and looks at the error for each
 * rejected text. The tests share only the Info helper, and they can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sim/controller/drive_description.h"
#include "worker/protocol/vendor.h"

namespace kestrum {
namespace {

// Builds an identification answer: the text at the front and zeros up to the size. A text longer
// than the size is cut, which is how answers that end too early are made.
std::vector<uint8_t> Info(const std::string& start, std::size_t size = 2048) {
  std::vector<uint8_t> v(size, 0);
  std::memcpy(v.data(), start.data(), std::min(start.size(), size));
  return v;
}

TEST(IdentifyController, DetectionTable) {
  struct Case {
    std::string start;
    bool recognised;
    const char* model;
    int family;
    bool capacityTest;
  };
  // A zero byte written inside a literal would end the text when it becomes a std::string, so it
  // is appended as a string of its own.
  const std::string z(1, '\0');
  // The entries differ in how much is compared. Some texts match whatever comes after them, while
  // others need a zero byte right behind the ten characters, so one more letter turns Vell into
  // Other.
  const Case cases[] = {
      {"tavoK 2014", true, "Tarn", 0, false},
      {"tavoL 2015", true, "Tarn", 0, false},
      {"tavoL 2016xyz", true, "Tarn", 0, false},
      {"tavoL 2017" + z, true, "Vell", 1, true},
      {"tavoL 2017X", false, "Other", -1, false},      // 11 bytes compared
      {"tavoLB2019", true, "VellS", 1, true},
      {"tavoLB2019Q", true, "VellS", 1, true},         // whatever follows
      {"norva 2017" + z, true, "Wisp", 1, false},
      {"norva 2017!", false, "Other", -1, false},
      {"tavoLC2019" + z, true, "VellAB", 2, true},
      {"tavoLC2019A", false, "Other", -1, false},
      {"TAVOK 2014", false, "Other", -1, false},
      {"", false, "Other", -1, false},
  };
  for (const Case& c : cases) {
    const ControllerIdentity id = IdentifyController(Info(c.start));
    EXPECT_EQ(id.recognised, c.recognised) << c.start;
    EXPECT_EQ(id.model, c.model) << c.start;
    EXPECT_EQ(id.family, c.family) << c.start;
    EXPECT_EQ(id.capacityTest, c.capacityTest) << c.start;
  }
}

TEST(IdentifyController, ShortAnswersMatchNothingTheyCannotHold) {
  // Ten bytes hold a Tarn text but not the zero byte the Vell text needs.
  EXPECT_TRUE(IdentifyController(Info("tavoK 2014", 10)).recognised);
  EXPECT_FALSE(IdentifyController(Info("tavoL 2017", 10)).recognised);
  // Nine bytes end one short of the ten-character text, and the missing byte must not be taken as
  // a match.
  EXPECT_FALSE(IdentifyController(Info("tavoK 201", 9)).recognised);
  EXPECT_FALSE(IdentifyController({}).recognised);
}

// The ID lies in bytes 80 to 85, so an answer of 85 bytes lacks the last one and gives an empty
// text instead of a partial ID. The final zero byte is still printed as 00.
TEST(FlashIdText, SixBytesFromEighty) {
  std::vector<uint8_t> a(1024, 0);
  const uint8_t id[6] = {0xEC, 0xD7, 0x10, 0x95, 0x44, 0x00};
  std::memcpy(&a[80], id, 6);
  EXPECT_EQ(FlashIdText(a), "ECD710954400");
  EXPECT_EQ(FlashIdText(std::span<const uint8_t>(a.data(), 85)), "");
}

// The folder is accepted with or without its closing slash. Family 0 downloads no code and -1 is
// an unrecognised controller, so neither has a path.
TEST(CodeFilePath, ByFamily) {
  EXPECT_EQ(CodeFilePath("/st", 2), "/st/code/8463/code.bin");
  EXPECT_EQ(CodeFilePath("/st/", 1), "/st/code/8563/code.bin");
  EXPECT_EQ(CodeFilePath("/st/", 0), "");
  EXPECT_EQ(CodeFilePath("/st/", -1), "");
}

TEST(DriveDescription, ParsesEveryField) {
  const char* text =
      "# a test drive\n"
      "model = VellAB\n"
      "capacity = 65536\n"
      "scsi_vendor = ACME\n"
      "scsi_product = Big Stick\n"
      "revision = 2.00\n"
      "usb_vendor = Acme Inc\n"
      "usb_product = Stick 64\n"
      "serial = ABC123\n"
      "vid = 0951\n"
      "pid = 0x1666\n"
      "firmware = 4.3.2.1\n"
      "flash_id = 0102030405A6\n"
      "led = 5\n"
      "write_protect = yes\n"
      "lun0_cdrom = 0\n"
      "zones = 2\n"
      "zone_unit = 96\n"
      "zone_divisor = 4\n"
      "id_text = tavoL 2015\n"
      "fault = refuse D4\n"
      "fault = short AC 3\n"
      "fault = drop scsi25 2\n"
      "fault = flip 100\n"
      "fault = bad 200\n"
      "fault = retry 300 2 5A\n"
      "fault = fake_capacity 32768\n"
      "fault = capacity_unknown\n"
      "fault = unplug 12\n"
      "fault = latency 5\n";
  std::string error;
  const auto d = sim::ParseDriveDescription(text, &error);
  ASSERT_TRUE(d) << error;
  EXPECT_EQ(d->model, sim::ControllerModel::VellAB);
  EXPECT_EQ(d->capacitySectors, 65536u);
  EXPECT_EQ(d->scsiProduct, "Big Stick");
  EXPECT_EQ(d->usbVendor, "Acme Inc");
  EXPECT_EQ(d->serial, "ABC123");
  // The IDs are read as hexadecimal with or without the 0x prefix, whereas the capacity above is
  // decimal.
  EXPECT_EQ(d->vid, 0x0951);
  EXPECT_EQ(d->pid, 0x1666);
  EXPECT_EQ(d->firmware, (std::array<uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(d->flashId[5], 0xA6);
  EXPECT_EQ(d->ledSetting, 5);
  EXPECT_TRUE(d->writeProtected);
  EXPECT_FALSE(d->lun0Cdrom);
  EXPECT_EQ(d->zones, 2);
  EXPECT_EQ(d->zoneUnit, 96);
  EXPECT_EQ(d->zoneDivisor, 4);
  EXPECT_EQ(d->idText, "tavoL 2015");
  const auto& f = d->faults;
  ASSERT_EQ(f.commands.size(), 3u);
  EXPECT_EQ(f.commands[0].kind, sim::CommandFaultKind::Refuse);
  EXPECT_EQ(f.commands[0].code, 0xD4);
  // A fault line without a count leaves nth at 0; the next fault gives 3 and keeps it.
  EXPECT_EQ(f.commands[0].nth, 0u);
  EXPECT_EQ(f.commands[1].kind, sim::CommandFaultKind::Short);
  EXPECT_EQ(f.commands[1].nth, 3u);
  // The scsi prefix marks a standard command code, here 0x25, instead of a vendor sub-operation.
  EXPECT_FALSE(f.commands[2].vendor);
  EXPECT_EQ(f.commands[2].code, 0x25);
  EXPECT_EQ(f.flippedSectors, std::vector<uint32_t>{100});
  EXPECT_EQ(f.badSectors, std::vector<uint32_t>{200});
  ASSERT_EQ(f.retrySectors.size(), 1u);
  EXPECT_EQ(f.retrySectors[0].value, 0x5A);
  EXPECT_EQ(f.realSectors, 32768u);
  EXPECT_TRUE(f.capacityUnknown);
  EXPECT_EQ(f.unplugAfter, 12);
  EXPECT_EQ(f.latencyMs, 5u);
}

TEST(DriveDescription, BadLinesAreNamed) {
  // Many entries are just outside what is allowed: an LED value of 8 where 7 is the highest, a
  // version part of 256 that does not fit a byte, five hexadecimal digits for a 16-bit ID, two
  // flash bytes instead of six.
  const char* bad[] = {
      "model = Zephyr",     "capacity = 0",        "capacity = -5",     "vid = 12345",
      "led = 8",            "firmware = 1.2.3",    "firmware = 1.2.3.256", "flash_id = 0102",
      "fault = refuse",     "fault = refuse ZZ",   "fault = flip x",    "fault = melt 3",
      "colour = red",       "no equals sign",      "write_protect = maybe",
      "zones = 9",          "zone_divisor = 0",
  };
  for (const char* line : bad) {
    std::string error;
    EXPECT_FALSE(sim::ParseDriveDescription(std::string("model = Vell\n") + line + "\n", &error))
        << line;
    EXPECT_EQ(error.rfind("line 2:", 0), 0u) << line << " -> " << error;
  }
}

}  // namespace
}  // namespace kestrum

namespace kestrum {
namespace {

// 60 divided by 8 leaves a remainder. The rule joins two fields, so the error is asked to name the
// field and not a line.
TEST(DriveDescription, ZoneUnitMustDivide) {
  std::string error;
  EXPECT_FALSE(sim::ParseDriveDescription("zone_unit = 60\nzone_divisor = 8\n", &error));
  EXPECT_NE(error.find("zone_unit"), std::string::npos);
}

TEST(DriveDescription, LoadsFromAFile) {
  const std::string path = ::testing::TempDir() + "kestrum-drive-desc.txt";
  {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs("model = Wisp\ncapacity = 2048\nfault = bad 7\n", f);
    // Closing flushes the buffered text; the loader opens the file by its path and would otherwise
    // find it empty.
    std::fclose(f);
  }
  std::string error;
  const auto d = sim::LoadDriveDescription(path, &error);
  ASSERT_TRUE(d) << error;
  EXPECT_EQ(d->model, sim::ControllerModel::Wisp);
  EXPECT_EQ(d->faults.badSectors, std::vector<uint32_t>{7});
  std::remove(path.c_str());
  // The file is gone by now, and a failed open has to report the path it tried.
  EXPECT_FALSE(sim::LoadDriveDescription(path, &error));
  EXPECT_NE(error.find(path), std::string::npos);
}

}  // namespace
}  // namespace kestrum
