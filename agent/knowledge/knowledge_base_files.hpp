// Files on knowledge pages: checking and sniffing a file, the searchable text of text and HTML,
// storing the content once per knowledge base, reading a workspace file for the tools and
// copying an attachment back into the workspace.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "knowledge/knowledge_base.hpp"

namespace kelto {

class DBDriverConn;

inline constexpr size_t kKBMaxFileBytes = 16u << 20;
inline constexpr size_t kKBMaxTextBytes = 1u << 20;
inline constexpr size_t kKBMaxDescription = 4000;

// A new attachment record for a file (not stored yet): name, type, size, hash and the text
// extracted from text and HTML files.
[[nodiscard]] Result<KBAttachment> kbFile(std::string_view name, std::string_view description, std::string_view content);
// The readable text of an HTML document, one line per block.
[[nodiscard]] Result<std::string> kbHTMLText(std::string_view html);
// SHA-256 in lower-case hex.
[[nodiscard]] std::string kbHashBytes(std::string_view bytes);
// Stores the content, appends the attachment to the page and writes the page's next version;
// nothing when the page already holds a file with the same content.
[[nodiscard]] Status kbAttach(const Context& ctx, DBDriverConn& tx, KBPage& page, std::string_view content,
                              std::string_view actor, std::string_view reason, KBAttachment attachment);

struct KBLocalFile {
  std::string bytes;
  std::string name;  // the base name of the path given
};
// A regular file of at most 16 MiB inside the conversation's workspace (relative paths start
// there); symbolic links are followed only as long as they stay inside it.
[[nodiscard]] Result<KBLocalFile> kbReadFile(const Context& ctx, std::string_view path);
// The stored content of an attachment id in a knowledge base; nullopt when none is stored.
[[nodiscard]] Result<std::optional<std::string>> kbBlob(const Context& ctx, DBDriverConn& tx, std::string_view kb,
                                                        std::string_view id);
// Copies an attachment of a page version into a new folder of the conversation's workspace; the
// JSON text naming the copy.
[[nodiscard]] Result<std::string> kbExportAttachment(const Context& ctx, const KBRequest& req);

}  // namespace kelto
