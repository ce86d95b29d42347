// Every item, in each mode it has, and the image command, on a drive that answers one of the
// item's reads otherwise than an honest drive would: the n-th read of a kind refused, answered
// with CHECK CONDITION over its data (as the drive had it, or wrong), cut short, or answered with
// a wrong value. An honest run of the same item on the same drive tells which reads it makes and
// how often; then every read kind at its first, second, middle and last occurrence gets every
// fault. The item must fail with a log line of its own, or pass and leave the drive (its
// parameter block, LUN table, protection, registers, password sector and every sector of its
// flash) as an honest run leaves it.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "settings/settings.h"
#include "sim_station.h"
#include "tests/worker_items/answer_faults.h"
#include "worker/engine_volume.h"
#include "worker/items/image_request.h"
#include "worker/protocol/protocol.h"

namespace kestrum::testing {
namespace {

using sim::ControllerModel;

// Counts the reads of each kind a run makes, in front of everything else.
class ReadCounter final : public sim::CommandModel {
 public:
  std::optional<sim::TargetReply> Execute(const sim::TargetCommand& c) override {
    const std::string kind = ReadKind(c.cdb);
    if (!kind.empty() && c.direction == device::DataDirection::In) ++counts[kind];
    return std::nullopt;
  }
  std::map<std::string, uint32_t> counts;
};

// What a drive holds after a run.
struct DriveState {
  std::array<uint8_t, 1024> block{};
  std::array<uint8_t, 52> live{};
  std::vector<bool> protection;
  std::vector<uint8_t> registers;   // write protection, VID/PID, LED, retry block
  std::array<uint8_t, 512> password{};
  std::vector<uint64_t> sectors;    // a hash per flash sector
  std::vector<uint8_t> file;        // the image the command made
};

uint64_t Hash(const uint8_t* p, std::size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// The flash and the controller as they are; the registers that items write.
DriveState Capture(sim::EmulatedController& c, sim::Medium& m, const std::string& imagePath) {
  DriveState s;
  s.block = c.ParamBlockBytes();
  s.live = c.LiveTable();
  for (uint8_t lun = 0; lun < 4; ++lun) s.protection.push_back(c.WriteProtected(lun));
  const vendor::RegisterMap& regs = vendor::RegistersForFamily(c.Family());
  for (const uint16_t at : {regs.writeProtect, regs.vidPid, regs.led}) {
    const auto r = c.Registers(at, 4);
    s.registers.insert(s.registers.end(), r.begin(), r.end());
  }
  const auto retry = c.Registers(0x32EC, vendor::kRetryBlockLength);
  s.registers.insert(s.registers.end(), retry.begin(), retry.end());
  s.password = c.PasswordSector();
  s.sectors.assign(m.Sectors(), Hash(std::vector<uint8_t>(512, 0).data(), 512));
  std::vector<uint8_t> buf(1 << 20);
  for (off_t at = 0; at < static_cast<off_t>(m.Sectors() * 512);) {
    const off_t data = ::lseek(m.Fd(), at, SEEK_DATA);
    if (data < 0) break;
    const off_t hole = ::lseek(m.Fd(), data, SEEK_HOLE);
    for (off_t p = data & ~off_t{511}; p < hole;) {
      const auto n = static_cast<std::size_t>(std::min<off_t>(hole - p, static_cast<off_t>(buf.size())));
      const ssize_t got = ::pread(m.Fd(), buf.data(), n, p);
      if (got <= 0) break;
      for (ssize_t k = 0; k + 512 <= got; k += 512)
        s.sectors[static_cast<std::size_t>((p + k) / 512)] = Hash(&buf[static_cast<std::size_t>(k)], 512);
      p += got;
    }
    at = hole;
  }
  if (!imagePath.empty() && std::filesystem::exists(imagePath)) {
    std::ifstream in(imagePath, std::ios::binary);
    s.file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return s;
}

// A drive's content to start a run from: the flash's data and the controller's block and registers.
struct Prepared {
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> extents;
  std::array<uint8_t, 1024> block{};
  std::vector<uint8_t> registers;
};

Prepared Keep(sim::EmulatedController& c, sim::Medium& m) {
  Prepared p;
  for (off_t at = 0; at < static_cast<off_t>(m.Sectors() * 512);) {
    const off_t data = ::lseek(m.Fd(), at, SEEK_DATA);
    if (data < 0) break;
    const off_t hole = ::lseek(m.Fd(), data, SEEK_HOLE);
    const off_t first = data & ~off_t{511}, end = (hole + 511) & ~off_t{511};
    std::vector<uint8_t> bytes(static_cast<std::size_t>(end - first));
    EXPECT_TRUE(m.Read(static_cast<uint64_t>(first / 512), bytes));
    p.extents.emplace_back(first / 512, std::move(bytes));
    at = end;
  }
  p.block = c.ParamBlockBytes();
  p.registers = c.Registers(0, 0x10000);
  return p;
}

void Restore(const Prepared& p, sim::EmulatedController& c, sim::Medium& m) {
  for (const auto& [at, bytes] : p.extents) ASSERT_TRUE(m.Write(at, bytes));
  c.SetParamBlockBytes(p.block);
  c.SetRegisters(0, p.registers);
}

struct Outcome {
  int32_t result = -2;
  std::string log;
  DriveState state;
  std::map<std::string, uint32_t> reads;
  bool fired = false;
};

std::set<std::string> Lines(const std::string& log) {
  std::set<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.insert(line);
  }
  return out;
}

SettingsRecord Items(std::initializer_list<uint16_t> items, uint8_t mode, const std::string& folder) {
  SettingsRecord s = ItemsRecord(items, mode);
  s.fatFormat = 1;
  s.h2CapacityMb = 2;
  s.h5CapMb = 1;
  s.privateDiskMb = 64;
  SetFieldTextUtf8(s.authorizationCode, "open");
  SetFieldTextUtf8(s.copySourcePath, folder + "src");
  SetFieldTextUtf8(s.verifySourcePath, folder + "src");
  SetFieldTextUtf8(s.writeImagePath, folder + "master.img");
  s.writeImageVerify = 1;
  return s;
}

SettingsRecord Layout(uint32_t type, uint8_t mode, const std::string& folder) {
  SettingsRecord s = Items({kItemDiskPartition}, mode, folder);
  s.partitionType = type;
  const uint32_t mb[3] = {24, 8, 16}, fs[3] = {1, 0, 0};
  for (int k = 0; k < 3; ++k) {
    LunSetting& l = s.lun[k];
    l.capacityMb = mb[k];
    l.fileSystem = fs[k];
    l.mbrMode = 0;
    l.writeProtect = k == 2 ? 1 : 0;
    l.contentMode = 0;
    l.copyFiles = 0;
    SetFieldTextUtf8(l.volumeLabel, "LUN" + std::to_string(k));
  }
  SetFieldTextUtf8(s.lun[1].initialPassword, "s3cret");
  return s;
}

using SettingsOf = std::function<SettingsRecord(const std::string& folder)>;

SettingsOf Of(std::initializer_list<uint16_t> items, uint8_t mode = 0, uint32_t fatFormat = 1) {
  const std::vector<uint16_t> list(items);
  return [list, mode, fatFormat](const std::string& folder) {
    SettingsRecord s = Items({}, mode, folder);
    s.fatFormat = fatFormat;
    int k = 0;
    for (uint16_t id : list) s.testOrder[k++] = kTestOrderEnabled | id;
    return s;
  };
}

struct ItemCase {
  const char* name;
  ControllerModel model = ControllerModel::Vell;
  SettingsOf settings;
  // Runs before the case's own runs on a drive of its own; what they leave is where every run
  // of the case starts.
  std::vector<SettingsOf> prepare;
  // The image command (worker command 6) instead of the items: its range mode and slot.
  std::optional<std::pair<uint32_t, uint32_t>> image;
  uint32_t mb = 64;   // the drive's size
  bool master = false;   // the case writes master.img, the start of a formatted drive
  // The item alone instead of a run (a run after it would find no volume to end on).
  std::function<int32_t(CI2CObject&)> call = {};
  // Changes the drive before the preparation's runs.
  std::function<void(sim::EmulatedController&)> shape = {};
};

class AnswersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = MakeTempDir("kestrum-answers");
    WriteBytes(scratch_ + "src/a.txt", "a file of the copy");
    WriteBytes(scratch_ + "src/sub/b.bin", std::string(70000, '\x5B'));
  }
  void TearDown() override {
    station_.reset();
    std::error_code ec;
    std::filesystem::remove_all(scratch_, ec);
  }

