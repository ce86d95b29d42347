/*
 * Carries a SCSI command from the host side to a file-backed medium and back. SimTransport checks
 * size and binding, then SimTarget::Execute applies the connection state, the fault rules and held
 * sense data before it asks its command models, newest first, with GenericScsiModel as the last
 * one. lock_ is held while a command is processed, delay included, so commands run one at a time.
 * The connection state lives in atomics outside that lock, so another thread can cut off a slow
 * command. A CHECK CONDITION reply is remembered until REQUEST SENSE collects it.
 */
#include "sim/target.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace kestrum::sim {

using device::DataDirection;
using device::TransportError;

// ---- Medium -------------------------------------------------------------------------------------

std::shared_ptr<Medium> Medium::Create(const std::string& path, uint64_t sectors, std::string* error) {
  // There is no O_TRUNC, so an existing file keeps its content. ftruncate then cuts it or extends
  // it to the wanted size, and the added part reads as zeros.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (error) *error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  if (::ftruncate(fd, static_cast<off_t>(sectors * kSectorSize)) != 0) {
    // The message is built before close, which may overwrite errno.
    if (error) *error = path + ": " + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  return std::shared_ptr<Medium>(new Medium(path, fd, sectors));
}

Medium::~Medium() { ::close(fd_); }

namespace {
// A partial sector counts as a whole one. Comparing with sectors - lba rather than adding lba +
// count avoids overflow for huge LBAs. With 100 sectors, two at LBA 98 fit (2 <= 2) and two at 99
// do not (2 > 1).
bool InRange(uint64_t lba, std::size_t bytes, uint64_t sectors) {
  const uint64_t count = (bytes + kSectorSize - 1) / kSectorSize;
  return lba <= sectors && count <= sectors - lba;
}
}  // namespace

