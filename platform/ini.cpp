/*
 * Parses INI text into a list of lines, edits that list and writes it back, with one lock and one
 * cached parse per file shared by the whole process. Lookups and updates both enter through
 * StateOf, lock that entry and call Load, which returns the cached document while a stat matches
 * its stored identity and otherwise reads the file again. Cached documents are never altered in
 * place: Update edits a copy and swaps it in after the save, so a pointer from Read stays valid
 * and unchanged. Only a line's raw text is saved, never its parsed fields.
 */
#include "platform/ini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/files.h"
#include "platform/text.h"

namespace kestrum {
namespace {

std::string Trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return std::string(s.substr(b, e - b));
}

// Statistics only: relaxed ordering suffices because no other data is published through these
// counters.
std::atomic<uint64_t> g_diskReads{0};
std::atomic<uint64_t> g_lookups{0};

// The file as it was when parsed: a rename over it, a rewrite in place or a touch changes one of these.
struct Identity {
  // A default Identity stands for a missing file, so absence is cached and compared like any other
  // state.
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long long mtimeSec = 0;
  long mtimeNsec = 0;
  bool operator==(const Identity&) const = default;
};

Identity IdentityOf(const struct stat& st) {
  Identity id;
  id.exists = true;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtimeSec = static_cast<long long>(st.st_mtim.tv_sec);
  id.mtimeNsec = st.st_mtim.tv_nsec;
  return id;
}

// One per file: its lock and its cached parse.
struct FileState {
  // Guards the fields below and is held across a whole Load or Update.
  std::mutex mu;
  bool cached = false;
  Identity identity;
  std::shared_ptr<const IniDocument> doc;
};

FileState& StateOf(const std::string& key) {
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<FileState>> states;
  std::lock_guard lock(guard);
  // Entries are never erased and live on the heap, so the returned reference stays valid after
  // guard is released while other threads add files.
  auto& s = states[key];
  if (!s) s = std::make_unique<FileState>();
  return *s;
}

// One spelling per file: the folder resolved, so "a/./x.ini" and "/abs/a/x.ini" share a lock.
std::string LockKeyOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  char resolved[PATH_MAX];
  // Only the folder is resolved, so a file that does not exist yet still gets its key; if even
  // that fails, the path as given serves.
  if (::realpath(folder.c_str(), resolved)) {
    std::string r(resolved);
    return (r == "/" ? r : r + "/") + name;
  }
  return path;
}

std::string Explain(const std::string& path, const std::string& what) {
  return path + ": " + what + "; the file is left as it is";
}

// Under state.mu: the document of the file now, from the cache when it is unchanged. Null with
// *error when it cannot be read whole.
std::shared_ptr<const IniDocument> Load(FileState& state, const std::string& path, std::string* error) {
  g_lookups.fetch_add(1, std::memory_order_relaxed);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      Identity missing;
      if (!state.cached || !(state.identity == missing)) {
        state.identity = missing;
        state.doc = std::make_shared<IniDocument>();
        state.cached = true;
      }
      return state.doc;
    }
    if (error) *error = Explain(path, std::string("cannot be read: ") + std::strerror(errno));
    return nullptr;
  }
  if (state.cached && state.identity == IdentityOf(st)) return state.doc;
  // Dropped before the read, so a failure below cannot leave an older parse to be served later.
  state.cached = false;
  // Never blocks on a FIFO; anything but a regular file is refused.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = Explain(path, std::string("cannot be read: ") + std::strerror(errno));
    return nullptr;
  }
  HandleGuard guard(&fd);
  // st is filled again from the descriptor, so the size and identity used from here belong to the
  // file actually opened.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (error) *error = Explain(path, "is not a regular file");
    return nullptr;
  }
  if (static_cast<unsigned long long>(st.st_size) > kMaxIniBytes) {
    if (error)
      *error = Explain(path, "is larger than " + std::to_string(kMaxIniBytes >> 20) + " MiB (" +
                                 std::to_string(static_cast<long long>(st.st_size)) + " bytes)");
    return nullptr;
  }
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (error) *error = Explain(path, std::string("cannot be read: ") + std::strerror(errno));
      return nullptr;
    }
    if (n == 0) break;
    // The size was checked before reading, but a file being appended to can still pass the limit.
    if (text.size() + static_cast<std::size_t>(n) > kMaxIniBytes) {
      if (error) *error = Explain(path, "grew beyond " + std::to_string(kMaxIniBytes >> 20) + " MiB while read");
      return nullptr;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  g_diskReads.fetch_add(1, std::memory_order_relaxed);
  state.doc = std::make_shared<IniDocument>(IniDocument::Parse(text));
  // This identity was taken before the read, so a change that lands during it can still be noticed
  // at the next lookup.
  state.identity = IdentityOf(st);
  state.cached = true;
  return state.doc;
}

}  // namespace

