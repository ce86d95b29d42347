/*
 * Plays the controller of a simulated drive: it answers vendor commands, INQUIRY and READ CAPACITY
 * from a parameter block, a 64 KiB register file and the medium. Execute takes the state lock,
 * applies any injected fault, and otherwise goes through Dispatch to Vendor, which checks the
 * command before a handler acts; the outcome is then put in a trace ring. A key read must precede
 * register writes and password access, and a code download opens the session that some commands
 * need. Internal helpers such as View rely on the caller's lock. AttachController and MakeSimDrive
 * join the controller to a SimTarget.
 */
#include "sim/controller/emulated_controller.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/text.h"
#include "sim/controller/command_table.h"

namespace kestrum::sim {

using namespace kestrum::sim::ctl;

namespace {

// Parameter-block layout the emulator starts from.
constexpr uint16_t kVendorDesc = 0x0100;
// The offsets leave room for the longest texts BuildDefaults allows: the vendor descriptor takes
// at most 64 bytes from 0x0100 and ends at 0x0140, the product 128 and ends at 0x01C2, the serial
// 98 and ends at 0x0226. Raising a limit means moving what follows.
constexpr uint16_t kProductDesc = 0x0142;
constexpr uint16_t kSerialDesc = 0x01C4;
constexpr uint16_t kInquiry = 0x0230;
// Follows the 36 INQUIRY bytes directly: 0x0230 + 36 = 0x0254.
constexpr uint16_t kCdromTable = 0x0254;   // the 290 bytes end before the Bastion digests

// Sense (key, ASC, ASCQ) the emulator answers with.
struct Sense {
  uint8_t key, asc, ascq;
};
constexpr Sense kInvalidOpcode{0x05, 0x20, 0x00};
constexpr Sense kInvalidField{0x05, 0x24, 0x00};
constexpr Sense kOutOfRange{0x05, 0x21, 0x00};
// Answered when a command that needs a session comes before a code download or after the session
// end.
constexpr Sense kSequenceError{0x05, 0x2C, 0x00};
constexpr Sense kDataProtect{0x07, 0x27, 0x00};
constexpr Sense kReadError{0x03, 0x11, 0x00};
constexpr Sense kWriteError{0x03, 0x0C, 0x00};
// Answered when bytes 11-12 of a register write or password command are not the masked form of the
// current key source.
constexpr Sense kKeyMismatch{0x05, 0x26, 0x00};

TargetReply Good(std::size_t moved) { return TargetReply::Good(static_cast<uint32_t>(moved)); }
TargetReply Check(Sense s) { return TargetReply::Check(s.key, s.asc, s.ascq); }
using Dir = DataDirection;

uint32_t Checksum(const std::array<uint8_t, 1024>& b) { return BlockChecksum(b); }

}  // namespace

// The initialisers go by position, so their order must match the fields of Addr; two swapped
// addresses would still compile. A block the family lacks gets address 0, and an unrecognised
// model (family -1) gets the addresses of families 0 and 1.
EmulatedController::Addr EmulatedController::AddrOf(int family) {
  return Addr{AddressOf(Reg::WriteProtect, family), AddressOf(Reg::VidPid, family), AddressOf(Reg::Led, family),
              AddressOf(Reg::LunTable, family), AddressOf(Reg::Retry, family), AddressOf(Reg::Lun0Capacity, family),
              {AddressOf(Reg::Info1, family), AddressOf(Reg::Info2, family), AddressOf(Reg::Info3, family),
               AddressOf(Reg::Info4, family)}};
}

namespace {

// Writes a USB string descriptor: length, type 3, then UTF-16 little-endian units. The length is
// stored again in the header at headerLen. Twelve characters give 2 x 12 + 2 = 26; text beyond
// maxBytes is cut. Since the length is one byte, maxBytes must not exceed 252.
void PutDescriptor(std::array<uint8_t, 1024>& b, uint16_t off, std::size_t headerLen,
                   const std::string& utf8, std::size_t maxBytes) {
  const std::u16string w = Utf8ToUtf16(utf8);
  const std::size_t units = std::min(w.size(), maxBytes / 2);
  for (std::size_t i = 0; i < units; ++i) SetLe16(&b[off + 2 + 2 * i], w[i]);
  b[off] = static_cast<uint8_t>(2 * units + 2);
  b[off + 1] = 3;
  b[headerLen] = b[off];
}

// The field carries no terminator: short text is filled up with spaces and long text is cut at n.
void PutPadded(uint8_t* at, std::size_t n, const std::string& text) {
  std::memset(at, ' ', n);
  std::memcpy(at, text.data(), std::min(n, text.size()));
}

}  // namespace

// Later members are built from earlier ones, and C++ follows the declaration order in the class,
// not this list. desc_ must come before family_, family_ before regs_, and medium_ before media_,
// as the parameters have been moved from by then.
EmulatedController::EmulatedController(DriveDescription description, std::shared_ptr<Medium> medium)
    : desc_(std::move(description)),
      family_(FamilyOf(desc_.model)),
      regs_(AddrOf(family_)),
      medium_(std::move(medium)),
      media_(desc_.faults, medium_),
      registers_(0x10000) {
  BuildDefaults();
}

// Runs from the constructor, before the object is shared, so it takes no lock. The block is filled
// first, then the registers that mirror parts of it.
void EmulatedController::BuildDefaults() {
  const std::string id = desc_.idText.empty() ? IdentText(desc_.model) : desc_.idText;
  // At most 16 bytes are copied, which keeps a long id_text off the key source at bytes 16-17.
  std::memcpy(info_.data(), id.data(), std::min<std::size_t>(id.size(), 16));
  SetLe16(&info_[kKeySourceAt], keySource_);

  auto& b = paramBlock_;
  SetBe16(&b[0], 0x4B53);
  SetBe16(&b[3], kVendorDesc);
  SetBe16(&b[6], kProductDesc);
  SetBe16(&b[9], kSerialDesc);
  SetBe16(&b[12], 0x0001);
  SetBe16(&b[15], kInquiry);
  SetBe16(&b[18], kCdromTable);
  SetBe16(&b[24], 0x0200);
  // The numbers 5, 8 and 11 are the header bytes that repeat each descriptor's length; 62, 126 and
  // 96 are the text limits in bytes.
  PutDescriptor(b, kVendorDesc, 5, desc_.usbVendor, 62);
  PutDescriptor(b, kProductDesc, 8, desc_.usbProduct, 126);
  PutDescriptor(b, kSerialDesc, 11, desc_.serial, 96);
  uint8_t* inq = &b[kInquiry];
  inq[0] = desc_.lun0Cdrom ? 0x05 : 0x00;
  inq[1] = 0x80;   // removable
  inq[2] = 0x04;
  inq[3] = 0x02;
  // INQUIRY's additional length counts what follows byte 4: 36 - 5 = 31.
  inq[4] = 31;
  PutPadded(inq + 8, 8, desc_.scsiVendor);
  PutPadded(inq + 16, 16, desc_.scsiProduct);
  PutPadded(inq + 32, 4, desc_.revision);
  // LUN layout: one slot over the whole drive.
  uint8_t* pd = &b[30];
  // The first slot starts at 0 and spans the capacity in 512-byte sectors. Within the table, byte
  // 40 is the slot's type, byte 48 the protect flag and byte 49 the LUN count, which are block
  // bytes 70, 78 and 79.
  SetBe32(pd, desc_.capacitySectors);
  pd[40] = desc_.lun0Cdrom ? kCdromType : 8;
  pd[48] = desc_.writeProtected ? 1 : 0;
  pd[49] = 1;
  std::memcpy(&b[1016], desc_.firmware.data(), 4);
  // Comes after the other fields are set; a later change to the block would need the sum taken
  // again.
  SetBe32(&b[1020], Checksum(b));

  const Addr& regs = regs_;
  // Little-endian in the registers: VID 0x1F3A is stored as 3A 1F.
  SetLe16(&registers_[regs.vidPid], desc_.vid);
  SetLe16(&registers_[regs.vidPid + 2], desc_.pid);
  registers_[regs.wp] = desc_.writeProtected ? 1 : 0;
  registers_[regs.led] = desc_.ledSetting;
  std::memcpy(&registers_[regs.table], pd, kTableBytes);
  // Needed before LiveTableChanged, which asks luns_ how the table just copied looks as LUN 0.
  luns_ = EmulatedLuns(desc_.capacitySectors, desc_.zones, desc_.zoneUnit, desc_.zoneDivisor);
  LiveTableChanged();
  luns_.WriteInfoBlocks(registers_, regs.info);
  // Retry block: R = 1 x 8 retry registers.
  registers_[regs.retry + 2] = 0x10;
  registers_[regs.retry + 3] = 0x08;
}

// --- Public state ---

uint16_t EmulatedController::Vid() const {
  std::lock_guard lock(mutex_);
  return Le16(&registers_[regs_.vidPid]);
}

uint16_t EmulatedController::Pid() const {
  std::lock_guard lock(mutex_);
  return Le16(&registers_[regs_.vidPid + 2]);
}

uint8_t EmulatedController::LedSetting() const {
  std::lock_guard lock(mutex_);
  return registers_[regs_.led];
}

bool EmulatedController::WriteProtected(uint8_t lun) const {
  std::lock_guard lock(mutex_);
  // Bit 0 of the register protects LUN 0, but not while a zone selection is shown. Sectors applies
  // the same rule to writes.
  if (lun == 0) return (registers_[regs_.wp] & 1) && !luns_.SelectionShown();
  return lun < 4 && wpOtherLuns_[lun];
}

// Follows a big-endian header word to a descriptor and decodes it. Since a host can store any
// block, an offset or length that leaves the 1024 bytes, or a length below 2, gives an empty text.
// An odd last byte is ignored. The caller holds the lock.
std::string EmulatedController::DescriptorText(std::size_t headerOffset) const {
  const std::size_t off = Be16(&paramBlock_[headerOffset]);
  if (off + 2 > paramBlock_.size()) return "";
  const std::size_t len = paramBlock_[off];
  if (len < 2 || off + len > paramBlock_.size()) return "";
  std::u16string w;
  for (std::size_t i = off + 2; i + 1 < off + len; i += 2)
    w.push_back(static_cast<char16_t>(Le16(&paramBlock_[i])));
  return Utf16ToUtf8(w);
}

std::string EmulatedController::UsbVendor() const {
  std::lock_guard lock(mutex_);
  return DescriptorText(3);
}

std::string EmulatedController::UsbProduct() const {
  std::lock_guard lock(mutex_);
  return DescriptorText(6);
}

std::string EmulatedController::SerialNumber() const {
  std::lock_guard lock(mutex_);
  return DescriptorText(9);
}

std::array<uint8_t, 1024> EmulatedController::ParamBlockBytes() const {
  std::lock_guard lock(mutex_);
  return paramBlock_;
}

// Replaces the block without a checksum test. The live table stays as it was until Replug copies
// the stored one over it.
void EmulatedController::SetParamBlockBytes(const std::array<uint8_t, 1024>& block) {
  std::lock_guard lock(mutex_);
  paramBlock_ = block;
}

// Bytes beyond the end of the register file read as 0, so the result has the asked length in any
// case.
std::vector<uint8_t> EmulatedController::Registers(uint16_t address, std::size_t length) const {
  std::lock_guard lock(mutex_);
  std::vector<uint8_t> r(length, 0);
  for (std::size_t i = 0; i < length && address + i < registers_.size(); ++i) r[i] = registers_[address + i];
  return r;
}

void EmulatedController::SetRegisters(uint16_t address, std::span<const uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < bytes.size() && address + i < registers_.size(); ++i)
    registers_[address + i] = bytes[i];
  // Tests whether two half-open ranges overlap. On family 2 the table starts at 0x3BAC: 12 bytes
  // written at 0x3BA0 end just before it and change nothing, 13 bytes reach it.
  if (address < regs_.table + kTableBytes && address + bytes.size() > regs_.table) LiveTableChanged();
}

