// Drive images on simulated drives: worker command 6 reads a LUN (whole, used part, range) into an
// ".img" file, the Write Image Data item writes one back and verifies it. A master image is
// copied onto whole batches, so the tests dwell on what must never happen: an image read wrong,
// left half-written, or written past its LUN or over the wrong sectors.
#include <sys/stat.h>

#include <fstream>

#include "platform/app_env.h"
#include "tests/support/temp_dir.h"
#include "tests/worker_items/images/image_fixture.h"
#include "worker/items/owner_file.h"

namespace kestrum::testing {
namespace {

class ImageTest : public ImageFixture {
 protected:
  // Plugs the drive and lays it out with the partition item: L0 150 MB (FAT32), L1 70 MB, L2
  // 100 MB (exFAT, or the CD-ROM image iso in layouts 2, 4 and 5). Its index, -1 when the item
  // failed.
  int LaidOut(uint32_t type, sim::DriveDescription d, const std::string& iso) {
    const int i = PlugDrive(std::move(d));
    SettingsRecord s = ItemsRecord({kItemDiskPartition});
    s.partitionType = type;
    const uint32_t mb[3] = {150, 70, 100}, fs[3] = {1, 0, 2};
    for (int k = 0; k < 3; ++k) {
      LunSetting& l = s.lun[k];
      l.capacityMb = mb[k];
      l.fileSystem = fs[k];
      l.mbrMode = 0;
      l.writeProtect = 0;
      l.contentMode = 0;
      l.copyFiles = 0;
      SetFieldTextUtf8(l.volumeLabel, "LUN" + std::to_string(k));
    }
    SetFieldTextUtf8(s.lun[1].initialPassword, "s3cret");
    SetFieldTextUtf8(s.lun[2].imagePath, iso);
    const RunOutcome r = Run(s, i);
    if (r.result == 0) return i;
    ADD_FAILURE() << "layout " << type << " not written:\n" << r.Dump();
    return -1;
  }
};

TEST_F(ImageTest, WholeLunOf1000SectorsIsHeaderAndSevenBlocksAndATail) {
  sim::DriveDescription d = SmallDrive();
  d.capacitySectors = 1000;
  PlugDrive(d);
  FillFlash(0, 1000, 7);
  const std::string path = scratch_ + "whole.img";
  ASSERT_EQ(Create(0, CreateImageRequest::kWholeLun, 0, 0, 0, path), 0) << log_;
  const auto bytes = ReadAll(path);
  ASSERT_EQ(bytes.size(), 4u + 1000 * 512);
  EXPECT_EQ(Le32(bytes.data()), 1000u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 4, bytes.end()), FlashBytes(0, 1000));
  // One progress status per block (7 of 128 and one of 104), the last two 89% and 100%.
  std::vector<std::string> statuses;
  for (const Row& r : rows_)
    if (r.command.empty() && !r.status.empty()) statuses.push_back(r.status);
  EXPECT_EQ(statuses, (std::vector<std::string>{"12%", "25%", "38%", "51%", "64%", "76%", "89%", "100%"}));
  EXPECT_EQ(rows_.front().command, "!startTime");
  EXPECT_EQ(rows_.back().command, "!stoptime");
  const Row done = rows_[rows_.size() - 2];
  EXPECT_EQ(done.command, "Create Image Complete");
  EXPECT_EQ(done.status, "Succeed");
  EXPECT_EQ(done.textColor, kColorGreen);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ImageTest, RangeImageHoldsItsSectorsAndCanNeverBeWrittenBack) {
  PlugDrive(SmallDrive());
  FillFlash(0, 64, 3);
  const std::string one = scratch_ + "one.img";
  ASSERT_EQ(Create(0, CreateImageRequest::kSectorRange, 10, 10, 0, one), 0) << log_;
  auto bytes = ReadAll(one);
  ASSERT_EQ(bytes.size(), 4u + 512);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 4, bytes.end()), FlashBytes(10, 1));
  // Its header matches no LUN, so the writer refuses it before writing anything.
  EXPECT_EQ(Le32(bytes.data()), 0u);
  Controller().ClearTrace();
  EXPECT_LT(WriteBack(0, one, true), 0);
  EXPECT_TRUE(NoWrites(Controller().Trace()));
  EXPECT_EQ(FlashBytes(0, 1), PatternSector(0, 3));

  // A range from sector 0 is a whole-LUN image cut short and goes back where it came from.
  const std::string head = scratch_ + "head.img";
  ASSERT_EQ(Create(0, CreateImageRequest::kSectorRange, 0, 63, 0, head), 0) << log_;
  EXPECT_EQ(Le32(ReadAll(head).data()), 131072u);
  FillFlash(0, 64, 9);
  EXPECT_EQ(WriteBack(0, head, true), 0) << log_;
  EXPECT_EQ(FlashBytes(0, 64), PatternBytes(0, 64, 3));
}

