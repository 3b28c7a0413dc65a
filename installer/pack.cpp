// Build tool: appends the program to the installer and the trailer that lets
// the installer find it. Usage: taruss-installer-pack STUB PROGRAM OUT
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "payload.h"

namespace taruss {

// An empty file counts as read and leaves `out` empty; the contents are held in memory whole.
static bool read_whole(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), {});
  return !in.bad();
}

}  // namespace taruss

using namespace taruss;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s STUB PROGRAM OUT\n", argv[0]);
    return 2;
  }
  std::string stub, program;
  if (!read_whole(argv[1], stub) || !read_whole(argv[2], program)) {
    std::perror("read");
    return 1;
  }
  // The length fills bytes 0 to 7 and the marker bytes 8 to 15, so no byte stays unset. A program
  // of 258 bytes starts the trailer with 2, 1 and six zeros.
  unsigned char trailer[payload_trailer_size];
  put_le64(trailer, program.size());
  payload_marker.copy(reinterpret_cast<char*>(trailer + 8), payload_marker.size());

  // Building beside OUT means a failed write leaves an earlier OUT as it was.
  std::string tmp = std::string(argv[3]) + ".tmp";
  {
    // The inner block closes the stream before the file is renamed.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << stub << program;
    out.write(reinterpret_cast<const char*>(trailer), sizeof trailer);
    if (!out.flush()) {
      std::perror(tmp.c_str());
      return 1;
    }
  }
  std::error_code ec;
  // The mode is set first, so OUT appears already executable.
  std::filesystem::permissions(tmp, std::filesystem::perms(0755), ec);
  if (!ec) std::filesystem::rename(tmp, argv[3], ec);
  if (ec) {
    std::fprintf(stderr, "%s: %s\n", argv[3], ec.message().c_str());
    return 1;
  }
  return 0;
}
