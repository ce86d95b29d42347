/*
 * Makes the next serial number from a rule or a list line, and gets the advanced progress written
 * to the settings. MakeSerialNumber picks by mode between a made text, a fixed text and a counter
 * step; the counters work on text, so leading zeros survive. For lists, ReadListFile loads the
 * bytes and TextListLine cuts out the line at an offset and returns the next offset. A draw takes
 * SerialNumberLock, reads Base, advances, calls Stage, releases the lock and then calls
 * WaitCommitted with the ticket.
 */
#include "worker/items/serial_number.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "platform/files.h"
#include "platform/text.h"

namespace kestrum {

StationMutex& SerialNumberLock() {
  static StationMutex lock;
  return lock;
}

SerialProgressJournal& SerialProgressJournal::Instance() {
  static SerialProgressJournal journal([](const SerialProgress& p, std::string* error) {
    return WorkerSettings::Instance().CommitSerialProgress(p, error);
  });
  return journal;
}

SerialProgress SerialProgressJournal::Base(const std::function<SerialProgress()>& shared) const {
  std::lock_guard lock(mutex_);
  // shared runs with mutex_ held, so it must not call back into the journal.
  return staged_ > done_ || writing_ ? latest_ : shared();
}

uint64_t SerialProgressJournal::Stage(const SerialProgress& progress) {
  std::lock_guard lock(mutex_);
  // Only the newest progress is kept, so each one must build on what Base returned, or it would
  // drop the draws in between. Tickets start at 1, above the initial done_ of 0.
  latest_ = progress;
  return ++staged_;
}

bool SerialProgressJournal::WaitCommitted(uint64_t ticket, std::string* error) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (done_ >= ticket) {
      // The first key at or above the ticket is the commit that carried it. If 2 and 3 are staged
      // while ticket 1 is being written, the next commit has target 3, and both find their outcome
      // under key 3.
      const auto it = outcomes_.lower_bound(ticket);
      const Outcome outcome = it == outcomes_.end() ? Outcome{false, "serial progress: no outcome"} : it->second;
      if (error) *error = outcome.error;
      return outcome.ok;
    }
    if (!writing_) {
      writing_ = true;
      // Target and progress are copied under one lock so that they match. A draw staged during the
      // write gets a higher ticket and waits for the next commit.
      const uint64_t target = staged_;
      const SerialProgress progress = latest_;
      lock.unlock();
      std::string why;
      // A commit that throws or faults still ends the write: its waiters fail, none waits for ever.
      ScopedHold unfinished([this, target] {
        std::lock_guard relock(mutex_);
        Finish(target, Outcome{false, "the commit of the serial-number progress broke off"});
      });
      const bool ok = commit_(progress, &why);
      // Without this the hold would also run at the end of the block, when this thread already
      // holds mutex_.
      unfinished.Dismiss();
      lock.lock();
      Finish(target, Outcome{ok, why});
      continue;
    }
    // Another thread is writing. After the wake-up the loop looks again: the ticket may be done,
    // or this thread may have to write the next batch.
    changed_.wait(lock);
  }
}

void SerialProgressJournal::Finish(uint64_t target, Outcome outcome) {
  writing_ = false;
  // done_ moves on after a failed commit too: its waiters return with the error, and Base goes
  // back to the shared progress if nothing newer is staged.
  done_ = target;
  outcomes_[target] = std::move(outcome);
  while (outcomes_.size() > 1024) outcomes_.erase(outcomes_.begin());
  changed_.notify_all();
}

// valueLength reads the member value, not the moved-from parameter; this relies on value being
// declared before it in the class.
SerialGenerator::SerialGenerator(uint32_t m, uint32_t c, std::u16string h, std::u16string v)
    : mode(m), charset(c), header(std::move(h)), value(std::move(v)),
      valueLength(static_cast<int32_t>(value.size())) {
  if (!(mode == kSnModeFixed && header.empty() && value.empty())) current = header + value;
}

