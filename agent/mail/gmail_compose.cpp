// Outgoing Gmail messages: headers, recipients of replies, the MIME body, and attachments read
// from the conversation's working directory.
#include "mail/gmail_compose.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>

#include <utf8proc.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "core/request_context.hpp"
#include "core/store.hpp"
#include "mail/mime/addresses.hpp"
#include "projects/project_store.hpp"
#include "session/workspace.hpp"

namespace kelto {

namespace {

// Turns a tool's input into the raw text of an outgoing message and loads the workspace files it
// carries. Attachments are loaded first, under one shared byte budget and with each path held
// inside the workspace, and then passed to gmailComposeMIME. That function settles recipients and
// subject, taking them from the original message for a reply, writes the top headers and lets
// gmailMIMEContent append the body as nested MIME parts. Values are checked for line breaks before
// they reach a header, since a break would start a new header line.
constexpr std::size_t kMaxBody = 500'000;
constexpr std::size_t kMaxRecipients = 100;
constexpr std::size_t kMaxSubject = 998;
constexpr std::size_t kMaxAttachments = 20;
// Counts the files' raw bytes, all of them together, before base64 makes them a third larger.
constexpr std::size_t kAttachmentBudget = 25'000'000;
constexpr std::size_t kMaxAttachmentName = 180;
// Counts the encoded text. One file of 25,000,000 bytes becomes 33,333,336 characters plus 877,194
// for line ends, which leaves about 789,000 for headers and bodies: one body of 500,000 bytes
// (684,212 encoded) still fits, two do not.
constexpr std::size_t kMaxRaw = 35'000'000;
constexpr std::string_view kCRLF = "\r\n";

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// ---- Media-type parameters ----

bool tokenChar(unsigned char c) {
  // Printable ASCII without the separators that MIME reserves; a value made only of these can
  // stand unquoted.
  return c > ' ' && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

// Picks one of three forms for each value. report.pdf stays bare, my file.pdf is put in quotes,
// and é.txt becomes an extended parameter, name*=utf-8''%C3%A9.txt. An empty value gets empty
// quotes.
std::string formatMediaType(std::string_view type, const std::map<std::string, std::string>& params) {
  std::string out(type);
  for (const auto& [attr, value] : params) {
    out += "; ";
    if (!value.empty() && std::ranges::all_of(value, [](char c) { return tokenChar(static_cast<unsigned char>(c)); })) {
      out += attr + "=" + value;
    } else if (std::ranges::any_of(value, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
      out += attr + "*=utf-8''";
      for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        // The star, apostrophe and percent sign are ordinary token characters but have a meaning
        // inside an extended value, so they are escaped as well.
        if (u <= ' ' || u >= 0x7f || c == '*' || c == '\'' || c == '%' || !tokenChar(u)) {
          out += fmt::format("%{:02X}", u);
        } else {
          out.push_back(c);
        }
      }
    } else {
      out += attr + "=\"";
      for (char c : value) {
        // Only the quote and the backslash are escaped. Control characters would pass unchanged,
        // so they must be kept out beforehand, as validAttachmentName does for file names.
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
      }
      out += "\"";
    }
  }
  return out;
}

// Writes one line for each value and leaves out the blank line that ends a header block; callers
// add it.
std::string writeHeader(const GmailMIMEHeader& header) {
  std::string out;
  for (const auto& [name, values] : header) {
    for (const std::string& v : values) out += name + ": " + v + std::string(kCRLF);
  }
  return out;
}

// ---- Reply recipients ----

struct Recipients {
  std::vector<std::string> to, cc;
  // Lower-case addresses already placed in either list, so one in To is not repeated in Cc.
  std::set<std::string> taken;
  // The mailbox's own address; it must be lower case, because add compares it with a lowered one.
  std::string own;

  // The first occurrence wins and keeps its spelling, so the order of the calls decides between To
  // and Cc.
  void add(std::vector<std::string>& list, const mail::MailAddress& a) {
    const std::string lower = toLowerASCII(a.address);
    if (lower == own || !taken.insert(lower).second) return;
    list.push_back(mail::formatMailAddress(a));
  }
};

}  // namespace

// One bad entry fails the whole list. Entries are written back from their parsed form rather than
// copied as given.
Result<std::vector<std::string>> gmailAddresses(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const std::string& e : entries) {
    if (hasLineBreak(e)) return fail("Invalid email recipient");
    auto a = mail::parseMailAddress(e);
    if (!a) return fail("Invalid email recipient");
    out.push_back(mail::formatMailAddress(*a));
  }
  return out;
}

// Every line ends in CRLF, the last one too: 100 bytes give 136 characters, in lines of 76 and 60.
// Empty input gives a lone CRLF.
std::string gmailBase64(std::string_view bytes) {
  const std::string flat = base64Encode(bytes, Base64::kStd);
  std::string out;
  out.reserve(flat.size() + (flat.size() / 76 + 1) * 2);
  for (std::size_t i = 0; i < flat.size(); i += 76) {
    out.append(flat, i, 76);
    out += kCRLF;
  }
  if (flat.empty()) out += kCRLF;
  return out;
}

GmailMIMEPart gmailMultipart(std::string_view subtype, const std::vector<GmailMIMEPart>& parts) {
  // New for each call, so a multipart nested in another has its own. The base64 bodies contain no
  // hyphen and so can't imitate a delimiter line.
  const std::string boundary = randomHex(30);
  GmailMIMEPart out;
  std::size_t size = 0;
  // The 256 is an allowance for delimiter and headers that only sizes the reservation; longer
  // headers still work.
  for (const auto& p : parts) size += p.data.size() + 256;
  out.data.reserve(size);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // In MIME this line break belongs to the delimiter that follows, not to the part before it.
    if (i > 0) out.data += kCRLF;
    out.data += "--" + boundary + std::string(kCRLF);
    out.data += writeHeader(parts[i].header);
    out.data += kCRLF;
    out.data += parts[i].data;
  }
  // The two trailing hyphens mark the end of the multipart; without them a reader would expect
  // another part.
  out.data += std::string(kCRLF) + "--" + boundary + "--" + std::string(kCRLF);
  out.header["Content-Type"] = {formatMediaType("multipart/" + std::string(subtype), {{"boundary", boundary}})};
  return out;
}

