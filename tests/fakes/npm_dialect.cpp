// The fake npm registry: the latest document, the package document and a packed tiny package.
#include "fakes/npm_dialect.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/process.hpp"

namespace kelto::testing::npm {
namespace {

// Builds the integrity text npm compares with a download: the Base64 of the raw digest bytes, not
// of their hex form. Only the size bytes that EVP_Digest reports are encoded, 64 for SHA-512,
// whatever the buffer's capacity.
std::string sha512Integrity(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha512(), nullptr);
  return "sha512-" + base64Encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

ScriptedResponse jsonAnswer(const nlohmann::json& body) {
  ScriptedResponse r{.status = 200, .body = dumpJSON(body)};
  r.header("Content-Type", "application/json");
  return r;
}

}  // namespace

// Packs the package on disk first, because the registry documents carry the hash of the finished
// tarball. Routes are added only after every fallible step, so a failure leaves the server without
// any of them.
Status servePackage(FakeModelServer& server, const FakePackage& pkg, const std::string& workDir) {
  const std::string root = workDir + "/npm-package";
  TRY(makeDirs(root + "/package/bin", 0755));
  nlohmann::json manifest = {{"name", pkg.name}, {"version", pkg.version},
                             {"bin", {{pkg.binary, "bin/" + pkg.binary}}}};
  // Set before the manifest is written and copied, so the packed package.json and the registry
  // documents agree on the script.
  if (!pkg.postinstall.empty()) manifest["scripts"] = {{"postinstall", pkg.postinstall}};
  TRY(atomicWriteFile(root + "/package/package.json", dumpJSON(manifest), 0644));
  TRY(atomicWriteFile(root + "/package/bin/" + pkg.binary,
                      "#!/bin/sh\nif [ \"$1\" = --version ]; then echo '" + pkg.versionOutput + "'; exit 0; fi\nexit 2\n",
                      0755));
  CommandOptions tar;
  // With -C the archive's entries start at "package/", the top folder npm tarballs use, and not at
  // the path of workDir.
  tar.process.argv = {"tar", "-czf", root + "/package.tgz", "-C", root, "package"};
  auto packed = runCommand(Context::background(), std::move(tar));
  if (!packed) return fail(packed.error());
  // Catches a tar that ran but failed; the check above covers a command that gave no result.
  if (!packed->status.success()) return fail("tar failed: " + packed->stderrText);
  const std::string tarball = TRY(readFile(root + "/package.tgz"));

  const std::string tarballPath = "/tarballs/" + pkg.binary + "-" + pkg.version + ".tgz";
  nlohmann::json version = manifest;
  // Goes into the copy only, as package.json is already inside the tarball being hashed. The hash
  // covers the same bytes the tarball route serves.
  version["dist"] = {{"tarball", server.baseURL() + tarballPath}, {"integrity", sha512Integrity(tarball)}};
  const nlohmann::json document = {{"name", pkg.name},
                                   {"dist-tags", {{"latest", pkg.version}}},
                                   {"versions", {{pkg.version, version}}}};
  server.route("GET", "/" + pkg.name + "/latest", {jsonAnswer(version)});
  server.route("GET", "/" + pkg.name, {jsonAnswer(document)});
  ScriptedResponse file{.status = 200, .body = tarball};
  file.header("Content-Type", "application/octet-stream");
  server.route("GET", tarballPath, {file});
  return {};
}

}  // namespace kelto::testing::npm
