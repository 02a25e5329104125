// WSP method invocation: reading the PDU (length errors, the URL cut, Post
// bodies), the admission order with each refusal's text and status, the
// credentials of RequirePasswordWSP, the home page for device: URLs, and the
// connectionless path. The fetch is a stand-in; the reply is the real one.
#include "tests/wap/wsp_method_test.h"

#include <cstring>

namespace {

// Proxy-Authorization (0xA1) with Basic credentials in binary form.
Bytes ProxyAuthorization(const std::string& user, const std::string& password) {
  const Bytes value = MCat({{0x80}, MText(user), MText(password)});
  return MCat({{0xA1, static_cast<uint8_t>(value.size())}, value});
}

TEST_F(WspMethodTest, LengthErrorsAbortOnlyConnectionOriented) {
  const Bytes cases[] = {
      {0x40},                                    // no URILen
      {0x40, 0x85},                              // URILen cut short
      MCat({{0x40, 0x05}, MText("abc")}),        // URI runs past the end
      MCat({{0x60, 0x02, 0x05}, MText("ab")}),   // Post headers run past the end
      {0x60, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F, 0x01, 'x'},  // lengths that wrap when added
  };
  for (const Bytes& pdu : cases) {
    EXPECT_EQ(Serve(pdu), (Bytes{0x21, 0x80, 0x01, 0xE0})) << testing::PrintToString(pdu);
    EXPECT_TRUE(Serve(pdu, true).empty());
  }
  EXPECT_FALSE(MethodStubs::Get().fetched);
  EXPECT_NE(DebugLog().find("Debug:  Corrupt PDU - length error"), std::string::npos);
}

TEST_F(WspMethodTest, UrlIsCutAndEndsAtNul) {
  MethodStubs::Get().answer = Respond("HTTP/1.0 204 No Content\r\n\r\n");
  const std::string long_url = "http://h/" + std::string(3000, 'a');
  ServeReply(GetPdu(long_url));
  EXPECT_EQ(MethodStubs::Get().seen.url, long_url.substr(0, kWSPUrlMax));
  ServeReply(GetPdu(std::string("http://h/a\0b", 12)));
  EXPECT_EQ(MethodStubs::Get().seen.url, "http://h/a");
}

TEST_F(WspMethodTest, UrlPasswordStaysOutOfTheDebugLog) {
  MethodStubs::Get().answer = Respond("HTTP/1.0 204 No Content\r\n\r\n");
  ServeReply(GetPdu("http://user:topsecret@h/x"));
  EXPECT_EQ(MethodStubs::Get().seen.url, "http://user:topsecret@h/x");
  EXPECT_NE(DebugLog().find("Request URL:  http://user:***@h/x"), std::string::npos);
  EXPECT_EQ(DebugLog().find("topsecret"), std::string::npos);
}

TEST_F(WspMethodTest, HomePageForDeviceUrls) {
  MethodStubs::Get().answer = Respond("HTTP/1.0 204 No Content\r\n\r\n");
  Change([](GatewaySettings& s) { s.DefaultHomePage = "http://home.example/"; });
  ServeReply(GetPdu("device:home"));
  EXPECT_EQ(MethodStubs::Get().seen.url, "http://home.example/");
  ServeReply(GetPdu(""));
  EXPECT_EQ(MethodStubs::Get().seen.url, "http://home.example/");

  Change([](GatewaySettings& s) { s.DefaultHomePage.clear(); });
  MethodStubs::Get().fetched = false;
  const ParsedReply reply = ServeReply(GetPdu("device:home"));
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.status, 0x20);
  EXPECT_EQ(reply.content_type, Bytes{0x94});
  EXPECT_FALSE(MethodStubs::Get().fetched);
  EXPECT_NE(ErrorLog().find("Unsupported request type device:home"), std::string::npos);
}

TEST_F(WspMethodTest, PostBodies) {
  MethodStubs::Get().answer = Respond("HTTP/1.0 204 No Content\r\n\r\n");
  // application/x-www-form-urlencoded is well-known type 0x12.
  ServeReply(PostPdu("http://h/form", {0x92}, {}, {'a', '=', '1', 0, 0}));
  const WSPMethodRequest& seen = MethodStubs::Get().seen;
  EXPECT_EQ(seen.post_content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(seen.body_length, 3u);
  const std::string log = DebugLog();
  size_t nuls = 0;
  for (size_t at = log.find("Debug:  Extra NULL on POST field"); at != std::string::npos;
       at = log.find("Debug:  Extra NULL on POST field", at + 1))
    ++nuls;
  EXPECT_EQ(nuls, 2u);

  // An MMS send request refused by the throttle: 504, no fetch.
  MethodStubs::Get().mm1 = 0;
  MethodStubs::Get().fetched = false;
  const Bytes mms = MCat({MText("application/vnd.wap.mms-message")});
  const ParsedReply reply = ServeReply(PostPdu("http://mmsc/", mms, {}, {0x8C, 0x80, 0x98}));
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.status, 0x64);
  EXPECT_FALSE(MethodStubs::Get().fetched);
  EXPECT_NE(ErrorLog().find("Error:  Timeout waiting for MMS service"), std::string::npos);
  // Another MMS PDU than a send request does not ask the throttle.
  ServeReply(PostPdu("http://mmsc/", mms, {}, {0x8C, 0x81}));
  EXPECT_TRUE(MethodStubs::Get().fetched);
}

