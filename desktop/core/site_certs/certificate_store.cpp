// The approvals are one JSON array under their defaults key, rewritten whole after every change.
#include "desktop/core/site_certs/certificate_store.hpp"

#include <algorithm>
#include <cctype>

#include "desktop/core/app_log.hpp"

namespace keltomac {
namespace {

bool hexFingerprint(const std::string& fp) {
  return fp.size() == 64 && std::all_of(fp.begin(), fp.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// A record worth keeping: one the browser could have made and can still match.
bool loadableRecord(const BrowserCertificate& c) {
  return hexFingerprint(c.fingerprint) && BrowserTLSOrigin::make(c.origin.host, c.origin.port).has_value();
}

void sortByAddress(std::vector<BrowserCertificate>& records) {
  std::stable_sort(records.begin(), records.end(), [](const BrowserCertificate& a, const BrowserCertificate& b) {
    return a.origin.address() < b.origin.address();
  });
}

}  // namespace

BrowserCertificateStore& BrowserCertificateStore::shared() {
  static auto* store = new BrowserCertificateStore(defaults());  // lives as long as the process
  return *store;
}

BrowserCertificateStore::BrowserCertificateStore(Defaults& defaults) : defaults_(defaults) {
  auto stored = defaults_.get(kDefaultsKey);
  // Anything but an array loads as no approvals and stays stored until the next save.
  if (!stored || !stored->is_array()) return;
  for (const auto& item : *stored) {
    auto record = BrowserCertificate::fromJSON(item);
    if (!record || !loadableRecord(*record) || previous(record->origin)) continue;
    records_.push_back(std::move(*record));
  }
  sortByAddress(records_);
}

std::optional<BrowserCertificate> BrowserCertificateStore::known(const BrowserTLSOrigin& origin) const {
  auto it = encountered_.find(origin);
  if (it == encountered_.end()) return std::nullopt;
  return it->second;
}

std::optional<BrowserCertificate> BrowserCertificateStore::previous(const BrowserTLSOrigin& origin) const {
  for (const auto& r : records_) {
    if (r.origin == origin) return r;
  }
  return std::nullopt;
}

bool BrowserCertificateStore::allows(const BrowserCertificate& certificate, double now) const {
  if (!certificate.validAt(now)) return false;
  auto saved = previous(certificate.origin);
  return saved && saved->fingerprint == certificate.fingerprint &&
         saved->validityPeriodException.value_or(false) == certificate.validityPeriodException.value_or(false);
}

void BrowserCertificateStore::remember(const BrowserCertificate& certificate) {
  if (!certificate.validAt(referenceTimeNow())) return;
  removeOrigin(certificate.origin);
  records_.push_back(certificate);
  sortByAddress(records_);
  save();
  changed();
}

void BrowserCertificateStore::forget(const BrowserCertificate& certificate) {
  removeOrigin(certificate.origin);
  save();
  changed();
}

void BrowserCertificateStore::removeOrigin(const BrowserTLSOrigin& origin) {
  std::erase_if(records_, [&](const BrowserCertificate& r) { return r.origin == origin; });
}

void BrowserCertificateStore::save() {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& r : records_) list.push_back(r.toJSON());
  try {
    // Text that cannot be written as JSON (not UTF-8) must not reach the defaults file.
    (void)list.dump();
  } catch (const nlohmann::json::exception& e) {
    logLine(std::string("[certs] approvals not saved: ") + e.what());
    return;
  }
  defaults_.set(kDefaultsKey, std::move(list));
}

BrowserCertificateStore::ObserverToken BrowserCertificateStore::addObserver(std::function<void()> fn) {
  ObserverToken token = nextToken_++;
  observers_.emplace(token, std::move(fn));
  return token;
}

void BrowserCertificateStore::removeObserver(ObserverToken token) { observers_.erase(token); }

void BrowserCertificateStore::changed() {
  // Copied, so an observer may remove itself.
  auto observers = observers_;
  for (auto& [token, fn] : observers) {
    if (fn) fn();
  }
}

}  // namespace keltomac
