// Shared fixture of the proxy tests: a fresh temporary program directory,
// default gateway and proxy settings, StopFlag 0 and the built-in reader
// limits for every test; helpers make socket pairs and GWmalloc messages.
#pragma once
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "gateway/core/heap.h"
#include "gateway/core/logs.h"
#include "gateway/core/process_state.h"
#include "gateway/core/settings.h"
#include "gateway/proxy/proxy_settings.h"
#include "gateway/proxy/request_reader.h"
#include "gateway/proxy/socket_util.h"
#include "platform/program_dir.h"

class ProxyEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kavrix-proxy-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = std::string(tmpl) + "/";
    plat::SetProgramDirForTest(dir_);
    Reset();
  }

  void TearDown() override {
    Reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  static void Reset() {
    StopFlag.store(0);
    ResetLogsForTest();
    PublishSettings(GatewaySettings{});
    PublishProxySettings(ProxySettings{});
    SetReaderLimitsForTest(nullptr);
    SetCloseDrainSecondsForTest(0);
  }

  // Debug log on, written to the program directory.
  static void DebugOnForTest() {
    GatewaySettings s = *Settings();
    s.Debug = 1;
    PublishSettings(s);
  }

  std::string DebugLog() const {
    std::ifstream in(dir_ + "WAPDEBUG.LOG", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  void WriteFile(const std::string& name, const std::string& text) const {
    std::ofstream out(dir_ + name, std::ios::binary | std::ios::trunc);
    out << text;
  }

  std::string dir_;
};

// A connected pair of stream sockets, closed by the destructor.
struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  ~SocketPair() {
    CloseEnd(0);
    CloseEnd(1);
  }
  void CloseEnd(int i) {
    if (fd[i] >= 0) close(fd[i]);
    fd[i] = -1;
  }
  void Send(const std::string& bytes) const {
    ASSERT_EQ(send(fd[1], bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // Everything that arrives at end i until the peer closes or nothing comes
  // for wait_ms.
  std::string ReadAll(int i, int wait_ms = 200) const {
    std::string out;
    char buf[65536];
    for (;;) {
      pollfd p{fd[i], POLLIN, 0};
      if (poll(&p, 1, wait_ms) <= 0) break;
      const ssize_t n = recv(fd[i], buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
};

// A GWmalloc copy of text (length + capacity bytes of room), freed by the destructor.
struct Message {
  char* data = nullptr;
  uint32_t length = 0;
  uint32_t capacity = 0;
  explicit Message(const std::string& text, uint32_t room = 0) {
    capacity = static_cast<uint32_t>(text.size()) + room + 1;
    data = static_cast<char*>(GWmalloc(capacity));
    std::memcpy(data, text.data(), text.size());
    length = static_cast<uint32_t>(text.size());
  }
  ~Message() { GWfree(data); }
  std::string str() const { return std::string(data, length); }
};
