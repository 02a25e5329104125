// Daily access and error logs: the exact line layouts with the UTC offset
// east, west and at zero, "-" for a missing user and 127.0.0.1 without a
// client, LogTruncateUrlQuery, client bytes that cannot forge a line or leak a
// URL password, the day change (the new day's file opened, the previous one
// complete and closed), closing by a null method, no opening once StopFlag is
// set, and whole lines from concurrent writers.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "core_test_env.h"

namespace {

class AccessLogTest : public CoreEnvTest {
 protected:
  void SetUp() override {
    CoreEnvTest::SetUp();
    SetClock(At(2031, 3, 7, 9, 5, 3, 42));
    SetTruncate(0);
  }

  static void SetTruncate(uint32_t on) {
    GatewaySettings s;
    s.LogTruncateUrlQuery = on;
    PublishSettings(s);
  }

  static sockaddr_in Client(const char* ip) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
  }

  static constexpr const char* kAccess = "TOLVA-20310307.LOG";
  static constexpr const char* kError = "ERROR-20310307.LOG";
  static constexpr const char* kStamp = "[07/Mar/2031:09:05:03 +0000]";
};

TEST_F(AccessLogTest, LineLayoutWithTheZoneOffset) {
  const struct {
    long gmtoff_sec;
    const char* zone;
  } cases[] = {
      {0, "+0000"}, {7200, "+0200"}, {19800, "+0530"}, {-18000, "-0500"}, {-12600, "-0330"}, {-39600, "-1100"},
  };
  const sockaddr_in client = Client("10.1.2.3");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    ResetLogsForTest();
    std::filesystem::remove(Path(kAccess));
    std::filesystem::remove(Path(kError));
    SetClock(At(2031, 3, 7, 9, 5, 3, 42, c.gmtoff_sec));
    WriteAccessLog(&client, "4917012345", "GET", "http://wap.example/index.wml", 200, 1234, "http://wap.example/",
                   "Nokia6310i/1.0");
    WriteErrorLog(&client, "4917012345", "POST", "http://wap.example/form", "Nokia6310i/1.0", "Connection refused");
    const std::string stamp = std::string("[07/Mar/2031:09:05:03 ") + c.zone + "]";
    EXPECT_EQ(Read(kAccess), "10.1.2.3 4917012345 " + stamp +
                                 " \"GET http://wap.example/index.wml\" 200 1234 \"http://wap.example/\" "
                                 "\"Nokia6310i/1.0\"\r\n");
    EXPECT_EQ(Read(kError), "10.1.2.3 4917012345 " + stamp +
                                " \"POST http://wap.example/form\" \"Nokia6310i/1.0\" \"Connection refused\"\r\n");
  }
}

TEST_F(AccessLogTest, MissingFields) {
  WriteAccessLog(nullptr, nullptr, "CONNECT", nullptr, 200, 0, nullptr, nullptr);
  WriteAccessLog(nullptr, "", "DISCONNECT", "", 200, 0, "", "");
  WriteErrorLog(nullptr, nullptr, "ERROR", nullptr, nullptr, nullptr);
  EXPECT_EQ(Read(kAccess), std::string("127.0.0.1 - ") + kStamp + " \"CONNECT \" 200 0 \"\" \"\"\r\n" +
                               "127.0.0.1 - " + kStamp + " \"DISCONNECT \" 200 0 \"\" \"\"\r\n");
  EXPECT_EQ(Read(kError), std::string("127.0.0.1 - ") + kStamp + " \"ERROR \" \"\" \"\"\r\n");
}

