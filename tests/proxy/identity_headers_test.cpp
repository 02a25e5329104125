// Identity headers: names from MSISDNHeader, removal of every client-supplied
// identity header (any spelling) whatever the host, the 3GPP lines, the
// identity cookie, header-enrichment lines, X-Forwarded-For and
// X-WAP-Client-IP, and values that cannot break out of their line.
#include "gateway/proxy/identity_headers.h"

#include "tests/proxy/proxy_test_env.h"

namespace {

class IdentityHeadersTest : public ProxyEnvTest {
 protected:
  // Starts from a copy of the current settings and publishes it with only the identity header
  // names, the identity-cookie flag and the URL-auth flag changed, so every other setting stays as
  // the environment left it.
  static void Configure(const std::string& msisdn_header, bool cookies, bool url_auth) {
    GatewaySettings s = *Settings();
    s.MSISDNHeader = msisdn_header;
    s.MsisdnCookieHeaders = cookies ? 1 : 0;
    s.SupportURLAuth = url_auth ? 1 : 0;
    PublishSettings(s);
  }

  // Every test gets the same subscriber values, so the expected lines can be written out; include
  // fills include_msisdn, which the first test shows decides whether identity headers are added at
  // all (host a with it, host b without).
  static IdentityInputs Subscriber(bool include) {
    IdentityInputs in;
    in.subscriber.MSISDN = "4917012345";
    in.subscriber.Imsi = "262011234567890";
    in.subscriber.SgsnMccMnc = "26201";
    in.subscriber.RatType = "6";
    in.include_msisdn = include ? 1 : 0;
    in.client_address = "10.0.0.7";
    return in;
  }

