// Two-factor state: not built yet, every operation fails.
#include "ops/mfa.hpp"

#include "core/config.hpp"

namespace kelto {

namespace {
constexpr std::string_view kNotBuilt = "two-factor authentication is not available in this build yet";
}  // namespace

Result<MFAState> mfaRead() { return MFAState{}; }
MFAAccess mfaAccess(const std::string&) { return MFAAccess{false, 0, std::nullopt}; }
bool mfaAllowed(const std::string&) { return true; }

std::string mfaKeyPath() { return config()->dataDir + "/" + std::string(kMFAKeyFile); }
Result<MFACipher> mfaCipher(bool) { return fail(std::string(kNotBuilt)); }
Result<std::string> mfaSeal(std::string_view) { return fail(std::string(kNotBuilt)); }
Result<std::string> mfaOpen(std::string_view) { return fail(std::string(kNotBuilt)); }

std::string base32Encode(std::string_view) { return {}; }
Result<std::string> base32Decode(std::string_view) { return fail(std::string(kNotBuilt)); }
Result<std::string> mfaRandom() { return fail(std::string(kNotBuilt)); }
std::string mfaRecoveryHash(std::string_view) { return {}; }
Result<std::string> lockTOTPCode(std::string_view, std::int64_t) { return fail(std::string(kNotBuilt)); }
MFAStepMatch mfaStep(std::string_view, std::string_view, std::int64_t, std::int64_t) { return {}; }
Result<MFACheck> mfaCheck(const MFAState&, std::string_view, bool) { return fail(std::string(kNotBuilt)); }
Result<std::vector<std::string>> mfaRecoveryCodes(const Context&, DBTx&) {
  return fail(std::string(kNotBuilt));
}

Result<std::int64_t> mfaVerify(const std::string&, std::string_view) { return fail(std::string(kNotBuilt)); }
Result<MFASetupResult> mfaSetup(const std::string&, std::string_view) { return fail(std::string(kNotBuilt)); }
Result<MFAManageResult> mfaManage(const std::string&, std::string_view, std::string_view, int) {
  return fail(std::string(kNotBuilt));
}

std::string mfaProvisioningURI(std::string_view, std::string_view) { return {}; }
Result<std::string> lockRenderQRPNG(std::string_view) { return fail(std::string(kNotBuilt)); }

void setMFAClockForTesting(const Clock*) {}

}  // namespace kelto