std::array<uint8_t, 512> EmulatedController::PasswordSector() const {
  std::lock_guard lock(mutex_);
  return passwordSector_;
}

std::vector<uint8_t> EmulatedController::DownloadedCode() const {
  std::lock_guard lock(mutex_);
  return code_;
}

bool EmulatedController::SessionOpen() const {
  std::lock_guard lock(mutex_);
  return session_;
}

// Counted in LUN 0's own sector size, so 1000 sectors of a CD-ROM slot stand for 4000 of 512
// bytes.
uint32_t EmulatedController::Lun0Sectors() const {
  std::lock_guard lock(mutex_);
  return View().sectors;
}

uint32_t EmulatedController::Lun0SectorSize() const {
  std::lock_guard lock(mutex_);
  return View().sectorSize;
}

// The table in the registers, which decides what the LUNs look like now; StoredTable gives the one
// in the parameter block that a replug brings back.
std::array<uint8_t, 52> EmulatedController::LiveTable() const {
  std::lock_guard lock(mutex_);
  std::array<uint8_t, 52> t{};
  std::memcpy(t.data(), &registers_[regs_.table], t.size());
  return t;
}

std::array<uint8_t, 52> EmulatedController::StoredTable() const {
  std::lock_guard lock(mutex_);
  std::array<uint8_t, 52> t{};
  std::memcpy(t.data(), &paramBlock_[30], t.size());
  return t;
}

