// Log texts: credentials and URL user information never reach a log.
#include "gateway/proxy/proxy_log_text.h"

#include <gtest/gtest.h>

namespace {

TEST(RequestTextForLog, CredentialsAndUserInformationLeftOut) {
  const std::string request =
      "GET http://bob:pw@host/x HTTP/1.1\r\nAuthorization: Basic Ym9iOnB3\r\n  folded secret\r\n"
      "Referer: http://eve:pw2@ref/page\r\nproxy-authorization: Digest x\r\nHost: host\r\n\r\n"
      "Authorization: body text stays\r\n";
  EXPECT_EQ(RequestTextForLog(request.c_str(), request.size()),
            "GET http://host/x HTTP/1.1\r\nAuthorization:\r\nReferer: http://ref/page\r\nProxy-Authorization:\r\n"
            "Host: host\r\n\r\nAuthorization: body text stays\r\n");
}

TEST(UrlWithoutUserInfo, Forms) {
  EXPECT_EQ(UrlWithoutUserInfo("http://u:p@h:81/a@b"), "http://h:81/a@b");
  EXPECT_EQ(UrlWithoutUserInfo("u@h:443"), "h:443");
  EXPECT_EQ(UrlWithoutUserInfo("/path@x"), "/path@x");
  EXPECT_EQ(UrlWithoutUserInfo("http://h/?q=a@b"), "http://h/?q=a@b");
  EXPECT_EQ(UrlWithoutUserInfo(""), "");
}

}  // namespace
