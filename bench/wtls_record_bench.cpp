// Protected-record throughput of the WTLS record layer: records of one size
// sealed (MAC, padding, CBC) and opened again, for RC5_CBC/SHA and
// 3DES_CBC_EDE/SHA, each beside its floor measured in the same run: the bare
// RC5-CBC function over the same bytes for RC5, and for 3DES the figures of
// `openssl speed` for des-ede3-cbc and HMAC-SHA1 combined (the time per byte
// of the two added). Usage: wtls_record_bench [record bytes] [seconds each].
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cwtls/rc5.h"
#include "cwtls/record_header.h"
#include "cwtls/record_layer.h"

using namespace cwtls;
using Clock = std::chrono::steady_clock;

namespace {

CipherSpec spec_for(uint8_t bulk) {
  CipherSpec spec;
  spec.bulk_cipher = bulk;
  spec.mac = 3;  // SHA
  spec.key_refresh = 5;
  spec.master_secret = SecretBytes(std::vector<uint8_t>(kMasterSecretBytes, 0x42));
  return spec;
}

// Runs step until seconds have passed; returns bytes per second of payload.
template <typename Step>
double throughput(size_t bytes_per_step, double seconds, Step step) {
  size_t steps = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  do {
    for (int i = 0; i < 64; ++i) step();
    steps += 64;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < seconds);
  return double(steps * bytes_per_step) / elapsed;
}

struct RecordFigures {
  double seal = 0, open = 0;
};

RecordFigures record_throughput(uint8_t bulk, size_t size, double seconds) {
  const CipherSpec spec = spec_for(bulk);
  const std::vector<uint8_t> fragment(size, 0xA5);
  RecordFigures f;
  {
    WriteState writer;
    if (writer.activate(spec, Direction::Server) != 0) std::exit(1);
    std::vector<uint8_t> out;
    f.seal = throughput(size, seconds, [&] {
      if (writer.next_sequence() >= 0xFFFE) writer.activate(spec, Direction::Server);
      out.clear();
      if (writer.seal(content::kApplicationData, fragment, out) != 0) std::exit(1);
    });
  }
  // Opening: a pool of records under one state, read with the duplicate
  // list off so the same records can be opened again and again.
  WriteState writer;
  if (writer.activate(spec, Direction::Server) != 0) std::exit(1);
  std::vector<std::vector<uint8_t>> pool(256);
  for (auto &r : pool) {
    if (writer.seal(content::kApplicationData, fragment, r) != 0) std::exit(1);
  }
  ReadState reader(0);
  if (reader.activate(spec, Direction::Server) != 0) std::exit(1);
  std::vector<uint8_t> plain;
  size_t n = 0;
  f.open = throughput(size, seconds, [&] {
    const auto records = split_records(pool[n++ % pool.size()]);
    if (reader.open(records[0], plain).status != OpenStatus::Opened) std::exit(1);
  });
  return f;
}

double rc5_floor(size_t size, double seconds) {
  const std::vector<uint8_t> key(16, 0x42);
  Rc5 rc5(key, 16);
  // The same bytes a sealed record enciphers: fragment, MAC, padding.
  const size_t unpadded = size + 20 + 1;
  std::vector<uint8_t> data(unpadded + (8 - unpadded % 8) % 8, 0xA5);
  const std::array<uint8_t, 8> iv{};
  return throughput(size, seconds, [&] { rc5.cbc_encrypt(data, iv); });
}

// bytes per second that `openssl speed` reports for one algorithm.
double openssl_speed(const std::string &args, size_t size, int seconds) {
  const std::string cmd = "openssl speed " + args + " -bytes " + std::to_string(size) +
                          " -seconds " + std::to_string(seconds) + " -mr 2>/dev/null";
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return 0;
  char line[512];
  double result = 0;
  while (std::fgets(line, sizeof line, p) != nullptr) {
    if (std::strncmp(line, "+F:", 3) == 0) {
      const char *last = std::strrchr(line, ':');
      result = std::atof(last + 1);
    }
  }
  pclose(p);
  return result;
}

double mb(double bytes_per_second) { return bytes_per_second / 1e6; }

}  // namespace

int main(int argc, char **argv) {
  const size_t size = argc > 1 ? size_t(std::atol(argv[1])) : 1024;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 2;
  if (size == 0 || size > 65000 || seconds <= 0) {
    std::fprintf(stderr, "usage: wtls_record_bench [record bytes 1..65000] [seconds]\n");
    return 2;
  }
  std::printf("record payload %zu bytes, %d s per figure\n", size, seconds);

  const RecordFigures rc5 = record_throughput(3, size, seconds);
  const double rc5_bare = rc5_floor(size, seconds);
  std::printf("RC5_CBC/SHA       seal %8.1f MB/s  open %8.1f MB/s | floor (bare RC5-CBC) %8.1f MB/s"
              " | seal/floor %.2f open/floor %.2f\n",
              mb(rc5.seal), mb(rc5.open), mb(rc5_bare), rc5.seal / rc5_bare, rc5.open / rc5_bare);

  const RecordFigures des3 = record_throughput(6, size, seconds);
  const double cipher = openssl_speed("-evp des-ede3-cbc", size, seconds);
  const double mac = openssl_speed("-hmac sha1", size, seconds);
  if (cipher <= 0 || mac <= 0) {
    std::printf("3DES_CBC_EDE/SHA  seal %8.1f MB/s  open %8.1f MB/s | floor: openssl speed gave no figure\n",
                mb(des3.seal), mb(des3.open));
    return 1;
  }
  const double floor = 1.0 / (1.0 / cipher + 1.0 / mac);
  std::printf("3DES_CBC_EDE/SHA  seal %8.1f MB/s  open %8.1f MB/s | floor (openssl speed des-ede3-cbc %.1f"
              " + hmac sha1 %.1f) %8.1f MB/s | seal/floor %.2f open/floor %.2f\n",
              mb(des3.seal), mb(des3.open), mb(cipher), mb(mac), mb(floor), des3.seal / floor,
              des3.open / floor);
  return 0;
}