LunView EmulatedController::ViewOfLun(uint32_t lun) const {
  std::lock_guard lock(mutex_);
  return luns_.View(std::span<const uint8_t>(&registers_[regs_.table], kTableBytes), lun);
}

std::string EmulatedController::LayoutDump() const {
  std::lock_guard lock(mutex_);
  const Addr& regs = regs_;
  const std::span<const uint8_t> live(&registers_[regs.table], kTableBytes);
  std::string out = "flash " + std::to_string(luns_.FlashSectors()) + " sectors, " +
                    std::to_string(luns_.Zones().size()) + " zones\nstored:\n" +
                    EmulatedLuns::DescribeTable(std::span<const uint8_t>(&paramBlock_[30], kTableBytes)) +
                    "live:\n" + EmulatedLuns::DescribeTable(live);
  for (uint32_t lun = 0; lun < 4; ++lun) {
    const LunView v = luns_.View(live, lun);
    if (!v.present) continue;
    // The rule of WriteProtected, written out because that method takes the lock already held
    // here.
    const bool wp = lun == 0 ? (registers_[regs.wp] & 1) != 0 && !luns_.SelectionShown() : wpOtherLuns_[lun];
    out += "LUN " + std::to_string(lun) + ": slot " + std::to_string(v.slot) + " at " + std::to_string(v.base512) +
           ", " + std::to_string(v.sectors) + " x " + std::to_string(v.sectorSize) + (wp ? ", protected" : "") + "\n";
  }
  return out;
}

