// Temporary folders for tests.
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include <gtest/gtest.h>

namespace kelto::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR is treated like an unset one; otherwise the folder would land in the root.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kelto-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
    return;
  }
  made_ = true;
  owner_ = ::getpid();
  std::error_code ec;
  auto real = std::filesystem::canonical(tmpl, ec);
  path_ = ec ? tmpl : real.string();
}

TempDir::~TempDir() {
  if (!made_ || ::getpid() != owner_) return;
  std::error_code ec;
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

void writeTestFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // ASSERT_TRUE leaves only this function; the calling test runs on, marked as failed.
  ASSERT_TRUE(out.good()) << "cannot write " << path;
  out << content;
}

// A missing file and an empty one both give "", with no test failure.
std::string readTestFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace kelto::testing
