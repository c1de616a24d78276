// The manager's model gateway and failover proxy: the managed-model rule, the gateway call, the
// signed failover request and the search for the agent's Ed25519 key.
#include "models/manager_gateway.hpp"

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <pwd.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/env.hpp"
#include "core/manager_address.hpp"
#include "core/manager_link.hpp"
#include "models/demo_model.hpp"
#include "models/model_errors.hpp"
#include "models/model_watchdog.hpp"

namespace kelto {

using namespace std::chrono_literals;

namespace {

constexpr size_t kMaxGatewayAnswerBytes = 256u << 20;
constexpr size_t kMaxFailoverReplyBytes = 256u << 20;
constexpr std::chrono::milliseconds kFailoverTimeout = 15s;
// An Ed25519 key file is a few hundred bytes; anything far larger is no key of ours.
constexpr std::uint64_t kMaxKeyFileBytes = 16u << 10;
constexpr std::string_view kHomeRoot = "/home";

std::string judgedName(std::string_view model) {
  std::string name = toLowerASCII(trimSpace(model));
  if (auto slash = name.find('/'); slash != std::string::npos) name.erase(0, slash + 1);
  return name;
}

std::atomic_flag& failoverFlag() {
  static std::atomic_flag flag;
  return flag;
}

struct HomeRootSlot {
  std::mutex mu;
  std::string root{kHomeRoot};
};

HomeRootSlot& homeRootSlot() {
  static auto* slot = new HomeRootSlot();
  return *slot;
}

// A host written without a scheme gets https, so the gateway token never crosses in the clear.
std::string managerURL(std::string_view host, std::string_view path) { return managerBaseURL(host) + std::string(path); }

// The name of the user the agent runs as; "" when the system cannot tell.
std::string osUserName() {
  struct passwd pw;
  struct passwd* found = nullptr;
  std::string buf(16384, '\0');
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_name == nullptr) {
    return "";
  }
  return found->pw_name;
}

using PKeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Result<std::string> ed25519Sign(const std::array<std::uint8_t, 64>& key, std::string_view message) {
  PKeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.data(), 32), EVP_PKEY_free);
  if (!pkey) return fail("ed25519 key rejected");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string sig(64, '\0');
  size_t sigLen = sig.size();
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &sigLen,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      sigLen != 64) {
    return fail("ed25519 signing failed");
  }
  return sig;
}

// ---- key files ----

// The base64 body between the BEGIN and END lines of one PEM block of the given label.
std::optional<std::string> armoredBody(std::string_view text, std::string_view label) {
  const std::string begin = fmt::format("-----BEGIN {}-----", label);
  const std::string end = fmt::format("-----END {}-----", label);
  size_t b = text.find(begin);
  if (b == std::string_view::npos) return std::nullopt;
  b += begin.size();
  size_t e = text.find(end, b);
  if (e == std::string_view::npos) return std::nullopt;
  std::string compact;
  for (char c : text.substr(b, e - b)) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') compact.push_back(c);
  }
  auto decoded = base64Decode(compact);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// Reads the length-prefixed fields of the SSH wire format, refusing to run past the end.
class SSHReader {
 public:
  explicit SSHReader(std::string_view data) : rest_(data) {}