std::optional<long long> ParseIniInteger(std::string_view text, long long min, long long max) {
  std::size_t i = 0;
  bool neg = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) neg = text[i++] == '-';
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
  // Magnitudes are gathered unsigned and stopped at the first step past any bound.
  constexpr unsigned long long kLimit = 1ull << 63;
  unsigned long long n = 0;
  auto digit = [](char c, int base) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  int base = 10;
  // "0x1F" gives 31 and "12ab" gives 12; a bare "0x" gives 0, as the zero has already passed the
  // digit test.
  if (text[i] == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  for (; i < text.size(); ++i) {
    const int d = digit(text[i], base);
    if (d < 0) break;
    n = n * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    if (n > kLimit) return std::nullopt;
  }
  // A magnitude of 2^63 fits only as LLONG_MIN; it gets its own branch because it has no positive
  // long long to negate.
  long long v;
  if (neg)
    v = n == kLimit ? LLONG_MIN : -static_cast<long long>(n);
  else if (n == kLimit)
    return std::nullopt;
  else
    v = static_cast<long long>(n);
  if (v < min || v > max) return std::nullopt;
  return v;
}

IniDocument IniDocument::Parse(std::string_view text) {
  IniDocument doc;
  // A UTF-8 byte order mark would otherwise sit before the bracket and hide a header on the first
  // line.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
    text.remove_prefix(3);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string raw(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    Line line;
    line.text = raw;
    std::string t = Trim(raw);
    // "[Main] x" opens section "Main"; what follows the bracket survives only in text. A line with
    // no closing bracket stays kOther, even if it holds an equals sign.
    if (t.size() >= 2 && t.front() == '[') {
      auto close = t.find(']');
      if (close != std::string::npos) {
        line.kind = Line::kSection;
        line.section = Trim(std::string_view(t).substr(1, close - 1));
      }
    } else if (!t.empty() && t[0] != ';') {
      // The first equals sign splits, so "a=b=c" is key "a" with value "b=c".
      auto eq = t.find('=');
      if (eq != std::string::npos) {
        line.kind = Line::kKey;
        line.key = Trim(std::string_view(t).substr(0, eq));
        line.value = Trim(std::string_view(t).substr(eq + 1));
        // One matching pair of quotes comes off after trimming, which lets a value keep outer
        // spaces: "' a '" yields " a ". The length test leaves a lone quote alone.
        if (line.value.size() >= 2 && ((line.value.front() == '"' && line.value.back() == '"') ||
                                       (line.value.front() == '\'' && line.value.back() == '\'')))
          line.value = line.value.substr(1, line.value.size() - 2);
      }
    }
    doc.lines_.push_back(std::move(line));
  }
  return doc;
}

std::string IniDocument::Serialize() const {
  std::string out;
  for (const Line& l : lines_) {
    // Every line ends in CRLF whatever the file used before, since Parse dropped the endings.
    out += l.text;
    out += "\r\n";
  }
  return out;
}

// Index of the key line in the section, or -1; *sectionEnd gets the line after the section's
// last key line (or -1 without the section).
long IniDocument::FindLine(const std::string& section, const std::string& key, long* sectionEnd) const {
  bool in = false;
  long found = -1;
  long end = -1;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const Line& l = lines_[i];
    if (l.kind == Line::kSection) {
      // A hit ends the search at the next header; without one it goes on into later sections of
      // the same name.
      if (in && found >= 0) break;
      in = EqualsNoCase(l.section, section);
      if (in && end < 0) end = static_cast<long>(i) + 1;
      continue;
    }
    if (!in) continue;
    if (l.kind == Line::kKey) {
      end = static_cast<long>(i) + 1;
      if (found < 0 && EqualsNoCase(l.key, key)) found = static_cast<long>(i);
    }
  }
  if (sectionEnd) *sectionEnd = end;
  return found;
}

