// The emulated controller as a strict controller: command blocks whose fields, reserved bytes or
// data phase differ from the command set are refused with ILLEGAL REQUEST / invalid field in
// CDB (5/24/00) and change nothing; state commands outside a session are a sequence error
// (5/2C/00); a zone is selected only by a one-sector read at its start;
// the parameter-block checksum is checked; the command trace stays bounded.
//
// The command blocks here are spelled out byte by byte, apart from both the worker's builders and
// the emulator's table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <utility>

#include "sim/controller/command_table.h"
#include "sim/controller/emulated_controller.h"

namespace kestrum::sim {
namespace {

using Dir = DataDirection;

struct Answer {
  bool answered = false;
  uint8_t status = 0xFF;
  uint8_t key = 0, asc = 0, ascq = 0;
  uint32_t moved = 0;
  bool InvalidField() const { return status == 2 && key == 5 && asc == 0x24 && ascq == 0; }
  bool Good() const { return answered && status == 0; }
};

// A vendor block: byte 0 0xF1, byte 15 the sub-operation, the given (byte, value) pairs.
Cdb Vendor(uint8_t op, std::initializer_list<std::pair<int, uint8_t>> bytes = {}) {
  Cdb c{};
  c[0] = 0xF1;
  c[15] = op;
  for (const auto& [at, v] : bytes) c[static_cast<std::size_t>(at)] = v;
  return c;
}

class StrictController : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kestrum-ctl-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void Make(ControllerModel model, uint8_t zones = 1, uint32_t capacity = 65536) {
    DriveDescription d;
    d.model = model;
    d.zones = zones;
    d.capacitySectors = capacity;
    std::string error;
    auto drive = MakeSimDrive(d, dir_ + "/drive" + std::to_string(++drives_) + ".img", &error);
    ASSERT_TRUE(drive) << error;
    drive_ = *drive;
  }
  EmulatedController& Ctl() { return *drive_.controller; }

  Answer Send(const Cdb& cdb, Dir dir, std::vector<uint8_t>& data) {
    const TargetCommand c{cdb, 16, dir, std::span<uint8_t>(data)};
    const auto r = Ctl().Execute(c);
    Answer a;
    if (!r) return a;
    a.answered = true;
    a.status = r->status;
    a.key = r->sense[2] & 0x0F;
    a.asc = r->sense[12];
    a.ascq = r->sense[13];
    a.moved = r->bytesMoved;
    return a;
  }
  Answer Send(const Cdb& cdb, Dir dir = Dir::None, std::size_t length = 0) {
    std::vector<uint8_t> data(length, 0);
    return Send(cdb, dir, data);
  }
  // Sector 0 and the code download of family 1: the session the state commands need.
  void OpenSession() {
    ASSERT_TRUE(Send(Vendor(0xAC, {{8, 1}}), Dir::In, 512).Good());
    ASSERT_TRUE(Send(Vendor(0xD0, {{5, 0x17}, {6, 0x70}}), Dir::Out, 6144).Good());   // 6000 bytes
  }