TEST_F(ImageTest, BadRequestsAreRefusedWithoutAFile) {
  PlugDrive(SmallDrive());
  struct Case {
    const char* name;
    uint32_t mode, start, end, lun;
    const char* text;
  };
  const Case cases[] = {
      {"end before start", 2, 20, 10, 0, "Param Error"},
      {"end past the LUN", 2, 0, 131072, 0, "Param Error"},
      {"unknown mode", 3, 0, 0, 0, "Param Error"},
      {"LUN the drive does not have", 0, 0, 0, 1, "Param Error"},
      {"LUN index past the table", 0, 0, 0, 7, "Param Error"},
  };
  for (const Case& c : cases) {
    const std::string path = scratch_ + "bad.img";
    EXPECT_LT(Create(0, c.mode, c.start, c.end, c.lun, path), 0) << c.name;
    EXPECT_EQ(rows_[rows_.size() - 2].command, c.text) << c.name;
    EXPECT_EQ(rows_[rows_.size() - 2].textColor, kColorRed) << c.name;
    EXPECT_EQ(rows_.back().command, "!stoptime") << c.name;
    EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
  }
  // No request, and a path that does not end within its field.
  auto w = OpenWorker(0);
  EXPECT_LT(w->CreateImage(nullptr), 0);
  CreateImageRequest r = Request(0, 0, 0, 0, "");
  std::fill(std::begin(r.imagePath), std::end(r.imagePath), u'x');
  EXPECT_LT(w->CreateImage(&r), 0);
  EXPECT_TRUE(ScratchHoldsOnly({}));
}

TEST_F(ImageTest, CdromSlotIsRefused) {
  sim::DriveDescription d = SmallDrive();
  d.lun0Cdrom = true;
  PlugDrive(d);
  EXPECT_LT(Create(0, CreateImageRequest::kWholeLun, 0, 0, 0, scratch_ + "cd.img"), 0);
  EXPECT_EQ(rows_[rows_.size() - 2].command, "Cdrom Error");
  EXPECT_TRUE(ScratchHoldsOnly({}));
}

// A read the drive refuses while the transport carries every byte, a short read, a read that
// never comes back: each fails the create, and neither a new image nor a temporary file is left.
// An image already at the path stays as it was.
TEST_F(ImageTest, FailedReadLeavesNoImageAndKeepsTheOldOne) {
  const char* faults[] = {"status AC 5", "short AC 5", "drop AC 5"};
  for (const char* fault : faults) {
    sim::DriveDescription d = SmallDrive();
    std::string error;
    ASSERT_TRUE(AddFault(d, fault, &error)) << error;
    const int i = PlugDrive(d);
    const std::string path = scratch_ + "master.img";
    WriteBytes(path, "old image");
    EXPECT_LT(Create(i, CreateImageRequest::kWholeLun, 0, 0, 0, path), 0) << fault;
    EXPECT_EQ(rows_[rows_.size() - 2].command, "Save image file fail") << fault;
    EXPECT_EQ(ReadAll(path), std::vector<uint8_t>({'o', 'l', 'd', ' ', 'i', 'm', 'a', 'g', 'e'})) << fault;
    EXPECT_TRUE(ScratchHoldsOnly({"master.img"})) << fault;
  }
}