TEST_F(AccessLogTest, LogTruncateUrlQueryCutsUrlAndRefererAtTheQuestionMark) {
  for (uint32_t on : {1u, 0u}) {
    SCOPED_TRACE(on);
    ResetLogsForTest();
    std::filesystem::remove(Path(kAccess));
    std::filesystem::remove(Path(kError));
    SetTruncate(on);
    WriteAccessLog(nullptr, "u", "GET", "http://h/p.wml?sid=1&x=2", 200, 5, "http://h/?from=a?b", "UA?v=1");
    WriteErrorLog(nullptr, "u", "GET", "http://h/p.wml?sid=1", "UA?v=1", "Timeout? yes");
    if (on) {
      EXPECT_EQ(Read(kAccess),
                std::string("127.0.0.1 u ") + kStamp + " \"GET http://h/p.wml\" 200 5 \"http://h/\" \"UA?v=1\"\r\n");
      EXPECT_EQ(Read(kError), std::string("127.0.0.1 u ") + kStamp + " \"GET http://h/p.wml\" \"UA?v=1\" \"Timeout? yes\"\r\n");
    } else {
      EXPECT_EQ(Read(kAccess), std::string("127.0.0.1 u ") + kStamp +
                                   " \"GET http://h/p.wml?sid=1&x=2\" 200 5 \"http://h/?from=a?b\" \"UA?v=1\"\r\n");
      EXPECT_EQ(Read(kError),
                std::string("127.0.0.1 u ") + kStamp + " \"GET http://h/p.wml?sid=1\" \"UA?v=1\" \"Timeout? yes\"\r\n");
    }
  }
}

TEST_F(AccessLogTest, ClientBytesCannotForgeALine) {
  const std::string forged = std::string("\r\n127.0.0.1 - ") + kStamp + " \"GET /admin\" 200 0 \"\" \"\"";
  WriteAccessLog(nullptr, "49\n17", "GET", ("http://h/a" + forged).c_str(), 200, 1, "http://r/\r\nx",
                 "UA\t1\x7f\x01");
  WriteErrorLog(nullptr, "u\r", "GET", "http://h/\n", "UA\r\n", "bad\r\nline");
  const std::string access = Read(kAccess);
  EXPECT_EQ(access.find("\r\n"), access.size() - 2) << access;
  EXPECT_EQ(access.find('\n'), access.size() - 1);
  EXPECT_EQ(access, std::string("127.0.0.1 49%0A17 ") + kStamp + " \"GET http://h/a%0D%0A127.0.0.1 - " + kStamp +
                        " \"GET /admin\" 200 0 \"\" \"\"\" 200 1 \"http://r/%0D%0Ax\" \"UA%091%7F%01\"\r\n");
  EXPECT_EQ(Read(kError),
            std::string("127.0.0.1 u%0D ") + kStamp + " \"GET http://h/%0A\" \"UA%0D%0A\" \"bad%0D%0Aline\"\r\n");
}

TEST_F(AccessLogTest, UrlPasswordsAreMasked) {
  const struct {
    const char* url;
    const char* logged;
  } cases[] = {
      {"http://alice:secret@wap.example/p", "http://alice:***@wap.example/p"},
      {"https://bob:p@ss:x@host:8080", "https://bob:***@host:8080"},
      {"http://carol:@host/", "http://carol:***@host/"},
      {"http://carol@host/", "http://carol@host/"},
      {"http://host:8080/a@b:c", "http://host:8080/a@b:c"},  // "@" in the path
      {"http://host/?u=x:y@z", "http://host/?u=x:y@z"},
      {"/relative:x@y", "/relative:x@y"},
  };
  std::string want_access, want_error;
  for (const auto& c : cases) {
    WriteAccessLog(nullptr, "-", "GET", c.url, 200, 0, c.url, "");
    WriteErrorLog(nullptr, "-", "GET", c.url, "", "e");
    want_access += std::string("127.0.0.1 - ") + kStamp + " \"GET " + c.logged + "\" 200 0 \"" + c.logged + "\" \"\"\r\n";
    want_error += std::string("127.0.0.1 - ") + kStamp + " \"GET " + c.logged + "\" \"\" \"e\"\r\n";
  }
  EXPECT_EQ(Read(kAccess), want_access);
  EXPECT_EQ(Read(kError), want_error);
}