void EmulatedController::LiveTableChanged() {
  // Family 0 keeps LUN 0's capacity in a register of its own: the sectors of the slot the live
  // table shows as LUN 0, set when the table changes (a lying register answers its own value).
  if (family_ != 0) return;
  // The register counts 512-byte sectors whatever the slot uses: 1000 sectors of 2048 bytes give
  // 4000. The family test above also matters for the store below, as other families have address 0
  // for this block.
  const Lun0View v = View();
  const uint32_t sectors =
      desc_.faults.lun0Capacity ? *desc_.faults.lun0Capacity : v.sectors * (v.sectorSize / 512);
  SetBe32(&registers_[regs_.lun0Capacity], sectors);
}

// Models a power cycle: the stored table becomes live, the session and downloaded code go, and the
// zone choice returns to address 0. VID, PID, LED and write-protect registers, the key source, the
// password sector, the fault counters and the trace are kept.
void EmulatedController::Replug() {
  std::lock_guard lock(mutex_);
  std::memcpy(&registers_[regs_.table], &paramBlock_[30], kTableBytes);
  LiveTableChanged();
  session_ = false;
  code_.clear();
  luns_.EndSelection();
  luns_.SelectZoneAt(0, registers_, regs_.info);
}

// The callback runs with the lock held, so it must not call this object's locking methods. The
// information blocks are written again afterwards to agree with the changed layout.
void EmulatedController::ConfigureLuns(const std::function<void(EmulatedLuns&)>& change) {
  std::lock_guard lock(mutex_);
  change(luns_);
  luns_.WriteInfoBlocks(registers_, regs_.info);
}

// Copies the ring in order of arrival. With capacity 4 and six commands, traceNext_ is 2 and the
// order is 2, 3, 0, 1. Before the ring is full traceNext_ equals the size, so the modulo starts at
// 0.
std::vector<TraceEntry> EmulatedController::Trace() const {
  std::lock_guard lock(mutex_);
  std::vector<TraceEntry> out;
  out.reserve(trace_.size());
  // Oldest first: once the ring is full, traceNext_ is where the oldest entry sits.
  for (std::size_t i = 0; i < trace_.size(); ++i) out.push_back(trace_[(traceNext_ + i) % trace_.size()]);
  return out;
}

void EmulatedController::ClearTrace() {
  std::lock_guard lock(mutex_);
  trace_.clear();
  traceNext_ = 0;
  traceTotal_ = 0;
}

void EmulatedController::SetTraceCapacity(std::size_t entries) {
  std::lock_guard lock(mutex_);
  // A capacity of 0 becomes 1, because Record divides by it and needs a slot to write to.
  traceCapacity_ = entries ? entries : 1;
  trace_.clear();
  traceNext_ = 0;
  traceTotal_ = 0;
}

// Counts commands since the last clear, including those the ring has already overwritten.
uint64_t EmulatedController::TraceTotal() const {
  std::lock_guard lock(mutex_);
  return traceTotal_;
}

