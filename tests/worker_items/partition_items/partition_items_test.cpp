// The Disk partition item on a simulated drive: every disk layout written and each LUN checked by
// its file system's checker, verify after update, a failure after SelectLun, and bad settings
// refused before anything reaches the drive.
#include "tests/worker_items/answer_faults.h"
#include "tests/worker_items/partition_items/drive_fixture.h"

#include <fstream>

#include "device/storage.h"
#include "settings/settings.h"
#include "worker/drive_host.h"
#include "worker/items/partition_layout.h"

namespace kestrum::testing {
namespace {

// One LUN's part of a layout: size in MB, file system, MBR mode and write protection, copied as
// they stand into the settings. A plan of {} gives a LUN of size 0, which the tests pass for LUNs
// the layout type leaves out.
struct LunPlan {
  uint32_t mb = 0, fs = 0, mbr = 0, wp = 0;
};

// The plans go in by LUN setting, not by slot: l0 fills lun[0] even in layouts that place it
// second on the flash. Content mode and copying start at 0, so a test that wants an image or a
// folder switches it on in the returned record. A runMode of 1 makes the same settings a verify
// that compares the drive instead of writing it.
SettingsRecord PartitionSettings(uint32_t type, LunPlan l0, LunPlan l1, LunPlan l2, uint8_t runMode = 0) {
  SettingsRecord s = ItemsRecord({kItemDiskPartition}, runMode);
  s.partitionType = type;
  const LunPlan plans[3] = {l0, l1, l2};
  for (int k = 0; k < 3; ++k) {
    LunSetting& l = s.lun[k];
    l.capacityMb = plans[k].mb;
    l.fileSystem = plans[k].fs;
    l.mbrMode = plans[k].mbr;
    l.writeProtect = plans[k].wp;
    l.contentMode = 0;
    l.copyFiles = 0;
    SetFieldTextUtf8(l.volumeLabel, "LUN" + std::to_string(k));
  }
  // Set for all layout types, so that a security area has a password wherever there is one.
  // FinalProtectionAndThePasswordAreOnTheDrive looks for the digest of this same text on the
  // drive, so the two must change together.
  SetFieldTextUtf8(s.lun[1].initialPassword, "s3cret");
  return s;
}

// File systems 0 and 1 share the FAT checker; a number other than 2 or 3 also ends up there.
Checker CheckerFor(uint32_t fs) {
  return fs == 2 ? Checker::ExFat : fs == 3 ? Checker::Ntfs : Checker::Fat;
}

// Gives the layout tests an NTFS formatter that works on a simulated drive: it formats an image
// file and copies the result into the drive's flash. Tests that need a failing format or a mount
// afterwards replace or wrap the hook.
class PartitionItemTest : public DriveItemsTest {
 protected:
  void SetUp() override {
    DriveItemsTest::SetUp();
    // NTFS through the real mkntfs, onto the LUN the drive shows now.
    env_->formatNtfs = [this](const std::u16string& label, const std::string&, std::string* log) {
      // The size and the flash position come from LUN 0 as it is shown at the moment of the
      // format, so the hook writes to whatever slot the item has brought to the front by then.
      const sim::LunView v = Controller(current_).ViewOfLun(0);
      const std::string image = scratch_ + "ntfs.img";
      {
        // The block closes the new medium before mkntfs opens the same file. The image has exactly
        // the LUN's sector count, so the NTFS volume is made for the LUN's size.
        std::string error;
        auto m = sim::Medium::Create(image, v.sectors, &error);
        if (!m) return false;
      }
      // The image is a plain file and not a block device, which the formatter takes only with this
      // option.
      NtfsFormatOptions o;
      o.allowImageFile = true;
      if (!FormatWithFmifs(label, 0, image, u"NTFS", o, log)) return false;
      const int in = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
      std::vector<uint8_t> buf(1 << 20);
      bool ok = in >= 0;
      // Copies the image in pieces of 1 MiB. Offsets are in bytes and flash addresses in 512-byte
      // sectors: the second pass has at = 1048576 and writes at base512 + 2048. The last piece may
      // be shorter, so n and not the buffer size sets how much is written.
      for (uint64_t at = 0; ok && at < uint64_t{v.sectors} * 512; at += buf.size()) {
        const ssize_t n = ::pread(in, buf.data(), buf.size(), static_cast<off_t>(at));
        if (n <= 0) break;
        ok = Flash(current_).Write(v.base512 + at / 512, std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
      }
      if (in >= 0) ::close(in);
      std::filesystem::remove(image);
      ++ntfsFormats_;
      return ok;
    };
  }
  int ntfsFormats_ = 0;
};

// One layout with the places its volumes must land in. slots and settingOfSlot run in parallel:
// entry i says that slot slots[i] holds LUN setting settingOfSlot[i]. They differ where a security
// area exists, because it takes slot 0 and pushes the normal disk to slot 1.
struct LayoutCase {
  const char* name;
  uint32_t type;
  LunPlan l0, l1, l2;
  std::vector<int> slots;          // slots holding a volume
  std::vector<int> settingOfSlot;  // the LUN setting each of those slots holds
};

// Writes each layout to a new drive, compares stored and live tables, runs the checker on the
// volumes and ends with a verify. Drive n belongs to case n, so a case must plug exactly one
// drive.
TEST_F(PartitionItemTest, EveryDiskLayoutIsWrittenAndEachLunPassesItsChecker) {
  const std::vector<LayoutCase> cases{
      {"normal FAT32 with an MBR at 32", 0, {300, 1, 1, 1}, {}, {}, {0}, {0}},
      {"normal exFAT without MBR", 0, {300, 2, 0, 0}, {}, {}, {0}, {0}},
      {"security disk", 1, {200, 0, 2, 1}, {70, 0, 0, 1}, {}, {0, 1}, {1, 0}},
      {"security disk and a second disk", 3, {150, 2, 0, 0}, {70, 0, 0, 0}, {100, 1, 1, 1}, {0, 1, 2}, {1, 0, 2}},
      {"two disks, NTFS second", 6, {150, 0, 0, 1}, {}, {100, 3, 0, 0}, {0, 1}, {0, 2}},
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const LayoutCase& c = cases[n];
    SCOPED_TRACE(c.name);
    Plug(DriveOf(512));
    const int drive = static_cast<int>(n);
    const SettingsRecord s = PartitionSettings(c.type, c.l0, c.l1, c.l2);
    const RunOutcome r = Run(s, drive);
    ASSERT_EQ(r.result, 0) << r.Dump();
    // The drive shows the layout it stores, and verify finds the settings' layout there.
    const PartitionDescriptor d = Stored(drive);
    EXPECT_EQ(Live(drive), d);
    for (std::size_t i = 0; i < c.slots.size(); ++i) {
      const int slot = c.slots[i];
      // The slot's expected size and file system come from the setting it holds. In the security
      // disk, slot 0 is checked against l1 (70 MB) and slot 1 against l0 (200 MB).
      const LunPlan& plan = c.settingOfSlot[i] == 0 ? c.l0 : c.settingOfSlot[i] == 1 ? c.l1 : c.l2;
      // 2048 sectors of 512 bytes make a MB, so the 300 MB disk must have a slot of 614400
      // sectors.
      EXPECT_EQ(d.slotSize[slot], plan.mb * 2048u) << "slot " << slot;
      EXPECT_LE(d.SlotEnd(slot), 512u * 2048) << "slot " << slot;
      const CheckResult check = CheckSlot(d, slot, CheckerFor(plan.fs), drive);
      EXPECT_TRUE(check.ok) << "slot " << slot << ":\n" << check.output;
    }
    EXPECT_EQ(Run(PartitionSettings(c.type, c.l0, c.l1, c.l2, 1), drive).result, 0) << "verify";
  }
}

// On drives of one to four flash zones, each of its own unit, every layout type is written, written
// again over the first layout (whose LUN 0 no longer reaches the later zones' starts), verified,
// and a layout of another size fails the verify.
TEST_F(PartitionItemTest, EveryZoneCountAndLayoutUpdatesTwiceAndVerifies) {
  // 1000 CD sectors of 2048 bytes. The path is set for all types below; the CD-ROM layouts take
  // it, while a second disk ignores it as its content mode stays 0.
  const std::string iso = scratch_ + "zones.iso";
  WriteBytes(iso, std::string(1000 * 2048, '\x5A'));
  for (uint8_t zones = 1; zones <= 4; ++zones) {
    for (uint32_t type = 0; type <= 6; ++type) {
      SCOPED_TRACE(std::to_string(zones) + " zones, type " + std::to_string(type));
      sim::DriveDescription desc = DriveOf(256);
      desc.zones = zones;
      auto& drive = Plug(desc);
      // The drive's index is its distance from the first one, which is valid only while the
      // station keeps its drives in one array.
      const int i = static_cast<int>(&drive - &station_.At(0));
      // Splits the 524288 sectors evenly and doubles the unit from zone to zone. With four zones
      // the starts are 0, 131072, 262144 and 393216 and the units 4, 8, 16 and 32. A 60 MB LUN 0
      // has 122880 sectors and so ends before the second zone.
      drive.controller->ConfigureLuns([zones](sim::EmulatedLuns& l) {
        std::vector<sim::ZoneGeometry> g;
        for (uint32_t z = 0; z < zones; ++z)
          g.push_back({z * (256u * 2048 / zones), static_cast<uint16_t>(4u << z), 8});
        l.SetZones(g);
      });
      SettingsRecord s = PartitionSettings(type, {60, 1, 1, 0}, {30, 0, 0, 1}, {40, 2, 0, 1});
      SetFieldTextUtf8(s.lun[2].imagePath, iso);
      const RunOutcome first = Run(s, i);
      ASSERT_EQ(first.result, 0) << first.Dump();
      const PartitionDescriptor d = Stored(i);
      // The second update starts from the drive's own new layout instead of the factory one, and
      // must arrive at the same descriptor. A layout worked out from what LUN 0 happens to show
      // would drift here.
      const RunOutcome second = Run(s, i);
      ASSERT_EQ(second.result, 0) << second.Dump();
      EXPECT_EQ(Stored(i), d);
      EXPECT_EQ(Live(i), d);
      SettingsRecord verify = s;
      verify.runMode = 1;
      const RunOutcome checked = Run(verify, i);
      EXPECT_EQ(checked.result, 0) << checked.Dump();
      // One MB more must be enough to fail the verify. Type 5 has a CD-ROM and no disk, so a
      // change to LUN 0 would go unnoticed there and LUN 2 is changed instead.
      verify.lun[type == 5 ? 2 : 0].capacityMb += 1;
      EXPECT_EQ(Run(verify, i).result, -1);
    }
  }
}

// Covers the CD-ROM with a disk, with a security disk, and alone. The image must be found in its
// slot byte for byte, shown with 2048-byte sectors, and counted in the parameter block.
TEST_F(PartitionItemTest, CdromLayoutsServeTheImageAndTheirDisks) {
  // An ISO of 3000 2048-byte sectors that starts and ends with a pattern.
  const std::string iso = scratch_ + "cd.iso";
  std::vector<uint8_t> cd(3000 * 2048);
  // i * 13 alone repeats after 256 bytes and would make all CD sectors equal. Adding the sector
  // number shifts them: sector 0 starts with 0 and sector 1 with 1, so a sector written to its
  // neighbour's place shows up in the comparison.
  for (std::size_t i = 0; i < cd.size(); ++i) cd[i] = static_cast<uint8_t>(i * 13 + i / 2048);
  WriteBytes(iso, std::string(cd.begin(), cd.end()));
  struct Case {
    uint32_t type;
    int cdSlot, diskSlot;   // diskSlot -1: none
    uint32_t cdLun;
  };
  // The CD-ROM's slot and its LUN are separate numbers: in type 4 it lies in slot 2 but appears as
  // LUN 1.
  for (const Case& c : std::vector<Case>{{2, 0, 1, 0}, {4, 2, 1, 1}, {5, 0, -1, 0}}) {
    SCOPED_TRACE("type " + std::to_string(c.type));
    auto& drive = Plug(DriveOf(512));
    const int i = static_cast<int>(&drive - &station_.At(0));
    SettingsRecord s = PartitionSettings(c.type, {200, 2, 0, 0}, {70, 0, 0, 0}, {50, 0, 0, 1});
    SetFieldTextUtf8(s.lun[2].imagePath, iso);
    s.lun[2].verifyImage = 1;
    const RunOutcome r = Run(s, i);
    ASSERT_EQ(r.result, 0) << r.Dump();
    const PartitionDescriptor d = Stored(i);
    EXPECT_EQ(Live(i), d);
    EXPECT_EQ(d.slotType[c.cdSlot], vendor::kCdromSlotType);
    const sim::LunView v = Controller(i).ViewOfLun(c.cdLun);
    EXPECT_EQ(v.slot, c.cdSlot);
    EXPECT_EQ(v.sectorSize, 2048u);
    std::vector<uint8_t> back(cd.size());
    ASSERT_TRUE(Flash(i).Read(d.slotStart[c.cdSlot], back));
    EXPECT_TRUE(back == cd);
    const auto block = Controller(i).ParamBlockBytes();
    // The 16-bit word at byte 18 is an offset into the block, and the count stands 0x82 bytes past
    // it. It is in CD sectors and not in flash sectors: 6144000 bytes / 2048 = 3000.
    EXPECT_EQ(vendor::GetBe32(&block[vendor::GetBe16(&block[18]) + 0x82]), 3000u);
    if (c.diskSlot >= 0) {
      const CheckResult check = CheckSlot(d, c.diskSlot, Checker::ExFat, i);
      EXPECT_TRUE(check.ok) << check.output;
    }
    // These settings match the written ones except for the image path, so the missing image alone
    // must fail the verify. The run after it has the path back and passes.
    EXPECT_EQ(Run(PartitionSettings(c.type, {200, 2, 0, 0}, {70, 0, 0, 0}, {50, 0, 0, 1}, 1), i).result, -1)
        << "verify without the image";
    SettingsRecord v2 = s;
    v2.runMode = 1;
    EXPECT_EQ(Run(v2, i).result, 0) << "verify";
  }
}

// A headed image file (".img": the LUN's sector count, then its sectors) of a FAT volume that
// mkfs.fat made and mcopy filled; only its first `keep` sectors when given (the rest is zeros).
std::string MakeHeadedImage(const std::string& dir, const std::string& name, uint32_t sectors, uint32_t keep = 0) {
  const std::string raw = dir + name + ".raw", img = dir + name;
  // A fixed environment keeps the tools independent of the machine's locale and path.
  // MTOOLS_SKIP_CHECK stops mtools from rejecting a volume for its geometry.
  const std::vector<std::string> env{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C", "MTOOLS_SKIP_CHECK=1"};
  WriteBytes(dir + "hello.txt", "from the image");
  if (!sim::Medium::Create(raw, sectors)) return {};
  if (RunChild({"/usr/sbin/mkfs.fat", raw}, env, 60000).exitCode != 0) return {};
  if (RunChild({"/usr/bin/mcopy", "-i", raw, dir + "hello.txt", "::hello.txt"}, env, 60000).exitCode != 0) return {};
  // Widened to 64 bits before the multiplication, which would otherwise wrap from 4 GiB on. A keep
  // of 81920 sectors gives a body of 41943040 bytes.
  std::string body(keep ? uint64_t{keep} * 512 : std::filesystem::file_size(raw), '\0');
  std::ifstream(raw, std::ios::binary).read(body.data(), static_cast<std::streamsize>(body.size()));
  std::string header(4, '\0');
  // The count goes in low byte first and is that of the whole volume, even when keep shortens the
  // body: 204800 sectors become the bytes 00 20 03 00.
  for (int i = 0; i < 4; ++i) header[i] = static_cast<char>(sectors >> (8 * i));
  WriteBytes(img, header + body);
  std::filesystem::remove(raw);
  return img;
}

// Reads a known file back out of the written slot with mtype. That works only if the 4-byte header
// was taken off: left in, it would shift the boot sector away from the slot's start.
TEST_F(PartitionItemTest, ImageLunsAndAnImgCdromAreWrittenAsHeadedImages) {
  const std::string disk = MakeHeadedImage(scratch_, "second.img", 100 * 2048);
  // The CD-ROM table counts the whole file, header included, against the slot: this one is
  // shorter than its slot.
  const std::string cd = MakeHeadedImage(scratch_, "cdrom.IMG", 50 * 2048, 40 * 2048);
  // The helper returns an empty path when one of its tools fails; stopping here keeps that apart
  // from a failure of the item.
  ASSERT_FALSE(disk.empty());
  ASSERT_FALSE(cd.empty());
  const auto hello = [&](const std::string& image) {
    return RunChild({"/usr/bin/mtype", "-i", image, "::hello.txt"}, {"PATH=/usr/bin:/bin", "MTOOLS_SKIP_CHECK=1"},
                    30000).output;
  };
  // Type 6: the second disk from an image.
  Plug(DriveOf(512));
  SettingsRecord s = PartitionSettings(6, {200, 2, 0, 0}, {}, {100, 0, 0, 0});
  // Makes the second disk come from the image instead of being formatted. The CD-ROM case below
  // leaves it at 0, since a CD-ROM slot takes its image by the path alone.
  s.lun[2].contentMode = 1;
  s.lun[2].verifyImage = 1;
  SetFieldTextUtf8(s.lun[2].imagePath, disk);
  RunOutcome r = Run(s, 0);
  ASSERT_EQ(r.result, 0) << r.Dump();
  EXPECT_EQ(hello(ExtractVolume(Stored(0), 1, 0)), "from the image");
  // Type 2: a CD-ROM slot whose file ends in ".IMG" takes it as a headed disk image.
  Plug(DriveOf(512));
  s = PartitionSettings(2, {200, 2, 0, 0}, {}, {50, 0, 0, 0});
  // The upper-case ending checks that the file type is recognised regardless of case.
  SetFieldTextUtf8(s.lun[2].imagePath, cd);
  r = Run(s, 1);
  ASSERT_EQ(r.result, 0) << r.Dump();
  EXPECT_EQ(hello(ExtractVolume(Stored(1), 0, 1)), "from the image");
}

TEST_F(PartitionItemTest, FinalProtectionAndThePasswordAreOnTheDrive) {
  Plug(DriveOf(512));
  const RunOutcome r = Run(PartitionSettings(3, {150, 1, 0, 0}, {70, 0, 0, 1}, {100, 1, 0, 1}));
  ASSERT_EQ(r.result, 0) << r.Dump();
  EXPECT_TRUE(Controller().WriteProtected(0));    // L1, the security area shown as LUN 0
  EXPECT_FALSE(Controller().WriteProtected(1));   // L0
  EXPECT_TRUE(Controller().WriteProtected(2));    // L2
  const auto sector = Controller().PasswordSector();
  const std::string digest = DriveDigestText(u"s3cret");
  // The digest's characters stand in every second byte of the sector, so character i is compared
  // with byte 2 * i.
  for (std::size_t i = 0; i < digest.size(); ++i) ASSERT_EQ(sector[2 * i], digest[i]);
  // The host sees the second disk, slot 2, as LUN 1, while its protection was read at index 2
  // above. The security area and the normal disk take turns as LUN 0.
  EXPECT_EQ(Controller().ViewOfLun(1).slot, 2);
}

// The final protection commands do not decide the item: a refused one is logged, the item passes.
TEST_F(PartitionItemTest, ARefusedFinalProtectionIsLoggedNotFailed) {
  sim::DriveDescription d = DriveOf(256);
  // The third 0xD2: the format leaves LUN 0 open, the layout then protects it as set, the third is
  // the final one.
  d.faults.commands.push_back({sim::CommandFaultKind::Refuse, true, 0xD2, 3});
  Plug(d);
  const RunOutcome r = Run(PartitionSettings(0, {100, 1, 0, 0}, {}, {}));
  EXPECT_EQ(r.result, 0) << r.Dump();
  EXPECT_NE(r.log.find("the protection of LUN 0 cannot be set"), std::string::npos) << r.log;
}

// A protected NTFS LUN, which the system mounts once it is formatted, has its protection switched
// off and on again after it is written.
TEST_F(PartitionItemTest, AProtectedNtfsLunIsProtectedAgain) {
  // The three cases separate the two conditions: only NTFS and protection together bring the extra
  // off and on. NTFS without protection, or protection on FAT32, must not.
  struct Case {
    uint32_t fs, wp;
    bool again;
  };
  // Keeps the fixture's formatter, because the loop replaces the hook; calling env_->formatNtfs
  // from inside the new one would call itself without end.
  const auto format = env_->formatNtfs;
  for (const Case c : {Case{3, 1, true}, Case{3, 0, false}, Case{1, 1, false}}) {
    SCOPED_TRACE(std::to_string(c.fs) + "/" + std::to_string(c.wp));
    auto& drive = Plug(DriveOf(256));
    const int i = static_cast<int>(&drive - &station_.At(0));
    // Plays the system that mounts a fresh NTFS volume: after a good format it adds a mount of the
    // disk's device number to the simulated tree. It holds i by reference, so it may run only
    // within its own pass of the loop.
    env_->formatNtfs = [&, key = drive.key](const std::u16string& label, const std::string& node, std::string* log) {
      if (!format(label, node, log)) return false;
      const auto dev = device::ReadStorageDevice(station_.Bus().Roots(), key);
      const auto number = dev ? device::sysfs::ReadAttr(dev->key + "/block/" + dev->blockName, "dev", 32) : std::nullopt;
      if (!number) return false;
      const std::string dir = scratch_ + "ntfs-" + std::to_string(i);
      std::filesystem::create_directories(dir);
      station_.Bus().Tree().AddMount(*number, dir, "ntfs", "/dev/" + dev->blockName);
      return true;
    };
    Controller(i).ClearTrace();
    const RunOutcome r = Run(PartitionSettings(6, {100, 1, 0, 0}, {}, {60, c.fs, 0, c.wp}), i);
    ASSERT_EQ(r.result, 0) << r.Dump();
    // The protection commands for LUN 1, in order.
    std::vector<uint8_t> lun1;
    // Counts just the commands the drive accepted; cdb[1] is the LUN and cdb[2] the protection
    // asked for.
    for (const auto& e : Controller(i).Trace())
      if (e.Vendor() && e.SubOp() == 0xD2 && e.cdb[1] == 1 && e.reply.status == 0) lun1.push_back(e.cdb[2]);
    // The format leaves the LUN open; the final protection sets it as its setting says.
    const std::vector<uint8_t> want = c.again ? std::vector<uint8_t>{0, 0, 1, 1} : std::vector<uint8_t>{0, uint8_t(c.wp)};
    EXPECT_EQ(lun1, want);
    EXPECT_EQ(Controller(i).WriteProtected(1), c.wp == 1);
  }
}

// Checks that the folders are not swapped: the security area is LUN setting 1 but lies in slot 0,
// the normal disk is setting 0 in slot 1. Only the normal disk has its copy verified, so both ways
// through the copy are run.
TEST_F(PartitionItemTest, CopyFoldersFillTheirLuns) {
  Plug(DriveOf(512));
  SettingsRecord s = PartitionSettings(1, {300, 1, 0, 0}, {70, 0, 0, 0}, {});
  const std::string normal = scratch_ + "normal/", secure = scratch_ + "secure/";
  WriteBytes(normal + "data/a.bin", std::string(300000, 'a'));
  WriteBytes(secure + "readme.txt", "private notes");
  s.lun[0].copyFiles = 1;
  s.lun[0].verifyCopiedFiles = 1;
  SetFieldTextUtf8(s.lun[0].copyFolder, normal);
  s.lun[1].copyFiles = 1;
  SetFieldTextUtf8(s.lun[1].copyFolder, secure);
  const RunOutcome r = Run(s);
  ASSERT_EQ(r.result, 0) << r.Dump();
  const auto type = [](const std::string& image, const std::string& file) {
    return RunChild({"/usr/bin/mtype", "-i", image, file}, {"PATH=/usr/bin:/bin", "LC_ALL=C", "MTOOLS_SKIP_CHECK=1"},
                    30000, 1 << 20);
  };
  const std::string secureImage = ExtractVolume(Stored(), 0), normalImage = ExtractVolume(Stored(), 1);
  EXPECT_EQ(type(secureImage, "::readme.txt").output, "private notes");
  const ChildResult a = type(normalImage, "::data/a.bin");
  EXPECT_EQ(a.output.size(), 300000u) << a.output.substr(0, 200);
  EXPECT_EQ(a.exitCode, 0) << r.log;
}

// Writes once and then only verifies, so the four changes are all measured against the same drive.
// Each differs from the written layout in a single value, and the sizes by just 1 MB.
TEST_F(PartitionItemTest, VerifyFailsAfterAChangeOfSizeProtectionOrMbrMode) {
  Plug(DriveOf(512));
  const LunPlan l0{200, 1, 0, 0}, l2{100, 1, 0, 0};
  ASSERT_EQ(Run(PartitionSettings(6, l0, {}, l2)).result, 0);
  EXPECT_EQ(Run(PartitionSettings(6, l0, {}, l2, 1)).result, 0);
  struct Change {
    const char* what;
    LunPlan l0, l2;
  };
  for (const Change& c : std::vector<Change>{
           {"a LUN size", {201, 1, 0, 0}, l2},
           {"the second disk's size", l0, {99, 1, 0, 0}},
           {"a protection flag", l0, {100, 1, 0, 1}},
           {"an MBR mode", {200, 1, 2, 0}, l2},
       }) {
    const RunOutcome r = Run(PartitionSettings(6, c.l0, {}, c.l2, 1));
    EXPECT_EQ(r.result, -1) << c.what;
    EXPECT_NE(r.log.find("differs from the settings"), std::string::npos) << c.what << "\n" << r.log;
  }
}

TEST_F(PartitionItemTest, AFailureAfterSelectLunLeavesTheLiveTableAsItWas) {
  Plug(DriveOf(512));
  const auto before = Controller().LiveTable();
  // Only the second disk is NTFS, so the first is already formatted and the item has moved on to
  // the other LUN when this failure comes.
  env_->formatNtfs = [](const std::u16string&, const std::string&, std::string*) { return false; };
  const RunOutcome r = Run(PartitionSettings(6, {150, 1, 0, 0}, {}, {100, 3, 0, 0}));
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(Controller().LiveTable(), before) << Controller().LayoutDump();
  EXPECT_NE(r.log.find("LUN table written back"), std::string::npos) << r.log;
  // The stored layout is the new one: a replug shows it, with the first disk formatted.
  EXPECT_EQ(Stored().slotSize[1], 100u * 2048);
  EXPECT_TRUE(CheckSlot(Stored(), 0, Checker::Fat).ok);
}

// The live table the layout items keep to put back on a failure is read whole and checked: a
// read refused, failed or cut short, or a table of no LUN, fails the Disk partition and the
// Bastion disk before anything is written, with a line that says why. Taken as a table of no
// LUN and written back, it would leave the drive unusable.
TEST_F(PartitionItemTest, ALunTableTheDriveDidNotAnswerFailsTheLayoutItemsBeforeAnyWrite) {
  const uint16_t table = vendor::RegistersForFamily(1).lunTable;
  // change edits the drive's true answer in place and is used with Answer::kValue; the other kinds
  // spoil the answer themselves and need none.
  struct Fault {
    const char* name;
    Answer answer;
    std::function<void(std::span<uint8_t>)> change;
  };
  const Fault faults[] = {{"refused", Answer::kRefused, nullptr},
                          {"CHECK CONDITION with data", Answer::kCheckWithData, nullptr},
                          {"cut short", Answer::kShort, nullptr},
                          {"no LUN", Answer::kValue, [](std::span<uint8_t> d) { d[49] = 0; }}};
  // The item is called directly on a worker instead of through a whole run, so that the fault can
  // be put in between Open and the item.
  struct Item {
    const char* name;
    SettingsRecord settings;
    std::function<int32_t(CI2CObject&)> run;
  };
  SettingsRecord bastion = ItemsRecord({kItemBastionDisk});
  bastion.privateDiskMb = 100;
  const Item items[] = {
      {"normal disk", PartitionSettings(0, {150, 1, 0, 0}, {}, {}), [](CI2CObject& w) { return w.UpdatePartitions(); }},
      {"security disk and second disk", PartitionSettings(3, {150, 1, 0, 0}, {70, 0, 0, 0}, {100, 2, 0, 0}),
       [](CI2CObject& w) { return w.UpdatePartitions(); }},
      {"Bastion disk", bastion, [](CI2CObject& w) { return w.MakeBastionDisk(); }},
  };
  int i = 0;
  for (const Item& item : items) {
    for (const Fault& f : faults) {
      SCOPED_TRACE(std::string(item.name) + ", " + f.name);
      auto& drive = Plug(DriveOf(512));
      const auto live = Controller(i).LiveTable();
      const auto block = Controller(i).ParamBlockBytes();
      station_.UseSettings(item.settings);
      auto worker = std::make_unique<CI2CObject>(drive.key, ui_.Window(), false, env_);
      worker->SetIndex(i);
      ASSERT_EQ(worker->Open(), 1);
      // Installed after Open, which must succeed on true answers. The trace is cleared next, so
      // the check for writes sees the item's own commands alone.
      auto faulty = FaultyAnswers::Install(*station_.Bus().Target(drive.id), drive.controller,
                                           {RegisterRead(table), 1, f.answer, 0, f.change});
      Controller(i).ClearTrace();
      EXPECT_EQ(item.run(*worker), -1);
      // Without this the test could pass on some other failure that never reached the altered
      // read.
      EXPECT_TRUE(faulty->Fired());
      const std::string log = Utf16ToUtf8(worker->LogSnapshot());
      EXPECT_NE(log.find("LUN table: "), std::string::npos) << log;
      EXPECT_NE(log.find("the drive's layout cannot be read"), std::string::npos) << log;
      EXPECT_TRUE(NoWrites(Controller(i).Trace()));
      EXPECT_EQ(Controller(i).LiveTable(), live);
      EXPECT_EQ(Controller(i).ParamBlockBytes(), block);
      ++i;
    }
  }
}

TEST_F(PartitionItemTest, BadSettingsAreRefusedBeforeAnyWrite) {
  const std::string iso = scratch_ + "dvd.iso";
  {
    const int fd = ::open(iso.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // The file is sparse and takes almost no disk space. The cast comes before the shift because
    // 4700 << 20 does not fit a 32-bit int.
    ASSERT_EQ(::ftruncate(fd, off_t{4700} << 20), 0);
    ::close(fd);
  }
  // drive, when set, changes the controller before the item runs, and reason is the text the log
  // must hold, so that a refusal for another cause does not pass.
  struct Case {
    const char* what;
    SettingsRecord s;
    std::function<void(sim::EmulatedController&)> drive;
    const char* reason;
    uint32_t driveMb = 512;
  };
  // The slot (6000 MB) is larger than the image (4700 MB) and the drive larger than both, so size
  // cannot be the reason. The image has 2406400 CD sectors; at 75 a second that is over 534
  // minutes, more than the one-byte minute of an MSF address holds.
  auto dvd = PartitionSettings(5, {}, {}, {6000});
  SetFieldTextUtf8(dvd.lun[2].imagePath, iso);
  // The second case is the close one: 300 + 212 MB is exactly the drive's 512 MB and must still be
  // refused, so a layout needs more room than the sum of its LUNs.
  const std::vector<Case> cases{
      {"a normal disk larger than the drive", PartitionSettings(0, {600, 1}, {}, {}), nullptr, "past the flash"},
      {"a second disk past the flash", PartitionSettings(6, {300, 1}, {}, {212, 1}), nullptr, "past the flash"},
      {"a zero-size LUN", PartitionSettings(3, {100, 1}, {50}, {0}), nullptr, "no size"},
      {"a DVD-sized CD image", dvd, nullptr, "MSF", 8192},
      {"nine zones", PartitionSettings(0, {100, 1}, {}, {}),
       [](sim::EmulatedController& c) { c.ConfigureLuns([](sim::EmulatedLuns& l) { l.SetReportedZoneCount(9); }); },
       "cannot be read"},
      {"a controller that checks the block's checksum", PartitionSettings(0, {100, 1}, {}, {}),
       [](sim::EmulatedController& c) { c.ConfigureLuns([](sim::EmulatedLuns& l) { l.SetEnforceChecksum(true); }); },
       "cannot be stored"},
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    Plug(DriveOf(c.driveMb, sim::ControllerModel::VellAB));
    const int drive = static_cast<int>(n);
    if (c.drive) c.drive(Controller(drive));
    // Taken after the controller was changed, so that a later difference can only come from the
    // item.
    const auto block = Controller(drive).ParamBlockBytes();
    const auto live = Controller(drive).LiveTable();
    Controller(drive).ClearTrace();
    const RunOutcome r = Run(c.s, drive);
    EXPECT_EQ(r.result, -1) << c.what;
    EXPECT_NE(r.log.find(c.reason), std::string::npos) << c.what << "\n" << r.log;
    EXPECT_TRUE(NoWrites(Controller(drive).Trace())) << c.what;
    EXPECT_EQ(Controller(drive).ParamBlockBytes(), block) << c.what;
    EXPECT_EQ(Controller(drive).LiveTable(), live) << c.what;
  }
}

TEST_F(PartitionItemTest, TheVolumeNodeIsTheFirstPartitionElseTheDisk) {
  auto& drive = Plug(DriveOf(64));
  const auto roots = station_.Bus().Roots();
  const auto dev = device::ReadStorageDevice(roots, drive.key);
  ASSERT_TRUE(dev);
  EXPECT_EQ(VolumeNode(roots, drive.key), dev->blockNode);
  // Partition 2 is added before partition 1, so the node must be picked by number and not by the
  // order in which the partitions appeared.
  station_.Bus().Tree().AddPartition(dev->key, dev->blockName, dev->blockName + "2", "8:2");
  station_.Bus().Tree().AddPartition(dev->key, dev->blockName, dev->blockName + "1", "8:1");
  EXPECT_EQ(VolumeNode(roots, drive.key), roots.dev + "/" + dev->blockName + "1");
  EXPECT_TRUE(ForeignMounts(roots, drive.key).empty());
  // The mount is tied to partition 2 by its device number 8:2, while the volume node is partition
  // 1. It must be reported by its mount point.
  station_.Bus().Tree().AddMount("8:2", "/media/other", "exfat", "/dev/" + dev->blockName + "2");
  EXPECT_EQ(ForeignMounts(roots, drive.key), std::vector<std::string>{"/media/other"});
}

TEST_F(PartitionItemTest, AMountedDriveIsRefused) {
  auto& drive = Plug(DriveOf(256));
  const auto dev = device::ReadStorageDevice(station_.Bus().Roots(), drive.key);
  ASSERT_TRUE(dev);
  const auto number = device::sysfs::ReadAttr(dev->key + "/block/" + dev->blockName, "dev", 32);
  ASSERT_TRUE(number);
  // The disk itself is mounted, with no partition between, under the device number read from its
  // dev attribute. The refusal must name the mount point and come before the first write.
  station_.Bus().Tree().AddMount(*number, "/media/someone/STICK", "vfat", "/dev/" + dev->blockName);
  Controller().ClearTrace();
  const RunOutcome r = Run(PartitionSettings(0, {100, 1}, {}, {}));
  EXPECT_EQ(r.result, -1);
  EXPECT_NE(r.log.find("mounted at /media/someone/STICK"), std::string::npos) << r.log;
  EXPECT_TRUE(NoWrites(Controller().Trace()));
}

}  // namespace
}  // namespace kestrum::testing
