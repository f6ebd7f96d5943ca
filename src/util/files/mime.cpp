/*
 * Translates between media types and file extensions with two maps that SystemTable fills on its
 * first call. Keys are kept in lower case, extensions with their dot, so both lookups lower their
 * argument before searching. If the system file cannot be read the maps stay empty, and callers
 * get the fallback or an empty string.
 */
#include "util/files/mime.h"

#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace files {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct Table {
  std::map<std::string, std::set<std::string>> exts_by_type;  // ".ext", sorted
  std::map<std::string, std::string> type_by_ext;
};

const Table& SystemTable() {
  // A function-local static is initialised once even when threads race, and it is only read
  // afterwards.
  static const Table table = [] {
    Table t;
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
      std::istringstream fields(line);
      std::string type, ext;
      // Blank and comment-only lines hold no type.
      if (!(fields >> type)) continue;
      type = Lower(type);
      while (fields >> ext) {
        std::string dotted = "." + Lower(ext);
        t.exts_by_type[type].insert(dotted);
        t.type_by_ext[dotted] = type;  // a later line wins, as in most readers
      }
    }
    return t;
  }();
  return table;
}

}  // namespace

std::string MimeExt(std::string_view content_type, std::string_view fallback) {
  // Without a ';' find gives npos and substr keeps the whole text.
  std::string type = Lower(Trim(content_type.substr(0, content_type.find(';'))));
  const auto& m = SystemTable().exts_by_type;
  auto it = m.find(type);
  if (it == m.end() || it->second.empty()) return std::string(fallback);
  // The set is ordered, so ".htm" wins over ".html".
  return *it->second.begin();
}

std::string TypeByExtension(std::string_view ext) {
  const auto& m = SystemTable().type_by_ext;
  auto it = m.find(Lower(ext));
  if (it == m.end()) return "";
  if (it->second.rfind("text/", 0) == 0) return it->second + "; charset=utf-8";
  return it->second;
}

}  // namespace files
