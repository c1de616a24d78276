// Fuzz target: the process wire format's JSON reader against nlohmann's parser over the same
// (UTF-8 repaired) text. Both take and refuse the same texts, and what they take writes out to the
// same canonical text; then the envelope and job decoders take whatever the reader gave.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/go_json_string.hpp"
#include "base/text.hpp"
#include "fuzz_support.hpp"
#include "processes/wire/process_wire.hpp"

namespace {

using nlohmann::json;

// nlohmann's events written as the canonical compact text, members in document order.
class CompactWriter {
 public:
  std::string out;

  bool null() { return put("null"); }
  bool boolean(bool v) { return put(v ? "true" : "false"); }
  bool number_integer(json::number_integer_t v) { return put(std::to_string(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return put(std::to_string(v)); }
  bool number_float(json::number_float_t, const json::string_t& s) { return put(s); }
  bool string(json::string_t& s) {
    comma();
    kelto::appendGoJSONString(out, s);
    return true;
  }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open('{'); }
  bool key(json::string_t& k) {
    comma();
    kelto::appendGoJSONString(out, k);
    out += ':';
    afterKey_ = true;
    return true;
  }
  bool end_object() { return close('}'); }
  bool start_array(std::size_t) { return open('['); }
  bool end_array() { return close(']'); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  void comma() {
    if (afterKey_) {
      afterKey_ = false;
    } else if (!first_.empty() && !first_.back()) {
      out += ',';
    }
    if (!first_.empty()) first_.back() = false;
  }
  bool put(std::string_view text) {
    comma();
    out += text;
    return true;
  }
  bool open(char c) {
    comma();
    out += c;
    first_.push_back(true);
    return first_.size() <= 1000;  // the wire reader's depth
  }
  bool close(char c) {
    out += c;
    first_.pop_back();
    return true;
  }
  std::vector<bool> first_;
  bool afterKey_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = kelto::toValidUTF8(std::string_view(reinterpret_cast<const char*>(data), size));
  auto got = kelto::processwire::compactWireText(text);
  CompactWriter ref;
  bool refOK = false;
  try {
    refOK = json::sax_parse(text.begin(), text.end(), &ref, json::input_format_t::json, true);
  } catch (const std::exception&) {
    refOK = false;
  }
  // nlohmann stops at a NUL byte as at the end of its input; the wire reader refuses what follows.
  const bool nulEnds = text.find('\0') != std::string::npos;
  if (!nulEnds) KELTO_CHECK(got.has_value() == refOK);
  if (got && refOK) KELTO_CHECK(*got == ref.out);
  if (got) {
    kelto::processwire::Job job;
    kelto::processwire::Envelope envelope;
    kelto::processwire::PullResponse pull;
    (void)kelto::processwire::decodeWireText(text, job);
    (void)kelto::processwire::decodeWireText(text, envelope);
    (void)kelto::processwire::decodeWireText(text, pull);
  }
  return 0;
}