// Works on the copy from Trace, which does the locking, and so takes no lock of its own.
std::vector<uint8_t> EmulatedController::TraceSubOps() const {
  std::vector<uint8_t> ops;
  for (const TraceEntry& e : Trace())
    if (e.Vendor()) ops.push_back(e.SubOp());
  return ops;
}

void EmulatedController::Record(const TraceEntry& e) {
  ++traceTotal_;
  if (trace_.size() < traceCapacity_) {
    trace_.push_back(e);
    traceNext_ = trace_.size() % traceCapacity_;
    return;
  }
  trace_[traceNext_] = e;
  traceNext_ = (traceNext_ + 1) % trace_.size();
}

// --- Commands ---

std::optional<TargetReply> EmulatedController::Execute(const TargetCommand& command) {
  // An empty reply means the command is left to the generic model; it is still traced, as not
  // answered.
  std::optional<TargetReply> reply;
  {
    std::lock_guard lock(mutex_);
    // Called for each command before anything else, since it also advances the counters that the
    // n-th faults go by.
    const CommandFault* fault = MatchFault(command.cdb);
    if (fault && fault->kind == CommandFaultKind::Refuse) {
      reply = Check(kInvalidField);
    } else if (fault && fault->kind == CommandFaultKind::StatusFail) {
      // The transport carried every byte; only the status tells that nothing was done.
      reply = Check(kReadError);
      reply->bytesMoved = static_cast<uint32_t>(command.data.size());
    } else if (fault && fault->kind == CommandFaultKind::Short && command.direction == Dir::Out) {
      // Half the data arrived: the command is not carried out.
      reply = Good(command.data.size() / 2);
    } else {
      // A Short fault on a read lets the command take full effect and then reports half: 512 bytes
      // are filled in and 256 reported. A failed reply keeps its own count.
      reply = Dispatch(command);
      if (reply && fault && fault->kind == CommandFaultKind::Short && reply->status == 0)
        reply->bytesMoved = static_cast<uint32_t>(command.data.size() / 2);
    }
    TraceEntry e;
    e.cdb = command.cdb;
    e.dir = command.direction;
    e.length = command.data.size();
    e.answered = reply.has_value();
    if (reply) e.reply = *reply;
    Record(e);
  }
  // The drive's own time, outside the state lock so that dumps need not wait for it.
  if (reply && !media_.Timing().Zero()) std::this_thread::sleep_for(media_.Timing().CostOf(command.data.size()));
  return reply;
}

// Counts the command and returns the first fault in list order that fits, or null. Vendor codes
// use counters 256 to 511, so vendor 25 and standard opcode 25 are counted apart. Drop faults are
// passed over because AttachController turns them into rules of the target.
const CommandFault* EmulatedController::MatchFault(const Cdb& cdb) {
  const bool vendor = cdb[0] == kOpcode;
  const uint8_t code = vendor ? cdb[15] : cdb[0];
  const uint32_t n = ++opCounts_[(vendor ? 256u : 0u) + code];
  for (const CommandFault& f : desc_.faults.commands)
    if (f.kind != CommandFaultKind::Drop && f.vendor == vendor && f.code == code &&
        (f.nth == 0 || f.nth == n))
      return &f;
  return nullptr;
}

std::optional<TargetReply> EmulatedController::Dispatch(const TargetCommand& c) {
  if (c.cdb[0] == kOpcode) return Vendor(c);
  const Lun0View v = View();
  switch (c.cdb[0]) {
    case 0x12: {   // INQUIRY, from the parameter block
      if (c.direction != Dir::In || c.data.empty()) return Check(kInvalidField);
      std::array<uint8_t, 36> inq{};
      // The offset comes from the block, which the host may have rewritten; when 36 bytes from
      // there would not fit, the answer is 36 zeros.
      const std::size_t s = Be16(&paramBlock_[block::kInquiry]);
      if (s + 36 <= paramBlock_.size()) std::memcpy(inq.data(), &paramBlock_[s], 36);
      const std::size_t n = std::min(c.data.size(), inq.size());
      std::memcpy(c.data.data(), inq.data(), n);
      return Good(n);
    }
    case 0x25: {   // READ CAPACITY(10)
      if (c.direction != Dir::In || c.data.size() != 8) return Check(kInvalidField);
      // The answer is the last block, not the count: 131072 sectors give 131071. A LUN without
      // sectors has no last block and answers 0xFFFFFFFF, as with the capacity_unknown fault.
      SetBe32(&c.data[0], desc_.faults.capacityUnknown || v.sectors == 0 ? 0xFFFFFFFF : v.sectors - 1);
      SetBe32(&c.data[4], v.sectorSize);
      return Good(8);
    }
    default:
      return std::nullopt;   // the generic model's
  }
}