// Nests from the inside out: the text alone, then text and HTML as alternatives, then that with
// the files as a mixed part. The result starts with the outermost part's headers, so it continues
// a header block the caller has begun.
std::string gmailMIMEContent(std::string_view text, std::string_view html,
                             const std::vector<GmailOutgoingAttachment>& attachments) {
  const auto textPart = [](std::string_view subtype, std::string_view body) {
    return GmailMIMEPart{.header = {{"Content-Transfer-Encoding", {"base64"}},
                                    {"Content-Type", {"text/" + std::string(subtype) + "; charset=UTF-8"}}},
                         .data = gmailBase64(body)};
  };
  GmailMIMEPart part = textPart("plain", text);
  // Plain text comes first because MIME orders alternatives from the simplest to the preferred
  // one.
  if (!html.empty()) part = gmailMultipart("alternative", {std::move(part), textPart("html", html)});
  if (!attachments.empty()) {
    std::vector<GmailMIMEPart> parts{std::move(part)};
    for (const GmailOutgoingAttachment& a : attachments) {
      // Drops parameters, so that text/plain; charset=x becomes text/plain and name is the only
      // one appended.
      const std::string type(trimSpace(std::string_view(a.mime).substr(0, a.mime.find(';'))));
      parts.push_back({.header = {{"Content-Disposition", {formatMediaType("attachment", {{"filename", a.name}})}},
                                  {"Content-Transfer-Encoding", {"base64"}},
                                  {"Content-Type", {formatMediaType(type, {{"name", a.name}})}}},
                       .data = gmailBase64(a.data)});
    }
    part = gmailMultipart("mixed", parts);
  }
  return writeHeader(part.header) + std::string(kCRLF) + part.data;
}