TEST_F(ImageTest, StopDuringCreateLeavesNoImage) {
  PlugDrive(SmallDrive());
  auto w = OpenWorker(0);
  const CreateImageRequest r = Request(0, 0, 0, 0, scratch_ + "stopped.img");
  // The stop arrives while the first blocks are read.
  ui_.Clear();
  std::thread stopper([&] {
    for (int i = 0; i < 2000 && ui_.Rows(0).size() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    w->SetStop(1);
  });
  EXPECT_LT(w->CreateImage(&r), 0);
  stopper.join();
  EXPECT_TRUE(ScratchHoldsOnly({}));
}

// The operator's Stop in the middle of the reads ends the row as a stopped run says it, not as a
// file that could not be saved.
TEST_F(ImageTest, StopDuringCreateIsToldAsTheOperatorsStop) {
  PlugDrive(SmallDrive());
  auto w = OpenWorker(0);
  int reads = 0;
  station_.Bus().Target(station_.At(0).id)->AddFault(
      sim::FaultRule::Latency(std::chrono::microseconds(0)).When([&](const sim::Cdb& c) {
        if (c[0] == 0xF1 && c[15] == 0xAC && c[14] == 0 && vendor::GetBe16(&c[7]) == 128 && ++reads == 3)
          w->SetStop(1);
        return false;
      }));
  ui_.Clear();
  const CreateImageRequest r = Request(CreateImageRequest::kWholeLun, 0, 0, 0, scratch_ + "stopped.img");
  EXPECT_LT(w->CreateImage(&r), 0);
  EXPECT_EQ(reads, 3) << "no read after the Stop";
  const std::vector<Row> rows = ui_.Rows(0);
  ASSERT_GE(rows.size(), 2u);
  const Row& last = rows.back();
  EXPECT_EQ(last.command, LoadResString(3018));
  EXPECT_EQ(last.status, "Fail");
  for (const Row& row : rows) EXPECT_NE(row.command, "Save image file fail");
  EXPECT_EQ(rows[rows.size() - 2].command, "!stoptime");
  EXPECT_TRUE(ScratchHoldsOnly({}));
}

// A Stop during the write of an image leaves the whole image on the drive (half an image is no
// volume); the verify after it is skipped, which tells a written image from a failed write.
TEST_F(ImageTest, StopDuringAWriteFinishesTheImageAndSkipsTheVerify) {
  PlugDrive(SmallDrive());
  FillFlash(0, 2048, 3);
  const std::string path = scratch_ + "master.img";
  std::string s(4 + 2048 * 512, '\0');
  const uint32_t header = 131072;
  std::memcpy(s.data(), &header, 4);
  const auto image = PatternBytes(0, 2048, 9);
  std::memcpy(s.data() + 4, image.data(), image.size());
  WriteBytes(path, s);

  auto w = OpenWorker(0);
  uint32_t capacity = 0;
  ASSERT_EQ(w->ReadLun0Capacity(&capacity), 0);
  ASSERT_EQ(capacity, header);
  // The Stop arrives with the third of the image's 16 block writes.
  int writes = 0;
  station_.Bus().Target(station_.At(0).id)->AddFault(
      sim::FaultRule::Latency(std::chrono::microseconds(0)).When([&](const sim::Cdb& c) {
        if (c[0] == 0xF1 && c[15] == 0xAC && c[14] == 1 && ++writes == 3) w->SetStop(1);
        return false;
      }));
  ui_.Clear();
  EXPECT_EQ(w->WriteAndVerifyImage(path, capacity, false, true), CI2CObject::kImageNotVerified);
  EXPECT_EQ(writes, 16);
  EXPECT_EQ(FlashBytes(0, 2048), image);
  EXPECT_NE(Utf16ToUtf8(w->LogSnapshot()).find("not verified"), std::string::npos);
  bool verified = false;
  for (const Row& r : ui_.Rows(0)) verified |= r.command == "Verify Image...";
  EXPECT_FALSE(verified);
}

TEST_F(ImageTest, SymlinkAtTheImagePathIsReplacedNotFollowed) {
  PlugDrive(SmallDrive());
  FillFlash(0, 8, 5);
  const std::string victim = scratch_ + "victim";
  WriteBytes(victim, "keep me");
  const std::string link = scratch_ + "link.img";
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  ASSERT_EQ(Create(0, CreateImageRequest::kSectorRange, 0, 7, 0, link), 0) << log_;
  EXPECT_EQ(ReadAll(victim).size(), 7u);
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // And the writer opens no image through a symlink.
  const std::string back = scratch_ + "back.img";
  ASSERT_EQ(::symlink(link.c_str(), back.c_str()), 0);
  EXPECT_LT(WriteBack(0, back, false), 0);
}

// The index of an image names a slot of the descriptor the drive stores, whatever LUN shows that
// slot: in layout 3 the live table shows slot 2 as LUN 1, yet index 1 is slot 1, the normal disk.
// What each index gives in each layout: the slot's size in MB, or the refusal.
struct SlotCase {
  uint32_t mb;        // 0: refused
  const char* text;   // the refusal's row
};
constexpr SlotCase kMb150{150, nullptr}, kMb70{70, nullptr}, kMb100{100, nullptr}, kCd{0, "Cdrom Error"},
    kNone{0, "Param Error"};
struct LayoutSlots {
  uint32_t type;
  SlotCase slot[4];
};
const LayoutSlots kLayouts[] = {
    {0, {kMb150, kNone, kNone, kNone}}, {1, {kMb70, kMb150, kNone, kNone}}, {2, {kCd, kMb150, kNone, kNone}},
    {3, {kMb70, kMb150, kMb100, kNone}}, {4, {kMb70, kMb150, kCd, kNone}}, {5, {kCd, kNone, kNone, kNone}},
    {6, {kMb150, kMb100, kNone, kNone}},
};

TEST_F(ImageTest, IndexIsTheStoredSlotOnEveryLayoutAndTheLiveTableComesBack) {
  const std::string iso = scratch_ + "cd.iso";
  WriteBytes(iso, std::string(1000 * 2048, '\x5A'));
  for (const LayoutSlots& layout : kLayouts) {
    SCOPED_TRACE("layout " + std::to_string(layout.type));
    const int i = LaidOut(layout.type, DriveOf(512), iso);
    ASSERT_GE(i, 0);
    const PartitionDescriptor stored = Stored(i), live = Live(i);
    // Each slot's first and last sectors get a marker of their own.
    for (int k = 0; k < 4; ++k) {
      if (layout.slot[k].mb == 0) continue;
      FillFlash(stored.slotStart[k], 8, static_cast<uint8_t>(0x40 + k), i);
      FillFlash(stored.SlotEnd(k) - 4, 4, static_cast<uint8_t>(0x50 + k), i);
    }
    for (uint32_t index = 0; index < 4; ++index) {
      SCOPED_TRACE("index " + std::to_string(index));
      const SlotCase& c = layout.slot[index];
      const std::string head = scratch_ + "head.img", tail = scratch_ + "tail.img";
      if (c.mb == 0) {
        EXPECT_LT(Create(i, CreateImageRequest::kWholeLun, 0, 0, index, head), 0);
        EXPECT_EQ(rows_[rows_.size() - 2].command, c.text);
        EXPECT_FALSE(std::filesystem::exists(head));
        EXPECT_EQ(Live(i), live);
        continue;
      }
      const uint32_t sectors = c.mb * 2048;
      // Every case runs, so one wrong mapping does not hide another.
      if (Create(i, CreateImageRequest::kSectorRange, 0, 7, index, head) != 0) {
        ADD_FAILURE() << log_;
        continue;
      }
      const auto h = ReadAll(head);
      ASSERT_EQ(h.size(), 4u + 8 * 512);
      EXPECT_EQ(Le32(h.data()), sectors);
      EXPECT_EQ(std::vector<uint8_t>(h.begin() + 4, h.end()), PatternBytes(stored.slotStart[index], 8, static_cast<uint8_t>(0x40 + index)));
      EXPECT_EQ(Live(i), live);
      // The slot's last sectors, and not one past them.
      EXPECT_EQ(Create(i, CreateImageRequest::kSectorRange, sectors - 4, sectors - 1, index, tail), 0) << log_;
      const auto t = ReadAll(tail);
      ASSERT_EQ(t.size(), 4u + 4 * 512);
      EXPECT_EQ(std::vector<uint8_t>(t.begin() + 4, t.end()),
                PatternBytes(stored.SlotEnd(index) - 4, 4, static_cast<uint8_t>(0x50 + index)));
      EXPECT_EQ(Live(i), live);
      EXPECT_LT(Create(i, CreateImageRequest::kSectorRange, sectors - 4, sectors, index, tail), 0);
      EXPECT_EQ(rows_[rows_.size() - 2].command, "Param Error");
      EXPECT_EQ(Live(i), live);
      std::filesystem::remove(head);
      std::filesystem::remove(tail);
    }
  }
}

// A drive showing slot 1 as LUN 0, as once its security area is opened: index 0 still images
// slot 0, its sectors under its size, on every family, and the drive shows slot 1 again
// afterwards. The LUN-0 capacity register then tells what LUN 0 shows on Tarn, and on the other
// families, where it is the LUN table's first word, slot 0's size.
TEST_F(ImageTest, AnOpenedSecurityAreaStillImagesSlotZeroForIndexZero) {
  for (auto model : {sim::ControllerModel::Tarn, sim::ControllerModel::Vell, sim::ControllerModel::VellAB}) {
    SCOPED_TRACE(sim::ModelName(model));
    const int i = LaidOut(1, DriveOf(512, model), "");
    ASSERT_GE(i, 0);
    const PartitionDescriptor stored = Stored(i);
    ASSERT_EQ(stored.slotSize[0], 70u * 2048);
    ASSERT_EQ(stored.slotSize[1], 150u * 2048);
    FillFlash(stored.slotStart[0], 8, 0x60, i);
    FillFlash(stored.SlotEnd(0) - 4, 4, 0x61, i);
    FillFlash(stored.slotStart[1], 8, 0x70, i);
    FillFlash(stored.slotStart[1] + stored.slotSize[0] - 4, 4, 0x71, i);
    PartitionDescriptor opened = Live(i);
    opened.lunSlot[0] = 1;
    {
      // The drive's own table write opens it.
      auto w = OpenWorker(i);
      ASSERT_EQ(WriteLiveLunTable(*w->Channel(), opened), 0);
      uint32_t capacity = 0;
      ASSERT_EQ(w->ReadLun0Capacity(&capacity), 0);
      EXPECT_EQ(capacity, model == sim::ControllerModel::Tarn ? stored.slotSize[1] : stored.slotSize[0]);
    }
    ASSERT_EQ(Live(i), opened);
    const std::string head = scratch_ + "head.img", tail = scratch_ + "tail.img";
    ASSERT_EQ(Create(i, CreateImageRequest::kSectorRange, 0, 7, 0, head), 0) << log_;
    const auto h = ReadAll(head);
    ASSERT_EQ(h.size(), 4u + 8 * 512);
    EXPECT_EQ(Le32(h.data()), stored.slotSize[0]);
    EXPECT_EQ(std::vector<uint8_t>(h.begin() + 4, h.end()), PatternBytes(stored.slotStart[0], 8, 0x60));
    EXPECT_EQ(Live(i), opened);
    const uint32_t size = stored.slotSize[0];
    ASSERT_EQ(Create(i, CreateImageRequest::kSectorRange, size - 4, size - 1, 0, tail), 0) << log_;
    const auto t = ReadAll(tail);
    ASSERT_EQ(t.size(), 4u + 4 * 512);
    EXPECT_EQ(std::vector<uint8_t>(t.begin() + 4, t.end()), PatternBytes(stored.SlotEnd(0) - 4, 4, 0x61));
    EXPECT_EQ(Live(i), opened);
    std::filesystem::remove(head);
    std::filesystem::remove(tail);
  }
}

// A capacity the drive does not back fails the image before any file is made, and the drive
// shows its table as before: a Tarn whose LUN-0 capacity register answers garbage or one sector
// too many, and stored slots (index 0 on Vell, index 1) that reach far past the flash.
TEST_F(ImageTest, ACapacityPastWhatTheDriveReportsMakesNoFile) {
  const auto storedSlots = [](sim::EmulatedController& c, std::initializer_list<std::pair<uint32_t, uint32_t>> slots) {
    auto b = c.ParamBlockBytes();
    int k = 0;
    for (const auto& [start, size] : slots) {
      vendor::PutBe32(&b[30 + 4 * k], size);
      vendor::PutBe32(&b[30 + 16 + 4 * k], start);
      b[30 + 40 + k] = 8;
      b[30 + 44 + k] = static_cast<uint8_t>(k);
      ++k;
    }
    b[30 + 49] = static_cast<uint8_t>(k);
    c.SetParamBlockBytes(b);
  };
  struct Case {
    const char* name;
    sim::ControllerModel model;
    const char* fault;
    std::function<void(sim::EmulatedController&)> setUp;
    uint32_t mode, start, end, lun;
  };
  const Case cases[] = {
      {"Tarn register of garbage", sim::ControllerModel::Tarn, "lun0_capacity 4294967040", nullptr,
       CreateImageRequest::kSectorRange, 0, 7, 0},
      {"Tarn register one sector past", sim::ControllerModel::Tarn, "lun0_capacity 131073", nullptr,
       CreateImageRequest::kWholeLun, 0, 0, 0},
      {"stored slot 0 past the flash", sim::ControllerModel::Vell, nullptr,
       [&](sim::EmulatedController& c) { storedSlots(c, {{0, 4294967040u}}); }, CreateImageRequest::kSectorRange, 0, 7,
       0},
      {"stored slot 1 past the flash", sim::ControllerModel::VellAB, nullptr,
       [&](sim::EmulatedController& c) { storedSlots(c, {{0, 65536}, {65536, 4294967040u}}); },
       CreateImageRequest::kSectorRange, 0, 7, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::DriveDescription d = SmallDrive();
    d.model = c.model;
    std::string error;
    if (c.fault) {
      ASSERT_TRUE(AddFault(d, c.fault, &error)) << error;
    }
    const int i = PlugDrive(d);
    if (c.setUp) c.setUp(Controller(i));
    const PartitionDescriptor live = Live(i);
    const std::string path = scratch_ + "garbage.img";
    EXPECT_LT(Create(i, c.mode, c.start, c.end, c.lun, path), 0);
    EXPECT_EQ(rows_[rows_.size() - 2].command, "Send Command Fail");
    EXPECT_NE(log_.find("disagrees with"), std::string::npos) << log_;
    EXPECT_TRUE(ScratchHoldsOnly({}));
    EXPECT_EQ(Live(i), live);
  }
}

// The image's folder must hold the whole file before it is begun; a folder that fills up while
// it is written (another program's file) fails it, and the part written is gone. The same folder
// then takes the image once it has room again.
TEST_F(ImageTest, AFullFolderFailsTheImageAndKeepsNothingOfIt) {
  sim::DriveDescription d = SmallDrive();
  d.capacitySectors = 8192;   // a 4 MiB image
  const int i = PlugDrive(d);
  FillFlash(0, 8192, 0x33, i);
  const std::string folder = scratch_ + "small/";
  const std::string path = folder + "master.img";
  {
    ThreadTmpfs tmpfs(folder, 1 << 20);
    if (!tmpfs.Mounted()) GTEST_SKIP() << tmpfs.Why();
    EXPECT_LT(Create(i, CreateImageRequest::kWholeLun, 0, 0, 0, path), 0);
    EXPECT_EQ(rows_[rows_.size() - 2].command, "Save image file fail");
    EXPECT_NE(log_.find("bytes free"), std::string::npos) << log_;
    EXPECT_TRUE(std::filesystem::is_empty(folder));
  }
  ThreadTmpfs tmpfs(folder, 8 << 20);
  ASSERT_TRUE(tmpfs.Mounted()) << tmpfs.Why();
  // Another program fills the folder once the third block has been read.
  int reads = 0;
  uint64_t filled = 0;
  station_.Bus().Target(station_.At(i).id)->AddFault(
      sim::FaultRule::Latency(std::chrono::microseconds(0)).When([&](const sim::Cdb& c) {
        if (c[0] == 0xF1 && c[15] == 0xAC && c[14] == 0 && vendor::GetBe16(&c[7]) == 128 && ++reads == 3)
          filled = FillFolder(folder + "other.bin");
        return false;
      }));
  EXPECT_LT(Create(i, CreateImageRequest::kWholeLun, 0, 0, 0, path), 0);
  EXPECT_GT(filled, 0u);
  EXPECT_EQ(rows_[rows_.size() - 2].command, "Save image file fail");
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, std::set<std::string>{"other.bin"});
  std::filesystem::remove(folder + "other.bin");
  ASSERT_EQ(Create(i, CreateImageRequest::kWholeLun, 0, 0, 0, path), 0) << log_;
  const auto bytes = ReadAll(path);
  ASSERT_EQ(bytes.size(), 4u + 8192 * 512);
  EXPECT_EQ(Le32(bytes.data()), 8192u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 4, bytes.end()), PatternBytes(0, 8192, 0x33));
}

