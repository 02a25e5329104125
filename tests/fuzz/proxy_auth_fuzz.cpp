// Fuzz target for the Proxy-Authorization readers of the HTTP proxy:
// DigestGetParam with every parameter name and small output sizes (heap
// blocks of exactly their stated size, so a write past them hits the address
// sanitizer), DigestReadParams, and the whole credential check in Basic and
// Digest mode against one account and one remembered nonce. Results are
// checked against their contracts. Single-threaded; the accounts and the
// nonce are set up once in a temporary program directory.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "gateway/identity/user_accounts.h"
#include "gateway/proxy/digest_nonce.h"
#include "gateway/proxy/proxy_auth.h"
#include "platform/program_dir.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void SetUpOnce() {
  static bool done = false;
  if (done) return;
  done = true;
  char dir[] = "/tmp/kavrix-fuzz-XXXXXX";
  if (!mkdtemp(dir)) std::abort();
  static std::string made;
  made = dir;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(made, ec);
  });
  plat::SetProgramDirForTest(dir);
  std::ofstream(std::string(dir) + "/USERS.TXT") << "Mufasa,Circle Of Life\r\n10.1.0.0,255.255.0.0\r\n";
  UserAccountsLoadPass();
  DigestNonceAdd("dcd98b7102dd2f0e8b11d0f600bfb0c093", "5ccc069c403ebaf9f0171e9517f40e41");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetUpOnce();
  const size_t choice = size > 0 ? data[0] : 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const char* text = input.c_str();

  static const char* const kNames[] = {"username", "realm", "nonce", "qop", "cnonce",
                                       "response", "opaque", "uri",   "nc",  "x"};
  const size_t out_size = choice % 16 + 1;
  for (const char* name : kNames) {
    auto out = std::make_unique<char[]>(out_size);
    const int found = DigestGetParam(text, name, out.get(), out_size);
    const size_t n = strnlen(out.get(), out_size);
    Check(n < out_size);
    if (!found) Check(n == 0);
  }

  const DigestParams p = DigestReadParams(text);
  Check(p.username.size() <= kDigestParamMax && p.uri.size() <= kDigestUriMax && p.nc.size() <= kDigestParamMax);

  const ProxyAuthResult basic = ProxyAuthCheckCredentials(text, input.data(), input.data(), size, 0, "");
  const ProxyAuthResult digest = ProxyAuthCheckCredentials(text, "GET", input.data(), size, 1, "/dir/index.html");
  // An absolute target: a path uri is looked at with the nonce's authority.
  const ProxyAuthResult absolute =
      ProxyAuthCheckCredentials(text, "GET", input.data(), size, 1, "http://host.com/dir/index.html");
  Check(!(absolute.pass && absolute.stale));
  const std::string uri = p.uri;
  Check(DigestUriNamesTarget(uri, input.data()) <= 1);
  const std::string_view authority = DigestTargetAuthority(input);
  Check(authority.empty() || (authority.data() >= input.data() &&
                              authority.data() + authority.size() <= input.data() + input.size()));
  Check(authority.find('/') == std::string_view::npos || authority == input);
  Check(basic.stale == 0);
  Check(!(digest.pass && digest.stale));
  if (basic.pass) Check(basic.user.size() <= input.size());
  return 0;
}
