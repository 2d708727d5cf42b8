/*
 * Splits the colon-separated EMU_REAL_CUDART_LIBS and keeps the paths that exist, in order; an
 * empty result lets callers skip.
 */
#include "test_support.h"

#include <sstream>
#include <sys/stat.h>

namespace emu_test {

std::vector<std::string> real_runtime_libraries() {
  std::vector<std::string> out;
  std::stringstream ss(EMU_REAL_CUDART_LIBS);
  std::string path;
  struct stat st;
  while (std::getline(ss, path, ':')) {
    if (!path.empty() && stat(path.c_str(), &st) == 0) out.push_back(path);
  }
  return out;
}

}  // namespace emu_test