// The tests run from general to special: known controller, known form, right fields and data
// phase, open session. The handlers below depend on this, as they copy fixed lengths without
// testing the buffer again.
TargetReply EmulatedController::Vendor(const TargetCommand& c) {
  const Cdb& cdb = c.cdb;
  const uint8_t op = cdb[15];
  // A controller of unknown kind only tells what it is.
  if (family_ < 0 && op != kInfo) return Check(kInvalidOpcode);
  const Lun0View view = View();
  const Checked checked = CheckCommand(family_, cdb, c.direction, c.data.size(), view.sectorSize);
  // A known sub-operation in a form the table lacks is an invalid field; a code the table does not
  // hold is an invalid opcode.
  if (!checked.row) return Check(KnownCode(op) ? kInvalidField : kInvalidOpcode);
  if (!checked.ok) return Check(kInvalidField);
  const bool needsSession =
      op == kSetVidPid || op == kProtect || op == kReadBlock || op == kWriteParam || op == kSetLed;
  if (needsSession && !session_) return Check(kSequenceError);
  const Addr& regs = regs_;

  switch (op) {
    case kInfo: return ControllerInfo(c);
    case kWriteBlock: return WriteBlock(c);
    case kSectors: {
      // Must come before the range test, which would refuse LBA 0xFFFFFFFF.
      if (Be32(&cdb[2]) == kPasswordLba) return Password(c);
      const uint32_t lba = Be32(&cdb[2]);
      const uint32_t count = Be16(&cdb[7]);
      // Zones are told by flash address: the read selects before LUN 0's range is looked at.
      if (cdb[14] == 0 && count == 1 && luns_.SelectZoneAt(lba, registers_, regs.info))
        return Sectors(lba, count, false, c, View());
      // No zone was selected, so the view taken at the start still holds. The branch above asks
      // for a new one because selecting can change what LUN 0 shows.
      return Sectors(lba, count, cdb[14] == 1, c, view);
    }
    case kReadRegs: return ReadRegisters(c);
    case kDownload: return DownloadCode(c);
    case kSetVidPid:
      // Command bytes 1-4 go in as they stand, so the host sends VID and then PID, both
      // little-endian, as Vid and Pid read them.
      std::memcpy(&registers_[regs.vidPid], &cdb[1], 4);
      return Good(0);
    case kProtect:
      if (cdb[1] == 0) {
        // Replaces bit 0 alone: a register of 0x06 becomes 0x07 when protection is set. Setting or
        // clearing it for LUN 0 also ends a zone selection.
        registers_[regs.wp] = static_cast<uint8_t>((registers_[regs.wp] & ~1u) | cdb[2]);
        luns_.EndSelection();
      } else {
        wpOtherLuns_[cdb[1]] = cdb[2] == 1;
      }
      return Good(0);
    case kReadBlock:
      std::memcpy(c.data.data(), paramBlock_.data(), block::kBytes);
      return Good(block::kBytes);
    case kWriteParam: {
      // Write protection guards the media only; the block is stored verbatim.
      std::array<uint8_t, 1024> incoming{};
      // The block is judged in a copy, so a refused write leaves the stored one whole and its old
      // checksum there to compare with.
      std::memcpy(incoming.data(), c.data.data(), block::kBytes);
      const uint32_t word = Be32(&incoming[block::kChecksum]);
      const bool sum = Checksum(incoming) == word;
      // True when the host sends back the checksum word already stored. The Kept rule accepts that
      // even if the contents no longer add up to it; the Sum rule does not.
      const bool kept = word == Be32(&paramBlock_[block::kChecksum]);
      switch (luns_.Checksum()) {
        case EmulatedLuns::ChecksumRule::Sum:
          if (!sum) return Check(kInvalidField);
          break;
        case EmulatedLuns::ChecksumRule::Kept:
          if (!sum && !kept) return Check(kInvalidField);
          break;
        case EmulatedLuns::ChecksumRule::Off:
          break;
      }
      // Only the stored block changes here; the live table in the registers follows at the next
      // Replug.
      paramBlock_ = incoming;
      return Good(block::kBytes);
    }
    case kSetLed:
      registers_[regs.led] = cdb[1];
      return Good(0);
    case kEndSession:
      // The downloaded code stays readable through DownloadedCode until another download or a
      // replug.
      session_ = false;
      return Good(0);
    default:
      return Check(kInvalidOpcode);
  }
}