std::optional<std::string> IniDocument::Find(const std::string& section, const std::string& key) const {
  const long i = FindLine(section, key, nullptr);
  if (i < 0) return std::nullopt;
  return lines_[static_cast<std::size_t>(i)].value;
}

std::string IniDocument::GetString(const std::string& section, const std::string& key,
                                   const std::string& defaultValue) const {
  return Find(section, key).value_or(defaultValue);
}

int IniDocument::GetInt(const std::string& section, const std::string& key, int defaultValue) const {
  const auto v = Find(section, key);
  if (!v) return defaultValue;
  const auto n = ParseIniInteger(*v, INT_MIN, INT_MAX);
  return n ? static_cast<int>(*n) : defaultValue;
}

bool IniDocument::HasKey(const std::string& section, const std::string& key) const {
  return FindLine(section, key, nullptr) >= 0;
}

bool IniDocument::HasSection(const std::string& section) const {
  for (const Line& l : lines_)
    if (l.kind == Line::kSection && EqualsNoCase(l.section, section)) return true;
  return false;
}

std::vector<std::string> IniDocument::Sections() const {
  std::vector<std::string> out;
  for (const Line& l : lines_)
    if (l.kind == Line::kSection) out.push_back(l.section);
  return out;
}

std::vector<std::string> IniDocument::Keys(const std::string& section) const {
  std::vector<std::string> out;
  bool in = false;
  for (const Line& l : lines_) {
    if (l.kind == Line::kSection) in = EqualsNoCase(l.section, section);
    else if (in && l.kind == Line::kKey) out.push_back(l.key);
  }
  return out;
}

void IniDocument::Set(const std::string& section, const std::string& key, const std::string& value) {
  long end = -1;
  const long i = FindLine(section, key, &end);
  Line kv;
  kv.kind = Line::kKey;
  kv.key = key;
  kv.value = value;
  kv.text = key + "=" + value;
  if (i >= 0) {
    // The file's spelling of the key is kept, since the match ignored case.
    kv.key = lines_[static_cast<std::size_t>(i)].key;
    kv.text = kv.key + "=" + value;
    lines_[static_cast<std::size_t>(i)] = kv;
  } else if (end >= 0) {
    lines_.insert(lines_.begin() + end, kv);
  } else {
    // A blank line sets the new section apart, unless the file is empty or already ends with one.
    if (!lines_.empty() && !Trim(lines_.back().text).empty()) lines_.push_back(Line{});
    Line sec;
    sec.kind = Line::kSection;
    sec.section = section;
    sec.text = "[" + section + "]";
    lines_.push_back(sec);
    lines_.push_back(kv);
  }
}

bool IniDocument::DeleteKey(const std::string& section, const std::string& key) {
  const long i = FindLine(section, key, nullptr);
  if (i < 0) return false;
  // Only the first match goes; a duplicate further down then becomes the one Find returns.
  lines_.erase(lines_.begin() + i);
  return true;
}

bool IniDocument::DeleteSection(const std::string& section) {
  std::vector<Line> kept;
  bool in = false;
  bool changed = false;
  for (Line& l : lines_) {
    if (l.kind == Line::kSection) in = EqualsNoCase(l.section, section);
    // Header, keys and comments up to the next header all go, in every copy of the section.
    if (in) {
      changed = true;
      continue;
    }
    kept.push_back(std::move(l));
  }
  lines_ = std::move(kept);
  return changed;
}

void IniDocument::ReplaceSection(const std::string& section,
                                 const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<Line> body;
  for (const auto& [k, v] : entries) {
    Line kv;
    kv.kind = Line::kKey;
    kv.key = k;
    kv.value = v;
    kv.text = k + "=" + v;
    body.push_back(std::move(kv));
  }
  // The first copy of the section takes the entries; its other lines and any later copy go.
  std::vector<Line> out;
  bool in = false;
  bool placed = false;
  for (Line& l : lines_) {
    if (l.kind == Line::kSection) {
      in = EqualsNoCase(l.section, section);
      if (in) {
        if (!placed) {
          // The existing header is moved over with its spelling; a later copy's header is dropped
          // by the continue below.
          out.push_back(std::move(l));
          out.insert(out.end(), body.begin(), body.end());
          placed = true;
        }
        continue;
      }
    }
    if (!in) out.push_back(std::move(l));
  }
  if (!placed) {
    if (!out.empty() && !Trim(out.back().text).empty()) out.push_back(Line{});
    Line sec;
    sec.kind = Line::kSection;
    sec.section = section;
    sec.text = "[" + section + "]";
    out.push_back(std::move(sec));
    out.insert(out.end(), body.begin(), body.end());
  }
  lines_ = std::move(out);
}