// A null replyTo means a new message built from the input; otherwise subject, To and Cc come from
// the original. With allowEmptyTo a message may have no To recipient, but the other limits still
// hold.
Result<GmailComposed> gmailComposeMIME(const GmailProjectAccount& mailbox, const GmailMessage* replyTo,
                                       const std::vector<GmailOutgoingAttachment>& attachments, bool allowEmptyTo,
                                       const GmailToolInput& in) {
  // The plain text is needed even when HTML is given, and blanks alone don't count as text.
  if (in.body.size() > kMaxBody || in.html.size() > kMaxBody || trimSpace(in.body).empty())
    return fail("body_text is required and must be at most 500KB");
  GmailComposed out;
  std::string subject = in.subject;
  std::vector<std::string> to = in.to.value_or(std::vector<std::string>{});
  std::vector<std::string> cc = in.cc;
  std::vector<std::string> bcc = in.bcc;
  std::string messageID, references;
  if (replyTo) {
    const auto& h = replyTo->payload.headers;
    messageID = gmailHeader(h, "Message-ID");
    references = gmailHeader(h, "References");
    // Both values are copied into the reply's headers. References may be empty, but without a
    // Message-ID there is nothing to refer to.
    if (messageID.empty() || hasLineBreak(messageID) || hasLineBreak(references))
      return fail("Original message lacks valid reply headers");
    const std::string original = gmailHeader(h, "Subject");
    // An existing prefix is kept in any letter case: RE: Plan stays as it is, Plan becomes Re:
    // Plan.
    subject = original.size() >= 3 && equalFoldASCII(original.substr(0, 3), "re:") ? original : "Re: " + original;
    // Reply-To names where the sender wants answers, so From is only the fallback.
    std::string sender = gmailHeader(h, "Reply-To");
    if (sender.empty()) sender = gmailHeader(h, "From");
    auto senders = mail::parseMailAddressList(sender);
    if (!senders) return fail("Original sender address is invalid");
    Recipients r{.to = {}, .cc = {}, .taken = {}, .own = toLowerASCII(mailbox.email)};
    // Senders go in before the original To and Cc, so someone found in both stays in To. If the
    // mailbox itself was the sender, To stays empty and the recipient check below decides.
    for (const auto& a : *senders) r.add(r.to, a);
    if (in.replyAll) {
      for (const char* field : {"To", "Cc"}) {
        const std::string value = gmailHeader(h, field);
        // An absent or blank header is skipped instead of being parsed, so a message without Cc
        // can still be answered.
        if (trimSpace(value).empty()) continue;
        auto list = mail::parseMailAddressList(value);
        if (!list) return fail("Original recipients are invalid");
        for (const auto& a : *list) r.add(r.cc, a);
      }
    }
    to = std::move(r.to);
    cc = std::move(r.cc);
    // The caller's Bcc is dropped for replies, just as its To and Cc are replaced.
    bcc.clear();
    out.threadID = replyTo->threadID;
  }
  // The limit covers the three lists together, so 60 To and 41 Cc are refused.
  if ((!allowEmptyTo && to.empty()) || to.size() + cc.size() + bcc.size() > kMaxRecipients)
    return fail("Provide at least one To recipient and no more than 100 recipients");
  // Measured with the added prefix but before encoding: an original subject of 994 bytes just
  // passes as 998.
  if (subject.size() > kMaxSubject || hasLineBreak(subject)) return fail("Invalid email subject");
  auto from = mail::parseMailAddress(mailbox.email);
  if (!from) return fail("Invalid connected Gmail address");

  std::string raw = "From: " + mail::formatMailAddress(*from) + std::string(kCRLF);
  for (const auto& [field, list] : {std::pair<const char*, const std::vector<std::string>*>{"To", &to},
                                    {"Cc", &cc},
                                    {"Bcc", &bcc}}) {
    // An empty list writes no header line at all.
    if (list->empty()) continue;
    raw += std::string(field) + ": " + join(TRY(gmailAddresses(*list)), ", ") + std::string(kCRLF);
  }
  raw += "Subject: " + mail::encodeHeaderText(subject) + std::string(kCRLF);
  if (replyTo) {
    raw += "In-Reply-To: " + messageID + std::string(kCRLF);
    // Appends the answered message to its own chain: references a and message b give a b. Trimming
    // removes the leading space when the chain was empty.
    raw += "References: " + std::string(trimSpace(references + " " + messageID)) + std::string(kCRLF);
  }
  // The header block stays open here; gmailMIMEContent adds the content headers and the blank line
  // that ends it.
  raw += "MIME-Version: 1.0\r\n";
  raw += gmailMIMEContent(in.body, in.html, attachments);
  if (raw.size() > kMaxRaw) return fail("Encoded email exceeds the 35 MB message limit");
  out.raw = std::move(raw);
  return out;
}