TargetReply EmulatedController::ControllerInfo(const TargetCommand& c) {
  const Cdb& cdb = c.cdb;
  if (cdb[1] == 1) {   // the flash-ID read
    std::memset(c.data.data(), 0, c.data.size());
    // The six ID bytes sit at 80 to 85 of an answer that is otherwise zero.
    std::memcpy(&c.data[kFlashIdAt], desc_.flashId.data(), desc_.flashId.size());
    return Good(c.data.size());
  }
  if (Be16(&cdb[3]) == kInfoKeyArg) {
    // A fresh key source on every key read.
    keySource_ = static_cast<uint16_t>(keySource_ * 25173u + 13849u);
    // Bytes 16-17 must carry the new source, since the host derives its key word from them. From a
    // source of 0 the next is 13849 (0x3619), and its key word is 0x3619 ^ 0x5AC3 = 0x6CDA. A key
    // word from an earlier read stops matching at once; a detect read leaves the source alone.
    SetLe16(&info_[kKeySourceAt], keySource_);
  }
  std::memcpy(c.data.data(), info_.data(), c.data.size());
  return Good(c.data.size());
}

// Works LUN 0 out of the live table on each call, so a table write shows at once and there is no
// cached copy to refresh.
EmulatedController::Lun0View EmulatedController::View() const {
  const LunView lv = luns_.View(std::span<const uint8_t>(&registers_[regs_.table], kTableBytes), 0);
  Lun0View v;
  v.base512 = lv.base512;
  v.sectors = lv.sectors;
  v.sectorSize = lv.sectorSize;
  return v;
}

bool EmulatedController::ReadMedia(uint64_t sector512, std::span<uint8_t> out) {
  // The retry registers begin at byte 21 of the retry block, and the media model gets them with
  // the read. A fault on register 2 therefore looks at block byte 23, which the host sets by
  // writing the block.
  const std::size_t retry = regs_.retry + 21;
  return media_.Read(sector512, out, std::span<const uint8_t>(&registers_[retry], kRetryBytes - 21));
}

bool EmulatedController::WriteMedia(uint64_t sector512, std::span<const uint8_t> in) {
  return media_.Write(sector512, in);
}

TargetReply EmulatedController::Sectors(uint32_t lba, uint32_t count, bool write, const TargetCommand& c,
                                        const Lun0View& v) {
  // The sum is taken in 64 bits: in 32 bits, LBA 0xFFFFFFF0 plus 32 would wrap to 16 and pass.
  if (uint64_t{lba} + count > v.sectors) return Check(kOutOfRange);
  // LBAs count the LUN's own sectors and the medium counts 512-byte ones: with 2048-byte sectors,
  // LBA 10 lies 40 sectors after the slot's base.
  const uint64_t first512 = v.base512 + uint64_t{lba} * (v.sectorSize / 512);
  if (write) {
    if ((registers_[regs_.wp] & 1) && !luns_.SelectionShown()) return Check(kDataProtect);
    if (!WriteMedia(first512, c.data)) return Check(kWriteError);
  } else if (!ReadMedia(first512, c.data)) {
    return Check(kReadError);
  }
  return Good(c.data.size());
}

// The sector lives in memory, apart from the medium, and is not subject to write protection.
// Reading and writing both need the key word of the latest key read, but no open session.
TargetReply EmulatedController::Password(const TargetCommand& c) {
  const bool write = c.cdb[14] == 1;
  if (Be16(&c.cdb[11]) != KeyWordOf(keySource_)) return Check(kKeyMismatch);
  if (write)
    std::memcpy(passwordSector_.data(), c.data.data(), 512);
  else
    std::memcpy(c.data.data(), passwordSector_.data(), 512);
  return Good(512);
}

TargetReply EmulatedController::WriteBlock(const TargetCommand& c) {
  const uint16_t reg = Be16(&c.cdb[3]);
  // Bytes 5-6 give the payload alone; the reply below counts the whole data phase, which can be
  // longer.
  const uint16_t length = Be16(&c.cdb[5]);
  const uint16_t key = Be16(&c.cdb[11]);
  if (key != KeyWordOf(keySource_)) return Check(kKeyMismatch);
  // Runs after the key test, so a command with a wrong key leaves the registers untouched. The
  // plain bytes land directly in the register file.
  Descramble(&registers_[reg], c.data.data(), length, key);
  const uint16_t lt = regs_.table;
  if (reg == lt) {
    // luns_ learns of the new table, through its protect flag at byte 48, before the capacity
    // register is worked out from the resulting view.
    luns_.LiveTableWritten(registers_[lt + 48]);
    LiveTableChanged();
  }
  return Good(c.data.size());
}