std::u16string IncrementDecimalText(std::u16string_view text, bool* carryOut) {
  std::u16string out(text.size(), u'0');
  bool carry = true;
  for (std::size_t i = text.size(); i-- > 0;) {
    // Characters other than digits count as 0: "0A9" becomes "010". "999" becomes "000" with the
    // carry left set.
    int d = (text[i] >= u'0' && text[i] <= u'9') ? text[i] - u'0' : 0;
    if (carry) {
      ++d;
      carry = d == 10;
      if (carry) d = 0;
    }
    out[i] = static_cast<char16_t>(u'0' + d);
  }
  if (carryOut) *carryOut = carry;
  return out;
}

std::u16string IncrementHexText(std::u16string_view text, bool* carryOut) {
  const std::size_t n = text.size();
  // Pieces of eight from the end; each read as hex up to its first non-hex character.
  std::vector<uint32_t> pieces;
  for (std::size_t end = n; end > 0;) {
    const std::size_t start = end >= 8 ? end - 8 : 0;
    uint32_t v = 0;
    for (std::size_t i = start; i < end; ++i) {
      const char16_t c = text[i];
      int d;
      if (c >= u'0' && c <= u'9') d = c - u'0';
      else if (c >= u'a' && c <= u'f') d = c - u'a' + 10;
      else if (c >= u'A' && c <= u'F') d = c - u'A' + 10;
      else break;
      v = v * 16 + static_cast<uint32_t>(d);
    }
    pieces.push_back(v);
    end = start;
  }
  std::reverse(pieces.begin(), pieces.end());
  bool carry = true;
  // "1FFFFFFFF" is read as the pieces 1 and FFFFFFFF. The last wraps to 0 and carries, which gives
  // 2 and 0, printed as sixteen digits of which the last nine are kept: "200000000".
  for (std::size_t i = pieces.size(); carry && i-- > 0;) {
    carry = pieces[i] == 0xFFFFFFFFu;
    ++pieces[i];
  }
  std::string all;
  char buffer[12];
  for (uint32_t p : pieces) {
    std::snprintf(buffer, sizeof buffer, "%08X", p);
    all += buffer;
  }
  const std::string kept = all.substr(all.size() - n);
  // The kept digits wrapped when they are all zero after adding one (the dropped high digits
  // of a short first piece are zero padding).
  bool wrapped = n == 0 || carry;
  // "FF" gives 00000100 and keeps "00": the text wrapped although no piece overflowed.
  if (!wrapped) wrapped = kept.find_first_not_of('0') == std::string::npos;
  if (carryOut) *carryOut = wrapped;
  return std::u16string(kept.begin(), kept.end());
}

std::u16string IncrementAscText(std::u16string_view text, bool* carryOut) {
  std::u16string out;
  out.reserve(text.size());
  for (char16_t c : text) out.push_back(static_cast<char16_t>(c & 0xFF));
  bool carry = true;
  for (std::size_t i = out.size(); carry && i-- > 0;) {
    // Each place counts 0 to 9, A to Z, then _, which goes back to 0 and carries: "A9" becomes
    // "AA", "AZ" becomes "A_", "A_" becomes "B0". Other characters go up by one code and end the
    // carry.
    switch (out[i]) {
      case u'_':
        out[i] = u'0';
        break;
      case u'9':
        out[i] = u'A';
        carry = false;
        break;
      case u'Z':
        out[i] = u'_';
        carry = false;
        break;
      default:
        out[i] = static_cast<char16_t>((out[i] + 1) & 0xFF);
        carry = false;
        break;
    }
  }
  if (carryOut) *carryOut = carry;
  return out;
}

