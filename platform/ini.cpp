#include "platform/ini.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "platform/files.h"
#include "platform/text.h"

namespace kestrum {
namespace {

// The file as lines, kept as written so a save changes only what the caller changed.
struct Line {
  std::string text;
  std::string section;  // set on section header lines
  std::string key;      // set on key lines
  std::string value;
  enum Kind { kOther, kSection, kKey } kind = kOther;
};

std::string Trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

std::vector<Line> Parse(const std::string& path) {
  std::vector<Line> lines;
  auto data = ReadWholeFile(path, 16u << 20);
  if (!data) return lines;
  std::string text(data->begin(), data->end());
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
    text.erase(0, 3);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string raw = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    Line line;
    line.text = raw;
    std::string t = Trim(raw);
    if (t.size() >= 2 && t.front() == '[') {
      auto close = t.find(']');
      if (close != std::string::npos) {
        line.kind = Line::kSection;
        line.section = Trim(t.substr(1, close - 1));
      }
    } else if (!t.empty() && t[0] != ';') {
      auto eq = t.find('=');
      if (eq != std::string::npos) {
        line.kind = Line::kKey;
        line.key = Trim(t.substr(0, eq));
        line.value = Trim(t.substr(eq + 1));
        if (line.value.size() >= 2 && ((line.value.front() == '"' && line.value.back() == '"') ||
                                       (line.value.front() == '\'' && line.value.back() == '\'')))
          line.value = line.value.substr(1, line.value.size() - 2);
      }
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

bool Save(const std::string& path, const std::vector<Line>& lines) {
  std::string out;
  for (const Line& l : lines) {
    out += l.text;
    out += "\r\n";
  }
  return AtomicWriteFile(path, out, 0600);
}

std::mutex& PathMutex(const std::string& path) {
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::mutex>> mutexes;
  std::lock_guard<std::mutex> lock(guard);
  auto& m = mutexes[path];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

// Index of the key line in the section, or -1; *sectionEnd gets the line after the section's
// last key line (or -1 without the section).
long Find(const std::vector<Line>& lines, const std::string& section, const std::string& key,
          long* sectionEnd) {
  bool in = false;
  long found = -1;
  long end = -1;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Line& l = lines[i];
    if (l.kind == Line::kSection) {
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

}  // namespace

std::string IniFile::GetString(const std::string& section, const std::string& key,
                               const std::string& defaultValue) const {
  std::lock_guard<std::mutex> lock(PathMutex(path_));
  auto lines = Parse(path_);
  long i = Find(lines, section, key, nullptr);
  return i < 0 ? defaultValue : lines[static_cast<std::size_t>(i)].value;
}

int IniFile::GetInt(const std::string& section, const std::string& key, int defaultValue) const {
  std::string v = GetString(section, key, "\x01");
  if (v == "\x01") return defaultValue;
  const char* p = v.c_str();
  bool neg = false;
  if (*p == '-' || *p == '+') neg = *p++ == '-';
  if (*p < '0' || *p > '9') return defaultValue;
  long long n = 0;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    n = std::strtoll(p + 2, nullptr, 16);
  } else {
    while (*p >= '0' && *p <= '9' && n < 0x7FFFFFFFLL) n = n * 10 + (*p++ - '0');
  }
  if (neg) n = -n;
  return static_cast<int>(n);
}

bool IniFile::HasKey(const std::string& section, const std::string& key) const {
  std::lock_guard<std::mutex> lock(PathMutex(path_));
  auto lines = Parse(path_);
  return Find(lines, section, key, nullptr) >= 0;
}

std::vector<std::string> IniFile::Sections() const {
  std::lock_guard<std::mutex> lock(PathMutex(path_));
  std::vector<std::string> out;
  for (const Line& l : Parse(path_))
    if (l.kind == Line::kSection) out.push_back(l.section);
  return out;
}

std::vector<std::string> IniFile::Keys(const std::string& section) const {
  std::lock_guard<std::mutex> lock(PathMutex(path_));
  std::vector<std::string> out;
  bool in = false;
  for (const Line& l : Parse(path_)) {
    if (l.kind == Line::kSection) in = EqualsNoCase(l.section, section);
    else if (in && l.kind == Line::kKey) out.push_back(l.key);
  }
  return out;
}

bool IniFile::WriteString(const std::string& section, const std::string& key,
                          const std::string& value) {
  std::lock_guard<std::mutex> lock(PathMutex(path_));
  auto lines = Parse(path_);
  long end = -1;
  long i = Find(lines, section, key, &end);
  Line kv;
  kv.kind = Line::kKey;
  kv.key = key;
  kv.value = value;
  kv.text = key + "=" + value;
  if (i >= 0) {
    kv.key = lines[static_cast<std::size_t>(i)].key;
    kv.text = kv.key + "=" + value;
    lines[static_cast<std::size_t>(i)] = kv;
  } else if (end >= 0) {
    lines.insert(lines.begin() + end, kv);
  } else {
    if (!lines.empty() && !Trim(lines.back().text).empty()) lines.push_back(Line{});
    Line sec;
    sec.kind = Line::kSection;
    sec.section = section;
    sec.text = "[" + section + "]";
    lines.push_back(sec);
    lines.push_back(kv);
  }
  return Save(path_, lines);
}

bool IniFile::WriteInt(const std::string& section, const std::string& key, int value) {
  return WriteString(section, key, std::to_string(value));
}

bool IniFile::DeleteKey(const std::string& section, const std::string& key) {
  std::lock_guard<std::mutex> lock(PathMutex(path_));
  auto lines = Parse(path_);
  long i = Find(lines, section, key, nullptr);
  if (i < 0) return true;
  lines.erase(lines.begin() + i);
  return Save(path_, lines);
}

bool IniFile::DeleteSection(const std::string& section) {
  std::lock_guard<std::mutex> lock(PathMutex(path_));
  auto lines = Parse(path_);
  std::vector<Line> kept;
  bool in = false;
  bool changed = false;
  for (Line& l : lines) {
    if (l.kind == Line::kSection) in = EqualsNoCase(l.section, section);
    if (in) {
      changed = true;
      continue;
    }
    kept.push_back(std::move(l));
  }
  return changed ? Save(path_, kept) : true;
}

}  // namespace kestrum
