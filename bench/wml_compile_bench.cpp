// Compile throughput of the WML compiler (MB of deck text per second) on a
// realistic deck of about 20 KB and on a deck of about 1 MB, for a device that
// accepts UTF-8 and for one that does not. Each case compiles the same deck
// again and again for a bounded time on one thread and checks the output.
// Beside it, in the same run, the floor it is held to: libxml2's streaming
// parse of the same deck (`xmllint --noout --nonet --stream --repeat`, 100
// parses per process, run until the same time has passed), with the start-up
// cost of xmllint taken out (a run over a one-element document). Both rates
// are MB per CPU second of the one thread or process doing the work, so other
// load on a shared machine changes them less than wall time would, and the
// two alternate in rounds (each round measures every case and then libxml2 on
// both decks, for seconds / rounds each); the summary gives the medians of the
// rounds, their ratio and the spread of the compile rate.
//
//   wml_compile_bench [--seconds 3] [--rounds 5] [--xmllint PATH]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "gateway/compilers/wml/wml_compile.h"
#include "gateway/core/settings.h"

namespace {

using Clock = std::chrono::steady_clock;

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double ChildrenCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of one `xmllint --noout --nonet --stream --repeat file` (100
// parses); negative when it cannot run or fails.
double XmllintCpu(const std::string& xmllint, const std::string& file) {
  const double before = ChildrenCpuSeconds();
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
    execl(xmllint.c_str(), xmllint.c_str(), "--noout", "--nonet", "--stream", "--repeat", file.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return ChildrenCpuSeconds() - before;
}

constexpr int kXmllintRepeat = 100;  // parses per process with --repeat

// libxml2's streaming parse rate of deck in MB per CPU second, 0 when xmllint
// is missing or fails.
double XmllintRate(const std::string& xmllint, const std::string& deck, double seconds) {
  char dir[] = "/tmp/wml_compile_bench.XXXXXX";
  if (!mkdtemp(dir)) return 0;
  const std::string file = std::string(dir) + "/deck.wml", empty = std::string(dir) + "/empty.wml";
  std::ofstream(file, std::ios::binary) << deck;
  std::ofstream(empty, std::ios::binary) << "<wml/>\n";
  double startup = 0, cpu = 0;
  size_t runs = 0;
  bool ok = true;
  for (int i = 0; i < 5 && ok; ++i) {  // start-up and exit of one process
    const double c = XmllintCpu(xmllint, empty);
    ok = c >= 0;
    startup += c / 5;
  }
  const auto start = Clock::now();
  while (ok && (runs == 0 || std::chrono::duration<double>(Clock::now() - start).count() < seconds)) {
    const double c = XmllintCpu(xmllint, file);
    ok = c >= 0;
    cpu += c - startup;
    ++runs;
  }
  std::remove(file.c_str());
  std::remove(empty.c_str());
  rmdir(dir);
  if (!ok || cpu <= 0) return 0;
  return static_cast<double>(deck.size()) * static_cast<double>(runs * kXmllintRepeat) / 1e6 / cpu;
}

// One card of a portal deck: navigation, a list of links, a form, repeated
// titles and hrefs (string table), variables and references.
std::string Card(int n) {
  std::string id = std::to_string(n);
  std::string card = "<card id=\"c" + id + "\" title=\"News &amp; Sport\" newcontext=\"false\">\n"
                     "<onevent type=\"onenterforward\"><refresh><setvar name=\"page\" value=\"" + id + "\"/></refresh></onevent>\n"
                     "<do type=\"prev\" label=\"Back\"><prev/></do>\n"
                     "<p align=\"left\"><b>Headlines " + id + "</b><br/>\n";
  for (int i = 0; i < 6; ++i) {
    std::string item = std::to_string(n * 10 + i);
    card += "<a href=\"http://www.example.com/news/story.wml?id=" + item + "&amp;u=$(user)\" title=\"Read\">Story " + item +
            ": the caf&#233; reopens after the summer works, with more seats</a><br/>\n";
  }
  card += "<select name=\"topic\" title=\"Topic\"><option value=\"world\">World</option>"
          "<option value=\"sport\">Sport</option><option value=\"weather\" onpick=\"#c0\">Weather</option></select>\n"
          "<input name=\"q\" type=\"text\" maxlength=\"20\" emptyok=\"true\"/>\n"
          "<anchor title=\"Search\">Search<go href=\"http://www.example.com/search.wml\" method=\"post\">"
          "<postfield name=\"q\" value=\"$(q:escape)\"/><postfield name=\"t\" value=\"$(topic)\"/></go></anchor>\n"
          "</p></card>\n";
  return card;
}

std::string Deck(size_t size) {
  std::string deck =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE wml PUBLIC \"-//WAPFORUM//DTD WML 1.3//EN\" "
      "\"http://www.wapforum.org/DTD/wml13.dtd\">\n<wml>\n<head><meta http-equiv=\"Cache-Control\" "
      "content=\"max-age=60\"/></head>\n";
  for (int n = 0; deck.size() < size; ++n) deck += Card(n);
  return deck + "</wml>\n";
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Compiles deck for seconds and prints the rate; returns MB per CPU second.
double Run(const char* name, const std::string& deck, int utf8, double seconds) {
  std::vector<uint8_t> out(3 * deck.size() + 2048);
  uint32_t length = 0;
  size_t runs = 0;
  const double cpu_start = ThreadCpuSeconds();
  const auto start = Clock::now();
  std::chrono::duration<double> elapsed{};
  do {
    length = wmlCompile(deck.data(), deck.size(), out.data(), out.size(), nullptr, 3, utf8);
    if (length == 0) {
      std::fprintf(stderr, "%s: compilation failed\n", name);
      std::exit(1);
    }
    ++runs;
    elapsed = Clock::now() - start;
  } while (elapsed.count() < seconds);
  const double cpu = ThreadCpuSeconds() - cpu_start;
  const double mb = static_cast<double>(deck.size()) * static_cast<double>(runs) / 1e6;
  std::printf("%-22s utf8=%d  deck %8zu bytes -> %7u bytes  %6zu runs  %7.1f MB/s wall  %7.1f MB/s CPU  %7.3f ms/deck\n",
              name, utf8, deck.size(), length, runs, mb / elapsed.count(), mb / cpu, 1000 * cpu / static_cast<double>(runs));
  return mb / cpu;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  int rounds = 5;
  std::string xmllint = "/usr/bin/xmllint";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--xmllint") == 0 && i + 1 < argc) {
      xmllint = argv[++i];
    } else {
      std::fprintf(stderr, "usage: wml_compile_bench [--seconds N] [--rounds N] [--xmllint PATH]\n");
      return 2;
    }
  }
  GatewaySettings settings;
  settings.DefaultCharset = 1252;  // iso-8859-1, the gateway's default
  PublishSettings(settings);
  const std::string small = Deck(20 * 1024);
  const std::string large = Deck(1024 * 1024);
  struct Case {
    const char* name;
    const std::string* deck;
    int utf8;
    std::vector<double> rates;
  };
  std::vector<Case> cases;
  for (int utf8 : {1, 0}) {
    cases.push_back({"realistic deck, 20 KB", &small, utf8, {}});
    cases.push_back({"large deck, 1 MB", &large, utf8, {}});
  }
  const double slice = seconds / rounds;
  std::vector<double> xml_small, xml_large;
  bool have_xmllint = true;
  for (int round = 1; round <= rounds; ++round) {
    std::printf("round %d of %d\n", round, rounds);
    for (Case& c : cases) c.rates.push_back(Run(c.name, *c.deck, c.utf8, slice));
    if (!have_xmllint) continue;
    const double a = XmllintRate(xmllint, small, slice), b = XmllintRate(xmllint, large, slice);
    have_xmllint = a > 0 && b > 0;
    if (!have_xmllint) continue;
    xml_small.push_back(a);
    xml_large.push_back(b);
    std::printf("libxml2 streaming parse (xmllint --noout --nonet --stream): 20 KB %.1f MB/s CPU, 1 MB %.1f MB/s CPU\n",
                a, b);
  }
  std::printf("\nmedians of %d rounds (MB of deck per CPU second, one core)\n", rounds);
  for (const Case& c : cases) {
    const double rate = Median(c.rates);
    const auto [low, high] = std::minmax_element(c.rates.begin(), c.rates.end());
    if (!have_xmllint) {
      std::printf("%-22s utf8=%d  compile %7.1f MB/s (%.1f-%.1f)\n", c.name, c.utf8, rate, *low, *high);
      continue;
    }
    const double floor = Median(c.deck == &small ? xml_small : xml_large);
    std::printf("%-22s utf8=%d  compile %7.1f MB/s (%.1f-%.1f)  libxml2 --stream %7.1f MB/s  ratio %.2f\n", c.name,
                c.utf8, rate, *low, *high, floor, rate / floor);
  }
  if (!have_xmllint) std::printf("libxml2 floor: %s did not run (Debian package libxml2-utils)\n", xmllint.c_str());
  return 0;
}
