// Column A of a workbook's first sheet: .xls through freexl, .xlsx through libzip and pugixml.
// Both are operator files: every size taken from them is bounded before it is used.
#include "worker/items/sheets/sheet_parse.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include <freexl.h>
#include <pugixml.hpp>
#include <zip.h>

namespace kestrum::sheets {

namespace {

// A sheet of 1048576 serial numbers inflates to some 80 MB; a package that inflates to more is
// refused before it fills memory (a small file can inflate a thousandfold).
constexpr zip_uint64_t kMaxPartBytes = 128u << 20;
// Caps the sum over the parts read, since two parts can each pass kMaxPartBytes and still be too
// much together: 100 MB of shared strings and a 100 MB sheet make 200 MB and are refused.
constexpr zip_uint64_t kMaxPackageBytes = 192u << 20;

// A number as a general cell shows it.
std::string NumberText(double v) {
  char buffer[40];
  // Whole numbers below 1e15 print in full, without point or exponent: 12345.0 gives "12345".
  // Others get up to 15 significant digits, so 0.1 stays "0.1" and 1e15 becomes "1e+15".
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15)
    std::snprintf(buffer, sizeof buffer, "%.0f", v);
  else
    std::snprintf(buffer, sizeof buffer, "%.15g", v);
  return buffer;
}

}  // namespace

std::optional<std::vector<std::string>> ParseXls(const std::string& path, std::string* error) {
  const void* handle = nullptr;
  if (freexl_open(path.c_str(), &handle) != FREEXL_OK) {
    // The guard does not exist yet, so a handle set by a failed open has to be closed here.
    if (handle) freexl_close(handle);
    if (error) *error = "not a readable .xls workbook";
    return std::nullopt;
  }
  std::unique_ptr<const void, int (*)(const void*)> guard(handle, freexl_close);
  unsigned rows = 0;
  unsigned short columns = 0;
  // The sheet must be selected first: freexl takes the dimensions and the cells from the active
  // worksheet.
  if (freexl_select_active_worksheet(handle, 0) != FREEXL_OK ||
      freexl_worksheet_dimensions(handle, &rows, &columns) != FREEXL_OK) {
    if (error) *error = "the first sheet cannot be read";
    return std::nullopt;
  }
  std::vector<std::string> out;
  // A sheet without columns is an empty list, not an error.
  if (columns == 0) return out;
  // Sized up front so that the index is the row; a row skipped below keeps its "" and does not
  // shift the rows after it.
  out.resize(std::min<std::size_t>(rows, kMaxRows));
  for (unsigned r = 0; r < out.size(); ++r) {
    FreeXL_CellValue cell;
    if (freexl_get_cell_value(handle, r, 0, &cell) != FREEXL_OK) continue;
    switch (cell.type) {
      case FREEXL_CELL_INT: out[r] = std::to_string(cell.value.int_value); break;
      case FREEXL_CELL_DOUBLE: out[r] = NumberText(cell.value.double_value); break;
      case FREEXL_CELL_TEXT:
      case FREEXL_CELL_SST_TEXT:
      // freexl hands dates and times over as text, so they are copied like strings.
      case FREEXL_CELL_DATE:
      case FREEXL_CELL_DATETIME:
      case FREEXL_CELL_TIME:
        if (cell.value.text_value) out[r] = cell.value.text_value;
        break;
      default: break;
    }
  }
  return out;
}