TargetReply EmulatedController::ReadRegisters(const TargetCommand& c) {
  const uint16_t reg = Be16(&c.cdb[1]);
  for (std::size_t i = 0; i < c.data.size(); ++i)
    c.data[i] = reg + i < registers_.size() ? registers_[reg + i] : 0;
  return Good(c.data.size());
}

TargetReply EmulatedController::DownloadCode(const TargetCommand& c) {
  const uint16_t length = Be16(&c.cdb[5]);
  // Keeps the length named in bytes 5-6 and leaves out any padding of the data phase. A second
  // download replaces the first and leaves the session open.
  code_.assign(c.data.begin(), c.data.begin() + length);
  session_ = true;
  return Good(c.data.size());
}

// --- A whole drive ---

namespace {

// The size of the backing medium, which a fake-capacity fault makes smaller than the drive claims:
// 32768 real sectors behind a reported 131072.
uint64_t RealSectors(const DriveDescription& d) {
  return d.faults.realSectors ? d.faults.realSectors : d.capacitySectors;
}

GenericScsiModel::Identity IdentityOf(const DriveDescription& d) {
  GenericScsiModel::Identity identity;
  identity.vendor = d.scsiVendor;
  identity.product = d.scsiProduct;
  identity.revision = d.revision;
  identity.deviceType = d.lun0Cdrom ? 5 : 0;
  return identity;
}

}  // namespace

// Wires a controller to an existing target and shares the target's medium with it. Refuse, Short
// and StatusFail faults stay with the controller, while drops, unplugging and millisecond latency
// become rules of the target, where they can also act on commands the controller does not answer.
std::shared_ptr<EmulatedController> AttachController(SimTarget& target,
                                                     const DriveDescription& description) {
  const DriveFaults& f = description.faults;
  target.Generic().SetReportedSectors(description.capacitySectors);
  auto controller = std::make_shared<EmulatedController>(description, target.GetMedium());
  target.AddModel(controller);
  for (const CommandFault& c : f.commands) {
    if (c.kind != CommandFaultKind::Drop) continue;
    const bool vendor = c.vendor;
    const uint8_t code = c.code;
    // The lambda holds its own copies of vendor and code, so the rule does not depend on the
    // description staying alive.
    FaultRule rule = FaultRule::NoResponse().When([vendor, code](const Cdb& cdb) {
      return vendor ? cdb[0] == kOpcode && cdb[15] == code : cdb[0] == code;
    });
    // For the third matching command, two are let through and the rule then fires once. With nth 0
    // no limit is set and the rule keeps firing.
    if (c.nth) rule.After(c.nth - 1).Times(1);
    target.AddFault(std::move(rule));
  }
  // 0 is a valid setting, with no command let through first; the default of -1 means no
  // unplugging.
  if (f.unplugAfter >= 0)
    target.AddFault(FaultRule::Unplug().After(static_cast<uint32_t>(f.unplugAfter)).Times(1));
  if (f.latencyMs) target.AddFault(FaultRule::Latency(std::chrono::milliseconds(f.latencyMs)));
  return controller;
}

DriveSpec DriveSpecFor(const DriveDescription& description) {
  DriveSpec spec;
  spec.serial = description.serial;
  spec.idVendor = description.vid;
  spec.idProduct = description.pid;
  // Uses the real size of the medium, not the claimed capacity that AttachController reports.
  spec.luns = {LunSpec{description.lun0Cdrom ? 5 : 0, RealSectors(description)}};
  spec.identity = IdentityOf(description);
  return spec;
}

// Builds in order of need: the medium, the target on it, then the controller attached to that
// target. If the medium cannot be created the result is nullopt and nothing else is built.
std::optional<SimDrive> MakeSimDrive(const DriveDescription& description, const std::string& imagePath,
                                     std::string* error) {
  auto medium = Medium::Create(imagePath, RealSectors(description), error);
  if (!medium) return std::nullopt;
  SimDrive drive;
  drive.target = std::make_shared<SimTarget>(medium, IdentityOf(description));
  drive.controller = AttachController(*drive.target, description);
  return drive;
}

}  // namespace kestrum::sim