  // master.img: the header of a drive of mb and the first sectors of one formatted with FAT32.
  void MakeMaster(uint32_t mb) {
    ItemCase format{"master", ControllerModel::Vell, Of({kItemFormat}), {}, {}, mb};
    const Prepared p = PrepareFor(format, {Of({kItemFormat})});
    std::vector<uint8_t> bytes(4 + 4096 * 512, 0);
    const uint32_t header = mb * 2048;
    std::memcpy(bytes.data(), &header, 4);
    for (const auto& [at, data] : p.extents) {
      for (std::size_t k = 0; k < data.size(); k += 512) {
        const uint64_t sector = at + k / 512;
        if (sector < 4096) std::memcpy(&bytes[4 + sector * 512], &data[k], 512);
      }
    }
    WriteBytes(scratch_ + "master.img", std::string(bytes.begin(), bytes.end()));
  }

  ItemStation& Station() {
    if (!station_ || plugged_ >= 56) {
      ui_.Clear();
      station_.reset();
      station_ = std::make_unique<ItemStation>();
      auto env = std::make_shared<I2CWorkerEnv>(*station_->Env());
      env->openVolume = MakeEngineVolumeOpener();
      env->rescanDrive = [](const std::string&) {};
      env_ = env;
      plugged_ = 0;
    }
    return *station_;
  }