// path_ is declared before lockKey_ and so is initialised first, which LockKeyOf(path_) depends
// on.
IniFile::IniFile(std::string path) : path_(std::move(path)), lockKey_(LockKeyOf(path_)) {}

uint64_t IniFile::DiskReads() { return g_diskReads.load(std::memory_order_relaxed); }
uint64_t IniFile::Lookups() { return g_lookups.load(std::memory_order_relaxed); }

std::shared_ptr<const IniDocument> IniFile::Read(std::string* error) const {
  FileState& state = StateOf(lockKey_);
  std::lock_guard lock(state.mu);
  std::shared_ptr<const IniDocument> doc = Load(state, path_, error);
  // Never null, so the getters can call through the result without a test.
  if (!doc) return std::make_shared<IniDocument>();
  return doc;
}

bool IniFile::Readable(std::string* error) const {
  FileState& state = StateOf(lockKey_);
  std::lock_guard lock(state.mu);
  return Load(state, path_, error) != nullptr;
}

std::string IniFile::GetString(const std::string& section, const std::string& key,
                               const std::string& defaultValue) const {
  // Each getter takes its own snapshot; to read several values from one state of the file, keep a
  // single Read result.
  return Read()->GetString(section, key, defaultValue);
}

int IniFile::GetInt(const std::string& section, const std::string& key, int defaultValue) const {
  return Read()->GetInt(section, key, defaultValue);
}

bool IniFile::HasKey(const std::string& section, const std::string& key) const {
  return Read()->HasKey(section, key);
}

std::vector<std::string> IniFile::Sections() const { return Read()->Sections(); }

std::vector<std::string> IniFile::Keys(const std::string& section) const { return Read()->Keys(section); }

bool IniFile::Update(const std::function<bool(IniDocument&)>& edit, std::string* error) {
  FileState& state = StateOf(lockKey_);
  // edit runs with this non-recursive mutex held, so it must use only the document it is given: a
  // call on an IniFile for the same file would lock it again.
  std::lock_guard lock(state.mu);
  std::string why;
  std::shared_ptr<const IniDocument> current = Load(state, path_, &why);
  if (!current) {
    if (error) *error = why;
    errno = EIO;
    return false;
  }
  IniDocument doc = *current;
  // Declining to save is not a failure: deleting a key that is absent returns true and writes
  // nothing.
  if (!edit(doc)) return true;
  std::string text = doc.Serialize();
  // Both sides are serialized, so differing line endings on disk alone cause no write. The exists
  // test lets even an empty document create a missing file.
  if (text == current->Serialize() && state.identity.exists) return true;
  if (!AtomicWriteFile(path_, text, 0600, error)) {
    const int saved = errno;
    state.cached = false;
    errno = saved;
    return false;
  }
  // Write-through: the next lookup needs no parse unless someone else changes the file.
  struct stat st{};
  if (::stat(path_.c_str(), &st) == 0) {
    // The rename put a new inode in place, so the identity must be taken again or the next lookup
    // would read the file once more.
    state.identity = IdentityOf(st);
    state.doc = std::make_shared<IniDocument>(std::move(doc));
    state.cached = true;
  } else {
    state.cached = false;
  }
  return true;
}

bool IniFile::WriteString(const std::string& section, const std::string& key, const std::string& value) {
  return Update([&](IniDocument& d) {
    // Set reports no change, so true is returned and Update's text comparison skips a write that
    // would alter nothing.
    d.Set(section, key, value);
    return true;
  });
}

bool IniFile::WriteInt(const std::string& section, const std::string& key, int value) {
  return WriteString(section, key, std::to_string(value));
}

bool IniFile::DeleteKey(const std::string& section, const std::string& key) {
  return Update([&](IniDocument& d) { return d.DeleteKey(section, key); });
}

bool IniFile::DeleteSection(const std::string& section) {
  return Update([&](IniDocument& d) { return d.DeleteSection(section); });
}

}  // namespace kestrum