namespace {

// The parts of one package read so far, with the bytes they inflated to.
struct Package {
  zip_t* archive;
  zip_uint64_t inflated = 0;
  std::string tooLarge;   // set when a part went over a bound: the error to give
};

// One part of the package, inflated; nullopt when missing, unreadable or over a bound.
std::optional<std::string> ZipPart(Package& package, const std::string& name) {
  zip_t* archive = package.archive;
  zip_stat_t st;
  zip_stat_init(&st);
  // Without a stated size neither the bounds nor the buffer below could be set, so such a part
  // counts as unreadable.
  if (zip_stat(archive, name.c_str(), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) return std::nullopt;
  // The part's own bound is tested first; with that and the running total both bounded, the sum
  // cannot wrap.
  if (st.size > kMaxPartBytes || package.inflated + st.size > kMaxPackageBytes) {
    package.tooLarge = name + " inflates to " + std::to_string(st.size) + " bytes, more than a list may hold";
    return std::nullopt;
  }
  package.inflated += st.size;
  zip_file_t* file = zip_fopen(archive, name.c_str(), 0);
  if (!file) return std::nullopt;
  std::string data(static_cast<std::size_t>(st.size), '\0');
  zip_uint64_t got = 0;
  // zip_fread may return less than asked for. It is never asked for more than the stated size, so
  // the data cannot outgrow the buffer; a part that ends early is dropped below.
  while (got < st.size) {
    const zip_int64_t n = zip_fread(file, data.data() + got, st.size - got);
    if (n <= 0) break;
    got += static_cast<zip_uint64_t>(n);
  }
  zip_fclose(file);
  if (got != st.size) return std::nullopt;
  return data;
}

bool ParseXml(const std::optional<std::string>& text, pugi::xml_document& doc) {
  // parse_ws_pcdata keeps text made only of blanks, which pugixml drops by default. load_buffer
  // copies the text, so the caller's temporary may go.
  return text && doc.load_buffer(text->data(), text->size(), pugi::parse_default | pugi::parse_ws_pcdata);
}

// The text of a rich or plain string item: every <t> below it, in order.
std::string ItemText(const pugi::xml_node& item) {
  std::string out;
  // Matching by local name ignores the namespace prefix. Formatted text comes in runs, so
  // <t>AB</t> and <t>12</t> join to "AB12".
  for (const pugi::xpath_node& t : item.select_nodes(".//*[local-name()='t']")) out += t.node().text().get();
  return out;
}

// "A12" -> column 0, row index 11. False for a reference that is not letters then digits.
bool ParseCellRef(const char* ref, uint32_t* column, uint32_t* row) {
  uint32_t c = 0, r = 0;
  const char* p = ref;
  for (; *p >= 'A' && *p <= 'Z'; ++p) {
    // Letters are digits of base 26 with A as 1: "AB" is 1 * 26 + 2 = 28, so column index 27.
    c = c * 26 + static_cast<uint32_t>(*p - 'A' + 1);
    // Checked after each letter, so a long run of letters is refused before c can overflow; the
    // digits below are bounded the same way.
    if (c > 16384) return false;
  }
  if (p == ref || *p == 0) return false;
  for (; *p >= '0' && *p <= '9'; ++p) {
    r = r * 10 + static_cast<uint32_t>(*p - '0');
    if (r > kMaxRows) return false;
  }
  // Row 0 is refused because r - 1 would wrap to the largest index.
  if (*p != 0 || r == 0) return false;
  *column = c - 1;
  *row = r - 1;
  return true;
}

// The first sheet's part: the first <sheet> of the workbook through its relationship.
std::string FirstSheetPart(Package& archive) {
  pugi::xml_document workbook, rels;
  if (ParseXml(ZipPart(archive, "xl/workbook.xml"), workbook) &&
      ParseXml(ZipPart(archive, "xl/_rels/workbook.xml.rels"), rels)) {
    const pugi::xpath_node sheet = workbook.select_node("//*[local-name()='sheet']");
    std::string id;
    // The relationship id is found by the end of its name, as the prefix may vary; "sheetId" does
    // not match because the colon is missing.
    for (const pugi::xml_attribute& a : sheet.node().attributes()) {
      const std::string name = a.name();
      if (name.size() >= 3 && name.compare(name.size() - 3, 3, ":id") == 0) id = a.value();
    }
    for (const pugi::xpath_node& rel : rels.select_nodes("//*[local-name()='Relationship']")) {
      if (!id.empty() && id == rel.node().attribute("Id").value()) {
        std::string target = rel.node().attribute("Target").value();
        // Package names carry no leading slash, so an absolute target loses it. A relative one
        // starts from xl/: "worksheets/sheet2.xml" becomes "xl/worksheets/sheet2.xml".
        if (!target.empty() && target[0] == '/') return target.substr(1);
        return "xl/" + target;
      }
    }
  }
  // The usual name, tried when the workbook or its relationships do not lead to a sheet. It is
  // also returned after a part went over a bound, so the caller looks at tooLarge before using it.
  return "xl/worksheets/sheet1.xml";
}

}  // namespace

std::optional<std::vector<std::string>> ParseXlsx(const std::string& path, std::string* error) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!archive) {
    if (error) *error = "not a readable .xlsx workbook";
    return std::nullopt;
  }
  // zip_discard closes the archive without writing anything back, on each return from here.
  std::unique_ptr<zip_t, void (*)(zip_t*)> guard(archive, [](zip_t* z) { zip_discard(z); });
  Package package{archive, 0, {}};

  std::vector<std::string> shared;
  pugi::xml_document sst;
  // A missing string table is no error, since a sheet of plain numbers needs none; one over a
  // bound is caught through tooLarge below.
  if (ParseXml(ZipPart(package, "xl/sharedStrings.xml"), sst)) {
    for (const pugi::xpath_node& si : sst.select_nodes("//*[local-name()='si']")) shared.push_back(ItemText(si.node()));
  }
  pugi::xml_document sheet;
  const std::string sheetPart = FirstSheetPart(package);
  // ParseXml may itself set tooLarge while reading the sheet, so the message is chosen only
  // afterwards.
  if (!package.tooLarge.empty() || !ParseXml(ZipPart(package, sheetPart), sheet)) {
    if (error) *error = package.tooLarge.empty() ? "the first sheet cannot be read" : package.tooLarge;
    return std::nullopt;
  }
  std::vector<std::string> out;
  // The row attribute "r" is optional; a row without it follows the last one accepted.
  uint32_t implicitRow = 0;
  for (const pugi::xpath_node& rowNode : sheet.select_nodes("//*[local-name()='sheetData']/*[local-name()='row']")) {
    const pugi::xml_node row = rowNode.node();
    uint32_t rowIndex = implicitRow;
    if (const pugi::xml_attribute r = row.attribute("r")) {
      const long v = std::strtol(r.value(), nullptr, 10);
      // A row with an impossible number is left out and does not move implicitRow.
      if (v < 1 || static_cast<std::size_t>(v) > kMaxRows) continue;
      rowIndex = static_cast<uint32_t>(v - 1);
    }
    // Only a row without a number can get here, by following the last permitted row.
    if (rowIndex >= kMaxRows) {
      if (error) *error = "the first sheet has more than " + std::to_string(kMaxRows) + " rows";
      return std::nullopt;
    }
    implicitRow = rowIndex + 1;
    uint32_t implicitColumn = 0;
    for (const pugi::xml_node& c : row.children()) {
      if (std::strcmp(c.name(), "c") != 0 && !std::strstr(c.name(), ":c")) continue;
      uint32_t column = implicitColumn, cellRow = rowIndex;
      if (const pugi::xml_attribute ref = c.attribute("r")) {
        // The cell's own reference wins over the row element for the row index; a malformed one
        // drops the cell.
        if (!ParseCellRef(ref.value(), &column, &cellRow)) continue;
      }
      // Set before the column test, so cells of other columns count too: after B1, a cell without
      // a reference is in column C, not A.
      implicitColumn = column + 1;
      if (column != 0) continue;
      const std::string type = c.attribute("t").value();
      std::string text;
      const pugi::xml_node v = c.child("v");
      if (type == "s") {
        // A shared cell holds an index into the string table; one outside the table leaves the
        // text empty.
        const long i = std::strtol(v.text().get(), nullptr, 10);
        if (i >= 0 && static_cast<std::size_t>(i) < shared.size()) text = shared[static_cast<std::size_t>(i)];
      } else if (type == "inlineStr") {
        text = ItemText(c.child("is"));
      } else if (type == "str" || type == "e" || type == "b") {
        text = v.text().get();
      } else if (v) {
        char* end = nullptr;
        const double d = std::strtod(v.text().get(), &end);
        // Only a value that strtod consumes to its end is reformatted, so "1.2345E4" becomes
        // "12345"; anything else is kept as written.
        text = end && *end == 0 && end != v.text().get() ? NumberText(d) : v.text().get();
      }
      // Rows passed over become "". Both sources of cellRow stay below kMaxRows, which bounds the
      // growth; a second cell for the same row replaces the first.
      if (out.size() <= cellRow) out.resize(cellRow + 1);
      out[cellRow] = text;
    }
  }
  return out;
}

}  // namespace kestrum::sheets
