// The one check every install of a new program goes through: where it comes from, who signed it,
// that it is the signed file, an executable for this machine that starts; then the swap.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_client.hpp"

namespace kelto {

// What went wrong, for callers that word some failures their own way.
enum class UpdateFailureKind { kOther, kBusy, kSignature, kDidNotRun };

// The HTTP status an update failure answers with; attached to every install error.
struct UpdateFailure {
  int status = 500;
  UpdateFailureKind kind = UpdateFailureKind::kOther;
  std::string reason{};  // for kSignature and kDidNotRun: the cause alone
};

inline constexpr std::uint64_t kUpdateSizeFloor = 1 << 20;
inline constexpr std::size_t kUpdateSignatureLimit = 4096;

// The running program's file (also after it was replaced on disk).
[[nodiscard]] std::string runningProgramPath();
// Lower-case hex MD5 of the whole file; empty when it cannot be read.
[[nodiscard]] std::string fileMD5(const std::string& path);

// "linux/amd64" or "linux/arm64", by the build's architecture.
[[nodiscard]] std::string updatePlatform();
// The artifact's path under a base: "binary-dir/linux-amd64" or "binary-dir/linux-arm64".
[[nodiscard]] std::string updateArtifactPath();

// The signed statement: "kelto-update-v1 sha256=<hex> size=<n> platform=<p> version=<v>".
struct UpdateStatement {
  std::string sha256;  // 64 lower-case hex digits
  std::uint64_t size = 0;
  std::string platform;
  std::string version;
};
[[nodiscard]] Result<UpdateStatement> parseUpdateStatement(std::string_view line);

// Whether the base64 Ed25519 signature of the statement's bytes verifies under one of the raw
// 32-byte keys.
[[nodiscard]] bool verifyUpdateSignature(std::string_view statement, std::string_view signatureB64,
                                         const std::vector<std::string>& keys);
// The statement of a ".sig" file whose signature verifies under one of the keys.
[[nodiscard]] Result<UpdateStatement> verifiedStatement(std::string_view sigFile,
                                                        const std::vector<std::string>& keys);

// The release key, plus the one from KELTO_UPDATE_PUBLIC_KEY when it holds a valid raw key.
[[nodiscard]] std::vector<std::string> trustedUpdateKeys();
// Logs the extra key's fingerprint when one is set (start-up).
void logExtraUpdateKey();

// Whether the bytes begin an ELF64 little-endian executable for this build's machine.
[[nodiscard]] bool isExecutableForThisMachine(std::string_view head);

// https, or http to a loopback address; the host that of manager_host or of the update base,
// unless the owner gave the address.
[[nodiscard]] Status checkUpdateAddress(std::string_view url, bool ownerAddress = false);

// GET with retries: statuses of 500 and more and transport errors are retried after 3 s, 12 s, …
[[nodiscard]] Result<http::ClientResponse> downloadWithRetry(const Context& ctx, const std::string& url,
                                                            int tries, const Clock& clock = realClock());

struct UpdateInstallOptions {
  // The owner named the address on the command line: any host, still https or loopback http.
  bool ownerAddress = false;
  bool trial = true;  // run "<new> version" before the swap
  // Called just before the swap; a failure discards the new file and is returned as it is.
  std::function<Status()> beforeSwap;
  // Called with the program's path once the new file is in place; a failure puts the previous
  // program back and fails as kDidNotRun.
  std::function<Status(const std::string& exe)> afterSwap;
  // When set, a file equal to the running program (by MD5) is discarded and `unchanged` set.
  bool skipWhenSame = false;
  // When set, the signed statement must name this version: an older signed build served under a
  // newer version text is not installed.
  std::string version;
  const Clock* clock = nullptr;
};

struct InstalledUpdate {
  std::uint64_t size = 0;
  std::string version;
  std::string oldMD5;
  std::string newMD5;
  bool unchanged = false;
};

// Downloads, verifies and swaps in the program at url; one install at a time, across processes
// too (a lock file beside the program), a second gets 409.
// Every failure leaves the running program as it was and no new file behind.
[[nodiscard]] Result<InstalledUpdate> installVerifiedUpdate(const Context& ctx, const std::string& url,
                                                           const UpdateInstallOptions& options = {});

// What "<path> version" prints, trimmed; fails when it does not start, exit 0, or end within 10 s.
[[nodiscard]] Result<std::string> runProgramVersion(const Context& ctx, const std::string& path);

// The HTTP status of an install error (500 when it carries none).
[[nodiscard]] int updateFailureStatus(const Error& err);
// Its kind (kOther when it carries none) and cause.
[[nodiscard]] UpdateFailureKind updateFailureKind(const Error& err);
[[nodiscard]] std::string updateFailureReason(const Error& err);

}  // namespace kelto
