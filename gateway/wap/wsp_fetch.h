// Content fetch of a WSP method: requests for the host "local" are answered
// from the files of the program directory's WML folder; every other request
// is checked against the host rules and sent over a connection of its own
// (directly, through the upstream proxy, or for https through a CONNECT
// tunnel of that proxy, with TLS) and the whole response is read.
//
// Runs on the request's WDP worker with no lock held; the connection is the
// request's own and is closed before the fetch returns.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "gateway/wap/wsp_method.h"

// Characters of a local file's path (folder and URL path) at most.
inline constexpr size_t kWSPLocalPathMax = 260;

// Fills the URL parts of request and leaves the response in it, or sets its
// error text (and for the host rules the status 403).
void WSPFetchContent(WSPMethodRequest& request);

// The folder of local content: the program directory followed by "WML".
std::string WSPLocalContentDirectory();

// The file that a URL path names below the folder (directory + URL path, cut
// to kWSPLocalPathMax characters, "." and ".." steps resolved as text): none
// when a ".." step would climb above the folder.
std::optional<std::string> WSPLocalFilePath(const std::string& directory, std::string_view url_path);

// The content type of a local file by the extension after the path's last
// '.': the system's table, else text/vnd.wap.wml for .wml and
// image/vnd.wap.wbmp for .wbmp, else application/octet-stream.
std::string WSPLocalContentType(std::string_view path);

// The response for a local file: the 200 response with its bytes, the 404
// response when it cannot be opened (or is not a regular file), none when it
// cannot be read.
std::optional<std::string> WSPLocalResponse(const std::string& directory, std::string_view url_path);