// The operator's other files (the machine test's buffers) are not begun in a folder that cannot
// hold them either; one that fits is written whole.
TEST(OwnerFileRoom, AFileTheFolderCannotHoldIsNeverBegun) {
  TempDir dir("kestrum-room");
  const std::string folder = dir.File("small/");
  ThreadTmpfs tmpfs(folder, 256 << 10);
  if (!tmpfs.Mounted()) GTEST_SKIP() << tmpfs.Why();
  std::string why;
  EXPECT_FALSE(WriteOwnerFile(folder + "big.bin", std::vector<uint8_t>(1 << 20, 1), &why));
  EXPECT_NE(why.find("bytes free"), std::string::npos) << why;
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  ASSERT_TRUE(WriteOwnerFile(folder + "small.bin", std::vector<uint8_t>(64 << 10, 2), &why)) << why;
  EXPECT_EQ(ReadAll(folder + "small.bin"), std::vector<uint8_t>(64 << 10, 2));
}

// A read that fails once the slot is shown: no image, and the drive shows its full table again.
TEST_F(ImageTest, FailedReadOfASlotPutsTheLiveTableBack) {
  const int good = LaidOut(3, DriveOf(512), "");
  ASSERT_GE(good, 0);
  const PartitionDescriptor stored = Stored(good);
  // The same layout on a drive whose last sector of slot 1 cannot be read.
  sim::DriveDescription faulty = DriveOf(512);
  faulty.faults.readErrorSectors.push_back(static_cast<uint32_t>(stored.SlotEnd(1) - 1));
  const int i = LaidOut(3, faulty, "");
  ASSERT_GE(i, 0);
  ASSERT_EQ(Stored(i), stored);
  const PartitionDescriptor live = Live(i);
  const std::string path = scratch_ + "slot1.img";
  EXPECT_LT(Create(i, CreateImageRequest::kSectorRange, 150 * 2048 - 4, 150 * 2048 - 1, 1, path), 0);
  EXPECT_EQ(rows_[rows_.size() - 2].command, "Save image file fail");
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(Live(i), live);
  EXPECT_NE(log_.find("LUN table written back"), std::string::npos) << log_;
}

