// Compile throughput of the WML compiler (MB of deck text per second) on a
// realistic deck of about 20 KB and on a deck of about 1 MB, for a device that
// accepts UTF-8 and for one that does not. Each case compiles the same deck
// again and again for a bounded time on one thread and checks the output.
//
//   wml_compile_bench [--seconds 3]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gateway/compilers/wml/wml_compile.h"
#include "gateway/core/settings.h"

namespace {

using Clock = std::chrono::steady_clock;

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

void Run(const char* name, const std::string& deck, int utf8, double seconds) {
  std::vector<uint8_t> out(3 * deck.size() + 2048);
  uint32_t length = 0;
  size_t runs = 0;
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
  const double mb = static_cast<double>(deck.size()) * static_cast<double>(runs) / 1e6;
  std::printf("%-22s utf8=%d  deck %8zu bytes -> %7u bytes  %6zu runs  %8.1f MB/s  %8.3f ms/deck\n", name, utf8,
              deck.size(), length, runs, mb / elapsed.count(), 1000 * elapsed.count() / static_cast<double>(runs));
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: wml_compile_bench [--seconds N]\n");
      return 2;
    }
  }
  GatewaySettings settings;
  settings.DefaultCharset = 1252;  // iso-8859-1, the gateway's default
  PublishSettings(settings);
  const std::string small = Deck(20 * 1024);
  const std::string large = Deck(1024 * 1024);
  for (int utf8 : {1, 0}) {
    Run("realistic deck, 20 KB", small, utf8, seconds);
    Run("large deck, 1 MB", large, utf8, seconds);
  }
  return 0;
}