bool NextCounterValue(SerialGenerator& g, std::string* error) {
  bool wrapped = false;
  std::u16string next;
  switch (g.charset) {
    case kSnCharsetDec: next = IncrementDecimalText(g.value, &wrapped); break;
    case kSnCharsetHex: next = IncrementHexText(g.value, &wrapped); break;
    case kSnCharsetAsc: next = IncrementAscText(g.value, &wrapped); break;
    default:
      if (error) *error = "serial counter: unknown character set " + std::to_string(g.charset);
      return false;
  }
  if (wrapped) {
    if (error) {
      *error = g.value.empty() ? "serial counter: the value is empty"
                               : "serial range exhausted: " + Utf16ToUtf8(g.value) + " is the last value";
    }
    return false;
  }
  g.value = std::move(next);
  return true;
}

std::string GetMachineText() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(0, &eax, &ebx, &ecx, &edx)) return {};
  char vendor[13];
  std::memcpy(vendor, &ebx, 4);
  std::memcpy(vendor + 4, &edx, 4);
  std::memcpy(vendor + 8, &ecx, 4);
  vendor[12] = 0;
  unsigned a1 = 0, b1 = 0, c1 = 0, d1 = 0;
  if (!__get_cpuid(1, &a1, &b1, &c1, &d1)) return {};
  char out[40];
  std::snprintf(out, sizeof out, "%s%u", vendor, d1);
  return out;
#else
  return {};
#endif
}

namespace {

// The C library generator the rule was made with: 15-bit draws of a per-thread linear
// congruential generator.
struct Rand15 {
  uint32_t state;
  int Next() {
    // The state wraps at 32 bits. From state 1 it becomes 2745024, whose upper half gives 41 as
    // the first draw.
    state = state * 214013u + 2531011u;
    return static_cast<int>((state >> 16) & 0x7FFF);
  }
};

uint32_t TickCountMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                               static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

std::string Tail(const std::string& s, std::size_t n) { return s.size() <= n ? s : s.substr(s.size() - n); }

}  // namespace

std::u16string MakeAutoSerial(const SerialGenerator& g, int32_t slot) {
  return MakeAutoSerial(g, slot, TickCountMs(), GetMachineText());
}

std::u16string MakeAutoSerial(const SerialGenerator& g, int32_t slot, uint32_t seed,
                              std::string_view machineText) {
  Rand15 rng{seed};
  const long L = g.valueLength;
  // The order of the draws fixes the text for a given seed. Seed 1 draws a = 41 and b = 18467, so
  // R is "1846741", with b in front.
  const int a = rng.Next();
  const int b = rng.Next();
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%u%u", static_cast<unsigned>(b % 16777215),
                static_cast<unsigned>(a % 65535));
  const std::string R = buffer;
  std::string M(machineText);
  if (M.empty()) {
    std::snprintf(buffer, sizeof buffer, "%d", rng.Next());
    M = buffer;
  }
  std::snprintf(buffer, sizeof buffer, "%02d", slot);
  std::string out = Tail(M, 4) + buffer;
  const long fill = L - static_cast<long>(R.size()) - static_cast<long>(out.size());
  if (fill > 0) {
    // With that R, L 20, a machine text ending in 3456 and slot 3, out is "345603" and fill is 20
    // - 7 - 6 = 7: two draws, of widths 4 and 3. The width is a minimum: 6334 prints as 18BE, but
    // 26500 prints as 6784, one digit more than asked.
    for (long i = 0; i < (fill + 3) / 4; ++i) {
      const int n = static_cast<int>(std::min<long>(fill - 4 * i, 4));
      const uint64_t modulus = (uint64_t{1} << (8 * n)) - 1;
      std::snprintf(buffer, sizeof buffer, "%0*llX", n,
                    static_cast<unsigned long long>(static_cast<uint64_t>(rng.Next()) % modulus));
      out += buffer;
    }
  }
  // Nothing is left for R, so up to five characters make way. With L 4, "345603" shrinks to "3",
  // room is 3 and the result is "3741".
  if (L - static_cast<long>(out.size()) <= 0) out.erase(out.size() >= 5 ? out.size() - 5 : 0);
  const long room = L - static_cast<long>(out.size());
  // The tail of R evens out the length: with L 20, out has 14 characters and takes "846741". With
  // L 0, room is -1 and half of R is added instead.
  out += room < 0 ? Tail(R, R.size() / 2) : Tail(R, static_cast<std::size_t>(room));
  return std::u16string(out.begin(), out.end());
}

