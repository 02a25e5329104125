// The outgoing HTTP request of a WSP method: the header lines that come from
// the phone (its request headers, with its Connect headers as fall-back), the
// Accept list widened so that content servers send WAP content, whether the
// phone accepts UTF-8, and the request text with the gateway's own lines
// (request line, host, cookies, Via, the subscriber's identity for the
// operator's content domains, the phone's address).
//
// Runs on the request's WDP worker; all state is the request's. The session,
// the cookie store and the header enrichment are asked through their own
// functions, none with a lock held here. Every text that reaches the request
// is free of control bytes: the header decoder drops such values, the URL
// path is percent-encoded, and identity values holding one are left out.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "gateway/identity/subscriber_directory.h"
#include "gateway/wap/wsp_method.h"

// The Accept line every request starts from.
inline constexpr const char* kWSPBaseAccept =
    "Accept: text/vnd.wap.wml, text/vnd.wap.wmlscript, image/vnd.wap.wbmp, application/vnd.wap.wmlc, "
    "application/vnd.wap.wmlscriptc";

// 1 when the Accept entry covers the media type: both are split at their
// first '/', types and subtypes compared in any case; with wildcard an entry
// part beginning with '*' covers anything. Parameters stay part of the text.
int AcceptTypeMatch(std::string_view entry, std::string_view type, int wildcard);

// 1 when some entry of accept (the text after its first ':', or all of it;
// entries split at ',', leading blanks skipped) matches the media type.
int AcceptListMatch(std::string_view accept, std::string_view type, int wildcard);

// Appends to the Accept line each entry of other (after its first ':', or all
// of it) that no entry of the line covers (with wildcards), after ", " (or
// after "Accept: " when the line is empty). The line stays within
// kWSPRequestBlockMax characters.
void AcceptListMerge(std::string& line, std::string_view other);

// 1 when an Accept-Charset text names UTF-8 ("utf-8" or "utf8", any case).
int AcceptCharsetMentionsUtf8(std::string_view text);

// The UTF-8 flag of a phone: request and Connect Accept-Charset texts ("" when
// absent) under the setting AssumeBrowserUtf8Support (assume).
int WSPUtf8Flag(bool assume, std::string_view request_charset, std::string_view connect_charset);

// Builds request.header_lines, request.utf8, request.own_cookies and the
// Referer and User-Agent values from the request's headers and the session's
// Connect headers.
void WSPBuildHeaderLines(WSPMethodRequest& request);

// The identity that a request to its host carries: the host flags and the
// subscriber values (all off and empty in a WDP-only instance).
struct WSPRequestIdentity {
  bool include_msisdn = false;
  bool custom_hhe = false;
  std::string custom_hhe_entry;
  bool include_hhe = false;
  SubscriberInfo subscriber;
};

// The host flags of request.host and the session's subscriber values.
WSPRequestIdentity WSPGetRequestIdentity(const WSPMethodRequest& request);

// The URL path with every byte below 0x21 and 0x7F written as %XX.
std::string WSPEscapePath(std::string_view path);

// The whole outgoing request text (header block, no body) for the URL parts
// of request; via_upstream: the request line names the host for the upstream
// proxy. At most kWSPRequestBlockMax characters: the phone's header lines give
// way so that the gateway's own lines and the final empty line always fit.
std::string WSPBuildRequest(const WSPMethodRequest& request, const WSPRequestIdentity& identity, bool via_upstream);

// The request text for the debug log: the credentials of Authorization and
// Proxy-Authorization lines left out (name and scheme kept), and the values
// of Cookie lines (the name kept).
std::string WSPRequestForLog(std::string_view text);
