// wtls_signature: writes the [Certificate] section of WTLS.INI from which the
// gateway derives the pass phrase of the operator's WTLS key wapcert.key.
//   wtls_signature HOSTNAME [FILE]
// reads the pass phrase as the first line of standard input (so that it
// appears on no command line) and writes
//   [Certificate]
//   HostName=HOSTNAME
//   Signature=...
// to FILE (replaced, mode 0600) or to standard output. Exit status 0 when
// written, 1 when the pass phrase cannot be written with this host name (a
// character equal to its host name character, or an empty pass phrase), 2 on
// a usage or file error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "gateway/wap/wtls_identity.h"
#include "platform/files.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: wtls_signature HOSTNAME [FILE] < pass-phrase\n");
    return 2;
  }
  const std::string host = argv[1];
  // WTLS.INI values lose surrounding blanks and quotes when read: such a host
  // name would not read back as written.
  const bool rereads = host.find_first_of("\r\n") == std::string::npos &&
                       host.find_first_of(" \t\"'") != 0 &&
                       (host.empty() || host.find_last_of(" \t\"'") != host.size() - 1);
  if (host.size() > 249 || !rereads) {
    std::fprintf(stderr,
                 "wtls_signature: the host name must be one line of at most 249 characters, "
                 "without blanks or quotes at its ends\n");
    return 2;
  }
  std::string pass;
  std::getline(std::cin, pass);
  if (!pass.empty() && pass.back() == '\r') pass.pop_back();
  const std::string signature = WTLSEncodeSignature(host, pass);
  if (pass.empty() || signature.empty() || signature.size() > 499) {
    std::fprintf(stderr,
                 "wtls_signature: this pass phrase cannot be written for this host name "
                 "(empty, over 249 characters, or a character equal to the host name's "
                 "character at its place)\n");
    return 1;
  }
  const std::string text = "[Certificate]\nHostName=" + host + "\nSignature=" + signature + "\n";
  if (argc == 2) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 2;
  }
  const std::string path = argv[2];
  const std::string temp = path + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
  bool ok = fd >= 0 && ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 &&
            plat::WriteAll(fd, text.data(), text.size());
  if (fd >= 0) ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    std::perror("wtls_signature");
    return 2;
  }
  return 0;
}