  // Puts the header lines between a start line and an empty line plus a body, then cuts the edited
  // text back: 16 is the length of "GET / HTTP/1.1\r\n" and 6 of the closing "\r\nbody", so only
  // the header lines remain.
  static std::string Edit(const std::string& headers, const IdentityInputs& in) {
    Message m("GET / HTTP/1.1\r\n" + headers + "\r\nbody");
    AddIdentityHeaders(&m.data, &m.length, in);
    const std::string out = m.str();
    // AddIdentityHeaders may move or grow the buffer, and the result must still end in a NUL at
    // its new length.
    EXPECT_EQ(m.data[m.length], '\0');
    return out.substr(16, out.size() - 16 - 6);  // the header lines alone
  }
};

TEST_F(IdentityHeadersTest, IncludeListHostGetsTheSubscribersIdentity) {
  Configure("", false, false);
  // Client lines in any spelling (dashes or underscores, any case) are dropped, and the added
  // lines come in a fixed order: MSISDN, SGSN-MCC-MNC, RAT-TYPE, IMSI, then X-Forwarded-For and
  // X-WAP-Client-IP from client_address.
  EXPECT_EQ(Edit("Host: a\r\nX-MSISDN: 999\r\nx_msisdn: 998\r\nX-WAP-3GPP-IMSI: 1\r\nX_WAP_3GPP_RAT_TYPE: 2\r\n",
                 Subscriber(true)),
            "Host: a\r\nX-MSISDN: 4917012345\r\nX-WAP-3GPP-SGSN-MCC-MNC: 26201\r\nX-WAP-3GPP-RAT-TYPE: 6\r\n"
            "X-WAP-3GPP-IMSI: 262011234567890\r\nX-Forwarded-For: 10.0.0.7\r\nX-WAP-Client-IP: 10.0.0.7\r\n");
  // Any other host: the client's identity headers go, none come.
  EXPECT_EQ(Edit("Host: b\r\nX-MSISDN: 999\r\nX-Forwarded-For: 1.2.3.4\r\nX-WAP-Client-IP: 6.6.6.6\r\n",
                 Subscriber(false)),
            "Host: b\r\nX-Forwarded-For: 10.0.0.7, 1.2.3.4\r\nX-WAP-Client-IP: 10.0.0.7\r\n");
}

TEST_F(IdentityHeadersTest, MsisdnUnderConfiguredNames) {
  // The setting is a comma-separated list trimmed of spaces and tabs; each name gets the MSISDN,
  // and the default X-MSISDN is neither added nor kept.
  Configure(" X-Nokia-MSISDN ,  X-Up-Calling-Line-ID\t", false, false);
  const std::string out = Edit("X-MSISDN: 1\r\nX-Nokia-MSISDN: 2\r\n", Subscriber(true));
  EXPECT_EQ(out.rfind("X-Nokia-MSISDN: 4917012345\r\nX-Up-Calling-Line-ID: 4917012345\r\nX-WAP-3GPP-", 0), 0u) << out;
  EXPECT_EQ(out.find("X-MSISDN"), std::string::npos);
}

TEST_F(IdentityHeadersTest, IdentityCookie) {
  Configure("", true, false);
  IdentityInputs in = Subscriber(true);
  in.forwarded = false;  // an ICAP client's request: no X-Forwarded-For
  // The forged pair is dropped from the existing Cookie line, and the MSISDN and IMSI pairs are
  // appended after ';' with no space.
  EXPECT_EQ(Edit("Cookie: a=b; User-Identity-Forward-MSISDN=999\r\n", in),
            "X-MSISDN: 4917012345\r\nX-WAP-3GPP-SGSN-MCC-MNC: 26201\r\nX-WAP-3GPP-RAT-TYPE: 6\r\n"
            "X-WAP-3GPP-IMSI: 262011234567890\r\n"
            "Cookie: a=b; User-Identity-Forward-MSISDN=4917012345;User-Identity-Forward-IMSI=262011234567890\r\n");
  // With no IMSI, both the IMSI line and the IMSI cookie pair are left out, and a Cookie line is
  // created when the request had none.
  in.subscriber.Imsi.clear();
  EXPECT_EQ(Edit("", in), "X-MSISDN: 4917012345\r\nX-WAP-3GPP-SGSN-MCC-MNC: 26201\r\nX-WAP-3GPP-RAT-TYPE: 6\r\n"
                          "Cookie: User-Identity-Forward-MSISDN=4917012345\r\n");
  // A forged identity cookie never leaves, include list or not.
  EXPECT_EQ(Edit("Cookie: user_identity_forward_imsi=1; c=d\r\n", Subscriber(false)).substr(0, 14), "Cookie: c=d\r\nX");
}

TEST_F(IdentityHeadersTest, ValuesStayOnTheirLine) {
  Configure("", false, false);
  IdentityInputs in = Subscriber(true);
  in.forwarded = false;
  // CR and LF are stripped from values instead of ending the line, so the MSISDN stays one line
  // and "262\n01" becomes 26201; the empty RAT type and IMSI produce no lines.
  in.subscriber.MSISDN = "49170\r\nX-Evil: 1";
  in.subscriber.SgsnMccMnc = "262\n01";
  in.subscriber.RatType.clear();
  in.subscriber.Imsi.clear();
  in.include_hhe = 1;
  in.subscriber.HHEText = "X-HHE-A: 1\r\n\r\nX-HHE-B: 2\x01\r\n";
  // The enrichment text loses its empty line and the 0x01 byte but keeps each of its header lines
  // with CRLF.
  EXPECT_EQ(Edit("", in), "X-MSISDN: 49170X-Evil: 1\r\nX-WAP-3GPP-SGSN-MCC-MNC: 26201\r\nX-HHE-A: 1\r\nX-HHE-B: 2\r\n");
}

TEST_F(IdentityHeadersTest, UrlCredentialsAndRelayingClients) {
  Configure("", false, true);
  IdentityInputs in = Subscriber(false);
  in.url_user = "bob";
  in.url_password = "pw";
  // With a local client, its X-WAP-Client-IP (port included) is kept and a second one is still
  // added; with SupportURLAuth on, url_user and url_password become a Basic Authorization line.
  in.client_local = true;
  EXPECT_EQ(Edit("X-WAP-Client-IP: 10.9.9.9:9201\r\n", in),
            "X-WAP-Client-IP: 10.9.9.9:9201\r\nAuthorization: Basic Ym9iOnB3\r\nX-Forwarded-For: 10.0.0.7\r\n"
            "X-WAP-Client-IP: 10.0.0.7\r\n");
}

}  // namespace
