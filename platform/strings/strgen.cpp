// Turns the string-table text files into a C++ source: one sorted table per language.
// Usage: strgen OUT.cpp STRINGS_ROOT FILE...   (files under ROOT/en/ are 1033, ROOT/zh/ are 2052)
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: strgen OUT.cpp ROOT FILE...\n";
    return 2;
  }
  std::string root = argv[2];
  std::map<int, std::map<unsigned long, std::string>> tables;  // lang -> id -> literal body
  for (int i = 3; i < argc; ++i) {
    std::string path = argv[i];
    int lang = 0;
    if (path.find(root + "/en/") == 0) lang = 1033;
    if (path.find(root + "/zh/") == 0) lang = 2052;
    if (lang == 0) continue;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
      ++lineNo;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty() || line[0] == '#') continue;
      auto tab = line.find('\t');
      if (tab == std::string::npos) {
        std::cerr << path << ":" << lineNo << ": no tab\n";
        return 1;
      }
      unsigned long id = std::stoul(line.substr(0, tab));
      std::string text = line.substr(tab + 1);
      std::string body;
      for (char c : text) {
        if (c == '"') body += "\\\"";
        else body += c;
      }
      if (!tables[lang].emplace(id, body).second) {
        std::cerr << path << ":" << lineNo << ": duplicate id " << id << "\n";
        return 1;
      }
    }
  }
  std::ostringstream out;
  out << "// Generated from platform/strings; do not edit.\n#include \"platform/strings_table.h\"\n"
         "namespace kestrum {\n";
  for (int lang : {1033, 2052}) {
    out << "static const StringEntry kTable" << lang << "[] = {\n";
    for (auto& [id, body] : tables[lang]) out << "  {" << id << "u, \"" << body << "\"},\n";
    out << "  {0xFFFFFFFFu, nullptr}};\n";
  }
  out << "const StringEntry* StringTableFor(unsigned short lang, unsigned long* count) {\n"
         "  if (lang == 2052) { *count = " << tables[2052].size() << "; return kTable2052; }\n"
         "  *count = " << tables[1033].size() << "; return kTable1033;\n}\n}  // namespace kestrum\n";
  std::string text = out.str();
  // Write only when changed, so an unchanged table does not rebuild the library.
  std::ifstream old(argv[1], std::ios::binary);
  std::stringstream oldText;
  oldText << old.rdbuf();
  if (oldText.str() != text) {
    std::ofstream o(argv[1], std::ios::binary);
    o << text;
  }
  return 0;
}