// pread takes its offset as an argument, so calls sharing fd_ do not disturb each other's
// position. It may return less than asked, hence the loop. On false, the start of out may already
// be filled.
bool Medium::Read(uint64_t lba, std::span<uint8_t> out) const {
  if (!InRange(lba, out.size(), sectors_)) return false;
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done,
                              static_cast<off_t>(lba * kSectorSize + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {  // past the end of a file someone shortened: holes read as zeros
      std::memset(out.data() + done, 0, out.size() - done);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool Medium::Write(uint64_t lba, std::span<const uint8_t> in) {
  if (!InRange(lba, in.size(), sectors_)) return false;
  std::size_t done = 0;
  while (done < in.size()) {
    const ssize_t n = ::pwrite(fd_, in.data() + done, in.size() - done,
                               static_cast<off_t>(lba * kSectorSize + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too, since it makes no progress and the loop would not end. Bytes
    // written before the failure stay on the medium.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// ---- Replies ------------------------------------------------------------------------------------

TargetReply TargetReply::Check(uint8_t key, uint8_t asc, uint8_t ascq, uint32_t moved) {
  // Fixed-format sense for a current error. Byte 7 counts the bytes after it, so 8 + 10 gives the
  // senseLength of 18. moved tells the host how much data went through before the failure.
  TargetReply r;
  r.status = device::kStatusCheckCondition;
  r.sense[0] = 0x70;
  r.sense[2] = key & 0x0F;
  r.sense[7] = 10;  // additional length
  r.sense[12] = asc;
  r.sense[13] = ascq;
  r.senseLength = 18;
  r.bytesMoved = moved;
  return r;
}

// ---- Generic SCSI model -------------------------------------------------------------------------

namespace {
// The casts come before the shifts because a uint8_t promotes to int, where a byte of 0x80 or more
// shifted by 24 would reach the sign bit.
uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint64_t Be64(const uint8_t* p) { return (uint64_t{Be32(p)} << 32) | Be32(p + 4); }
void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
void PutBe64(uint8_t* p, uint64_t v) {
  PutBe32(p, static_cast<uint32_t>(v >> 32));
  PutBe32(p + 4, static_cast<uint32_t>(v));
}
void PutPadded(uint8_t* p, std::size_t width, const std::string& text) {
  // INQUIRY text has a fixed width and no terminator: "Kestrum" in 8 bytes gets one trailing
  // space, and longer text is cut.
  std::memset(p, ' ', width);
  std::memcpy(p, text.data(), std::min(width, text.size()));
}
// Copies a reply built in `src` into the host's buffer, bounded by both and by the allocation length.
uint32_t CopyOut(std::span<uint8_t> host, const uint8_t* src, std::size_t len, std::size_t alloc) {
  // The count returned is what was really copied, so an allocation length of 0 is a good reply
  // with no data, not an error.
  const std::size_t n = std::min({host.size(), len, alloc});
  if (n != 0) std::memcpy(host.data(), src, n);   // an empty span may have no address at all
  return static_cast<uint32_t>(n);
}

constexpr uint8_t kIllegalRequest = 0x05;
constexpr uint8_t kMediumError = 0x03;
}  // namespace

GenericScsiModel::GenericScsiModel(std::shared_ptr<Medium> medium, Identity identity)
    : medium_(std::move(medium)), identity_(std::move(identity)), reportedSectors_(medium_->Sectors()) {}

// Zero sectors succeed before direction and range are looked at. The range is checked against the
// reported capacity, while the loop works against the real one, so a fake capacity shows up only
// once a command passes the end of the medium.
TargetReply GenericScsiModel::Transfer(uint64_t lba, uint32_t count, const TargetCommand& command, bool write) {
  const uint64_t bytes = uint64_t{count} * kSectorSize;
  const DataDirection want = write ? DataDirection::Out : DataDirection::In;
  if (count == 0) return TargetReply::Good(0);
  if (command.direction != want || command.data.size() < bytes)
    return TargetReply::Check(kIllegalRequest, 0x24, 0);  // invalid field in CDB
  const uint64_t reported = reportedSectors_.load();
  // count is compared with what is left after lba, so a 64-bit LBA near the maximum cannot
  // overflow into range.
  if (lba >= reported || count > reported - lba) return TargetReply::Check(kIllegalRequest, 0x21, 0);  // LBA out of range
  const uint64_t real = medium_->Sectors();
  const bool wrap = wrap_.load();
  // In runs that stay on the medium: one run unless a fake capacity wraps or ends it.
  uint64_t done = 0;
  // With 100 real sectors, 200 reported, and 20 sectors at LBA 90, the first run covers 90 to 99.
  // With wrap, the second run lands on 0 to 9; without it, the command fails there and reports the
  // 10 sectors already moved.
  while (done < count) {
    const uint64_t at = lba + done;
    if (at >= real && !wrap) {
      return write ? TargetReply::Check(kMediumError, 0x0C, 0, static_cast<uint32_t>(done * kSectorSize))
                   : TargetReply::Check(kMediumError, 0x11, 0, static_cast<uint32_t>(done * kSectorSize));
    }
    const uint64_t where = at % real;
    const uint64_t run = std::min<uint64_t>(count - done, real - where);
    auto span = command.data.subspan(static_cast<std::size_t>(done * kSectorSize), static_cast<std::size_t>(run * kSectorSize));
    const bool ok = write ? medium_->Write(where, span) : medium_->Read(where, span);
    if (!ok) {
      return write ? TargetReply::Check(kMediumError, 0x0C, 0, static_cast<uint32_t>(done * kSectorSize))
                   : TargetReply::Check(kMediumError, 0x11, 0, static_cast<uint32_t>(done * kSectorSize));
    }
    done += run;
  }
  return TargetReply::Good(static_cast<uint32_t>(bytes));
}

// Returns a reply for every opcode and never nullopt, so a model asked after this one would not
// get a turn.
std::optional<TargetReply> GenericScsiModel::Execute(const TargetCommand& c) {
  const uint8_t* b = c.cdb.data();
  TargetReply reply;
  switch (b[0]) {
    case 0x00:  // TEST UNIT READY
      reply = TargetReply::Good(0);
      break;
    case 0x03: {  // REQUEST SENSE with nothing pending: no sense
      const uint8_t buf[18] = {0x70, 0, 0, 0, 0, 0, 0, 10};
      return TargetReply::Good(CopyOut(c.data, buf, sizeof buf, b[4]));
    }
    case 0x12: {  // INQUIRY
      if (b[1] & 0x01) {  // vital product data pages: none but the list
        reply = TargetReply::Check(kIllegalRequest, 0x24, 0);
        break;
      }
      uint8_t buf[36] = {};
      buf[0] = identity_.deviceType & 0x1F;
      buf[1] = identity_.removable ? 0x80 : 0;
      buf[2] = 0x06;  // SPC-4
      buf[3] = 0x02;
      // The additional length counts the bytes after byte 4: 36 - 5 = 31.
      buf[4] = sizeof buf - 5;
      PutPadded(buf + 8, 8, identity_.vendor);
      PutPadded(buf + 16, 16, identity_.product);
      PutPadded(buf + 32, 4, identity_.revision);
      const std::size_t alloc = (std::size_t{b[3]} << 8) | b[4];
      reply = TargetReply::Good(CopyOut(c.data, buf, sizeof buf, alloc));
      break;
    }
    case 0x25: {  // READ CAPACITY(10)
      // The command reports the last LBA, not the count, so 1000 sectors give 999. A last LBA that
      // does not fit becomes 0xFFFFFFFF, which tells the host to ask with READ CAPACITY(16).
      const uint64_t last = reportedSectors_.load() - 1;
      uint8_t buf[8];
      PutBe32(buf, last > 0xFFFFFFFEull ? 0xFFFFFFFFu : static_cast<uint32_t>(last));
      PutBe32(buf + 4, kSectorSize);
      reply = TargetReply::Good(CopyOut(c.data, buf, sizeof buf, sizeof buf));
      break;
    }
    case 0x9E: {  // SERVICE ACTION IN(16)
      // Opcode 0x9E is shared by several commands; the low five bits of byte 1 choose one, and
      // 0x10 is READ CAPACITY(16).
      if ((b[1] & 0x1F) != 0x10) {
        reply = TargetReply::Check(kIllegalRequest, 0x24, 0);
        break;
      }
      uint8_t buf[32] = {};
      PutBe64(buf, reportedSectors_.load() - 1);
      PutBe32(buf + 8, kSectorSize);
      reply = TargetReply::Good(CopyOut(c.data, buf, sizeof buf, Be32(b + 10)));
      break;
    }
    case 0x28:  // READ(10)
      // The 10-byte form has the LBA in bytes 2-5 and the count in 7-8; the 16-byte form has them
      // in 2-9 and 10-13. Touches decodes the same layouts and must stay in step.
      reply = Transfer(Be32(b + 2), (uint32_t{b[7]} << 8) | b[8], c, false);
      break;
    case 0x2A:  // WRITE(10)
      reply = Transfer(Be32(b + 2), (uint32_t{b[7]} << 8) | b[8], c, true);
      break;
    case 0x88:  // READ(16)
      reply = Transfer(Be64(b + 2), Be32(b + 10), c, false);
      break;
    case 0x8A:  // WRITE(16)
      reply = Transfer(Be64(b + 2), Be32(b + 10), c, true);
      break;
    // Writes reach the file before their reply, so this model has nothing of its own to flush.
    case 0x35:  // SYNCHRONIZE CACHE(10)
    case 0x1E:  // PREVENT ALLOW MEDIUM REMOVAL
      reply = TargetReply::Good(0);
      break;
    default:
      reply = TargetReply::Check(kIllegalRequest, 0x20, 0);  // invalid operation code
      break;
  }
  return reply;
}

// ---- Faults ------------------------------------------------------------------------------------

FaultRule FaultRule::Refuse(uint8_t key, uint8_t asc, uint8_t ascq) {
  // The factories set just the kind and its own values. opcode, match, after and times, which
  // decide when a rule fires, keep their defaults for the caller to change.
  FaultRule r;
  r.kind = FaultKind::Refuse;
  r.senseKey = key;
  r.asc = asc;
  r.ascq = ascq;
  return r;
}
FaultRule FaultRule::ShortTransfer(uint32_t bytes) {
  FaultRule r;
  r.kind = FaultKind::ShortTransfer;
  r.bytes = bytes;
  return r;
}
FaultRule FaultRule::BadSector(uint64_t lba, uint64_t count) {
  FaultRule r;
  r.kind = FaultKind::BadSector;
  r.lba = lba;
  r.count = count;
  return r;
}
FaultRule FaultRule::Unplug() {
  FaultRule r;
  r.kind = FaultKind::Unplug;
  return r;
}
FaultRule FaultRule::Latency(std::chrono::microseconds delay) {
  FaultRule r;
  r.kind = FaultKind::Latency;
  r.delay = delay;
  return r;
}
FaultRule FaultRule::NoResponse() {
  FaultRule r;
  r.kind = FaultKind::NoResponse;
  return r;
}

// ---- Target -------------------------------------------------------------------------------------

SimTarget::SimTarget(std::shared_ptr<Medium> medium, GenericScsiModel::Identity identity)
    : medium_(medium), generic_(std::make_shared<GenericScsiModel>(std::move(medium), std::move(identity))) {
  // The generic model goes in first and Execute walks the list from the back, so a model added
  // later is asked before it and can take over an opcode.
  models_.push_back(generic_);
}

SimTarget::~SimTarget() = default;

// Waits for a running command, including its delay, because Execute holds lock_ throughout. A
// model that returns nullopt passes the command on to the one added before it.
void SimTarget::AddModel(std::shared_ptr<CommandModel> model) {
  std::lock_guard guard(lock_);
  models_.push_back(std::move(model));
}

void SimTarget::AddFault(FaultRule rule) {
  std::lock_guard guard(lock_);
  // ActiveRule pairs the rule with its own skipped and fired counts, so adding the same rule twice
  // gives two independent ones.
  faults_.push_back(ActiveRule{std::move(rule)});
  hasFaults_.store(true);
}

void SimTarget::ClearFaults() {
  std::lock_guard guard(lock_);
  faults_.clear();
  hasFaults_.store(false);
}

void SimTarget::RaiseUnitAttention(uint8_t asc, uint8_t ascq) {
  std::lock_guard guard(lock_);
  // There is one slot, so a second attention raised before a command picks up the first replaces
  // it. Key 0x06 is UNIT ATTENTION.
  unitAttention_ = TargetReply::Check(0x06, asc, ascq);
}

void SimTarget::HoldSense(const TargetReply& reply) {
  std::lock_guard guard(lock_);
  // A reply with another status leaves the sense already held in place.
  if (reply.status == device::kStatusCheckCondition) pendingSense_ = reply;
}

namespace {
// Times are kept as plain integers so a deadline fits in an atomic, and the steady clock keeps
// them unaffected by changes to the system time.
int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

// Commands fail as NotConnected until the teardown time has passed and as DeviceGone after it.
// This takes no lock_, so it need not wait for a slow command, and it does not run the unplug
// handler.
void SimTarget::Unplug() {
  lostUntilNs_.store(SteadyNs() + teardownNs_.load());
  present_.store(false);
  WakeSlowCommand();
}

void SimTarget::LoseConnection(std::chrono::milliseconds duration) {
  // present_ stays true, so the drive answers again by itself once the deadline passes. 5 ms
  // become 5,000,000 ns.
  lostUntilNs_.store(SteadyNs() + duration.count() * 1000000);
  WakeSlowCommand();
}

void SimTarget::WakeSlowCommand() {
  // The state must be stored before this is called. Taking wakeLock_ closes the gap between the
  // waiter checking its condition and going to sleep, in which a notify would be lost.
  std::lock_guard guard(wakeLock_);
  wake_.notify_all();
}

bool SimTarget::WaitWhileConnected(std::chrono::microseconds delay) {
  auto disconnected = [&] {
    return !present_.load() || SteadyNs() < lostUntilNs_.load(std::memory_order_relaxed);
  };
  std::unique_lock guard(wakeLock_);
  // wait_for returns the final value of the condition, so true here means the full delay passed
  // with the connection intact. The condition is checked before sleeping, so an earlier disconnect
  // returns false at once.
  return !wake_.wait_for(guard, delay, disconnected);
}
void SimTarget::Replug() {
  lostUntilNs_.store(0);
  present_.store(true);
}

void SimTarget::SetUnplugHandler(std::function<void()> handler) {
  std::lock_guard guard(handlerLock_);
  unplugHandler_ = std::move(handler);
}

namespace {
bool Touches(const FaultRule& rule, const Cdb& cdb) {
  uint64_t lba = 0, count = 0;
  switch (cdb[0]) {
    case 0x28:
    case 0x2A:
      lba = Be32(&cdb[2]);
      count = (uint32_t{cdb[7]} << 8) | cdb[8];
      break;
    case 0x88:
    case 0x8A:
      lba = Be64(&cdb[2]);
      count = Be32(&cdb[10]);
      break;
    case 0xF1:  // the vendor sector command: LBA in bytes 2-5, count in 7-8
      if (cdb[15] != 0xAC) return false;
      lba = Be32(&cdb[2]);
      count = (uint32_t{cdb[7]} << 8) | cdb[8];
      break;
    default:
      return false;
  }
  // Both ranges exclude their end. For a bad sector at 100, a read of 8 at LBA 96 touches it (96 <
  // 101 and 100 < 104), while one at 92 ends just before it (100 < 100 fails).
  return lba < rule.lba + rule.count && rule.lba < lba + count;
}
}  // namespace

TargetResult SimTarget::Execute(const Cdb& cdb, uint8_t cdbLength, DataDirection direction, std::span<uint8_t> data) {
  TargetResult result;
  const bool lost = SteadyNs() < lostUntilNs_.load(std::memory_order_relaxed);
  // Absence comes first: a missing drive is DeviceGone once its teardown window is over, while a
  // present one can only be NotConnected. Neither case counts as a command or uses up a fault
  // rule.
  if (!present_.load(std::memory_order_relaxed)) {
    result.error = lost ? TransportError::NotConnected : TransportError::DeviceGone;
    return result;
  }
  if (lost) {
    result.error = TransportError::NotConnected;
    return result;
  }
  bool unplugged = false;
  {
    std::lock_guard guard(lock_);
    commands_.fetch_add(1, std::memory_order_relaxed);
    std::optional<TargetReply> forced;
    std::chrono::microseconds delay{0};
    std::optional<uint32_t> shortBytes;
    if (hasFaults_.load(std::memory_order_relaxed)) {
      for (auto& active : faults_) {
        const FaultRule& rule = active.rule;
        // A negative times means no limit; otherwise the rule is spent after firing that often.
        if (rule.times >= 0 && active.fired >= rule.times) continue;
        // A match function takes precedence over the opcode, and a rule with neither applies to
        // all commands.
        const bool matches = rule.match ? rule.match(cdb) : (!rule.opcode || *rule.opcode == cdb[0]);
        if (!matches) continue;
        if (rule.kind == FaultKind::BadSector && !Touches(rule, cdb)) continue;
        // after counts only commands that passed the checks above. With after = 2, the first two
        // such commands go through and the third fires.
        if (active.skipped < rule.after) {
          ++active.skipped;
          continue;
        }
        ++active.fired;
        // Several rules can act on one command: delays add up, the last short transfer wins, and
        // the first refusal or bad sector sets the reply.
        switch (rule.kind) {
          case FaultKind::Latency: delay += rule.delay; break;
          case FaultKind::ShortTransfer: shortBytes = rule.bytes; break;
          case FaultKind::Refuse:
            if (!forced) forced = TargetReply::Check(rule.senseKey, rule.asc, rule.ascq);
            break;
          case FaultKind::BadSector: {
            if (forced) break;
            const bool write = direction == DataDirection::Out;
            // Data before the bad sector moves; the command then fails there.
            uint64_t lba = cdb[0] == 0x88 || cdb[0] == 0x8A ? Be64(&cdb[2]) : Be32(&cdb[2]);
            // A read at LBA 96 with the bad sector at 100 moves 4 sectors and then fails. If the
            // bad range starts at or before lba, nothing moves. The limit of data.size() keeps
            // first(moved) inside the host's buffer.
            const uint64_t good = rule.lba > lba ? rule.lba - lba : 0;
            const uint32_t moved = static_cast<uint32_t>(std::min<uint64_t>(good * kSectorSize, data.size()));
            if (moved) {
              if (write) medium_->Write(lba, data.first(moved));
              else medium_->Read(lba, data.first(moved));
            }
            forced = TargetReply::Check(kMediumError, write ? 0x0C : 0x11, 0, moved);
            break;
          }
          case FaultKind::Unplug: unplugged = true; break;
          case FaultKind::NoResponse:
            // Reports the timeout at once instead of waiting it out, and does not look at later
            // rules. A reply already forced by an earlier rule takes precedence.
            if (!forced) {
              result.error = TransportError::Timeout;
              return result;
            }
            break;
        }
      }
    }
    // A slow command ends when the drive leaves or loses its connection, as the host controller
    // aborts what is in flight on a disconnect.
    if (delay.count() > 0 && !WaitWhileConnected(delay)) {
      // The wait ended early for one of two reasons: the drive has left and its teardown is over,
      // or the connection is merely down for now.
      const bool gone = !present_.load() && SteadyNs() >= lostUntilNs_.load();
      result.error = gone ? TransportError::DeviceGone : TransportError::NotConnected;
      return result;
    }
    // INQUIRY passes without clearing the attention, and a command already decided by a fault
    // leaves it for the next one. For REQUEST SENSE, it moves into pendingSense_, which the branch
    // below then returns.
    if (unitAttention_ && !unplugged && !forced && cdb[0] != 0x12) {
      // REQUEST SENSE reports the attention; any other command is refused with it.
      if (cdb[0] == 0x03) pendingSense_ = *unitAttention_;
      else forced = *unitAttention_;
      unitAttention_.reset();
    }
    if (unplugged) {
      // The command in flight when the drive left loses its connection.
      const int64_t teardown = teardownNs_.load();
      lostUntilNs_.store(SteadyNs() + teardown);
      present_.store(false);
      // Without a teardown time there is no window in which the drive still seems to be leaving,
      // so this command already reports DeviceGone.
      result.error = teardown > 0 ? TransportError::NotConnected : TransportError::DeviceGone;
    } else if (forced) {
      result.carried = true;
      result.reply = *forced;
    } else if (cdb[0] == 0x03 && pendingSense_.senseLength > 0) {
      result.carried = true;
      // The smallest of buffer, held sense and the allocation length in byte 4 limits the copy, so
      // a request for 8 bytes gets the first 8 of 18.
      const auto n = std::min<std::size_t>({data.size(), pendingSense_.senseLength, cdb[4]});
      if (n != 0) std::memcpy(data.data(), pendingSense_.sense.data(), n);
      result.reply = TargetReply::Good(static_cast<uint32_t>(n));
    } else {
      TargetCommand command{cdb, cdbLength, direction, data};
      std::optional<TargetReply> reply;
      for (auto it = models_.rbegin(); it != models_.rend(); ++it) {
        reply = (*it)->Execute(command);
        if (reply) break;
      }
      result.carried = true;
      result.reply = reply ? *reply : TargetReply::Check(kIllegalRequest, 0x20, 0);  // invalid opcode
      result.reply.bytesMoved = std::min<uint32_t>(result.reply.bytesMoved, static_cast<uint32_t>(data.size()));
      // Only the reported count shrinks; the model has already run. A 4096-byte read cut to 512
      // still has its full data in the buffer.
      if (shortBytes) result.reply.bytesMoved = std::min(result.reply.bytesMoved, *shortBytes);
    }
    if (result.carried) {
      // A new failure replaces the held sense, and a successful REQUEST SENSE clears it, so it is
      // delivered once. Other good replies leave it alone.
      if (result.reply.status == device::kStatusCheckCondition) pendingSense_ = result.reply;
      else if (cdb[0] == 0x03) pendingSense_ = TargetReply{};
    }
  }
  // Runs after lock_ is released, so the handler may call methods of this target that take it.
  // Copying the handler out also frees handlerLock_, so it may even replace itself.
  if (unplugged) {
    std::function<void()> handler;
    {
      std::lock_guard guard(handlerLock_);
      handler = unplugHandler_;
    }
    if (handler) handler();
  }
  return result;
}

// ---- Transport onto a target --------------------------------------------------------------------

SimTransport::SimTransport(std::shared_ptr<SimTarget> target, std::string name, uint32_t maxTransfer,
                           std::shared_ptr<const std::atomic<bool>> bound)
    : target_(std::move(target)), name_(std::move(name)), maxTransfer_(maxTransfer), bound_(std::move(bound)) {}

device::CommandResult SimTransport::Execute(const device::Command& command) {
  device::CommandResult out;
  out.requested = static_cast<uint32_t>(command.direction == DataDirection::None ? 0 : command.data.size());
  // Refused before the target sees it, so the command does not advance the fault counters. Exactly
  // maxTransfer_ bytes are still accepted.
  if (command.data.size() > maxTransfer_) {
    out.error = TransportError::Invalid;
    return out;
  }
  if (bound_ && !bound_->load() && target_->Present()) {  // an unplugged target answers for itself
    out.error = TransportError::DeviceGone;
    return out;
  }
  // An empty buffer turns any direction into None, so the target is never told of a data phase
  // without data.
  const auto direction = command.data.empty() ? DataDirection::None : command.direction;
  TargetResult r = target_->Execute(command.cdb, command.cdbLength, direction,
                                    direction == DataDirection::None ? std::span<uint8_t>{} : command.data);
  out.carried = r.carried;
  out.error = r.error;
  // Without a carried command there is no SCSI status or sense to pass on; the transport error is
  // the whole answer.
  if (!r.carried) return out;
  out.scsiStatus = r.reply.status;
  out.senseLength = r.reply.senseLength;
  out.sense = r.reply.sense;
  out.bytesMoved = r.reply.bytesMoved;
  return out;
}

}  // namespace kestrum::sim