bool MakeSerialNumber(int32_t slot, SerialGenerator& g, std::u16string* serial, std::string* error) {
  switch (g.mode) {
    case kSnModeAuto:
      *serial = g.header + MakeAutoSerial(g, slot);
      return true;
    case kSnModeFixed:
      *serial = g.current.empty() ? g.header + MakeAutoSerial(g, slot) : g.current;
      return true;
    default:
      // The counter steps before use, so value holds the last number handed out: "0007" gives
      // "0008". Any mode other than Auto and Fixed lands here.
      if (!NextCounterValue(g, error)) return false;
      *serial = g.header + g.value;
      return true;
  }
}

ListKind ListKindOf(std::u16string_view extension) {
  std::string e;
  for (char16_t c : extension) {
    if (c > 0x7F) return ListKind::Unknown;
    e.push_back(static_cast<char>(c >= u'A' && c <= u'Z' ? c + 32 : c));
  }
  if (e == "txt") return ListKind::Text;
  if (e == "xls") return ListKind::Xls;
  if (e == "xlsx") return ListKind::Xlsx;
  return ListKind::Unknown;
}

std::optional<TextListEntry> TextListLine(std::string_view file, uint32_t offset, std::string* error) {
  const auto fail = [&](std::string why) -> std::optional<TextListEntry> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  if (offset >= file.size() || file[offset] == '#') return fail("the serial-number list is used up");
  // An edited list moves its lines: a position inside a line would hand out a cut number.
  if (offset > 0 && file[offset - 1] != '\n')
    return fail("the list position " + std::to_string(offset) + " does not begin a line");
  const std::size_t lf = file.find('\n', offset);
  std::size_t end = lf == std::string_view::npos ? file.size() : lf;
  const std::size_t next = lf == std::string_view::npos ? file.size() : lf + 1;
  // The test end > offset keeps an empty line from looking at the byte before it. In "A1\r\nA2",
  // offset 0 gives A1 and nextOffset 4; offset 4 finds no line end and gives A2 and 6, where the
  // list is used up.
  if (end > offset && file[end - 1] == '\r') --end;
  if (end - offset > kTextListMaxLine)
    return fail("line at " + std::to_string(offset) + " of the serial-number list is longer than 30 characters");
  TextListEntry entry;
  entry.serial = AnsiStringToWide(file.substr(offset, end - offset));
  entry.nextOffset = static_cast<uint32_t>(next);
  return entry;
}

std::optional<std::string> ReadListFile(const std::string& path, std::string* error,
                                        std::size_t maxBytes) {
  // Under the serial-number lock: a FIFO or a device must never block the open.
  const int fd = OpenRegularFile(path, error);
  if (fd < 0) return std::nullopt;
  // One byte more than the list may use tells whether the file goes on past it.
  std::string out(maxBytes + 1, '\0');
  std::size_t got = 0;
  bool ok = true;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // close may change errno, so it is saved first.
  const int saved = errno;
  ::close(fd);
  if (!ok) {
    if (error) *error = path + ": cannot be read (" + std::strerror(saved) + ")";
    return std::nullopt;
  }
  out.resize(got);
  if (got > maxBytes) {
    // Only the first maxBytes belong to the list: a line they cut is not a number.
    out.resize(maxBytes);
    // With maxBytes 8, "AAAA\nBBBB\n" is cut to "AAAA\nBBB" and shrinks to "AAAA\n". If no line
    // end is found, nothing is left.
    const std::size_t lastLf = out.rfind('\n');
    out.resize(lastLf == std::string::npos ? 0 : lastLf + 1);
  }
  return out;
}

}  // namespace kestrum