// ---- Attachment names and types ----

namespace {

bool controlRune(char32_t r) { return r <= 0x1f || (r >= 0x7f && r <= 0x9f); }
// Format characters are invisible but can change how a name is displayed, such as the
// right-to-left override.
bool formatRune(char32_t r) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(r)) == UTF8PROC_CATEGORY_CF;
}

// Go's path.Base over "/" separators.
std::string_view lastElement(std::string_view p) {
  // An empty path gives a dot, a/b/ gives b, and a path of slashes alone gives a single slash.
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return p;
  const std::size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

}  // namespace

// Turns any name, including one from a received message, into a single path element and never
// fails. Backslashes count as separators, so C:\docs\a.txt gives a.txt. Unlike validAttachmentName
// it replaces what it can't keep.
std::string gmailAttachmentFilename(std::string_view name) {
  const std::string slashed = replaceAll(name, "\\", "/");
  const std::string_view base = lastElement(slashed);
  std::string clean;
  for (std::size_t i = 0; i < base.size();) {
    const DecodedRune r = decodeRune(base, i);
    i += r.size;
    // Each such character becomes one underscore: a:b?.txt gives a_b_.txt.
    if (controlRune(r.rune) || formatRune(r.rune) ||
        (r.rune < 0x80 && std::string_view("<>:\"/\\|?*").find(static_cast<char>(r.rune)) != std::string_view::npos)) {
      clean.push_back('_');
    } else {
      appendRune(clean, r.rune);
    }
  }
  // Cut before trimming, so a space or dot left at the cut is removed too. A name over the limit
  // loses its end, the extension included.
  clean.resize(cutBytes(clean, kMaxAttachmentName).size());
  const std::size_t first = clean.find_first_not_of(" .");
  // Reached for names made only of spaces and dots, and for an empty name, which lastElement has
  // turned into a dot.
  if (first == std::string::npos) return "attachment.bin";
  return clean.substr(first, clean.find_last_not_of(" .") - first + 1);
}

std::string gmailMediaType(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".7z", "application/x-7z-compressed"},
      {".aac", "audio/aac"},
      {".avi", "video/x-msvideo"},
      {".bmp", "image/bmp"},
      {".bz2", "application/x-bzip2"},
      {".css", "text/css"},
      {".csv", "text/csv"},
      {".doc", "application/msword"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".eml", "message/rfc822"},
      {".epub", "application/epub+zip"},
      {".flac", "audio/flac"},
      {".gif", "image/gif"},
      {".gz", "application/gzip"},
      {".heic", "image/heic"},
      {".htm", "text/html"},
      {".html", "text/html"},
      {".ics", "text/calendar"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript"},
      {".json", "application/json"},
      {".key", "application/vnd.apple.keynote"},
      {".m4a", "audio/mp4"},
      {".md", "text/markdown"},
      {".mov", "video/quicktime"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".mpeg", "video/mpeg"},
      {".numbers", "application/vnd.apple.numbers"},
      {".odp", "application/vnd.oasis.opendocument.presentation"},
      {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
      {".odt", "application/vnd.oasis.opendocument.text"},
      {".oga", "audio/ogg"},
      {".ogg", "audio/ogg"},
      {".ogv", "video/ogg"},
      {".pages", "application/vnd.apple.pages"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".ppt", "application/vnd.ms-powerpoint"},
      {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {".rar", "application/vnd.rar"},
      {".rtf", "application/rtf"},
      {".svg", "image/svg+xml"},
      {".tar", "application/x-tar"},
      {".tgz", "application/gzip"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".tsv", "text/tab-separated-values"},
      {".txt", "text/plain"},
      {".vcf", "text/vcard"},
      {".wav", "audio/wav"},
      {".webm", "video/webm"},
      {".webp", "image/webp"},
      {".xls", "application/vnd.ms-excel"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".xml", "application/xml"},
      {".yaml", "application/yaml"},
      {".yml", "application/yaml"},
      {".zip", "application/zip"},
  };
  // Only the last extension counts, so a.tar.gz is looked up as .gz.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  // The table's keys are lower case with their dot, so Report.PDF matches; a new entry has to
  // follow that form.
  const std::string ext = toLowerASCII(name.substr(dot));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return std::string(type);
  }
  return "application/octet-stream";
}