TEST_F(AccessLogTest, TheFirstLineOfADayGoesToTheNewDaysFiles) {
  SetClock(At(2031, 3, 7, 23, 59, 59, 999));
  WriteAccessLog(nullptr, "", "GET", "/last", 200, 1, "", "");
  WriteErrorLog(nullptr, "", "GET", "/last", "", "late");
  EXPECT_TRUE(IsOpen(kAccess));
  EXPECT_TRUE(IsOpen(kError));
  const std::string day1_access = Read(kAccess);
  const std::string day1_error = Read(kError);

  SetClock(At(2031, 3, 8, 0, 0, 0, 0));
  WriteAccessLog(nullptr, "", "GET", "/first", 200, 2, "", "");
  WriteErrorLog(nullptr, "", "GET", "/first", "", "early");
  EXPECT_EQ(Read(kAccess), day1_access);
  EXPECT_EQ(Read(kError), day1_error);
  EXPECT_FALSE(IsOpen(kAccess));
  EXPECT_FALSE(IsOpen(kError));
  EXPECT_EQ(Read("TOLVA-20310308.LOG"), "127.0.0.1 - [08/Mar/2031:00:00:00 +0000] \"GET /first\" 200 2 \"\" \"\"\r\n");
  EXPECT_EQ(Read("ERROR-20310308.LOG"), "127.0.0.1 - [08/Mar/2031:00:00:00 +0000] \"GET /first\" \"\" \"early\"\r\n");
}

TEST_F(AccessLogTest, ANullMethodClosesAndWritesNothing) {
  WriteAccessLog(nullptr, "", "GET", "/a", 200, 1, "", "");
  WriteErrorLog(nullptr, "", "GET", "/a", "", "e");
  const std::string access = Read(kAccess);
  const std::string error = Read(kError);
  WriteAccessLog(nullptr, "x", nullptr, "/ignored", 500, 9, "r", "ua");
  WriteErrorLog(nullptr, "x", nullptr, "/ignored", "ua", "ignored");
  EXPECT_FALSE(IsOpen(kAccess));
  EXPECT_FALSE(IsOpen(kError));
  EXPECT_EQ(Read(kAccess), access);
  EXPECT_EQ(Read(kError), error);

  WriteAccessLog(nullptr, "", "GET", "/b", 200, 1, "", "");  // reopened and appended
  WriteErrorLog(nullptr, "", "GET", "/b", "", "e");
  EXPECT_EQ(Lines(kAccess).size(), 2u);
  EXPECT_EQ(Lines(kError).size(), 2u);
}

TEST_F(AccessLogTest, NoLogIsOpenedOnceStopFlagIsSet) {
  WriteAccessLog(nullptr, "", "GET", "/a", 200, 1, "", "");
  StopFlag.store(1);
  WriteAccessLog(nullptr, "", "GET", "/b", 200, 1, "", "");  // still open: written
  WriteErrorLog(nullptr, "", "GET", "/b", "", "e");          // closed: lost
  EXPECT_EQ(Lines(kAccess).size(), 2u);
  EXPECT_FALSE(Exists(kError));

  SetClock(At(2031, 3, 8, 0, 0, 1, 0));
  WriteAccessLog(nullptr, "", "GET", "/c", 200, 1, "", "");  // a new day while stopping: lost
  EXPECT_FALSE(Exists("TOLVA-20310308.LOG"));
  EXPECT_FALSE(IsOpen(kAccess));
  EXPECT_EQ(Lines(kAccess).size(), 2u);
  StopFlag.store(0);
}

TEST_F(AccessLogTest, ConcurrentWritersWriteWholeLines) {
  const std::string agent(3000, 'a');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t, &agent] {
      for (int i = 0; i < 100; ++i) {
        const std::string url = "/t" + std::to_string(t) + "/" + std::to_string(i);
        WriteAccessLog(nullptr, "", "GET", url.c_str(), 200, 1, "", agent.c_str());
        WriteErrorLog(nullptr, "", "GET", url.c_str(), agent.c_str(), "e");
      }
    });
  for (auto& th : threads) th.join();
  std::vector<std::string> want_access, want_error;
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 100; ++i) {
      const std::string url = "/t" + std::to_string(t) + "/" + std::to_string(i);
      want_access.push_back(std::string("127.0.0.1 - ") + kStamp + " \"GET " + url + "\" 200 1 \"\" \"" + agent + "\"");
      want_error.push_back(std::string("127.0.0.1 - ") + kStamp + " \"GET " + url + "\" \"" + agent + "\" \"e\"");
    }
  auto access = Lines(kAccess);
  auto error = Lines(kError);
  std::sort(access.begin(), access.end());
  std::sort(error.begin(), error.end());
  std::sort(want_access.begin(), want_access.end());
  std::sort(want_error.begin(), want_error.end());
  EXPECT_TRUE(access == want_access) << "access log lines torn or lost";
  EXPECT_TRUE(error == want_error) << "error log lines torn or lost";
}

}  // namespace
