// Chat image and workspace file routes: every failure is the same 404, whatever the cause.
#include "session/image_routes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/files.hpp"
#include "base/mime_sniff.hpp"
#include "base/serve_content.hpp"
#include "base/text.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "session/chat_images.hpp"
#include "session/workspace_files.hpp"

namespace kelto {
namespace {

// Serves images of stored messages and files of the workspace over HTTP. The image route goes from
// a message id to its stored reference, picks one name by index and opens it in the images folder;
// the workspace route lets the workspace helpers turn the path parameter into a name, a type and a
// real path. Both then open the file through openRegular and hand the descriptor, with the size
// and time taken from that same descriptor, to serveFileContent. Headers are set before that call,
// because it writes the response.
void notFound(http::ResponseWriter& w) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(404);
  (void)w.write("404 page not found\n");  // nothing more to say if the client left
}

void plainStatus(http::ResponseWriter& w, int status, std::string_view text) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  (void)w.write(std::string(text) + "\n");  // the status says it
}

// Seconds and nanoseconds are added before the one cast, so the fraction is kept as far as
// SysTime's tick allows: 10 s and 500000000 ns make 10.5 s.
SysTime modTimeOf(const struct stat& st) {
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                               std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Opens a regular file for serving. A pipe or device is never opened for reading (that could
// block); O_NONBLOCK and the second check cover a swap between the two looks.
std::optional<std::pair<UniqueFd, struct stat>> openRegular(const std::string& path, int extraFlags) {
  struct stat st{};
  // stat follows links, so a link to a regular file passes here; with O_NOFOLLOW in extraFlags the
  // open below then refuses it.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | extraFlags));
  // fstat overwrites st, so the size and time returned belong to the opened file even if the path
  // has since come to name another.
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return std::make_pair(std::move(fd), st);
}

// Judged by the text after the last dot, in either case: a.b.PNG is image/png. An empty result
// tells the caller to look at the content instead.
std::string imageTypeByExtension(std::string_view name) {
  const size_t dot = name.rfind('.');
  const std::string ext = dot == std::string_view::npos ? "" : toLowerASCII(name.substr(dot + 1));
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  return {};
}

// Quotes and backslashes are escaped, so a"b becomes "a\"b". Control bytes become underscores,
// because a line break in the name would end the header line; bytes from 0x80 up pass unchanged.
std::string quotedFileName(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      out += '_';
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::optional<std::string> storedImageReference(std::int64_t id) {
  auto db = databaseOpen() ? agentDB() : nullptr;
  if (!db) return std::nullopt;
  std::string reference;
  // The id is bound twice, once for each table. An archived row counts only when compaction put it
  // there, so an image of a message removed for another reason is not found. Null and empty paths
  // are filtered out, and no row comes back as a failed status.
  Status st = db->queryRow(Context::background(),
                           "SELECT image_path FROM conversations WHERE id=? AND COALESCE(image_path,'')!='' "
                           "UNION ALL SELECT image_path FROM conversations_deleted WHERE id=? AND reason='compact' "
                           "AND COALESCE(image_path,'')!='' LIMIT 1",
                           dbArgs(id, id), reference);
  if (!st) return std::nullopt;
  return reference;
}

}  // namespace

void uiHandleImage(http::ResponseWriter& w, http::Request& r) {
  const std::string rawID = r.query("id");
  auto id = parseInt(rawID);
  // The digit check is stricter than the number parse: a spelling such as +5 is refused even where
  // it parses.
  if (!id || *id <= 0 || rawID.find_first_not_of("0123456789") != std::string::npos) return notFound(w);
  auto reference = storedImageReference(*id);
  if (!reference) return notFound(w);
  const std::vector<std::string> names = chatImageNames(*reference);
  auto index = chatImageIndex(r);
  // A reference that yields no names has size 0, so even the default index 0 ends here.
  if (!index || *index >= static_cast<std::int64_t>(names.size())) return notFound(w);
  // Only a plain name inside the images folder: a stored "../x" or "/etc/x" names nothing else.
  const std::string name = std::filesystem::path(names[static_cast<size_t>(*index)]).filename().string();
  // filename() is empty for a name that ends in a slash and can still be a dot entry, which would
  // name a folder.
  if (name.empty() || name == "." || name == "..") return notFound(w);
  auto file = openRegular(chatImagesDir() + "/" + name, O_NOFOLLOW);
  if (!file) return notFound(w);
  std::string type = imageTypeByExtension(name);
  if (type.empty()) {
    std::string head(512, '\0');
    // pread leaves the file offset at the start for the serving below. After a failed read the
    // type is detected from an empty head.
    const ssize_t n = ::pread(file->first.get(), head.data(), head.size(), 0);
    head.resize(n > 0 ? static_cast<size_t>(n) : 0);
    type = detectContentType(head);
  }
  w.header().set("Content-Type", type);
  w.header().set("Cache-Control", "private, max-age=86400");
  http::serveFileContent(w, r, file->first.get(), static_cast<std::uint64_t>(file->second.st_size),
                         modTimeOf(file->second));
}

void uiHandleWSFile(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") return plainStatus(w, 405, "GET only");
  const std::string value = r.query("path");
  auto named = wsFileFromURL(value);
  if (!named) return notFound(w);
  // The type comes from the name as asked for, not from the resolved path, and a type that is not
  // served ends the request before the path is resolved.
  const std::string type = wsFileMediaType(*named);
  if (type.empty()) return notFound(w);
  auto real = wsFileRealPath(value);
  if (!real) return notFound(w);
  auto file = openRegular(*real, 0);
  if (!file) return notFound(w);
  w.header().set("Content-Type", type);
  w.header().set("X-Content-Type-Options", "nosniff");
  w.header().set("Cache-Control", "private, max-age=3600");
  // Images and PDFs may open in the browser. Other types are sent as downloads, so that an HTML
  // file, say, is not rendered as a page of the web UI's own origin.
  if (!type.starts_with("image/") && type != "application/pdf") {
    w.header().set("Content-Disposition",
                   "attachment; filename=" + quotedFileName(std::filesystem::path(*named).filename().string()));
  }
  http::serveFileContent(w, r, file->first.get(), static_cast<std::uint64_t>(file->second.st_size),
                         modTimeOf(file->second));
}

}  // namespace kelto