  std::optional<std::uint32_t> u32() {
    if (rest_.size() < 4) return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(rest_[i]);
    rest_.remove_prefix(4);
    return v;
  }
  std::optional<std::string_view> string() {
    auto n = u32();
    if (!n || *n > rest_.size()) return std::nullopt;
    std::string_view v = rest_.substr(0, *n);
    rest_.remove_prefix(*n);
    return v;
  }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

// An unencrypted openssh-key-v1 file holding one Ed25519 key.
std::optional<std::array<std::uint8_t, 64>> parseOpenSSHKey(std::string_view blob) {
  constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
  if (!blob.starts_with(kMagic)) return std::nullopt;
  SSHReader r(blob.substr(kMagic.size()));
  auto cipher = r.string();
  auto kdf = r.string();
  auto kdfOptions = r.string();
  auto count = r.u32();
  if (!cipher || *cipher != "none" || !kdf || *kdf != "none" || !kdfOptions || !count || *count != 1) {
    return std::nullopt;
  }
  if (!r.string()) return std::nullopt;  // the public key, repeated in the private section
  auto priv = r.string();
  if (!priv) return std::nullopt;
  SSHReader p(*priv);
  auto check1 = p.u32();
  auto check2 = p.u32();
  auto type = p.string();
  auto pub = p.string();
  auto secret = p.string();
  if (!check1 || !check2 || *check1 != *check2 || !type || *type != "ssh-ed25519" || !pub ||
      pub->size() != 32 || !secret || secret->size() != 64 || secret->substr(32) != *pub) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 64> out;
  std::memcpy(out.data(), secret->data(), out.size());
  return out;
}

// An unencrypted PKCS#8 PEM key of type Ed25519.
std::optional<std::array<std::uint8_t, 64>> parsePEMKey(std::string_view text) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                BIO_free);
  if (!bio) return std::nullopt;
  // No pass phrase, and never a prompt on the terminal: an encrypted key is passed over.
  auto noPassword = [](char*, int, int, void*) -> int { return 0; };
  PKeyPtr pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassword, nullptr), EVP_PKEY_free);
  // A refused file leaves its reasons queued on this thread, where a later TLS call would find them.
  ERR_clear_error();
  if (!pkey || EVP_PKEY_get_id(pkey.get()) != EVP_PKEY_ED25519) return std::nullopt;
  std::array<std::uint8_t, 64> out;
  size_t seedLen = 32, pubLen = 32;
  if (EVP_PKEY_get_raw_private_key(pkey.get(), out.data(), &seedLen) != 1 || seedLen != 32 ||
      EVP_PKEY_get_raw_public_key(pkey.get(), out.data() + 32, &pubLen) != 1 || pubLen != 32) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::array<std::uint8_t, 64>> parseEd25519PrivateKey(std::string_view text) {
  if (auto blob = armoredBody(text, "OPENSSH PRIVATE KEY")) return parseOpenSSHKey(*blob);
  if (text.find("-----BEGIN PRIVATE KEY-----") != std::string_view::npos) return parsePEMKey(text);
  return std::nullopt;
}

}  // namespace

bool isManagedModel(std::string_view model) {
  std::string name = toLowerASCII(model);
  for (std::string_view own : {"claude", "gpt", "o1", "o3", "o4"}) {
    if (name.starts_with(own)) return false;
  }
  return true;
}

bool modelIsManaged(std::string_view model) {
  std::string name = judgedName(model);
  auto cfg = config();
  for (const auto& entry : cfg->gatewayModels) {
    if (toLowerASCII(trimSpace(entry)) == name) return true;
  }
  return isManagedModel(name);
}

Result<AnthropicResponse> callManagedGateway(const Context& ctx, const std::string& model,
                                             const std::string& systemPrompt,
                                             const std::vector<Message>& messages,
                                             const std::vector<ToolDefinition>& tools) {
  auto cfg = config();
  if (cfg->demo) return demoModelResponse(messages, tools, {});
  if (cfg->standalone) {
    return failf(
        "model {} needs the manager's AI gateway, which is off in standalone mode — pick a claude-*/gpt-* "
        "model or a CLI engine with `{} config`",
        quote(model), binName());
  }
  if (cfg->gatewayToken.empty()) {
    return failf("managed model {} needs manager routing, but no gateway token is configured", quote(model));
  }
  if (trimSpace(cfg->managerHost).empty()) {
    return failf("managed model {} needs manager routing, but manager host is not configured", quote(model));
  }

  AnthropicRequest req;
  req.model = model;
  req.maxTokens = cfg->maxTokens;
  if (!systemPrompt.empty()) {
    req.system = std::vector<SystemBlock>{SystemBlock{"text", systemPrompt, CacheControl{"ephemeral"}}};
  }
  req.messages = messages;
  req.tools = tools;
  req.stream = false;
  auto body = marshalJSON(req);
  if (!body) return failWrap("marshal request", std::move(body.error()));

  http::ClientRequest httpReq;
  httpReq.method = "POST";
  httpReq.url = managerURL(cfg->managerHost, "/api/ai/gateway");
  httpReq.headers.set("Content-Type", "application/json");
  httpReq.headers.set("Authorization", "Bearer " + cfg->gatewayToken);
  httpReq.body = std::move(*body);

  auto sent = doModelRequest(ctx, std::move(httpReq), model, /*stream=*/false, http::defaultTransport());
  if (!sent) return failWrap("gateway request failed", std::move(sent.error()));
  ModelResponse& resp = *sent;
  auto text = resp.body->readAll(kMaxGatewayAnswerBytes);
  // The record first: closing the body ends the watchdog's context, which would become its cause.
  std::optional<Error> readFailed;
  if (!text) readFailed = resp.failure(text.error());
  resp.body->close();
  if (readFailed) return failWrap("gateway response read", std::move(*readFailed));

  if (resp.status >= 400) {
    Error refusal = newModelHTTPError("Gateway", resp.status, resp.headers, *text, resp.requestBytes);
    // The retry loop and the affinity handling look for these codes on the error itself.
    if (isPlimboAffinityError(refusal)) return fail(std::move(refusal));
    return failf("gateway {}: {}", resp.status, trimSpace(*text));
  }
  auto answer = parseAnthropicResponse(*text);
  if (!answer) return failWrap("gateway response decode", std::move(answer.error()));
  return answer;
}