// ---- Loading attachments ----

namespace {

constexpr std::string_view kOutside = "Attachment paths must name files inside this conversation's workspace";
constexpr std::string_view kOverBudget = "Attachments exceed the 25 MB total limit";

// Without openat2 (kernels before 5.6): each component opened without following links, so a
// link anywhere in the path is refused rather than followed out.
// The descriptor, or -1 with the failing call's errno in err.
UniqueFd openComponents(int dirfd, const std::string& rel, int flags, int& err) {
  UniqueFd current(::openat(dirfd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  // The path must already be cleaned by insidePath, since a parent reference would be opened like
  // any other name.
  const std::vector<std::string> parts = split(rel, "/");
  for (std::size_t i = 0; current.get() >= 0 && i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    // Only the last element gets the caller's flags. With O_PATH there, a link is opened as the
    // link itself, and the caller's regular-file check refuses it.
    const int f = (last ? flags : O_PATH | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC;
    current = UniqueFd(::openat(current.get(), parts[i].c_str(), f));
  }
  err = errno;
  return current;
}

Result<UniqueFd> openInside(int dirfd, const std::string& rel, int flags) {
  UniqueFd fd(openBeneath(dirfd, rel, static_cast<std::uint64_t>(flags)));
  int err = errno;
  // Only a missing system call leads to the fallback; any other error, a refusal included, stands.
  if (fd.get() < 0 && err == ENOSYS) fd = openComponents(dirfd, rel, flags, err);
  if (fd.get() < 0) {
    // EXDEV means the path would have left the directory, ELOOP that a link was in the way.
    if (err == EXDEV || err == ELOOP) return fail(std::string(kOutside));
    return fail(osError("open", rel, err));
  }
  return fd;
}

// The path relative to the working directory, cleaned; absolute paths must lie beneath it.
Result<std::string> insidePath(std::string_view path, const std::string& dir) {
  std::string rel(path);
  if (path.starts_with('/')) {
    const std::string root = std::string(trimSuffix(dir, "/"));
    // Path and root are cleaned in the same way, without their leading slash, so that they can be
    // compared as text.
    auto cleanAbs = sessionRelativePath(path.substr(1));
    auto cleanRoot = sessionRelativePath(std::string_view(root).substr(root.empty() ? 0 : 1));
    if (!cleanAbs || !cleanRoot) return fail(std::string(kOutside));
    if (*cleanRoot == ".") {
      rel = *cleanAbs;
    } else if (*cleanAbs == *cleanRoot) {
      // Names the workspace directory itself, which the last check refuses.
      rel = ".";
    } else if (cleanAbs->starts_with(*cleanRoot + "/")) {
      rel = cleanAbs->substr(cleanRoot->size() + 1);
    } else {
      return fail(std::string(kOutside));
    }
  }
  auto clean = sessionRelativePath(rel);
  if (!clean || *clean == ".") return fail(std::string(kOutside));
  return *clean;
}

// Refuses instead of repairing, so a name the caller chose is used exactly or not at all. An empty
// name would pass, but the caller has replaced it by then.
bool validAttachmentName(std::string_view name) {
  if (name == "." || name == ".." || name.size() > kMaxAttachmentName ||
      name.find_first_of("/\\") != std::string_view::npos)
    return false;
  for (std::size_t i = 0; i < name.size();) {
    const DecodedRune r = decodeRune(name, i);
    i += r.size;
    if (controlRune(r.rune) || formatRune(r.rune)) return false;
  }
  return true;
}

// At most limit+1 bytes, so that a file grown past the limit shows.
Result<std::string> readUpTo(int fd, std::size_t limit, const std::string& rel) {
  std::string out;
  std::array<char, 65536> buf{};
  while (out.size() <= limit) {
    // With a limit of 10 at most 11 bytes are read, and the 11th tells the caller that the file is
    // too long.
    const std::size_t want = std::min(buf.size(), limit + 1 - out.size());
    const ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is simply tried again.
      if (errno == EINTR) continue;
      return fail(osError("read", rel, errno));
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

// All or nothing: one bad item fails the call, and the result keeps the order of the items.
Result<std::vector<GmailOutgoingAttachment>> loadGmailOutgoingAttachments(
    const Context& ctx, const std::vector<GmailAttachmentInput>& items) {
  std::vector<GmailOutgoingAttachment> out;
  // Comes before the permission check, so mail without attachments doesn't need file_read.
  if (items.empty()) return out;
  if (items.size() > kMaxAttachments) return fail("At most 20 attachments are allowed");
  const std::string key = sessionKeyFromCtx(ctx);
  if (!isToolAllowed(ctx, "file_read") || !sessionToolPolicy(key).allows("file_read"))
    return fail("file_read is disabled for this conversation");
  const std::string dir = TRY(workspaceForContext(ctx));
  // Paths are checked as text first, so one leading out is refused even before the directory exists.
  std::vector<std::string> rels;
  for (const GmailAttachmentInput& item : items) rels.push_back(TRY(insidePath(item.path, dir)));
  // Every file is opened relative to this descriptor, so they all come from the same directory
  // even if its path is replaced meanwhile.
  UniqueFd root(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return fail(osError("open", dir, errno));
  std::size_t budget = kAttachmentBudget;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (auto err = ctx.err()) return fail(*err);
    const GmailAttachmentInput& item = items[i];
    const std::string& rel = rels[i];
    {
      // O_PATH doesn't open the file for reading, so type and size can be checked without waiting
      // on a FIFO.
      UniqueFd look = TRY(openInside(root.get(), rel, O_PATH));
      struct stat st {};
      if (::fstat(look.get(), &st) != 0) return fail(osError("stat", rel, errno));
      if (!S_ISREG(st.st_mode)) return fail("Attachments must be regular files");
      if (static_cast<std::uint64_t>(st.st_size) > budget) return fail(std::string(kOverBudget));
    }
    // Non-blocking: a file swapped for a FIFO since the look must not hang the call.
    UniqueFd file = TRY(openInside(root.get(), rel, O_RDONLY | O_NONBLOCK));
    struct stat st {};
    // Checked again, because the path may lead to another file than the one looked at above.
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("Attachment is no longer a regular file");
    std::string data = TRY(readUpTo(file.get(), budget, rel));
    if (file.release() != 0) return fail(osError("close", rel, errno));
    // The earlier size check doesn't cover a file that has grown since; this one counts the bytes
    // actually read.
    if (data.size() > budget) return fail(std::string(kOverBudget));
    std::string name = item.name.empty() ? gmailAttachmentFilename(lastElement(rel)) : item.name;
    if (!validAttachmentName(name))
      return fail("Attachment name must be a filename without paths or control characters (up to 180 bytes)");
    // Can't go below zero after the check above. After a first file of 20,000,000 bytes, 5,000,000
    // remain for the others.
    budget -= data.size();
    // The type follows the name shown to the recipient, not the path: notes.txt sent as x.pdf is
    // labelled application/pdf.
    out.push_back({.name = name, .mime = gmailMediaType(name), .data = std::move(data)});
  }
  return out;
}

}  // namespace kelto
