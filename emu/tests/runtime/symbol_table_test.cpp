// The export table: every symbol of the real runtime is exported under its version node,
// nothing else is, and entry points without an implementation fail cleanly.
#include <dlfcn.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include "test_support.h"

namespace {

// Reads one bare symbol name per line. An unreadable file gives an empty set rather than an error,
// which the size check in the first test turns into a failure.
std::set<std::string> committed_exports() {
  std::set<std::string> names;
  std::ifstream in(EMU_EXPORTS_FILE);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) names.insert(line);
  }
  return names;
}

// Defined dynamic symbols of a library with their version node, as "name@node".
bool dynamic_exports(const std::string& lib, std::set<std::string>* out) {
  std::string cmd = "nm -D --defined-only '" + lib + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return false;
  char line[1024];
  while (std::fgets(line, sizeof(line), p)) {
    char addr[64], kind[8], name[900];
    // Expects address, kind and name; lines with fewer fields are skipped. Each width is one below
    // its buffer size to leave room for the terminator.
    if (std::sscanf(line, "%63s %7s %899s", addr, kind, name) != 3) continue;
    if (std::string(kind) == "A") continue;  // the version node's marker
    std::string n(name);
    size_t at = n.find('@');
    // nm may print `name@node` or `name@@node`. Cutting at the first '@' and reading after the
    // last one turns both into `name@node`, and an unversioned symbol becomes `name@`.
    std::string base = n.substr(0, at), node = at == std::string::npos ? "" : n.substr(n.find_last_of('@') + 1);
    out->insert(base + "@" + node);
  }
  // popen succeeds even when nm is missing, because the shell itself starts; the failure only
  // appears in the exit status read here.
  return pclose(p) == 0 && !out->empty();
}

std::set<std::string> names_only(const std::set<std::string>& versioned) {
  std::set<std::string> out;
  for (const auto& v : versioned) out.insert(v.substr(0, v.find('@')));
  return out;
}

TEST(SymbolTable, EveryCommittedExportResolvesUnderTheVersionNode) {
  std::set<std::string> names = committed_exports();
  ASSERT_GT(names.size(), 400u) << "cannot read " << EMU_EXPORTS_FILE;
  // RTLD_NOLOAD returns a handle only if the library is already in the process, so the test
  // inspects the copy it runs against and never loads a second one.
  void* lib = dlopen(EMU_CUDART_PATH, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const std::string& n : names) {
    EXPECT_NE(dlvsym(lib, n.c_str(), "libcudart.so.13"), nullptr) << n;
  }
  dlclose(lib);
}

TEST(SymbolTable, ExportsExactlyTheCommittedListUnderOneNode) {
  std::set<std::string> ours;
  if (!dynamic_exports(EMU_CUDART_PATH, &ours)) GTEST_SKIP() << "nm is not available";
  std::set<std::string> expected;
  for (const std::string& n : committed_exports()) expected.insert(n + "@libcudart.so.13");
  EXPECT_EQ(ours, expected);
}

TEST(SymbolTable, CoversEveryRealRuntimeExport) {
  std::vector<std::string> libs = emu_test::real_runtime_libraries();
  if (libs.empty()) GTEST_SKIP() << "no real libcudart.so.13 to compare with";
  std::set<std::string> ours;
  if (!dynamic_exports(EMU_CUDART_PATH, &ours)) GTEST_SKIP() << "nm is not available";
  for (const std::string& lib : libs) {
    std::set<std::string> real;
    ASSERT_TRUE(dynamic_exports(lib, &real)) << lib;
    // A one-way check on name and node together: exports that this particular library lacks are
    // not an error.
    for (const std::string& sym : real) EXPECT_TRUE(ours.count(sym)) << sym << " of " << lib;
  }
}

using Call = cudaError_t (*)();

// This and the functions below wrap calls with differing parameters in the one signature that the
// table of cases needs.
cudaError_t conditional_handle() {
  cudaGraphConditionalHandle h;
  return cudaGraphConditionalHandleCreate(&h, nullptr, 0, 0);
}
cudaError_t exec_update() {
  cudaGraphExecUpdateResultInfo info;
  return cudaGraphExecUpdate(nullptr, nullptr, &info);
}
cudaError_t ipc_handle() {
  cudaIpcMemHandle_t h;
  return cudaIpcGetMemHandle(&h, nullptr);
}
cudaError_t malloc_array() {
  cudaArray_t a;
  cudaChannelFormatDesc d = {32, 0, 0, 0, cudaChannelFormatKindFloat};
  return cudaMallocArray(&a, &d, 4, 4, 0);
}
// An export newer than the headers of this build, reached by name.
cudaError_t green_context() {
  void* lib = dlopen(EMU_CUDART_PATH, RTLD_NOW | RTLD_NOLOAD);
  auto fn = reinterpret_cast<Call>(dlsym(lib, "cudaExecutionCtxGetId"));
  // A missing symbol becomes an ordinary mismatch in the test instead of a call through null.
  cudaError_t e = fn ? fn() : cudaErrorUnknown;
  dlclose(lib);
  return e;
}

TEST(SymbolTable, UnimplementedEntryPointsReportNotSupported) {
  const struct {
    const char* name;
    Call call;
  } cases[] = {
      {"cudaGraphConditionalHandleCreate", conditional_handle},
      {"cudaGraphExecUpdate", exec_update},
      {"cudaIpcGetMemHandle", ipc_handle},
      {"cudaMallocArray", malloc_array},
      {"cudaExecutionCtxGetId", green_context},
  };
  for (const auto& c : cases) {
    // Starts each case with no recorded error, so the peek below can only see what this call left.
    cudaGetLastError();
    EXPECT_EQ(c.call(), cudaErrorNotSupported) << c.name;
    // Peeking leaves the error in place, the first get returns and clears it, and the second get
    // must then find success.
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorNotSupported) << c.name;
    EXPECT_EQ(cudaGetLastError(), cudaErrorNotSupported) << c.name;
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << c.name << ": the error is not sticky";
  }
}

}  // namespace