Result<std::string> proxyAIRequest(std::string_view provider, std::string_view reason,
                                   std::string_view requestBody) {
  auto cfg = config();
  if (cfg->standalone) return fail(errStandaloneManager());
  auto key = loadSSHPrivateKey();
  if (!key) return failWrap("load ssh key", std::move(key.error()));

  nlohmann::ordered_json payload;
  payload["agent_key"] = cfg->gatewayToken;
  payload["agent_username"] = osUserName();
  payload["nonce"] = randomHex(16);
  payload["provider"] = provider;
  payload["reason"] = reason;
  payload["timestamp"] =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::string signedBytes = marshalGoCompact(payload);
  auto signature = ed25519Sign(*key, signedBytes);
  if (!signature) return failWrap("sign failover payload", std::move(signature.error()));

  // The payload goes in as the very bytes that were signed, so the manager checks what it got.
  std::string body = fmt::format(R"({{"agent_id":{},"ai_request_body":{},"payload":{},"signature":{}}})",
                                 cfg->agentID, marshalGoCompact(nlohmann::json(base64Encode(requestBody))),
                                 signedBytes, marshalGoCompact(nlohmann::json(base64Encode(*signature))));

  http::ClientRequest httpReq;
  httpReq.method = "POST";
  httpReq.url = managerURL(cfg->managerHost, "/api/ai-failover");
  httpReq.headers.set("Content-Type", "application/json");
  httpReq.body = std::move(body);
  httpReq.options.timeout = kFailoverTimeout;
  // A background context: the refused request's caller going away does not cut the failover short.
  auto resp = http::defaultTransport()->roundTrip(Context::background(), std::move(httpReq));
  if (!resp) return failWrap("manager unreachable", std::move(resp.error()));
  auto reply = resp->body ? resp->body->readAll(kMaxFailoverReplyBytes) : Result<std::string>(std::string());
  if (!reply) {
    // The 15 seconds cover the body too: a manager that runs out of them mid-answer is too slow.
    const auto* cut = errorAs<http::TransportError>(reply.error());
    return failWrap(cut && cut->timeout ? "manager unreachable" : "manager response read",
                    std::move(reply.error()));
  }
  if (resp->status >= 400) return failf("manager {}: {}", resp->status, *reply);
  return reply;
}

void setSSHKeyHomeRootForTesting(std::string root) {
  std::lock_guard lk(homeRootSlot().mu);
  homeRootSlot().root = root.empty() ? std::string(kHomeRoot) : std::move(root);
}

Result<std::array<std::uint8_t, 64>> loadSSHPrivateKey() {
  std::string root;
  {
    std::lock_guard lk(homeRootSlot().mu);
    root = homeRootSlot().root;
  }
  std::vector<std::string> paths;
  if (std::string home = envValue("HOME"); !home.empty()) paths.push_back(home + "/.ssh/id_ed25519");
  if (std::string user = osUserName(); !user.empty()) paths.push_back(root + "/" + user + "/.ssh/id_ed25519");
  paths.push_back(root + "/agent/.ssh/id_ed25519");
  for (const auto& path : paths) {
    auto text = readFileLimited(path, kMaxKeyFileBytes);
    if (!text) continue;
    if (auto key = parseEd25519PrivateKey(*text)) return *key;
  }
  return fail("no ed25519 ssh key found");
}

std::string toolCategory(std::string_view name) {
  auto under = [&](std::string_view prefix) {
    return name.size() > prefix.size() && name.starts_with(prefix);
  };
  if (under("mail_") || under("calendar_")) return "email";
  if (under("knowledge_")) return "kb";
  if (name == "code_search" || name == "grep" || name == "glob") return "code";
  return "";
}

std::optional<FailoverTurn> FailoverTurn::take() {
  if (failoverFlag().test_and_set()) return std::nullopt;
  return FailoverTurn();
}

FailoverTurn::~FailoverTurn() {
  if (held_) failoverFlag().clear();
}

}  // namespace kelto