TEST_F(ImageTest, UsedPartEndsAtTheLastUsedCluster) {
  PlugDrive(DriveOf(64));
  MakeFat32(0, {{"A.BIN", 300000}});
  const std::string path = scratch_ + "used.img";
  ASSERT_EQ(Create(0, CreateImageRequest::kUsedPart, 0, 0, 0, path), 0) << log_;
  const auto bytes = ReadAll(path);
  EXPECT_EQ(Le32(bytes.data()), 131072u);
  const uint64_t n = (bytes.size() - 4) / 512;
  EXPECT_GT(n, 600u);      // the file's clusters are in
  EXPECT_LT(n, 131072u);   // the free space after them is not
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 4, bytes.end()), FlashBytes(0, n));
}

// Files that must be refused before the first sector is written, and a file whose size is not
// whole sectors, padded with zeros.
TEST_F(ImageTest, WriterChecksTheFileAgainstTheLun) {
  PlugDrive(SmallDrive());
  FillFlash(0, 8, 4);
  const auto headed = [&](uint32_t header, std::size_t bytes) {
    std::string s(4 + bytes, '\x6B');
    std::memcpy(s.data(), &header, 4);
    const std::string path = scratch_ + "w" + std::to_string(header) + "-" + std::to_string(bytes) + ".img";
    WriteBytes(path, s);
    return path;
  };
  struct Case {
    const char* name;
    std::string path;
    bool verifyPasses;   // a header with no sectors has nothing that could differ
  };
  const Case refused[] = {
      {"header of another LUN", headed(131071, 512), false},
      {"more sectors than the LUN", headed(131072, 131073ull * 512), false},
      {"no sectors", headed(131072, 0), true},
      {"no header", [&] { WriteBytes(scratch_ + "tiny.img", "ab"); return scratch_ + "tiny.img"; }(), false},
      {"no file", scratch_ + "missing.img", false},
  };
  for (const Case& c : refused) {
    Controller().ClearTrace();
    EXPECT_LT(WriteBack(0, c.path, true), 0) << c.name;
    EXPECT_TRUE(NoWrites(Controller().Trace())) << c.name;
    Controller().ClearTrace();
    EXPECT_EQ(VerifyOnly(0, c.path) == 0, c.verifyPasses) << c.name;
    EXPECT_TRUE(NoWrites(Controller().Trace())) << c.name;
  }
  EXPECT_EQ(FlashBytes(0, 8), PatternBytes(0, 8, 4));

  const std::string tail = headed(131072, 700);
  ASSERT_EQ(WriteBack(0, tail, true), 0) << log_;
  std::vector<uint8_t> want(1024, 0x6B);
  std::fill(want.begin() + 700, want.end(), 0);
  EXPECT_EQ(FlashBytes(0, 2), want);
  EXPECT_EQ(FlashBytes(2, 6), PatternBytes(2, 6, 4));
  EXPECT_EQ(VerifyOnly(0, tail), 0) << log_;
  // A changed sector on the drive fails the verify.
  std::vector<uint8_t> s(512, 0);
  ASSERT_TRUE(Flash().Write(1, s));
  EXPECT_LT(VerifyOnly(0, tail), 0);
  EXPECT_NE(log_.find("sector 1 differs"), std::string::npos) << log_;
}