  sim::DriveDescription Description(const ItemCase& c) const {
    sim::DriveDescription d;
    d.model = c.model;
    d.capacitySectors = c.mb * 2048;
    return d;
  }

  // One run of the case on a fresh drive that starts as `from` left its drive.
  Outcome RunOnce(const ItemCase& c, const Prepared* from, const std::optional<AnswerFault>& fault) {
    ItemStation& st = Station();
    ItemStation::Drive& drive = st.Plug(Description(c), false);
    const int i = plugged_++;
    sim::SimTarget& target = *st.Bus().Target(drive.id);
    if (from) Restore(*from, *drive.controller, *target.GetMedium());
    const std::string image = scratch_ + "made.img";
    std::filesystem::remove(image);
    st.UseSettings(c.settings(scratch_));
    Outcome out;
    {
      auto worker = std::make_unique<CI2CObject>(drive.key, ui_.Window(), false, env_);
      worker->SetIndex(i);
      if (worker->Open() != 1) {
        ADD_FAILURE() << c.name << ": the drive is not recognised";
        return out;
      }
      auto counter = std::make_shared<ReadCounter>();
      target.AddModel(counter);
      std::shared_ptr<FaultyAnswers> faulty;
      if (fault) faulty = FaultyAnswers::Install(target, drive.controller, *fault);
      if (c.image) {
        CreateImageRequest r{};
        r.size = CreateImageRequest::kBytes;
        r.rangeMode = c.image->first;
        r.lunIndex = c.image->second;
        const std::u16string p = Utf8ToUtf16(image);
        std::copy(p.begin(), p.end(), r.imagePath);
        out.result = worker->CreateImage(&r);
      } else if (c.call) {
        out.result = c.call(*worker);
      } else {
        out.result = worker->Run();
      }
      out.log = Utf16ToUtf8(worker->LogSnapshot());
      out.reads = counter->counts;
      out.fired = faulty && faulty->Fired();
    }
    out.state = Capture(*drive.controller, *target.GetMedium(), c.image ? image : "");
    return out;
  }

  Prepared PrepareFor(const ItemCase& c) { return PrepareFor(c, c.prepare); }
  Prepared PrepareFor(const ItemCase& c, const std::vector<SettingsOf>& steps) {
    ItemStation& st = Station();
    ItemStation::Drive& drive = st.Plug(Description(c), false);
    const int i = plugged_++;
    if (c.shape) c.shape(*drive.controller);
    for (const auto& step : steps) {
      st.UseSettings(step(scratch_));
      auto worker = std::make_unique<CI2CObject>(drive.key, ui_.Window(), false, env_);
      worker->SetIndex(i);
      EXPECT_EQ(worker->Open(), 1);
      const int32_t r = worker->Run();
      EXPECT_EQ(r, 0) << c.name << ": the preparation failed\n" << Utf16ToUtf8(worker->LogSnapshot());
    }
    return Keep(*drive.controller, *st.Bus().Target(drive.id)->GetMedium());
  }

