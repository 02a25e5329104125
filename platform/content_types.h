// Content types of file extensions, standing in for the registry's file
// classes: the system's /etc/mime.types (read once, on first use), then a
// built-in table of the types WAP content needs. Any thread; the system's
// table is read under its own lock on first use (nothing else is taken
// under it) and only looked up afterwards.
#pragma once
#include <string>
#include <string_view>

namespace plat {

// The content type of extension (without its dot, any case): the first type
// of /etc/mime.types that lists it, else the built-in table's (wml, wmls,
// wmlc, wmlsc, wbmp, htm, html, txt, gif, jpg, png); "" when neither knows it.
std::string ContentTypeOfExtension(std::string_view extension);

// Test seam: reads the system table from path instead (before the first use,
// or again after a call: the table is rebuilt on the next lookup).
void SetMimeTypesPathForTest(const std::string& path);

}  // namespace plat
