// Forward table of the RADIUS side and the forwarding of accounting
// requests. Written by the RADIUS settings thread, read by RADIUS workers;
// RadiusForwardLock guards the table only. Each reader keeps a copy of the
// table it last read and takes the lock again only after a replacement
// (counted in a generation number), as every accounting request reads it.
#include "gateway/identity/radius_forward.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>

#include "gateway/core/logs.h"
#include "platform/crit_sec.h"
#include "platform/ipv4.h"

namespace {

plat::CritSec RadiusForwardLock;
RadiusForwardList forward_table;  // under RadiusForwardLock
std::atomic<uint64_t> forward_generation{1};  // changed under RadiusForwardLock

}  // namespace

RadiusForwardEntry ParseRadiusForward(const char* value) {
  RadiusForwardEntry e;
  if (value == nullptr || *value == '\0') return e;
  const std::string text = value;
  const size_t colon = text.find(':');
  in_addr a{};
  const bool address_ok = plat::ParseIPv4(std::string_view(text).substr(0, colon), &a);
  uint32_t port = kRadiusForwardDefaultPort;
  bool port_ok = true;
  if (colon != std::string::npos) {
    port = 0;
    const std::string digits = text.substr(colon + 1);
    port_ok = !digits.empty() && digits.size() <= 5;
    for (char c : digits) {
      if (c < '0' || c > '9') port_ok = false;
      if (port_ok) port = port * 10 + static_cast<uint32_t>(c - '0');
    }
    port_ok = port_ok && port >= 1 && port <= 65535;
  }
  // 0.0.0.0 is the empty entry; any other set key never reads as empty, even
  // when it names no usable target.
  if (address_ok && a.s_addr == 0) return e;
  e.address = address_ok ? a.s_addr : 0xFFFFFFFFu;
  e.port = port_ok ? static_cast<uint16_t>(port) : 0;
  e.usable = address_ok && port_ok;
  return e;
}

RadiusForwardList ReadRadiusForwardTable(const plat::IniFile& ini) {
  RadiusForwardList table{};
  for (uint32_t i = 0; i < kRadiusForwardEntries; ++i) {
    char key[32];
    snprintf(key, sizeof key, "RadiusForward%u", i + 1);
    const std::string value = ini.Get("TOLVA", key, "", kRadiusForwardValueMax + 1);
    table[i] = ParseRadiusForward(value.c_str());
    if (table[i].address == 0) continue;
    WriteDebugLog(key);
    WriteDebugLog(value.c_str());
    WriteDebugLog(table[i].usable ? plat::IPv4Text(table[i].address).c_str() : "Radius:  not an IPv4 address and port");
  }
  return table;
}

void SetRadiusForwardTable(const RadiusForwardList& table) {
  plat::CritSecLock lock(RadiusForwardLock);
  forward_table = table;
  forward_generation.fetch_add(1, std::memory_order_release);
}

void ClearRadiusForwardTable() { SetRadiusForwardTable(RadiusForwardList{}); }

RadiusForwardList GetRadiusForwardTable() {
  thread_local RadiusForwardList copy;
  thread_local uint64_t copy_generation = 0;
  if (forward_generation.load(std::memory_order_acquire) != copy_generation) {
    plat::CritSecLock lock(RadiusForwardLock);
    copy = forward_table;
    copy_generation = forward_generation.load(std::memory_order_relaxed);
  }
  return copy;
}

uint32_t RadiusForwardPacket(int sock, const sockaddr_in& sender, const uint8_t* data, size_t length) {
  const RadiusForwardList table = GetRadiusForwardTable();
  uint32_t sent = 0;
  for (const RadiusForwardEntry& e : table) {
    if (e.address == 0) break;
    if (!e.usable) continue;
    if (e.address == sender.sin_addr.s_addr && htons(e.port) == sender.sin_port) continue;
    DebugLogf("Forwarding Radius Packet to %s:%u", plat::IPv4Text(e.address).c_str(), e.port);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = e.address;
    to.sin_port = htons(e.port);
    sendto(sock, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ++sent;
  }
  return sent;
}