  std::string scratch_;
  std::unique_ptr<ItemStation> station_;
  RowRecorder ui_;
  std::shared_ptr<const I2CWorkerEnv> env_;
  int plugged_ = 0;
};

// The wrong values a read of each kind is answered with. Plain ones the worker can tell from the
// drive's other answers or from what the protocol allows; plausible ones a drive could answer
// with good status, which only a failed status gives away (they come only under one).
struct WrongValue {
  std::string name;
  std::function<void(std::span<uint8_t>)> change;
  bool plausible = false;
};

std::vector<WrongValue> WrongValues(const std::string& kind, int family) {
  const vendor::RegisterMap& regs = vendor::RegistersForFamily(family);
  char name[16];
  const auto reg = [&](uint16_t at) {
    std::snprintf(name, sizeof name, "B1 %04X", at);
    return kind == name;
  };
  using Change = std::function<void(std::span<uint8_t>)>;
  const auto be32 = [](std::size_t at, std::function<uint32_t(uint32_t)> f) -> Change {
    return [at, f](std::span<uint8_t> d) { vendor::PutBe32(&d[at], f(vendor::GetBe32(&d[at]))); };
  };
  const auto flip = [](std::size_t at, uint8_t bits) -> Change {
    return [at, bits](std::span<uint8_t> d) { d[at] ^= bits; };
  };
  const auto times4 = [](uint32_t v) { return v * 4; };
  const auto lessOne = [](uint32_t v) { return v - 1; };
  const auto moreOne = [](uint32_t v) { return v + 1; };
  if (reg(regs.lunTable))
    return {{"no LUN", [](std::span<uint8_t> d) { d[49] = 0; }},
            {"LUN 0 names slot 7", [](std::span<uint8_t> d) { d[44] = 7; }},
            {"slot 0 four times its size", be32(0, times4)},
            {"slot 0 a sector short", be32(0, lessOne)},
            {"another flag", flip(48, 0x40), true}};
  if (family == vendor::kFamilyTarn && reg(vendor::kLun0CapacityTarn))
    return {{"a sector short", be32(0, lessOne)}, {"100 sectors", AnswerBe32(0, 100)}};
  if (kind == "READ CAPACITY")
    return {{"a block more", be32(0, moreOne)}, {"a block short", be32(0, lessOne)},
            {"blocks of 520 bytes", AnswerBe32(4, 520)}};
  if (reg(regs.writeProtect)) return {{"protection flipped", flip(0, 1), true}};
  if (reg(regs.led)) return {{"another LED setting", flip(0, 2), true}};
  if (reg(regs.vidPid)) return {{"another VID", flip(0, 0x10), true}};
  if (reg(regs.partitionInfo[0])) return {{"no zone", [](std::span<uint8_t> d) { d[0] = 0; }}};
  if (reg(regs.partitionInfo[1]))
    return {{"a zone unit of 0", [](std::span<uint8_t> d) { d[3] = d[4] = 0; }},
            {"another zone unit", flip(4, 0x10), true}};
  if (reg(regs.partitionInfo[3])) return {{"a sector limit of 1000", AnswerBe32(0, 1000)}};
  if (reg(0x32EC))
    return {{"no retry register", [](std::span<uint8_t> d) { d[2] = 0; }},
            {"another retry register", flip(21, 0x5A), true}};
  if (kind == "D4") return {{"another layout", flip(30 + 49, 0x02), true}};
  if (kind == "A0 key") return {{"another key", flip(vendor::kInfoKeySourceOffset, 0x5A)}};
  if (kind == "AC password read") return {{"another digest", flip(0, 1)}};
  return {};
}

// The cases: each item in its modes, on a drive prepared as the item needs it.
std::vector<ItemCase> Cases() {
  const SettingsOf formatted = Of({kItemFormat});
  using Image = std::pair<uint32_t, uint32_t>;
  std::vector<ItemCase> cases = {
      {"Format", ControllerModel::Vell, Of({kItemFormat}), {}, {}},
      {"Format on Tarn", ControllerModel::Tarn, Of({kItemFormat}), {}, {}},
      {"Format on VellAB", ControllerModel::VellAB, Of({kItemFormat}), {}, {}},
      {"Copy, verify and delete files", ControllerModel::Vell, Of({kItemCopyFiles, kItemVerifyFiles, kItemDeleteFiles}),
       {formatted}, {}},
      {"Set volume", ControllerModel::Vell, Of({kItemSetVolume}), {formatted}, {}},
      {"H2 and its format", ControllerModel::Vell, Of({kItemH2Test}), {formatted}, {}},
      {"Identity items", ControllerModel::Vell,
       Of({kItemVidPid, kItemWriteProtect, kItemScsiStrings, kItemUsbStrings, kItemBcd, kItemLedFreq}), {formatted},
       {}},
      {"Disk partition, normal disk", ControllerModel::Vell, [](const std::string& f) { return Layout(0, 0, f); }, {},
       {}},
      {"Disk partition, security disk and second disk", ControllerModel::VellAB,
       [](const std::string& f) { return Layout(3, 0, f); }, {}, {}},
      {"Write image data", ControllerModel::Vell, Of({kItemWriteImage}), {}, {}, 64, true},
      {"Test as machine", ControllerModel::Vell, Of({kItemCopyMachine}), {}, {}, 64, false,
       [](CI2CObject& w) { return w.RunMachineTest(); }},
      {"Check capacity", ControllerModel::Vell, Of({kItemCheckCapacity}), {formatted}, {}},
      {"Bastion disk", ControllerModel::Vell, Of({kItemBastionDisk}), {}, {}, 160, false, {},
       [](sim::EmulatedController& c) {
         // The drive keeps spare flash behind its one LUN, as a drive for the Bastion does.
         auto block = c.ParamBlockBytes();
         vendor::PutBe32(&block[30], 150 * 2048);
         c.SetParamBlockBytes(block);
         c.Replug();
       }},
      {"Test retry", ControllerModel::Vell, Of({kItemTestRetry}), {formatted, Of({kItemH2Test}, 1)}, {}},
      {"Create image of LUN 0", ControllerModel::Vell, Of({}), {Of({kItemFormat}, 0, 0)}, Image{0, 0}, 16},
      {"Create image of LUN 0 on Tarn", ControllerModel::Tarn, Of({}), {Of({kItemFormat}, 0, 0)}, Image{0, 0}, 16},
      {"Create image of its used part", ControllerModel::VellAB, Of({}), {formatted}, Image{1, 0}},
      {"Create image of the normal disk behind a security area", ControllerModel::Vell, Of({}),
       {[](const std::string& f) { return Layout(1, 0, f); }}, Image{0, 1}},
      {"Verify identity items", ControllerModel::Vell,
       Of({kItemVidPid, kItemWriteProtect, kItemScsiStrings, kItemUsbStrings, kItemBcd, kItemLedFreq, kItemFwVersion},
          1),
       {formatted, Of({kItemVidPid, kItemScsiStrings, kItemUsbStrings, kItemBcd, kItemLedFreq})}, {}},
      {"Verify disk partition", ControllerModel::Vell, [](const std::string& f) { return Layout(3, 1, f); },
       {[](const std::string& f) { return Layout(3, 0, f); }}, {}},
      {"Verify image data", ControllerModel::Vell, Of({kItemWriteImage}, 1), {Of({kItemWriteImage})}, {}, 64, true},
      {"Verify H2", ControllerModel::Vell, Of({kItemH2Test}, 1), {formatted}, {}},
  };
  return cases;
}

// Occurrences of a read to answer wrong: the first, second, middle and last.
std::vector<uint32_t> Occurrences(uint32_t count) {
  std::set<uint32_t> n;
  for (const uint32_t k : {1u, 2u, count / 2, count})
    if (k >= 1 && k <= count) n.insert(k);
  return {n.begin(), n.end()};
}

class AnswersTable : public AnswersTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(AnswersTable, EachReadAnsweredWrongFailsTheItemOrChangesNothing) {
  const ItemCase c = Cases()[GetParam()];
  SCOPED_TRACE(c.name);
  if (c.master) MakeMaster(c.mb);
  const Prepared from = PrepareFor(c);
  const Outcome honest = RunOnce(c, &from, std::nullopt);
  // FAT keeps times in steps of two seconds: a twin run more than two seconds later holds other
  // times in every sector that keeps one.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const Outcome twin = RunOnce(c, &from, std::nullopt);
  ASSERT_EQ(honest.result, 0) << "the item fails on an honest drive\n" << honest.log;
  ASSERT_EQ(twin.result, 0) << twin.log;
  // Sectors two honest runs leave apart (volume serials, times) say nothing.
  std::vector<bool> free(honest.state.sectors.size());
  for (std::size_t k = 0; k < free.size(); ++k) free[k] = honest.state.sectors[k] != twin.state.sectors[k];
  const std::set<std::string> honestLines = Lines(honest.log);
  const int family = sim::FamilyOf(c.model);

