// The npm registry as the fake server speaks it: the "latest" document the agent asks for, the
// package document npm reads, and the tarball of a tiny package with one executable.
#pragma once

#include <string>

#include "base/error.hpp"
#include "fakes/fake_model_server.hpp"

namespace kelto::testing::npm {

struct FakePackage {
  std::string name;           // "@openai/codex"
  std::string version;        // "1.2.3"
  std::string binary;         // the executable's name, installed as bin/<binary>
  std::string versionOutput;  // what `<binary> --version` prints
  std::string postinstall{};  // a shell command npm runs after installing, when not empty
};

// Packs the package under workDir (with the system's tar) and scripts its three routes on the
// server: GET /<name>/latest, GET /<name> (dist.tarball, dist.integrity) and the tarball itself.
[[nodiscard]] Status servePackage(FakeModelServer& server, const FakePackage& pkg, const std::string& workDir);

}  // namespace kelto::testing::npm
