// The byte streams a support bundle is written through: the output file, a bounded counter, the
// zip archive and the age encryption, each a writer over the next.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <zlib.h>

#include <openssl/evp.h>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kelto {

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  [[nodiscard]] virtual Status write(std::string_view data) = 0;
};

// A source read in pieces; 0 bytes means the end.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  [[nodiscard]] virtual Result<std::size_t> read(char* buf, std::size_t n) = 0;
};

// Writes to a descriptor it does not own, retrying short writes and EINTR.
class FdWriter : public ByteWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Status write(std::string_view data) override;

 private:
  int fd_;
};

// Reads a descriptor it does not own, at most limit bytes in all, failing once ctx has ended.
class FdReader : public ByteReader {
 public:
  FdReader(const Context& ctx, int fd, std::uint64_t limit) : ctx_(ctx), fd_(fd), left_(limit) {}
  Result<std::size_t> read(char* buf, std::size_t n) override;

 private:
  Context ctx_;
  int fd_;
  std::uint64_t left_;
};

// Collects writes into fixed-size blocks before handing them on.
class BufferedWriter : public ByteWriter {
 public:
  BufferedWriter(ByteWriter& next, std::size_t size) : next_(next), size_(size) { buf_.reserve(size); }
  Status write(std::string_view data) override;
  [[nodiscard]] Status flush();

 private:
  ByteWriter& next_;
  std::size_t size_;
  std::string buf_;
};

// Counts what passes and refuses the write that would take the total past max.
class supportCountWriter : public ByteWriter {
 public:
  supportCountWriter(ByteWriter& next, std::uint64_t max, std::string limitText)
      : next_(next), max_(max), limitText_(std::move(limitText)) {}
  Status write(std::string_view data) override;
  std::uint64_t count() const { return count_; }

 private:
  ByteWriter& next_;
  std::uint64_t max_;
  std::uint64_t count_ = 0;
  std::string limitText_;
};

// A streaming zip writer: deflate, data descriptors after each entry and zip64 records where sizes,
// offsets or the entry count need them, so it never seeks and can write through an encryption.
class ZipStream {
 public:
  explicit ZipStream(ByteWriter& out) : out_(out) {}
  ~ZipStream();

  // Starts an entry (mode 0600, modified now); the previous one must be finished.
  [[nodiscard]] Status begin(const std::string& name);
  // Content of the current entry: deflated, and its CRC-32 and SHA-256 taken from the same bytes.
  [[nodiscard]] Status write(std::string_view data);
  // Ends the current entry and gives its content's size and lower-case hex SHA-256.
  [[nodiscard]] Result<std::pair<std::uint64_t, std::string>> finish();
  // Writes the central directory.
  [[nodiscard]] Status close();

 private:
  struct Central {
    std::string name;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0, size = 0, offset = 0;
    std::uint16_t time = 0, date = 0;
    std::uint32_t unixTime = 0;
  };
  Status put(std::string_view bytes);
  Status deflateOut(int flush);

  ByteWriter& out_;
  std::uint64_t offset_ = 0;
  std::vector<Central> entries_;
  bool open_ = false;
  z_stream z_{};
  bool zInit_ = false;
  EVP_MD_CTX* sha_ = nullptr;
  Central cur_{};
};

// The age file format with one scrypt (password) recipient: the header, then the payload in
// 64 KiB ChaCha20-Poly1305 chunks.
class AgeWriter : public ByteWriter {
 public:
  // Derives the wrapping key from password with work factor 2^logN and wipes password after.
  [[nodiscard]] static Result<std::unique_ptr<AgeWriter>> open(ByteWriter& out, std::string& password,
                                                               int logN = 18);
  ~AgeWriter() override;
  Status write(std::string_view data) override;
  // Seals the last chunk; nothing may be written after.
  [[nodiscard]] Status close();

 private:
  explicit AgeWriter(ByteWriter& out) : out_(out) {}
  Status sealChunk(bool last);

  ByteWriter& out_;
  unsigned char key_[32] = {};
  std::uint64_t counter_ = 0;
  std::string chunk_;
  bool closed_ = false;
};

}  // namespace kelto
