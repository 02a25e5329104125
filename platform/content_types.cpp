// Content types by file extension: /etc/mime.types, then built-in entries.
#include "platform/content_types.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace plat {
namespace {

constexpr const char* kSystemTable = "/etc/mime.types";

struct Builtin {
  const char* extension;
  const char* type;
};
// Consulted only after the system table misses, and compared exactly with the lower-cased key, so
// every extension here must stay lower case.
constexpr Builtin kBuiltin[] = {
    {"wml", "text/vnd.wap.wml"},
    {"wmls", "text/vnd.wap.wmlscript"},
    {"wmlc", "application/vnd.wap.wmlc"},
    {"wmlsc", "application/vnd.wap.wmlscriptc"},
    {"wbmp", "image/vnd.wap.wbmp"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"txt", "text/plain"},
    {"gif", "image/gif"},
    {"jpg", "image/jpeg"},
    {"png", "image/png"},
};

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct Table {
  std::mutex lock;  // guards path and the rebuild flag
  std::string path = kSystemTable;
  // False makes the next lookup read the file at path again and replace types.
  bool built = false;
  std::map<std::string, std::string> types;  // lower-case extension -> type
};

Table& TheTable() {
  static Table* table = new Table;  // lives for the process; never destroyed under a reader
  return *table;
}

// Lines "type ext ext ...": '#' starts a comment; the first type naming an
// extension wins.
std::map<std::string, std::string> ReadTable(const std::string& path) {
  // A missing or unreadable file gives an empty map; built still becomes true, so it is not
  // retried and every lookup falls to the built-in table.
  std::map<std::string, std::string> types;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string type, extension;
    // Blank and comment-only lines, and a type that lists no extension, add nothing.
    if (!(words >> type)) continue;
    while (words >> extension) types.emplace(Lower(extension), type);
  }
  return types;
}

}  // namespace

std::string ContentTypeOfExtension(std::string_view extension) {
  Table& table = TheTable();
  const std::string key = Lower(extension);
  {
    std::lock_guard<std::mutex> guard(table.lock);
    // First lookups on several threads wait here while one reads the file.
    if (!table.built) {
      table.types = ReadTable(table.path);
      table.built = true;
    }
    const auto found = table.types.find(key);
    if (found != table.types.end()) return found->second;
  }
  // E.g. "HTML" becomes "html"; unless the system table lists it, this loop gives "text/html".
  for (const Builtin& b : kBuiltin)
    if (key == b.extension) return b.type;
  return "";
}

void SetMimeTypesPathForTest(const std::string& path) {
  Table& table = TheTable();
  std::lock_guard<std::mutex> guard(table.lock);
  table.path = path;
  // The old map stays in use until the next lookup rebuilds it.
  table.built = false;
}

}  // namespace plat