  std::string dir_;
  int drives_ = 0;
  SimDrive drive_;
};

TEST_F(StrictController, CommandsAsTheCommandSetGivesThemAreAnswered) {
  Make(ControllerModel::Vell);
  struct Case {
    const char* name;
    Cdb cdb;
    Dir dir;
    std::size_t length;
  };
  const Case good[] = {
      {"info, detection", Vendor(0xA0), Dir::In, 2048},
      {"info, key", Vendor(0xA0, {{4, 0x40}}), Dir::In, 64},
      {"flash ID", Vendor(0xA0, {{1, 1}, {11, 0x13}, {12, 0xAE}}), Dir::In, 1024},
      {"write-protect state", Vendor(0xB1, {{1, 0x36}, {2, 0x58}, {6, 16}}), Dir::In, 16},
      {"VID and PID", Vendor(0xB1, {{1, 0x36}, {2, 0x54}, {6, 16}}), Dir::In, 16},
      {"LED setting", Vendor(0xB1, {{1, 0x36}, {2, 0x59}, {6, 16}}), Dir::In, 16},
      {"LUN table, 52", Vendor(0xB1, {{1, 0x35}, {2, 0xD4}, {6, 52}}), Dir::In, 512},
      {"LUN table, 512", Vendor(0xB1, {{1, 0x35}, {2, 0xD4}, {5, 2}}), Dir::In, 512},
      {"partition information 2", Vendor(0xB1, {{1, 0x36}, {2, 0x1C}, {6, 128}}), Dir::In, 128},
      {"retry block", Vendor(0xB1, {{1, 0x32}, {2, 0xEC}, {5, 1}, {6, 0x58}}), Dir::In, 512},
      {"two sectors at 256", Vendor(0xAC, {{4, 1}, {8, 2}}), Dir::In, 1024},
      {"code download of 513 bytes", Vendor(0xD0, {{5, 2}, {6, 1}}), Dir::Out, 1024},
      {"parameter block", Vendor(0xD4), Dir::In, 1024},
      {"LED 7", Vendor(0xD6, {{1, 7}}), Dir::None, 0},
      {"protect LUN 1", Vendor(0xD2, {{1, 1}, {2, 1}}), Dir::None, 0},
      {"VID 0x1234", Vendor(0xD1, {{1, 0x34}, {2, 0x12}, {3, 0x78}, {4, 0x56}}), Dir::None, 0},
      {"session end", Vendor(0xDF), Dir::None, 0},
  };
  for (const Case& c : good) {
    const Answer a = Send(c.cdb, c.dir, c.length);
    EXPECT_TRUE(a.Good()) << c.name << ": sense " << int(a.key) << "/" << int(a.asc);
    EXPECT_EQ(a.moved, c.length) << c.name;
  }
  EXPECT_EQ(Ctl().Vid(), 0x1234);
  EXPECT_EQ(Ctl().LedSetting(), 7);
  // Family 2 answers its own addresses and not the others'.
  Make(ControllerModel::VellAB);
  EXPECT_TRUE(Send(Vendor(0xB1, {{1, 0x3C}, {2, 0x31}, {6, 16}}), Dir::In, 16).Good());
  EXPECT_TRUE(Send(Vendor(0xB1, {{1, 0x36}, {2, 0x59}, {6, 16}}), Dir::In, 16).InvalidField());
}

TEST_F(StrictController, BlocksThatDifferFromTheCommandSetAreRefusedAndChangeNothing) {
  Make(ControllerModel::Vell);
  OpenSession();
  struct Case {
    const char* name;
    Cdb cdb;
    Dir dir;
    std::size_t length;
  };
  const Case refused[] = {
      {"16-byte register read with a 512-byte data phase", Vendor(0xB1, {{1, 0x36}, {2, 0x59}, {6, 16}}), Dir::In, 512},
      {"register read of another count", Vendor(0xB1, {{1, 0x36}, {2, 0x59}, {6, 0x20}}), Dir::In, 16},
      {"register read with a reserved byte set", Vendor(0xB1, {{1, 0x36}, {2, 0x59}, {3, 1}, {6, 16}}), Dir::In, 16},
      {"register read at no block", Vendor(0xB1, {{1, 0x36}, {2, 0x5A}, {6, 16}}), Dir::In, 16},
      {"register read of family 2's LED", Vendor(0xB1, {{1, 0x3C}, {2, 0x31}, {6, 16}}), Dir::In, 16},
      {"register read going out", Vendor(0xB1, {{1, 0x36}, {2, 0x58}, {6, 16}}), Dir::Out, 16},
      {"partition information 2 in 512 bytes", Vendor(0xB1, {{1, 0x36}, {2, 0x1C}, {6, 128}}), Dir::In, 512},
      {"parameter block read of 300 bytes", Vendor(0xD4), Dir::In, 300},
      {"parameter block write coming in", Vendor(0xD5), Dir::In, 1024},
      {"parameter block read with byte 1 set", Vendor(0xD4, {{1, 1}}), Dir::In, 1024},
      {"code not padded to 512", Vendor(0xD0, {{5, 0x17}, {6, 0x70}}), Dir::Out, 6000},
      {"code longer than 8192", Vendor(0xD0, {{5, 0x20}, {6, 0x01}}), Dir::Out, 8704},
      {"no code on family 1", Vendor(0xD0), Dir::None, 0},
      {"sector read of the wrong length", Vendor(0xAC, {{8, 1}}), Dir::In, 1024},
      {"sector write going in", Vendor(0xAC, {{8, 1}, {14, 1}}), Dir::In, 512},
      {"sector read with a key", Vendor(0xAC, {{8, 1}, {11, 0x12}}), Dir::In, 512},
      {"sector read of no sectors", Vendor(0xAC), Dir::In, 0},
      // A count of 0 has a data phase of 0 bytes, which matches the count: only the count rule
      // refuses these.
      {"sector read of a count of 0", Vendor(0xAC, {{5, 8}}), Dir::None, 0},
      {"sector write of a count of 0", Vendor(0xAC, {{5, 8}, {14, 1}}), Dir::None, 0},
      {"read/write byte 2", Vendor(0xAC, {{8, 1}, {14, 2}}), Dir::In, 512},
      {"info of an unknown argument", Vendor(0xA0, {{4, 0x41}}), Dir::In, 64},
      {"detection info of 64 bytes", Vendor(0xA0), Dir::In, 64},
      {"flash ID without its word", Vendor(0xA0, {{1, 1}}), Dir::In, 1024},
      {"LED setting 8", Vendor(0xD6, {{1, 8}}), Dir::None, 0},
      {"LED setting 0", Vendor(0xD6), Dir::None, 0},
      {"LED with a data phase", Vendor(0xD6, {{1, 3}}), Dir::Out, 512},
      {"protection state 2", Vendor(0xD2, {{2, 2}}), Dir::None, 0},
      {"protection of LUN 4", Vendor(0xD2, {{1, 4}, {2, 1}}), Dir::None, 0},
      {"VID/PID with byte 5 set", Vendor(0xD1, {{1, 1}, {5, 1}}), Dir::None, 0},
      {"session end with byte 7 set", Vendor(0xDF, {{7, 1}}), Dir::None, 0},
      {"register write of 53 bytes", Vendor(0xA2, {{3, 0x35}, {4, 0xD4}, {6, 53}}), Dir::Out, 512},
      {"register write not padded", Vendor(0xA2, {{3, 0x35}, {4, 0xD4}, {6, 52}}), Dir::Out, 52},
      {"register write to the LED", Vendor(0xA2, {{3, 0x36}, {4, 0x59}, {6, 16}}), Dir::Out, 512},
  };
  const auto block = Ctl().ParamBlockBytes();
  const auto table = Ctl().LiveTable();
  const uint8_t led = Ctl().LedSetting();
  for (const Case& c : refused) {
    const Answer a = Send(c.cdb, c.dir, c.length);
    EXPECT_TRUE(a.InvalidField()) << c.name << ": status " << int(a.status) << ", sense " << int(a.key) << "/"
                                  << int(a.asc) << "/" << int(a.ascq);
    EXPECT_EQ(a.moved, 0u) << c.name;
  }
  EXPECT_EQ(Ctl().ParamBlockBytes(), block);
  EXPECT_EQ(Ctl().LiveTable(), table);
  EXPECT_EQ(Ctl().LedSetting(), led);
  EXPECT_FALSE(Ctl().WriteProtected(0));
  EXPECT_TRUE(Ctl().SessionOpen());   // refusals do not end the session
  // An unknown sub-operation is an invalid operation code.
  const Answer unknown = Send(Vendor(0xB2));
  EXPECT_EQ(unknown.asc, 0x20);
}

// The state commands (VID/PID, write protect, parameter block read and write, LED) come inside a
// session that the code download opens and the session end closes; outside one they are refused
// with a command sequence error and change nothing.
TEST_F(StrictController, StateCommandsNeedTheCodeDownloadFirst) {
  struct Case {
    const char* name;
    Cdb cdb;
    Dir dir;
  };
  const Case state[] = {
      {"set VID/PID", Vendor(0xD1, {{1, 0x34}, {2, 0x12}, {3, 0x78}, {4, 0x56}}), Dir::None},
      {"protect LUN 0", Vendor(0xD2, {{2, 1}}), Dir::None},
      {"parameter block read", Vendor(0xD4), Dir::In},
      {"parameter block write", Vendor(0xD5), Dir::Out},
      {"LED 7", Vendor(0xD6, {{1, 7}}), Dir::None},
  };
  const auto refusedAll = [&](const char* when) {
    const auto before = Ctl().ParamBlockBytes();
    const uint16_t vid = Ctl().Vid();
    const uint8_t led = Ctl().LedSetting();
    for (const Case& c : state) {
      // The write sends the block back as stored, so its checksum would pass.
      std::vector<uint8_t> data;
      if (c.dir == Dir::Out) data.assign(before.begin(), before.end());
      if (c.dir == Dir::In) data.assign(1024, 0);
      const Answer a = Send(c.cdb, c.dir, data);
      EXPECT_EQ(a.status, 2) << when << ", " << c.name;
      EXPECT_EQ(a.key, 5) << when << ", " << c.name;
      EXPECT_EQ(a.asc, 0x2C) << when << ", " << c.name;
      EXPECT_EQ(a.moved, 0u) << when << ", " << c.name;
    }
    EXPECT_EQ(Ctl().Vid(), vid) << when;
    EXPECT_EQ(Ctl().LedSetting(), led) << when;
    EXPECT_FALSE(Ctl().WriteProtected(0)) << when;
    EXPECT_EQ(Ctl().ParamBlockBytes(), before) << when;
  };

  Make(ControllerModel::Vell);
  refusedAll("fresh drive");
  ASSERT_TRUE(Send(Vendor(0xAC, {{8, 1}}), Dir::In, 512).Good());
  refusedAll("after sector 0 only");
  OpenSession();
  EXPECT_TRUE(Send(Vendor(0xD6, {{1, 7}})).Good());
  EXPECT_EQ(Ctl().LedSetting(), 7);
  ASSERT_TRUE(Send(Vendor(0xDF)).Good());
  refusedAll("after the session end");
  OpenSession();
  Ctl().Replug();
  refusedAll("after a replug");
  // A refused download opens nothing.
  EXPECT_TRUE(Send(Vendor(0xD0), Dir::None, 0).InvalidField());
  refusedAll("after a refused download");

  // Family 0's download carries no code and opens the session all the same.
  Make(ControllerModel::Tarn);
  refusedAll("fresh family-0 drive");
  ASSERT_TRUE(Send(Vendor(0xD0)).Good());
  EXPECT_TRUE(Send(Vendor(0xD2, {{2, 1}})).Good());
  EXPECT_TRUE(Ctl().WriteProtected(0));
}

// The keyed password sector is one sector under the key of the latest key read.
TEST_F(StrictController, ThePasswordSectorIsOneSectorOnly) {
  Make(ControllerModel::Vell);
  const auto keyWord = [&] {
    std::vector<uint8_t> info(64);
    EXPECT_TRUE(Send(Vendor(0xA0, {{4, 0x40}}), Dir::In, info).Good());
    return ctl::KeyWordOf(static_cast<uint16_t>(info[16] | (info[17] << 8)));
  };
  const auto keyed = [](uint16_t key, uint8_t count, uint8_t write) {
    return Vendor(0xAC, {{2, 0xFF}, {3, 0xFF}, {4, 0xFF}, {5, 0xFF}, {7, 0}, {8, count},
                         {11, static_cast<uint8_t>(key >> 8)}, {12, static_cast<uint8_t>(key)}, {14, write}});
  };
  std::vector<uint8_t> secret(512, 0x5A);
  for (uint8_t count : {0, 2}) {
    const Answer a = Send(keyed(keyWord(), count, 1), Dir::Out, secret);
    EXPECT_TRUE(a.InvalidField()) << "count " << int(count) << ": sense " << int(a.key) << "/" << int(a.asc);
    EXPECT_EQ(Ctl().PasswordSector()[0], 0) << "count " << int(count);
  }
  std::vector<uint8_t> back(512);
  EXPECT_TRUE(Send(keyed(keyWord(), 2, 0), Dir::In, back).InvalidField());
  // The same block with a count of 1 is taken.
  ASSERT_TRUE(Send(keyed(keyWord(), 1, 1), Dir::Out, secret).Good());
  ASSERT_TRUE(Send(keyed(keyWord(), 1, 0), Dir::In, back).Good());
  EXPECT_EQ(back, secret);
}

// A controller the vendor set does not know answers the info read, so that the host can tell what
// it is, and nothing else of the set.
TEST_F(StrictController, AnUnrecognisedControllerOnlyTellsWhatItIs) {
  Make(ControllerModel::Unrecognised);
  EXPECT_TRUE(Send(Vendor(0xA0), Dir::In, 2048).Good());
  struct Case {
    const char* name;
    Cdb cdb;
    Dir dir;
    std::size_t length;
  };
  const Case refused[] = {
      {"sector 0", Vendor(0xAC, {{8, 1}}), Dir::In, 512},
      {"sector write", Vendor(0xAC, {{8, 1}, {14, 1}}), Dir::Out, 512},
      {"empty code download", Vendor(0xD0), Dir::None, 0},
      {"write-protect state", Vendor(0xB1, {{1, 0x36}, {2, 0x58}, {6, 16}}), Dir::In, 16},
      {"session end", Vendor(0xDF), Dir::None, 0},
  };
  for (const Case& c : refused) {
    const Answer a = Send(c.cdb, c.dir, c.length);
    EXPECT_EQ(a.status, 2) << c.name;
    EXPECT_EQ(a.key, 5) << c.name;
    EXPECT_EQ(a.asc, 0x20) << c.name;
    EXPECT_EQ(a.moved, 0u) << c.name;
  }
}

// INQUIRY and READ CAPACITY(10), answered from the controller's own state, take a data phase
// coming in, of 8 bytes for the capacity.
TEST_F(StrictController, InquiryAndCapacityTakeTheirOwnDataPhase) {
  Make(ControllerModel::Vell, 1, 65536);
  Cdb inquiry{};
  inquiry[0] = 0x12;
  inquiry[4] = 36;
  Cdb capacity{};
  capacity[0] = 0x25;
  std::vector<uint8_t> cap(8);
  ASSERT_TRUE(Send(capacity, Dir::In, cap).Good());
  EXPECT_EQ(cap, (std::vector<uint8_t>{0, 0, 0xFF, 0xFF, 0, 0, 2, 0}));
  EXPECT_TRUE(Send(inquiry, Dir::In, 36).Good());
  struct Case {
    const char* name;
    Cdb cdb;
    Dir dir;
    std::size_t length;
  };
  const Case refused[] = {
      {"capacity in 4 bytes", capacity, Dir::In, 4},
      {"capacity in 16 bytes", capacity, Dir::In, 16},
      {"capacity going out", capacity, Dir::Out, 8},
      {"inquiry going out", inquiry, Dir::Out, 36},
      {"inquiry without a data phase", inquiry, Dir::None, 0},
      {"inquiry coming in with no bytes", inquiry, Dir::In, 0},
  };
  for (const Case& c : refused) {
    const Answer a = Send(c.cdb, c.dir, c.length);
    EXPECT_TRUE(a.InvalidField()) << c.name << ": status " << int(a.status) << ", sense " << int(a.key) << "/"
                                  << int(a.asc);
    EXPECT_EQ(a.moved, 0u) << c.name;
  }
}

TEST_F(StrictController, FamilyZeroTakesNoCodeAndFamilyTwoHasItsOwnRegisters) {
  Make(ControllerModel::Tarn);
  EXPECT_TRUE(Send(Vendor(0xD0, {{5, 2}}), Dir::Out, 512).InvalidField());
  EXPECT_TRUE(Send(Vendor(0xD0)).Good());
  EXPECT_TRUE(Send(Vendor(0xB1, {{1, 0x37}, {2, 0x54}, {5, 2}}), Dir::In, 512).Good());   // LUN 0 capacity
  Make(ControllerModel::Vell);
  EXPECT_TRUE(Send(Vendor(0xB1, {{1, 0x37}, {2, 0x54}, {5, 2}}), Dir::In, 512).InvalidField());
}

// Family 0's LUN-0 capacity register is its own: it holds the sectors of the slot the live table
// shows as LUN 0, not the table's first word, and a lying register answers its own value.
TEST_F(StrictController, TarnKeepsTheCapacityOfWhatLunZeroShows) {
  const auto capacity = [&] {
    std::vector<uint8_t> r(512, 0);
    EXPECT_TRUE(Send(Vendor(0xB1, {{1, 0x37}, {2, 0x54}, {5, 2}}), Dir::In, r).Good());
    return ctl::Be32(r.data());
  };
  Make(ControllerModel::Tarn);
  EXPECT_EQ(capacity(), 65536u);
  // Slot 0 of 20480 sectors, slot 1 of 40960 behind it, shown as LUN 0.
  std::array<uint8_t, 52> table{};
  ctl::SetBe32(&table[0], 20480);
  ctl::SetBe32(&table[4], 40960);
  ctl::SetBe32(&table[20], 20480);
  table[40] = table[41] = 8;
  table[44] = 1;
  table[49] = 1;
  Ctl().SetRegisters(ctl::AddressOf(ctl::Reg::LunTable, 0), table);
  EXPECT_EQ(capacity(), 40960u);
  table[44] = 0;
  Ctl().SetRegisters(ctl::AddressOf(ctl::Reg::LunTable, 0), table);
  EXPECT_EQ(capacity(), 20480u);
  // A replug shows the stored table again: one slot over the drive.
  Ctl().Replug();
  EXPECT_EQ(capacity(), 65536u);

  DriveDescription d;
  d.model = ControllerModel::Tarn;
  d.capacitySectors = 65536;
  std::string error;
  const auto parsed = ParseDriveDescription("fault = lun0_capacity 4000000000\n", &error);
  ASSERT_TRUE(parsed) << error;
  d.faults = parsed->faults;
  auto drive = MakeSimDrive(d, dir_ + "/lying.img", &error);
  ASSERT_TRUE(drive) << error;
  drive_ = *drive;
  EXPECT_EQ(capacity(), 4000000000u);
  Ctl().SetRegisters(ctl::AddressOf(ctl::Reg::LunTable, 0), table);
  EXPECT_EQ(capacity(), 4000000000u);
}

// The checksum word of a block write must be the block's own sum, or the word as stored (the
// writers that patch without recomputing send it back as read).
TEST_F(StrictController, ABlockWriteNeedsItsSumOrTheStoredWord) {
  Make(ControllerModel::Vell);
  OpenSession();
  std::vector<uint8_t> block(1024);
  ASSERT_TRUE(Send(Vendor(0xD4), Dir::In, block).Good());
  const auto stored = Ctl().ParamBlockBytes();
  block[0x230 + 32] = 'X';   // the revision text, checksum word kept
  EXPECT_TRUE(Send(Vendor(0xD5), Dir::Out, block).Good());
  EXPECT_EQ(Ctl().ParamBlockBytes()[0x230 + 32], 'X');
  block[1023] ^= 0x40;   // a word that is neither
  EXPECT_TRUE(Send(Vendor(0xD5), Dir::Out, block).InvalidField());
  EXPECT_EQ(Ctl().ParamBlockBytes()[1023], stored[1023]);
  // Only the sum, when the controller is told so.
  block[1023] ^= 0x40;
  Ctl().ConfigureLuns([](EmulatedLuns& l) { l.SetEnforceChecksum(true); });
  block[0x230 + 33] = 'Y';
  EXPECT_TRUE(Send(Vendor(0xD5), Dir::Out, block).InvalidField());
}

// A zone is selected by a one-sector read at its first flash sector, also where LUN 0 does not
// reach (the read itself is then refused as out of range).
TEST_F(StrictController, AZoneIsSelectedByAOneSectorReadAtItsStart) {
  Make(ControllerModel::Vell, 3, 3 * 4096);
  Ctl().ConfigureLuns([](EmulatedLuns& l) {
    l.SetZones({{0, 8, 8}, {4096, 16, 8}, {8192, 32, 8}});
  });
  // LUN 0 covers only the first zone.
  std::array<uint8_t, 52> t = Ctl().LiveTable();
  t[0] = 0, t[1] = 0, t[2] = 0x10, t[3] = 0;   // 4096 sectors
  Ctl().SetRegisters(0x35D4, t);
  const auto unitWord = [&] {
    std::vector<uint8_t> b(128);
    EXPECT_TRUE(Send(Vendor(0xB1, {{1, 0x36}, {2, 0x1C}, {6, 128}}), Dir::In, b).Good());
    return (b[3] << 8) | b[4];
  };
  EXPECT_EQ(unitWord(), 8);
  const Answer far = Send(Vendor(0xAC, {{3, 0x00}, {4, 0x20}, {5, 0x00}, {8, 1}}), Dir::In, 512);   // 8192
  EXPECT_EQ(far.asc, 0x21);
  EXPECT_EQ(unitWord(), 32);
  Send(Vendor(0xAC, {{4, 0x10}, {5, 0x01}, {8, 1}}), Dir::In, 512);   // inside zone 1, not its start
  EXPECT_EQ(unitWord(), 32);
  Send(Vendor(0xAC, {{4, 0x10}, {8, 2}}), Dir::In, 1024);             // two sectors at its start
  EXPECT_EQ(unitWord(), 32);
  Send(Vendor(0xAC, {{4, 0x10}, {8, 1}}), Dir::In, 512);              // one sector at its start
  EXPECT_EQ(unitWord(), 16);
}

TEST_F(StrictController, TheTraceKeepsTheLatestCommandsAndCountsThemAll) {
  Make(ControllerModel::Vell);
  for (uint32_t i = 0; i < 10000; ++i) {
    Cdb c = Vendor(0xAC, {{8, 1}});
    c[4] = static_cast<uint8_t>(i >> 8);
    c[5] = static_cast<uint8_t>(i);
    ASSERT_TRUE(Send(c, Dir::In, 512).Good());
  }
  const auto trace = Ctl().Trace();
  ASSERT_EQ(trace.size(), 4096u);
  EXPECT_EQ(Ctl().TraceTotal(), 10000u);
  EXPECT_EQ((trace.front().cdb[4] << 8) | trace.front().cdb[5], 10000 - 4096);
  EXPECT_EQ((trace.back().cdb[4] << 8) | trace.back().cdb[5], 9999);
  Ctl().ClearTrace();
  EXPECT_TRUE(Ctl().Trace().empty());
  EXPECT_EQ(Ctl().TraceTotal(), 0u);
}

}  // namespace
}  // namespace kestrum::sim