TEST_F(ImageTest, RawIsoOf300MbIsWrittenAndReadBackWhole) {
  PlugDrive(DriveOf(320));
  const std::string iso = scratch_ + "disc.iso";
  {
    std::string error;
    auto m = sim::Medium::Create(iso, 614400, &error);
    ASSERT_TRUE(m) << error;
    std::vector<uint8_t> mark(512, 0x3C);
    for (uint64_t s : {0ull, 307200ull, 614399ull}) ASSERT_TRUE(m->Write(s, mark));
  }
  auto w = OpenWorker(0);
  Controller().SetTraceCapacity(16384);   // every transfer of the image, which the default ring does not hold
  ASSERT_EQ(w->WriteAndVerifyImage(iso, 320 * 2048, true, true), 0) << Utf16ToUtf8(w->LogSnapshot());
  uint64_t written = 0, read = 0;
  for (const auto& e : Controller().Trace())
    if (e.Vendor() && e.SubOp() == 0xAC && e.reply.status == 0)
      (e.cdb[14] == 1 ? written : read) += e.length / 512;
  EXPECT_EQ(written, 614400u);
  EXPECT_EQ(read, 614400u);
  EXPECT_EQ(FlashBytes(614399, 1), std::vector<uint8_t>(512, 0x3C));
}

