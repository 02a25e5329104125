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

TEST(RequestTextForLog, IcapMessagesHideTheEncapsulatedCredentialsAndCookies) {
  const std::string head = "GET http://u:p@host/ HTTP/1.1\r\nHost: host\r\nCookie: sid=1\r\n\tmore=2\r\n"
                           "Authorization: Basic x\r\nX-A: 1\r\n\r\n";
  const std::string request = "REQMOD icap://gw/x ICAP/1.0\r\nEncapsulated: req-hdr=0, null-body=" +
                              std::to_string(head.size()) + "\r\n\r\n" + head;
  const std::string logged = "REQMOD icap://gw/x ICAP/1.0\r\nEncapsulated: req-hdr=0, null-body=" +
                             std::to_string(head.size()) +
                             "\r\n\r\nGET http://host/ HTTP/1.1\r\nHost: host\r\nCookie:\r\nAuthorization:\r\n"
                             "X-A: 1\r\n\r\n";
  EXPECT_EQ(RequestTextForLog(request.c_str(), request.size()), logged);
  // An answer: the same for the header that goes back; a body stays.
  const std::string answer = "ICAP/1.0 200 OK\r\nEncapsulated: req-hdr=0, req-body=9\r\n\r\n"
                             "POST / HTTP/1.1\r\ncookie: a=b\r\n\r\n1\r\nx\r\n0\r\n\r\n";
  EXPECT_EQ(IcapTextForLog(answer.c_str(), answer.size()),
            "ICAP/1.0 200 OK\r\nEncapsulated: req-hdr=0, req-body=9\r\n\r\nPOST / HTTP/1.1\r\nCookie:\r\n\r\n"
            "1\r\nx\r\n0\r\n\r\n");
}

TEST(RequestTextForLog, CookiesOfRequestsAndResponsesLeftOut) {
  const std::string http = "GET / HTTP/1.1\r\nCOOKIE: a=b\r\n c=d\r\nHost: h\r\n\r\n";
  EXPECT_EQ(RequestTextForLog(http.c_str(), http.size()), "GET / HTTP/1.1\r\nCookie:\r\nHost: h\r\n\r\n");
  const std::string response = "HTTP/1.1 200 OK\r\nSet-Cookie: sid=s3cret; Path=/\r\nContent-Length: 2\r\n\r\nok";
  EXPECT_EQ(ResponseTextForLog(response.c_str(), response.size()),
            "HTTP/1.1 200 OK\r\nSet-Cookie:\r\nContent-Length: 2\r\n\r\nok");
  // A header whose name only begins like one of them stays.
  const std::string other = "GET / HTTP/1.1\r\nCookie2x: v\r\nAuthorizationX: v\r\n\r\n";
  EXPECT_EQ(RequestTextForLog(other.c_str(), other.size()), other);
}

TEST(UrlWithoutUserInfo, Forms) {
  EXPECT_EQ(UrlWithoutUserInfo("http://u:p@h:81/a@b"), "http://h:81/a@b");
  EXPECT_EQ(UrlWithoutUserInfo("u@h:443"), "h:443");
  EXPECT_EQ(UrlWithoutUserInfo("/path@x"), "/path@x");
  EXPECT_EQ(UrlWithoutUserInfo("http://h/?q=a@b"), "http://h/?q=a@b");
  EXPECT_EQ(UrlWithoutUserInfo(""), "");
}

}  // namespace