TEST_F(WspMethodTest, SessionRefusalAndMissingNumber) {
  WSPSetRejectMessage(session_.get(), "Error: refused here");
  ParsedReply reply = ServeReply(GetPdu("http://h/"));
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.status, 0x20);
  EXPECT_FALSE(MethodStubs::Get().fetched);
  EXPECT_NE(ErrorLog().find("Error: refused here"), std::string::npos);

  session_.reset();
  WSPMarkSessionsStale(phone_ip(), phone_port());
  session_ = WSPAllocSessionHandle(phone_ip(), phone_port());
  MethodStubs::Get().cli_missing = 1;
  reply = ServeReply(GetPdu("http://h/"));
  ASSERT_TRUE(reply.ok);
  EXPECT_FALSE(MethodStubs::Get().fetched);
  char message[kWSPMessageSize] = {};
  EXPECT_EQ(WSPGetRejectMessage(session_.get(), message), 1);
  EXPECT_STREQ(message, "Error: Unable to determine phone number from dial-in server.");
  EXPECT_NE(ErrorLog().find("Error: Unable to determine phone number from dial-in server."), std::string::npos);
}

TEST_F(WspMethodTest, RequirePasswordWSP) {
  MethodStubs& stubs = MethodStubs::Get();
  stubs.require_password = 1;
  stubs.answer = Respond("HTTP/1.0 204 No Content\r\n\r\n");

  // Without credentials the client's address decides.
  stubs.address_ok = 1;
  ServeReply(GetPdu("http://h/"));
  EXPECT_TRUE(stubs.fetched);
  EXPECT_EQ(stubs.address, "127.0.0.1");
  stubs.address_ok = 0;
  stubs.fetched = false;
  ParsedReply reply = ServeReply(GetPdu("http://h/"));
  EXPECT_EQ(reply.status, 0x47);
  EXPECT_FALSE(stubs.fetched);
  EXPECT_NE(ErrorLog().find("Username and password required"), std::string::npos);

  // The request's credentials; the user is kept whatever the outcome.
  stubs.account_ok = 0;
  reply = ServeReply(GetPdu("http://h/", ProxyAuthorization("alice", "s3cret")));
  EXPECT_EQ(reply.status, 0x47);
  EXPECT_EQ(stubs.user, "alice");
  EXPECT_EQ(stubs.password, "s3cret");
  EXPECT_EQ(session_->UserAccount, "alice");
  stubs.account_ok = 1;
  ServeReply(GetPdu("http://h/", ProxyAuthorization("alice", "s3cret")));
  EXPECT_TRUE(stubs.fetched);

  // The Connect's credentials serve every request of the session.
  WSPSetProxyAuthorization(session_.get(), "Proxy-Authorization: Basic Ym9iOnB3");
  stubs.fetched = false;
  ServeReply(GetPdu("http://h/"));
  EXPECT_TRUE(stubs.fetched);
  EXPECT_EQ(stubs.user, "bob");
  EXPECT_EQ(stubs.password, "pw");

  // Another scheme, or Basic without ':', is refused.
  for (const char* line : {"Proxy-Authorization: Digest abc", "Proxy-Authorization: Basic Ym9i"}) {
    WSPSetProxyAuthorization(session_.get(), line);
    stubs.fetched = false;
    EXPECT_EQ(ServeReply(GetPdu("http://h/")).status, 0x47) << line;
    EXPECT_FALSE(stubs.fetched);
  }
  const std::string log = DebugLog();
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
  EXPECT_EQ(log.find("Ym9iOnB3"), std::string::npos);
}

TEST_F(WspMethodTest, UnsupportedScheme) {
  const ParsedReply reply = ServeReply(GetPdu("ftp://files.example/x"));
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.status, 0x20);
  EXPECT_FALSE(MethodStubs::Get().fetched);
  EXPECT_NE(ErrorLog().find("Unsupported request type ftp://files.example/x"), std::string::npos);
  // Both schemes pass in any case.
  ServeReply(GetPdu("HTTPS://h/"));
  EXPECT_TRUE(MethodStubs::Get().fetched);
}

TEST_F(WspMethodTest, ConnectionlessOtherTypesAreGets) {
  MethodStubs::Get().answer = Respond("HTTP/1.0 200 OK\r\nContent-Type: image/gif\r\n\r\nGIF");
  const ParsedReply reply = ServeReply(GetPdu("http://h/x.gif", {}, 0x41), true);
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.wtp, Bytes{0x07});
  EXPECT_EQ(reply.status, 0x20);
  EXPECT_STREQ(MethodStubs::Get().seen.method, "GET");
  EXPECT_EQ(reply.body, (Bytes{'G', 'I', 'F'}));
}

TEST_F(WspMethodTest, TransactionsEndWhateverTheOutcome) {
  SetDispatchCallsForTest(nullptr);  // the dispatcher's real handlers
  MethodStubs::Get().answer = Respond("HTTP/1.0 204 No Content\r\n\r\n");
  StopFlag.store(1);  // the Result is not waited on: delivery gives up at once
  Dispatch(MCat({{0x0A, 0x00, 0x05, 0x02}, {0x40, 0x7F}}));  // URI past the end
  Dispatch(MCat({{0x0A, 0x00, 0x06, 0x02}, GetPdu("http://h/")}));
  StopFlag.store(0);
  EXPECT_EQ(WTPTransactionCount(), 0u);
  const std::vector<Bytes> sent = Sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front(), (Bytes{0x21, 0x80, 0x05, 0xE0}));
}

TEST_F(WspMethodTest, ResultHeaderFollowsTheInvoke) {
  MethodStubs::Get().answer = Respond("HTTP/1.0 204 No Content\r\n\r\n");
  EXPECT_EQ(ParseReply(Serve(GetPdu("http://h/"))).wtp, (Bytes{0x12, 0x80, 0x01}));
  // An Invoke with both GTR and TTR takes no segments: the Result says so.
  EXPECT_EQ(ParseReply(Serve(GetPdu("http://h/"), false, 0x0E)).wtp, (Bytes{0x16, 0x80, 0x01}));
}

}  // namespace