  std::size_t runs = 0;
  std::string inventory;
  for (const auto& [kind, count] : honest.reads) {
    inventory += " " + kind + " x" + std::to_string(count);
    struct Fault {
      std::string name;
      AnswerFault fault;
    };
    std::vector<Fault> faults = {{"refused", {KindMatch(kind), 0, Answer::kRefused, 0, nullptr}},
                                 {"CHECK with data", {KindMatch(kind), 0, Answer::kCheckWithData, 0, nullptr}},
                                 {"cut short", {KindMatch(kind), 0, Answer::kShort, 0, nullptr}}};
    for (const WrongValue& v : WrongValues(kind, family)) {
      if (!v.plausible) faults.push_back({v.name, {KindMatch(kind), 0, Answer::kValue, 0, v.change}});
      faults.push_back({"CHECK with " + v.name, {KindMatch(kind), 0, Answer::kCheckWithData, 0, v.change}});
    }
    for (const uint32_t n : Occurrences(count)) {
      for (Fault f : faults) {
        f.fault.nth = n;
        const std::string what = kind + " #" + std::to_string(n) + " of " + std::to_string(count) + ", " + f.name;
        SCOPED_TRACE(what);
        const Outcome o = RunOnce(c, &from, f.fault);
        ++runs;
        EXPECT_TRUE(o.fired) << "the read never came";
        EXPECT_EQ(o.log.find("Abnormal exit"), std::string::npos) << o.log;
        if (o.result != 0) {
          bool own = false;
          for (const std::string& line : Lines(o.log)) own = own || !honestLines.count(line);
          EXPECT_TRUE(own) << "failed without a line of its own:\n" << o.log;
          continue;
        }
        const DriveState& a = o.state;
        const DriveState& b = honest.state;
        EXPECT_EQ(a.block, b.block) << "the parameter block differs\n" << o.log;
        EXPECT_EQ(a.live, b.live) << "the LUN table differs\n" << o.log;
        EXPECT_EQ(a.protection, b.protection) << "the protection differs\n" << o.log;
        EXPECT_EQ(a.registers, b.registers) << "the registers differ\n" << o.log;
        EXPECT_EQ(a.password, b.password) << "the password sector differs\n" << o.log;
        EXPECT_EQ(a.file, b.file) << "the image differs\n" << o.log;
        // A sector unlike the honest run's is compared again with honest runs made now (a slow
        // run's times may fall past the twin's).
        const auto unlike = [&](const DriveState& h, std::size_t* first) {
          std::size_t apart = 0;
          for (std::size_t k = 0; k < a.sectors.size(); ++k) {
            if (free[k] || a.sectors[k] == h.sectors[k]) continue;
            if (apart++ == 0) *first = k;
          }
          return apart;
        };
        std::size_t first = 0, differing = unlike(b, &first);
        for (int again = 0; again < 2 && differing != 0; ++again)
          differing = unlike(RunOnce(c, &from, std::nullopt).state, &first);
        EXPECT_EQ(differing, 0u) << "passed with " << differing << " sectors from " << first
                                 << " unlike an honest run's\n" << o.log;
      }
    }
  }
  std::printf("%s: %zu runs over the reads%s\n", c.name, runs, inventory.c_str());
}

INSTANTIATE_TEST_SUITE_P(Items, AnswersTable, ::testing::Range<std::size_t>(0, Cases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& p) {
                           std::string n;
                           for (const char* s = Cases()[p.param].name; *s; ++s)
                             if (std::isalnum(static_cast<unsigned char>(*s))) n += *s;
                           return n;
                         });

}  // namespace
}  // namespace kestrum::testing
