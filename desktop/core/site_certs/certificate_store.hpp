// The user's saved site-certificate approvals, one per HTTPS origin, kept in the user defaults,
// and the certificates met during this run. Main thread only.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "desktop/core/defaults.hpp"
#include "desktop/core/site_certs/site_certificate.hpp"

namespace keltomac {

class BrowserCertificateStore {
 public:
  static constexpr std::string_view kDefaultsKey = "kelto.browser.certificateApprovals.v1";

  // The app's one store, over the app's defaults; every pane and the settings page share it.
  static BrowserCertificateStore& shared();

  // Loads the saved approvals: malformed records are dropped, and of several for one origin the
  // first is kept.
  explicit BrowserCertificateStore(Defaults& defaults);

  // Sorted by address, at most one per origin.
  const std::vector<BrowserCertificate>& records() const { return records_; }

  // The certificates that needed approval during this run, the last one per origin; never saved.
  void encounter(const BrowserCertificate& certificate) { encountered_[certificate.origin] = certificate; }
  std::optional<BrowserCertificate> known(const BrowserTLSOrigin& origin) const;
  // The saved approval of the origin, whatever its fingerprint.
  std::optional<BrowserCertificate> previous(const BrowserTLSOrigin& origin) const;
  // Whether this exact certificate is approved at now (reference seconds).
  bool allows(const BrowserCertificate& certificate, double now) const;
  // Saves the approval in place of the origin's; a certificate not valid now is ignored.
  void remember(const BrowserCertificate& certificate);
  // Removes the approval of the certificate's origin (fingerprint not compared) and saves.
  void forget(const BrowserCertificate& certificate);

  // Observers of records, run after every change.
  using ObserverToken = unsigned long;
  ObserverToken addObserver(std::function<void()> fn);
  void removeObserver(ObserverToken token);

 private:
  void save();
  void changed();
  void removeOrigin(const BrowserTLSOrigin& origin);

  std::vector<BrowserCertificate> records_;
  std::map<BrowserTLSOrigin, BrowserCertificate> encountered_;
  Defaults& defaults_;
  std::map<ObserverToken, std::function<void()>> observers_;
  ObserverToken nextToken_ = 1;
};

}  // namespace keltomac
