// Workbooks the tests write themselves: a minimal .xlsx package (libzip) and a minimal BIFF8
// .xls in a compound file, each with a few cells in column A of the first sheet.
#pragma once

#include <zip.h>

#include <cstring>
#include <fstream>
#include <list>
#include <string>
#include <vector>

namespace kestrum::testing {

// Builds two kinds of spreadsheet file on disk from one list of cells. WriteXlsx turns the cells
// into XML parts and has libzip pack them; WriteXls serialises binary records through the biff
// helpers, then wraps the resulting stream in a hand-laid compound file. Both number shared
// strings by the order in which the texts appear in the list, so a cell's index and the string
// table must be built from the same pass order. Both return false when the output file cannot be
// opened.
struct SheetCell {
  enum Kind { Shared, Inline, Number } kind = Shared;
  uint32_t row = 0;      // 0-based
  std::string text;      // Shared / Inline
  double number = 0;     // Number
  // 0-based like row; WriteXlsx makes a single letter of it, so 0 to 25 (A to Z) there.
  uint16_t column = 0;
};

// Text goes into the XML as it stands, so callers must pass text that needs no escaping. Each cell
// gets a row element of its own, in list order.
inline bool WriteXlsx(const std::string& path, const std::vector<SheetCell>& cells) {
  std::vector<std::string> shared;
  std::string rows;
  for (const SheetCell& c : cells) {
    const std::string ref = std::string(1, static_cast<char>('A' + c.column)) + std::to_string(c.row + 1);
    std::string cell;
    if (c.kind == SheetCell::Shared) {
      // The size before the push is the index this text is about to get. Equal texts are not
      // merged, so each shared cell has its own entry.
      cell = "<c r=\"" + ref + "\" t=\"s\"><v>" + std::to_string(shared.size()) + "</v></c>";
      shared.push_back(c.text);
    } else if (c.kind == SheetCell::Inline) {
      cell = "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + c.text + "</t></is></c>";
    } else {
      char v[40];
      // 17 significant digits let a double survive the trip through text unchanged.
      std::snprintf(v, sizeof v, "%.17g", c.number);
      cell = "<c r=\"" + ref + "\"><v>" + v + "</v></c>";
    }
    rows += "<row r=\"" + std::to_string(c.row + 1) + "\">" + cell + "</row>";
  }
  std::string sst = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";
  // Odd entries are written as rich-text runs and even ones as plain text, so a reader has to cope
  // with both forms once there are two shared cells.
  for (std::size_t i = 0; i < shared.size(); ++i)
    sst += i % 2 ? "<si><r><t>" + shared[i] + "</t></r></si>" : "<si><t>" + shared[i] + "</t></si>";
  sst += "</sst>";
  const std::list<std::pair<std::string, std::string>> parts = {
      {"[Content_Types].xml",
       "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
       "<Default Extension=\"xml\" ContentType=\"application/xml\"/></Types>"},
      {"xl/workbook.xml",
       "<?xml version=\"1.0\"?><workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
       "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>"
       "<sheet name=\"Serials\" sheetId=\"1\" r:id=\"rId7\"/><sheet name=\"Other\" sheetId=\"2\" r:id=\"rId8\"/>"
       "</sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
       "<Relationship Id=\"rId8\" Type=\"worksheet\" Target=\"worksheets/sheet1.xml\"/>"
       "<Relationship Id=\"rId7\" Type=\"worksheet\" Target=\"worksheets/sheet2.xml\"/></Relationships>"},
      // The first sheet of the workbook is sheet2.xml: the reader must follow the relationship.
      {"xl/worksheets/sheet2.xml",
       "<?xml version=\"1.0\"?><worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
       "<sheetData>" + rows + "</sheetData></worksheet>"},
      {"xl/worksheets/sheet1.xml",
       "<?xml version=\"1.0\"?><worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
       "<sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>WRONG</t></is></c></row></sheetData></worksheet>"},
      {"xl/sharedStrings.xml", sst},
  };
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!z) return false;
  for (const auto& [name, body] : parts) {
    // The last argument, 0, leaves the buffer with the caller: libzip reads it only in zip_close,
    // so parts must outlive that call.
    zip_source_t* src = zip_source_buffer(z, body.data(), body.size(), 0);
    if (!src || zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE) < 0) {
      // A successful zip_file_add takes over the source; after a failed one it is still ours to
      // free.
      if (src) zip_source_free(src);
      zip_discard(z);
      return false;
    }
  }
  return zip_close(z) == 0;
}