// The LUN-0 capacity register of each family gives the header and the bound.
TEST_F(ImageTest, EveryFamilyReadsItsLunZeroCapacity) {
  for (auto model : {sim::ControllerModel::Tarn, sim::ControllerModel::Vell, sim::ControllerModel::VellAB}) {
    const int i = PlugDrive(DriveOf(16, model));
    const std::string path = scratch_ + "fam.img";
    ASSERT_EQ(Create(i, CreateImageRequest::kSectorRange, 0, 3, 0, path), 0) << sim::ModelName(model) << log_;
    EXPECT_EQ(Le32(ReadAll(path).data()), 16u * 2048) << sim::ModelName(model);
    EXPECT_EQ(WriteBack(i, path, true), 0) << sim::ModelName(model) << log_;
  }
}

}  // namespace
}  // namespace kestrum::testing

namespace kestrum::testing {
namespace {

class ImageAnswersTest : public ImageTest {};

// The drive's own table goes back after the copy, read back and compared: a type-3 drive whose
// security area is open (slot 1 shown as LUN 0), its write-back refused, cut short, sent with a
// stale key or not read back, fails the image, keeps no file, and says so. Otherwise the drive
// would be left showing slot 0, the security area, in place of the normal disk.
TEST_F(ImageAnswersTest, AWriteBackTheDriveDidNotTakeFailsTheImage) {
  const uint16_t table = vendor::RegistersForFamily(1).lunTable;
  struct Case {
    const char* name;
    AnswerFault fault;
    bool shown;   // the table is back after all; only its read-back failed
  };
  // The image's table writes: the selection of slot 0, then the write-back; its table reads: the
  // table kept, the selection's read-back, LUN 0's capacity, the write-back's read-back.
  const Case cases[] = {
      {"refused", {RegisterWrite(table), 2, Answer::kRefused, 0, nullptr}, false},
      {"cut short", {RegisterWrite(table), 2, Answer::kShort, 0, nullptr}, false},
      {"a stale key", {IsKeyRead, 2, Answer::kValue, 0, [](std::span<uint8_t> k) { k[16] ^= 0x33; }}, false},
      {"read-back refused", {RegisterRead(table), 4, Answer::kRefused, 0, nullptr}, true},
  };
  const int i = LaidOut(3, DriveOf(512), "");
  ASSERT_GE(i, 0);
  PartitionDescriptor opened = Live(i);
  opened.lunSlot[0] = 1;
  ShowTable(opened, i);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = scratch_ + "slot0.img";
    EXPECT_LT(Create(i, CreateImageRequest::kSectorRange, 0, 7, 0, path, &c.fault), 0);
    EXPECT_TRUE(faulty_->Fired());
    ASSERT_GE(rows_.size(), 2u);
    EXPECT_EQ(rows_[rows_.size() - 2].command, "Send Command Fail");
    EXPECT_NE(log_.find("cannot be put back"), std::string::npos) << log_;
    EXPECT_TRUE(ScratchHoldsOnly({}));
    if (c.shown) {
      EXPECT_EQ(Live(i), opened);
    } else {
      EXPECT_EQ(Live(i), SelectedView(Stored(i), 0)) << "the drive shows the slot selected for the copy";
    }
    ShowTable(opened, i);
  }
  // The same drive, answering honestly, images slot 0 and shows slot 1 again.
  faulty_.reset();
  EXPECT_EQ(Create(i, CreateImageRequest::kSectorRange, 0, 7, 0, scratch_ + "slot0.img"), 0) << log_;
  EXPECT_EQ(Live(i), opened);
}

// The capacity is the image's header, which decides the LUNs it goes back to: it must be what
// the drive reports for the slot and the slot's size. A LUN-0 capacity that falls short of the
// slot (Tarn's register, the other families' table word) would make an image of part of the LUN
// that passes for all of it; a READ CAPACITY of blocks that are no whole 512-byte sectors sizes
// nothing. Each fails before any file is made, and the drive shows its table as before.
TEST_F(ImageAnswersTest, ACapacityThatDisagreesWithTheSlotMakesNoFile) {
  const auto word = [](uint32_t v) { return AnswerBe32(0, v); };
  struct Case {
    const char* name;
    sim::ControllerModel model;
    AnswerFault fault;
  };
  // READ CAPACITY: for the table kept, then for the capacity. The LUN table: the table kept, the
  // selection's read-back, then LUN 0's capacity.
  const uint16_t vell = vendor::RegistersForFamily(1).lunTable, vellAb = vendor::RegistersForFamily(2).lunTable;
  const Case cases[] = {
      {"Tarn register of 100", sim::ControllerModel::Tarn,
       {RegisterRead(vendor::kLun0CapacityTarn), 1, Answer::kValue, 0, word(100)}},
      {"Tarn register of 1000", sim::ControllerModel::Tarn,
       {RegisterRead(vendor::kLun0CapacityTarn), 1, Answer::kValue, 0, word(1000)}},
      {"Tarn register a sector short", sim::ControllerModel::Tarn,
       {RegisterRead(vendor::kLun0CapacityTarn), 1, Answer::kValue, 0, word(131071)}},
      {"Vell table word of 1000", sim::ControllerModel::Vell, {RegisterRead(vell), 3, Answer::kValue, 0, word(1000)}},
      {"VellAB table word a sector short", sim::ControllerModel::VellAB,
       {RegisterRead(vellAb), 3, Answer::kValue, 0, word(131071)}},
      {"READ CAPACITY in blocks of 520 bytes", sim::ControllerModel::Vell,
       {IsReadCapacity, 2, Answer::kValue, 0, AnswerBe32(4, 520)}},
      {"READ CAPACITY a block short", sim::ControllerModel::Tarn,
       {IsReadCapacity, 2, Answer::kValue, 0, [](std::span<uint8_t> d) { vendor::PutBe32(&d[0], 131070); }}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::DriveDescription d = SmallDrive();
    d.model = c.model;
    const int i = PlugDrive(d);
    const PartitionDescriptor live = Live(i);
    const std::string path = scratch_ + "whole.img";
    EXPECT_LT(Create(i, CreateImageRequest::kWholeLun, 0, 0, 0, path, &c.fault), 0);
    EXPECT_TRUE(faulty_->Fired());
    ASSERT_GE(rows_.size(), 2u);
    EXPECT_EQ(rows_[rows_.size() - 2].command, "Send Command Fail");
    EXPECT_TRUE(ScratchHoldsOnly({}));
    EXPECT_EQ(Live(i), live);
  }
}

}  // namespace
}  // namespace kestrum::testing
