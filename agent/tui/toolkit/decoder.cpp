/*
 * Cuts a stream of terminal bytes into key, mouse and paste events, however the reads split it.
 * Input collects in `pending_`, and drain takes one event after another from its front through
 * decodeOne until nothing is left or a sequence is incomplete. A start time is then kept, from
 * which deadline tells the caller when to call expire; without that call a lone ESC would stay
 * undecided. Between the paste markers pasteBytes takes over, so escape sequences within a paste
 * remain text.
 */
#include "tui/toolkit/decoder.hpp"

#include <algorithm>
#include <charconv>

#include "base/text.hpp"
#include "tui/layout.hpp"

namespace kelto {
namespace {

constexpr std::string_view kPasteStart = "\x1b[200~";
// Searched for as raw bytes, since nothing inside a paste is decoded as a sequence.
constexpr std::string_view kPasteEnd = "\x1b[201~";

tkKey named(tkKeyCode code, tkDecoder::Clock::time_point at) { return tkKey{.code = code, .at = at}; }

// xterm's modifier parameter: 1 + shift 1, alt 2, ctrl 4, meta 8.
void applyModifiers(tkKey& key, int param) {
  // A missing parameter reads as 0 and 1 means no modifier, so both leave the key as it is.
  if (param < 2) return;
  // Parameter 5 gives bits 4, Ctrl; parameter 4 gives bits 3, Shift with Alt. Meta is reported as
  // Alt.
  const int bits = param - 1;
  key.shift = bits & 1;
  key.alt = (bits & 2) || (bits & 8);
  key.ctrl = bits & 4;
}

std::vector<int> params(std::string_view s) {
  std::vector<int> out;
  // The `<=` lets an empty string yield one 0, so callers may read element 0 without a check.
  // "1;5" gives {1, 5} and "3;" gives {3, 0}.
  for (size_t pos = 0; pos <= s.size();) {
    const size_t semi = std::min(s.find(';', pos), s.size());
    int v = 0;
    // An empty, non-numeric or too large field leaves `v` at 0; the result of from_chars is
    // ignored on purpose of that default.
    std::from_chars(s.data() + pos, s.data() + semi, v);
    out.push_back(v);
    pos = semi + 1;
  }
  return out;
}

std::optional<tkKeyCode> tildeKey(int n) {
  // The numbering has gaps at 16 and 22. Two numbers each stand for Home and End, as terminals
  // differ.
  switch (n) {
    case 1: case 7: return tkKeyCode::Home;
    case 2: return tkKeyCode::Insert;
    case 3: return tkKeyCode::Delete;
    case 4: case 8: return tkKeyCode::End;
    case 5: return tkKeyCode::PageUp;
    case 6: return tkKeyCode::PageDown;
    case 11: return tkKeyCode::F1;
    case 12: return tkKeyCode::F2;
    case 13: return tkKeyCode::F3;
    case 14: return tkKeyCode::F4;
    case 15: return tkKeyCode::F5;
    case 17: return tkKeyCode::F6;
    case 18: return tkKeyCode::F7;
    case 19: return tkKeyCode::F8;
    case 20: return tkKeyCode::F9;
    case 21: return tkKeyCode::F10;
    case 23: return tkKeyCode::F11;
    case 24: return tkKeyCode::F12;
    default: return std::nullopt;
  }
}

// Final letters shared by CSI and SS3 forms.
std::optional<tkKeyCode> letterKey(char c) {
  switch (c) {
    case 'A': return tkKeyCode::Up;
    case 'B': return tkKeyCode::Down;
    case 'C': return tkKeyCode::Right;
    case 'D': return tkKeyCode::Left;
    case 'H': return tkKeyCode::Home;
    case 'F': return tkKeyCode::End;
    case 'P': return tkKeyCode::F1;
    case 'Q': return tkKeyCode::F2;
    case 'R': return tkKeyCode::F3;
    case 'S': return tkKeyCode::F4;
    case 'Z': return tkKeyCode::Backtab;
    // Valid only after ESC O; the CSI branch of decodeOne rules this letter out for itself.
    case 'M': return tkKeyCode::Enter;  // SS3 keypad Enter
    default: return std::nullopt;
  }
}

std::optional<tkEvent> controlKey(unsigned char b, tkDecoder::Clock::time_point at) {
  switch (b) {
    case '\r': return named(tkKeyCode::Enter, at);
    case '\t': return named(tkKeyCode::Tab, at);
    case 0x7F: return named(tkKeyCode::Backspace2, at);
    case 0x08: return named(tkKeyCode::Backspace, at);
    default: break;
  }
  if (b == 0) return tkKey{.code = tkKeyCode::Rune, .rune = ' ', .ctrl = true, .at = at};
  // 0x01 to 0x1A map to 'a' to 'z': 0x11 is 'a' + 16 = 'q'.
  if (b < 0x1B) return tkKey{.code = tkKeyCode::Rune, .rune = static_cast<char32_t>('a' + b - 1), .ctrl = true, .at = at};
  // Bytes 0x1C to 0x1F index the four characters of the string: 0x1D takes index 1, ']'.
  if (b > 0x1B && b < 0x20)
    return tkKey{.code = tkKeyCode::Rune, .rune = static_cast<char32_t>("\\]^_"[b - 0x1C]), .ctrl = true, .at = at};
  return std::nullopt;
}

}  // namespace

std::vector<tkEvent> tkDecoder::feed(std::string_view bytes, Clock::time_point now) {
  std::vector<tkEvent> out;
  pending_.append(bytes);
  drain(false, now, out);
  return out;
}

std::vector<tkEvent> tkDecoder::expire(Clock::time_point now) {
  std::vector<tkEvent> out;
  // The paste has waited long enough. What is left in `pending_` can only be the beginning of an
  // end marker, so it belongs to the text.
  if (inPaste_ && now - pasteSince_ >= kPasteWait) {
    paste_ += pending_;
    pending_.clear();
    inPaste_ = false;
    out.push_back(tkPaste{tuiUTF8(tuiRunes(paste_))});
    paste_.clear();
  }
  // The wait is over, so the sequence at the front is settled with what has arrived.
  if (!inPaste_ && waitingSince_ && now - *waitingSince_ >= kSequenceWait) drain(true, now, out);
  // An early call changes nothing for an incomplete sequence: `waitingSince_` keeps its first
  // value, so the wait does not get longer.
  if (!inPaste_ && !pending_.empty()) drain(false, now, out);
  return out;
}

std::optional<tkDecoder::Clock::time_point> tkDecoder::deadline() const {
  if (inPaste_) return pasteSince_ + kPasteWait;
  if (waitingSince_) return *waitingSince_ + kSequenceWait;
  return std::nullopt;
}

void tkDecoder::pasteBytes(Clock::time_point now, std::vector<tkEvent>& out) {
  // The end marker may be split across reads: keep a tail that could start it.
  const size_t end = pending_.find(kPasteEnd);
  if (end == std::string::npos) {
    size_t keep = 0;
    // Tries the longest tail first. Five bytes are enough, since a whole marker of six would have
    // been found: after "abc\x1b[20" the last 4 bytes are kept and "abc" goes to the paste.
    for (size_t k = std::min(pending_.size(), kPasteEnd.size() - 1); k > 0; --k) {
      if (kPasteEnd.starts_with(std::string_view(pending_).substr(pending_.size() - k))) {
        keep = k;
        break;
      }
    }
    paste_.append(pending_, 0, pending_.size() - keep);
    pending_.erase(0, pending_.size() - keep);
    return;
  }
  paste_.append(pending_, 0, end);
  // Bytes behind the marker stay in `pending_`, and drain goes on decoding them as ordinary input.
  pending_.erase(0, end + kPasteEnd.size());
  inPaste_ = false;
  // Converted only once the paste is complete, so a character split between two reads is not taken
  // for invalid bytes.
  out.push_back(tkPaste{tuiUTF8(tuiRunes(paste_))});
  paste_.clear();
  (void)now;
}

void tkDecoder::drain(bool force, Clock::time_point now, std::vector<tkEvent>& out) {
  while (!pending_.empty()) {
    if (inPaste_) {
      pasteBytes(now, out);
      // Still inside the paste: everything usable has been moved, and looping again would make no
      // progress.
      if (inPaste_) return;
      continue;
    }
    const size_t used = decodeOne(pending_, force, now, out);
    if (used == 0) {
      // Set only if empty, so bytes that trickle in do not restart the wait.
      if (!waitingSince_) waitingSince_ = now;
      return;
    }
    pending_.erase(0, used);
    waitingSince_.reset();
    // Force applies to the one sequence whose time ran out. Whatever follows it gets a wait of its
    // own.
    force = false;
  }
  waitingSince_.reset();
}

size_t tkDecoder::decodeOne(std::string_view in, bool force, Clock::time_point now, std::vector<tkEvent>& out) {
  // Needs at least one byte. A result above 0 is the number of bytes used, which may come without
  // an event when a sequence is dropped.
  const auto b = static_cast<unsigned char>(in[0]);
  if (b != 0x1B) {
    if (auto key = controlKey(b, now)) {
      out.push_back(*key);
      return 1;
    }
    if (b < 0x80) {
      out.push_back(tkKey{.code = tkKeyCode::Rune, .rune = b, .at = now});
      return 1;
    }
    // A multi-byte character may still be arriving.
    const size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (in.size() < need && !force) {
      bool prefix = true;
      // Waiting makes sense only while the bytes so far could be one character: 0xE2 0x82 waits
      // for a third, but 0xE2 'a' is decoded at once.
      for (size_t i = 1; i < in.size(); ++i) prefix = prefix && (static_cast<unsigned char>(in[i]) & 0xC0) == 0x80;
      if (prefix && need <= 4 && b < 0xF8) return 0;
    }
    const DecodedRune r = decodeRune(in);
    out.push_back(tkKey{.code = tkKeyCode::Rune, .rune = r.rune, .at = now});
    return r.size;
  }
  if (in.size() == 1) {
    // A lone ESC may be the Escape key or the start of a sequence; only time tells them apart.
    if (!force) return 0;
    out.push_back(named(tkKeyCode::Escape, now));
    return 1;
  }
  if (in[1] == '[') {
    size_t j = 2;
    while (j < in.size() && static_cast<unsigned char>(in[j]) >= 0x20 && static_cast<unsigned char>(in[j]) <= 0x3F) ++j;
    if (j >= in.size()) {
      if (!force) return 0;
      return in.size();  // a cut sequence is dropped
    }
    const char fin = in[j];
    // Returns `j` and not `j + 1`: the unexpected byte is left in place, since it may be an ESC
    // that starts the next sequence.
    if (static_cast<unsigned char>(fin) < 0x40 || static_cast<unsigned char>(fin) > 0x7E) return j;  // broken: dropped
    const std::string_view body = in.substr(2, j - 2);
    const size_t used = j + 1;
    // "\x1b[<0;5;3M" is a left press in the fifth column of the third row, reported as x 4, y 2.
    if (!body.empty() && body[0] == '<' && (fin == 'M' || fin == 'm')) {
      const std::vector<int> p = params(body.substr(1));
      if (p.size() != 3) return used;
      const int code = p[0];
      tkMouse m;
      // Reports count from 1. The inner max keeps the upper bound from falling below 0 for an
      // empty screen, which std::clamp does not allow.
      m.x = std::clamp(p[1] - 1, 0, std::max(0, width_ - 1));
      m.y = std::clamp(p[2] - 1, 0, std::max(0, height_ - 1));
      m.shift = code & 4;
      m.alt = code & 8;
      m.ctrl = code & 16;
      // Bit 64 marks the wheel: 64 is up, 65 down, 66 and 67 sideways.
      if (code & 64) {
        if ((code & 3) > 1) return used;  // horizontal wheel: not used
        m.button = (code & 1) ? tkButton::WheelDown : tkButton::WheelUp;
        m.action = tkMouseAction::Press;
      } else {
        static constexpr tkButton kButtons[] = {tkButton::Left, tkButton::Middle, tkButton::Right, tkButton::None};
        m.button = kButtons[code & 3];
        // The final 'm' alone means release, so the button's number stays known. Bit 32 is motion:
        // 32 is a drag with the left button, 35 a move with none.
        m.action = fin == 'm' ? tkMouseAction::Release
                   : (code & 32) ? (m.button == tkButton::None ? tkMouseAction::Move : tkMouseAction::Drag)
                                 : tkMouseAction::Press;
      }
      out.push_back(m);
      return used;
    }
    const std::vector<int> p = params(body);
    if (fin == '~') {
      // The start marker itself makes no event. The bytes after it are still in `pending_`, and
      // drain passes them to pasteBytes next.
      if (p[0] == 200) {
        inPaste_ = true;
        pasteSince_ = now;
        paste_.clear();
        return used;
      }
      if (auto code = tildeKey(p[0])) {
        tkKey k = named(*code, now);
        // "\x1b[3;5~" is Delete with Ctrl.
        if (p.size() > 1) applyModifiers(k, p[1]);
        out.push_back(k);
      }
      return used;
    }
    if (auto code = letterKey(fin); code && fin != 'M') {
      tkKey k = named(*code, now);
      if (p.size() > 1) applyModifiers(k, p[1]);
      // Backtab is Shift+Tab, and its short form "\x1b[Z" carries no modifier parameter to say so.
      if (*code == tkKeyCode::Backtab) k.shift = true;
      out.push_back(k);
    }
    return used;  // unknown finals are dropped
  }
  if (in[1] == 'O') {
    if (in.size() < 3) {
      if (!force) return 0;
      // Nothing followed in time, so this was Alt with a capital O and not the start of an SS3
      // key.
      out.push_back(tkKey{.code = tkKeyCode::Rune, .rune = 'O', .alt = true, .at = now});
      return 2;
    }
    if (auto code = letterKey(in[2])) out.push_back(named(*code, now));
    return 3;
  }
  // Only the first ESC is used. The second stays in front, as it may begin a sequence of its own.
  if (in[1] == 0x1B) {
    out.push_back(named(tkKeyCode::Escape, now));
    return 1;
  }
  // ESC before a key is Alt with that key.
  std::vector<tkEvent> inner;
  // The next byte is neither ESC, '[' nor 'O' here, so the inner call handles a plain key or
  // character and goes no deeper.
  const size_t used = decodeOne(in.substr(1), force, now, inner);
  // An unfinished character leaves the ESC in the buffer with it, so the Alt is not lost when the
  // rest arrives.
  if (used == 0) return 0;
  for (tkEvent& e : inner) {
    if (auto* k = std::get_if<tkKey>(&e)) k->alt = true;
    out.push_back(std::move(e));
  }
  return used + 1;
}

}  // namespace kelto