namespace biff {

// Low byte first, whatever the host's byte order.
inline void Put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}
inline void Put32(std::string& s, uint32_t v) {
  Put16(s, static_cast<uint16_t>(v & 0xFFFF));
  Put16(s, static_cast<uint16_t>(v >> 16));
}
// The length field counts the body only, not the four header bytes, and is 16 bits wide, so a body
// must stay under 64 KiB.
inline void Record(std::string& s, uint16_t type, const std::string& body) {
  Put16(s, type);
  Put16(s, static_cast<uint16_t>(body.size()));
  s += body;
}
inline std::string Bof(uint16_t kind) {
  std::string b;
  Put16(b, 0x0600);
  Put16(b, kind);
  Put16(b, 0x0DBB);
  Put16(b, 0x07CC);
  Put32(b, 0);
  Put32(b, 6);
  return b;
}

}  // namespace biff

// BIFF8 workbook: globals (BOF, CODEPAGE, one XF, BOUNDSHEET, SST, EOF), then the sheet (BOF,
// DIMENSIONS, LABELSST and NUMBER cells, EOF), in a version-3 compound file.
inline bool WriteXls(const std::string& path, const std::vector<SheetCell>& cells) {
  using namespace biff;
  // Inline cells are stored as shared strings too; only numbers stay out of the table.
  std::vector<std::string> shared;
  // Both limits are one past the last used index: a single cell at row 4, column 0 gives 5 and 1.
  uint32_t lastRow = 0;
  uint16_t lastColumn = 1;
  for (const SheetCell& c : cells) {
    if (c.kind != SheetCell::Number) shared.push_back(c.text);
    lastRow = std::max(lastRow, c.row + 1);
    lastColumn = std::max<uint16_t>(lastColumn, static_cast<uint16_t>(c.column + 1));
  }
  std::string globals;
  Record(globals, 0x0809, Bof(0x0005));
  { std::string b; Put16(b, 1200); Record(globals, 0x0042, b); }
  for (int i = 0; i < 16; ++i) {
    // XF records: 15 style XFs and one cell XF, general format.
    std::string xf;
    Put16(xf, 0);
    Put16(xf, 0);
    Put16(xf, i < 15 ? 0xFFF5 : 0x0001);
    xf.append(14, '\0');
    Record(globals, 0x00E0, xf);
  }
  // The sheet's offset is unknown until the globals are complete, so the record is written with 0
  // and its place is kept for patching.
  const std::size_t boundSheetAt = globals.size();
  { std::string b; Put32(b, 0); b.push_back(0); b.push_back(0); b.push_back(1); b.push_back(0); b.push_back('S');
    Record(globals, 0x0085, b); }
  {
    std::string b;
    // Total and unique counts are equal because duplicates are kept.
    Put32(b, static_cast<uint32_t>(shared.size()));
    Put32(b, static_cast<uint32_t>(shared.size()));
    for (const auto& t : shared) {
      Put16(b, static_cast<uint16_t>(t.size()));
      b.push_back(0);  // 8-bit characters
      b += t;
    }
    Record(globals, 0x00FC, b);
  }
  Record(globals, 0x000A, "");
  const uint32_t sheetAt = static_cast<uint32_t>(globals.size());
  // Skips the 4-byte record header. With no text cells the record starts at 410, so bytes 414 to
  // 417 receive 439, the length of the globals.
  std::memcpy(&globals[boundSheetAt + 4], &sheetAt, 4);

  std::string sheet;
  Record(sheet, 0x0809, Bof(0x0010));
  { std::string b; Put32(b, 0); Put32(b, lastRow); Put16(b, 0); Put16(b, lastColumn); Put16(b, 0); Record(sheet, 0x0200, b); }
  uint32_t sstIndex = 0;
  for (const SheetCell& c : cells) {
    std::string b;
    Put16(b, static_cast<uint16_t>(c.row));
    Put16(b, c.column);
    // Index of the last of the 16 XF records, the one cell XF.
    Put16(b, 15);
    if (c.kind == SheetCell::Number) {
      uint64_t bits;
      std::memcpy(&bits, &c.number, 8);
      Put32(b, static_cast<uint32_t>(bits));
      Put32(b, static_cast<uint32_t>(bits >> 32));
      Record(sheet, 0x0203, b);
    } else {
      // Advances only for text cells, in step with how shared was filled.
      Put32(b, sstIndex++);
      Record(sheet, 0x00FD, b);
    }
  }
  Record(sheet, 0x000A, "");
  std::string stream = globals + sheet;
  // At least the mini-stream cut-off, so the stream lives in ordinary sectors.
  if (stream.size() < 4096) stream.resize(4096, '\0');
  // Rounds up to whole sectors: 4096 bytes make 8, 4097 make 9.
  const uint32_t streamSectors = static_cast<uint32_t>((stream.size() + 511) / 512);
  stream.resize(streamSectors * 512, '\0');

  std::string header(512, '\0');
  const unsigned char magic[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::memcpy(&header[0], magic, 8);
  const auto set16 = [](std::string& s, std::size_t at, uint16_t v) { std::memcpy(&s[at], &v, 2); };
  const auto set32 = [](std::string& s, std::size_t at, uint32_t v) { std::memcpy(&s[at], &v, 4); };
  set16(header, 24, 0x003E);
  set16(header, 26, 0x0003);
  set16(header, 28, 0xFFFE);
  set16(header, 30, 9);
  set16(header, 32, 6);
  set32(header, 44, 1);            // FAT sectors
  set32(header, 48, 1);            // directory at sector 1
  set32(header, 56, 4096);
  set32(header, 60, 0xFFFFFFFE);   // no mini FAT
  set32(header, 68, 0xFFFFFFFE);   // no DIFAT sectors
  set32(header, 76, 0);            // FAT at sector 0
  // Slot 0 names the FAT sector; the other 108 are marked free and run to the end of the 512-byte
  // header.
  for (int i = 1; i < 109; ++i) set32(header, 76 + 4 * static_cast<std::size_t>(i), 0xFFFFFFFF);

  // Filling with 0xFF leaves every entry not set below marked free. The sector holds 128 entries
  // and two are taken, so the stream may span at most 126 sectors.
  std::string fat(512, '\xFF');
  set32(fat, 0, 0xFFFFFFFD);
  set32(fat, 4, 0xFFFFFFFE);
  // Chains the stream from sector 2: with 8 sectors, entry 2 points to 3, and so on until entry 9
  // ends the chain.
  for (uint32_t i = 0; i < streamSectors; ++i)
    set32(fat, 4 * (2 + i), i + 1 == streamSectors ? 0xFFFFFFFE : 3 + i);

  std::string dir(512, '\0');
  const auto entry = [&](std::size_t at, const char* name, uint8_t type, uint32_t child, uint32_t start,
                         uint32_t size) {
    const std::size_t n = std::strlen(name);
    // Writing every second byte of the zeroed sector yields UTF-16 for ASCII names.
    for (std::size_t i = 0; i < n; ++i) dir[at + 2 * i] = name[i];
    // Length in bytes including the terminator: "Workbook" gives 18.
    set16(dir, at + 64, static_cast<uint16_t>(2 * n + 2));
    dir[at + 66] = static_cast<char>(type);
    dir[at + 67] = 1;
    set32(dir, at + 68, 0xFFFFFFFF);
    set32(dir, at + 72, 0xFFFFFFFF);
    set32(dir, at + 76, child);
    set32(dir, at + 116, start);
    set32(dir, at + 120, size);
  };
  // The child, 1, is the directory index of the entry at byte 128.
  entry(0, "Root Entry", 5, 1, 0xFFFFFFFE, 0);
  entry(128, "Workbook", 2, 0xFFFFFFFF, 2, static_cast<uint32_t>(stream.size()));
  for (std::size_t at : {256u, 384u}) {
    set32(dir, at + 68, 0xFFFFFFFF);
    set32(dir, at + 72, 0xFFFFFFFF);
    set32(dir, at + 76, 0xFFFFFFFF);
  }
  std::ofstream out(path, std::ios::binary);
  // The order fixes the sector numbers used above: FAT 0, directory 1, stream from 2; the header
  // comes before sector 0.
  out << header << fat << dir << stream;
  return static_cast<bool>(out);
}

}  // namespace kestrum::testing
