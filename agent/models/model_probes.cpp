// The model probes: chat question, model list, tool offer and reasoning effort.
#include "models/model_probes.hpp"

#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "models/anthropic_client.hpp"
#include "models/key_probe.hpp"
#include "models/model_errors.hpp"
#include "models/openai_client.hpp"
#include "models/plimbo_meta.hpp"

namespace kelto {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using SteadyClock = std::chrono::steady_clock;

// Sends small requests to model providers to find out whether a key, model and server work
// together and what they accept. The public probes build a request with the helpers here, pass it
// through exchange and judge the resulting status before looking into the body. Bodies are read
// leniently: fields that are missing or of the wrong kind count as absent. Timeouts come from one
// mutex-guarded slot that tests can override.
constexpr size_t kBodyLimit = 1u << 20;
constexpr size_t kToolsBodyLimit = 64u << 10;
constexpr std::string_view kCompatChatSuffix = "/chat/completions";

// Holds the test override; while it is empty, the default ProbeTimeouts apply.
struct TimeoutSlot {
  std::mutex mu;
  std::optional<ProbeTimeouts> forTesting;
};

TimeoutSlot& timeoutSlot() {
  // Allocated once and never destroyed, so the slot stays usable while other static objects are
  // torn down at exit.
  static auto* s = new TimeoutSlot();
  return *s;
}

// Probes of Plimbo carry its metadata headers, whether or not the process wrapped the default
// transport yet (the setup wizard does not).
std::shared_ptr<http::Transport> probeTransport() {
  auto t = http::defaultTransport();
  return isPlimboMetaTransport(t) ? t : plimboMetaTransport(std::move(t));
}

// Strips blanks and trailing slashes, so that a path can be appended without doubling the slash.
std::string trimmedBase(std::string_view url) {
  std::string_view s = trimSpace(url);
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

ojson userMessages() {
  return ojson::array({ojson{{"role", "user"}, {"content", std::string(kProbeQuestion)}}});
}

// Builds the common part of a JSON request; authentication headers are left to the caller because
// they differ by provider.
http::ClientRequest jsonPost(std::string url, const ojson& body, std::chrono::milliseconds timeout, TLSCheck tls) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers.set("Content-Type", "application/json");
  req.body = body.dump();
  req.options.timeout = timeout;
  req.options.insecureTLS = tls == TLSCheck::kSkip;
  return req;
}

void setBearer(http::ClientRequest& req, std::string_view key) {
  // An empty key sends no Authorization header at all, which lets compatible servers without keys
  // be probed.
  if (!key.empty()) req.headers.set("Authorization", "Bearer " + std::string(key));
}

struct Answer {
  int status = 0;
  std::string body;
};

// One exchange on the probe transport; transport failures without the request's address.
Result<Answer> exchange(http::ClientRequest req, size_t limit) {
  // Copied before req is moved away, because the error path needs the address to take it out of
  // the message.
  const std::string url = req.url;
  auto resp = probeTransport()->roundTrip(probeContext(), std::move(req));
  if (!resp) return fail(http::withoutRequestURL(resp.error(), url));
  Answer a{resp->status, resp->body->readUpTo(limit)};
  resp->body->close();
  return a;
}

std::string textOf(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The first choice's message of a chat-completions answer; null when there is none.
const json* firstMessage(const json& answer) {
  if (!answer.is_object()) return nullptr;
  auto choices = answer.find("choices");
  if (choices == answer.end() || !choices->is_array() || choices->empty()) return nullptr;
  const json& first = (*choices)[0];
  if (!first.is_object()) return nullptr;
  auto msg = first.find("message");
  // The pointer leads into answer, so the parsed document must outlive its use.
  return msg != first.end() && msg->is_object() ? &*msg : nullptr;
}

// Joins the text blocks without a separator and leaves out blank ones. An answer of another shape
// gives an empty string, which the chat probe reports as empty content.
std::string anthropicReply(const json& answer) {
  std::string out;
  if (!answer.is_object()) return out;
  auto content = answer.find("content");
  if (content == answer.end() || !content->is_array()) return out;
  for (const json& block : *content) {
    if (!block.is_object() || textOf(block, "type") != "text") continue;
    std::string text = textOf(block, "text");
    if (!trimSpace(text).empty()) out += text;
  }
  return out;
}

std::string chatReply(const json& answer) {
  const json* msg = firstMessage(answer);
  if (msg == nullptr) return {};
  std::string content = textOf(*msg, "content");
  // A model can spend its whole token budget on reasoning and leave content blank. Such an answer
  // still shows that the model responds, so a fixed reply stands in for the text instead of an
  // empty one.
  if (trimSpace(content).empty() &&
      !trimSpace(textOf(*msg, "reasoning_content") + textOf(*msg, "reasoning")).empty()) {
    return std::string(kThinkingOnlyReply);
  }
  return content;
}

}  // namespace

ProbeTimeouts probeTimeouts() {
  std::lock_guard lk(timeoutSlot().mu);
  return timeoutSlot().forTesting.value_or(ProbeTimeouts{});
}

void setProbeTimeoutsForTesting(std::optional<ProbeTimeouts> timeouts) {
  std::lock_guard lk(timeoutSlot().mu);
  timeoutSlot().forTesting = timeouts;
}

// Only the compatible provider takes its server and TLS setting from the configuration; for the
// others the URL stays empty and certificates are verified.
ChatProbe probeModelChat(std::string_view provider, std::string_view key, std::string_view model) {
  if (provider != "openai_compat") return probeModelChatAt(provider, key, model, "", TLSCheck::kVerify);
  auto cfg = config();
  return probeModelChatAt(provider, key, model, cfg->openaiCompatURL,
                          cfg->openaiCompatInsecureTLS ? TLSCheck::kSkip : TLSCheck::kVerify);
}

// Reports failures in the returned probe's error field. Arguments are checked before anything is
// sent, so those early failures carry no measured time.
ChatProbe probeModelChatAt(std::string_view provider, std::string_view key, std::string_view model,
                           std::string_view serverURL, TLSCheck tls) {
  ChatProbe out;
  // Returns out as filled so far, so a failure after the exchange keeps the time it took.
  auto failWith = [&](Error err) {
    out.error = std::move(err);
    return out;
  };
  if (key.empty() && provider != "openai_compat") return failWith(Error("no API key"));
  if (model.empty()) return failWith(Error("no model id"));
  const auto timeout = probeTimeouts().chat;

  http::ClientRequest req;
  ojson body{{"model", std::string(model)}};
  if (provider == "anthropic") {
    body["max_tokens"] = 32;
    body["messages"] = userMessages();
    req = jsonPost(anthropicBaseURL() + "/v1/messages", body, timeout, tls);
    req.headers.set("x-api-key", std::string(key));
    req.headers.set("anthropic-version", std::string(kAnthropicVersion));
  } else if (provider == "openai") {
    body["max_completion_tokens"] = 1024;
    body["messages"] = userMessages();
    req = jsonPost(openAIBaseURL() + "/v1/chat/completions", body, timeout, tls);
    setBearer(req, key);
  } else if (provider == "openai_compat") {
    if (trimSpace(serverURL).empty()) return failWith(Error("no server URL"));
    body["max_tokens"] = 1024;
    body["messages"] = userMessages();
    req = jsonPost(compatChatURL(serverURL), body, timeout, tls);
    setBearer(req, key);
  } else {
    return failWith(Error(fmt::format("unsupported provider {}", quote(provider))));
  }

  const SteadyClock::time_point start = SteadyClock::now();
  auto answer = exchange(std::move(req), kBodyLimit);
  // Taken before the result is examined, so timeouts and error statuses are timed too. It covers
  // sending and reading the body, but not parsing.
  out.took = SteadyClock::now() - start;
  if (!answer) return failWith(answer.error());
  if (answer->status >= 300) {
    return failWith(
        Error(fmt::format("{}: HTTP {} — {}", model, answer->status, apiErrorMessage(answer->body))));
  }
  auto decoded = parseJSON(answer->body);
  std::string reply;
  // A body that is not valid JSON leaves reply empty, so even a success status then ends as
  // "answered with empty content".
  if (decoded) reply = provider == "anthropic" ? anthropicReply(*decoded) : chatReply(*decoded);
  if (trimSpace(reply).empty()) return failWith(Error(fmt::format("{} answered with empty content", model)));
  out.reply = std::move(reply);
  return out;
}

Result<std::vector<std::string>> testCompatModels(std::string_view serverURL, std::string_view key, TLSCheck tls) {
  std::string base = trimmedBase(serverURL);
  // Accepts either the base address or the full chat address: one ending in
  // "/v1/chat/completions/" loses its slash, then the suffix, and the list is requested from
  // "/v1/models".
  if (base.ends_with(kCompatChatSuffix)) base.resize(base.size() - kCompatChatSuffix.size());
  if (base.empty()) return fail("no server URL");
  http::ClientRequest req;
  req.url = base + "/models";
  req.options.timeout = probeTimeouts().modelList;
  req.options.insecureTLS = tls == TLSCheck::kSkip;
  setBearer(req, key);
  Answer answer = TRY(exchange(std::move(req), kBodyLimit));
  if (answer.status >= 300) {
    return failf("HTTP {} from {}/models — {}", answer.status, base, apiErrorMessage(answer.body));
  }
  std::vector<std::string> ids;
  auto decoded = parseJSON(answer.body);
  // A success status with an unexpected body gives an empty list, not an error, so callers can't
  // tell it from a server that lists no models.
  if (!decoded || !decoded->is_object()) return ids;
  auto data = decoded->find("data");
  if (data == decoded->end() || !data->is_array()) return ids;
  for (const json& item : *data) {
    if (item.is_object()) {
      // Entries without a text id are skipped; order and duplicates stay as the server sent them.
      if (auto it = item.find("id"); it != item.end() && it->is_string()) ids.push_back(it->get<std::string>());
    }
  }
  return ids;
}

// Offers the model one harmless function and judges by the status alone. Success means that the
// server accepted a request with tools, not that the model can call them.
Status probeCompatTools(std::string_view key, std::string_view model, std::string_view serverURL, TLSCheck tls) {
  if (trimSpace(serverURL).empty()) return fail("no server URL");
  ojson noop{{"type", "function"},
             {"function",
              {{"name", "noop"},
               {"description", "Does nothing. Never call it."},
               {"parameters", {{"type", "object"}, {"properties", ojson::object()}}}}}};
  ojson body{{"model", std::string(model)},
             {"max_tokens", 16},
             {"messages", userMessages()},
             {"tools", ojson::array({noop})}};
  auto req = jsonPost(compatChatURL(serverURL), body, probeTimeouts().tools, tls);
  setBearer(req, key);
  Answer answer = TRY(exchange(std::move(req), kToolsBodyLimit));
  if (answer.status < 300) return {};
  return failf("HTTP {} — {}", answer.status, apiErrorMessage(answer.body));
}

Result<std::string> probeReasoning(std::string_view provider, std::string_view key, std::string_view model,
                                   std::string_view serverURL, TLSCheck tls) {
  // Answered without a request, so the key and the model are not tested for this provider.
  if (provider == "anthropic") return std::string("model");
  ojson body{{"model", std::string(model)}, {"reasoning_effort", "low"}, {"messages", userMessages()}};
  std::string url;
  if (provider == "openai_compat") {
    if (trimSpace(serverURL).empty()) return fail("no server URL");
    body["max_tokens"] = 256;
    url = compatChatURL(serverURL);
  } else {
    body["max_completion_tokens"] = 256;
    url = openAIBaseURL() + "/v1/chat/completions";
  }
  auto req = jsonPost(std::move(url), body, probeTimeouts().reasoning, tls);
  setBearer(req, key);
  Answer answer = TRY(exchange(std::move(req), kBodyLimit));
  // Must come before the general status check, which would turn this finding into an error. A 400
  // whose body does not mention "reasoning", in any letter case, is still reported as a failure.
  if ((answer.status == 400 || answer.status == 422) &&
      toLowerASCII(answer.body).find("reasoning") != std::string::npos) {
    return std::string("rejected");
  }
  if (answer.status >= 300) return failf("HTTP {} — {}", answer.status, apiErrorMessage(answer.body));
  auto decoded = parseJSON(answer.body);
  const json* msg = decoded ? firstMessage(*decoded) : nullptr;
  // Visible reasoning text gives "model". A success without it, including a body that can't be
  // parsed, gives only "accepted": the parameter caused no error, but no effect was seen.
  if (msg != nullptr && !trimSpace(textOf(*msg, "reasoning_content") + textOf(*msg, "reasoning")).empty()) {
    return std::string("model");
  }
  return std::string("accepted");
}

// Shows seconds with one decimal: 1234 ms becomes "1.2s" and 40 ms becomes "0.0s".
std::string fmtTook(std::chrono::nanoseconds took) {
  return fmt::format("{:.1f}s", std::chrono::duration<double>(took).count());
}

}  // namespace kelto
