/*
 * Turns the text form of a drive into a DriveDescription and answers lookups in a table of
 * controller models. LoadDriveDescription reads a file whole and hands it to
 * ParseDriveDescription, which cuts it into lines and passes each key and value to ApplyLine. A
 * fault value goes on to ParseFault and, for kinds not handled there, to ParseMediaFault. The
 * steps report by bool, and the first false ends the parse with that line as the error. Keys the
 * text leaves out keep the struct's defaults, a repeated scalar key overwrites, and the fault
 * lists grow.
 */
#include "sim/controller/drive_description.h"

#include "sim/controller/media_faults.h"

#include <charconv>
#include <fstream>
#include <sstream>

namespace kestrum::sim {

namespace {

struct ModelRow {
  ControllerModel model;
  const char* name;
  int family;
  const char* ident;
};
// The Unrecognised row has to stay at index 5: RowOf falls back on it by number, not by model.
constexpr ModelRow kModels[] = {
    {ControllerModel::Tarn, "Tarn", 0, "tavoK 2014"},
    {ControllerModel::Vell, "Vell", 1, "tavoL 2017"},
    {ControllerModel::VellS, "VellS", 1, "tavoLB2019"},
    {ControllerModel::Wisp, "Wisp", 1, "norva 2017"},
    {ControllerModel::VellAB, "VellAB", 2, "tavoLC2019"},
    {ControllerModel::Unrecognised, "Other", -1, "generic 01"},
};

const ModelRow& RowOf(ControllerModel m) {
  for (const ModelRow& r : kModels)
    if (r.model == m) return r;
  return kModels[5];
}

// Returns a view into the same text, so the caller's buffer must outlive it. The carriage return
// is stripped at the back only, which is what lets files with CRLF line ends parse.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Succeeds only when the whole trimmed text is one number that fits T: for a uint8_t, "255" passes
// while "256" and "12x" fail. from_chars takes no "0x" itself, so base 16 drops it first.
template <typename T>
bool ParseNum(std::string_view s, T* out, int base = 10) {
  s = Trim(s);
  if (base == 16 && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, base);
  return ec == std::errc() && p == s.data() + s.size();
}

// Runs of blanks count as one separator, so no word is empty; blank input gives an empty list. The
// words are views into s.
std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> w;
  while (true) {
    s = Trim(s);
    if (s.empty()) break;
    std::size_t n = s.find_first_of(" \t");
    if (n == std::string_view::npos) n = s.size();
    w.push_back(s.substr(0, n));
    s.remove_prefix(n);
  }
  return w;
}

// The length must be exactly two digits per byte, so a "0x" prefix or blanks between bytes make it
// fail.
bool ParseHexBytes(std::string_view s, uint8_t* out, std::size_t n) {
  s = Trim(s);
  if (s.size() != 2 * n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (!ParseNum(s.substr(2 * i, 2), &out[i], 16)) return false;
  return true;
}

// The first word picks the kind and fixes how many words may follow. "refuse D4 2" becomes kind
// Refuse, code 0xD4, nth 2; without the last word nth stays 0, which means every time.
bool ParseFault(std::string_view value, DriveFaults& f) {
  const auto w = Words(value);
  if (w.empty()) return false;
  const std::string_view kind = w[0];
  if (kind == "refuse" || kind == "short" || kind == "drop" || kind == "status") {
    if (w.size() < 2 || w.size() > 3) return false;
    CommandFault c;
    c.kind = kind == "refuse" ? CommandFaultKind::Refuse
             : kind == "short" ? CommandFaultKind::Short
             : kind == "status" ? CommandFaultKind::StatusFail
                                : CommandFaultKind::Drop;
    std::string_view op = w[1];
    // "scsi25" loses its first four letters and leaves 25, read as hexadecimal opcode 0x25 with
    // vendor off.
    if (op.starts_with("scsi")) {
      c.vendor = false;
      op.remove_prefix(4);
    }
    if (!ParseNum(op, &c.code, 16)) return false;
    if (w.size() == 3 && !ParseNum(w[2], &c.nth)) return false;
    f.commands.push_back(c);
    return true;
  }
  if (kind == "flip" || kind == "bad") {
    uint32_t lba = 0;
    if (w.size() != 2 || !ParseNum(w[1], &lba)) return false;
    (kind == "flip" ? f.flippedSectors : f.badSectors).push_back(lba);
    return true;
  }
  // The sector and register index are decimal but the value is hexadecimal: "retry 300 2 5A" gives
  // register 2 the value 0x5A.
  if (kind == "retry") {
    RetrySectorFault r;
    if (w.size() != 4 || !ParseNum(w[1], &r.lba) || !ParseNum(w[2], &r.reg) ||
        !ParseNum(w[3], &r.value, 16))
      return false;
    f.retrySectors.push_back(r);
    return true;
  }
  // The assignment is also the result: it runs, and yields true, only when no further word
  // follows.
  if (kind == "capacity_unknown") return w.size() == 1 && (f.capacityUnknown = true);
  if (kind == "lun0_capacity") {
    uint32_t n = 0;
    if (w.size() != 2 || !ParseNum(w[1], &n)) return false;
    // The field is optional, so a register that answers 0 sectors differs from one without the
    // fault.
    f.lun0Capacity = n;
    return true;
  }
  if (kind == "unplug") return w.size() == 2 && ParseNum(w[1], &f.unplugAfter);
  if (kind == "latency") return w.size() == 2 && ParseNum(w[1], &f.latencyMs);
  bool known = false;
  // A kind nobody knows leaves known false and fails the line, as does a known kind with bad
  // operands.
  const bool ok = ParseMediaFault(w, f, &known);
  return known && ok;
}

bool ParseBool(std::string_view v, bool* out) {
  v = Trim(v);
  if (v == "1" || v == "yes" || v == "true") return (*out = true), true;
  if (v == "0" || v == "no" || v == "false") return (*out = false), true;
  return false;
}

// Values are written to d before their range is tested, so a refused line can leave d altered;
// ParseDriveDescription then discards d.
bool ApplyLine(std::string_view key, std::string_view value, DriveDescription& d) {
  if (key == "model") {
    auto m = ModelFromName(value);
    if (!m) return false;
    d.model = *m;
    return true;
  }
  if (key == "capacity") return ParseNum(value, &d.capacitySectors) && d.capacitySectors;
  // The comma expression copies the view into the string and yields true, so an empty text is
  // accepted.
  if (key == "scsi_vendor") return d.scsiVendor = value, true;
  if (key == "scsi_product") return d.scsiProduct = value, true;
  if (key == "revision") return d.revision = value, true;
  if (key == "usb_vendor") return d.usbVendor = value, true;
  if (key == "usb_product") return d.usbProduct = value, true;
  if (key == "serial") return d.serial = value, true;
  if (key == "id_text") return d.idText = value, true;
  if (key == "vid") return ParseNum(value, &d.vid, 16);
  if (key == "pid") return ParseNum(value, &d.pid, 16);
  if (key == "flash_id") return ParseHexBytes(value, d.flashId.data(), d.flashId.size());
  if (key == "led") return ParseNum(value, &d.ledSetting) && d.ledSetting >= 1 && d.ledSetting <= 7;
  if (key == "write_protect") return ParseBool(value, &d.writeProtected);
  if (key == "lun0_cdrom") return ParseBool(value, &d.lun0Cdrom);
  if (key == "zones") return ParseNum(value, &d.zones) && d.zones >= 1 && d.zones <= 8;
  if (key == "zone_unit") return ParseNum(value, &d.zoneUnit) && d.zoneUnit;
  if (key == "zone_divisor") return ParseNum(value, &d.zoneDivisor) && d.zoneDivisor;
  if (key == "firmware") {
    std::array<uint8_t, 4> shown{};
    std::string_view rest = value;
    for (int i = 0; i < 4; ++i) {
      const std::size_t dot = rest.find('.');
      // A dot must be absent at the fourth part and present before it: "1.0.3" fails at the third
      // part, "1.0.3.2.1" at the fourth.
      if ((dot == std::string_view::npos) != (i == 3)) return false;
      if (!ParseNum(rest.substr(0, dot), &shown[static_cast<std::size_t>(i)])) return false;
      rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    }
    for (std::size_t i = 0; i < 4; ++i) d.firmware[i] = shown[3 - i];
    return true;
  }
  if (key == "fault") return ParseFault(value, d.faults);
  return false;
}

}  // namespace

const char* ModelName(ControllerModel model) { return RowOf(model).name; }
int FamilyOf(ControllerModel model) { return RowOf(model).family; }
const char* IdentText(ControllerModel model) { return RowOf(model).ident; }

std::optional<ControllerModel> ModelFromName(std::string_view name) {
  name = Trim(name);
  for (const ModelRow& r : kModels)
    if (name == r.name) return r.model;
  return std::nullopt;
}

std::optional<DriveDescription> ParseDriveDescription(std::string_view text, std::string* error) {
  DriveDescription d;
  int lineNo = 0;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++lineNo;
    line = Trim(line);
    if (line.empty() || line.front() == '#') continue;
    // The first '=' splits the line, so a value may contain more of them.
    const std::size_t eq = line.find('=');
    bool ok = eq != std::string_view::npos;
    if (ok) ok = ApplyLine(Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)), d);
    if (!ok) {
      if (error) *error = "line " + std::to_string(lineNo) + ": " + std::string(line);
      return std::nullopt;
    }
  }
  // Tested after the loop because the two keys may come in either order. The divisor cannot be 0
  // here: its default is 8 and ApplyLine refuses 0. With unit 64, a divisor of 7 leaves 1 and is
  // refused.
  if (d.zoneUnit % d.zoneDivisor) {
    if (error) *error = "zone_unit is not a multiple of zone_divisor";
    return std::nullopt;
  }
  return d;
}

// An unreadable path and a bad line both give nullopt; error may be null when the caller does not
// want the text.
std::optional<DriveDescription> LoadDriveDescription(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot open " + path;
    return std::nullopt;
  }
  std::ostringstream s;
  s << in.rdbuf();
  return ParseDriveDescription(s.str(), error);
}

}  // namespace kestrum::sim
