/*
 * Moves bytes from a descriptor through writers that buffer, count, zip and encrypt, each passing
 * its output to the next and returning the first failure. ZipStream expects begin(), write() and
 * finish() for each entry, then close(), which writes the directory from what the entries
 * recorded. AgeWriter encrypts a stream in chunks under a key derived from a passphrase. Neither
 * of their destructors completes the output, so close() has to be called, and data still held in a
 * BufferedWriter needs flush().
 */
#include "ops/support/streams.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include "base/crypto.hpp"
#include "base/files.hpp"

namespace kelto {

// The system may take fewer bytes than offered, so the loop goes on with the rest; an interrupted
// call is repeated.
Status FdWriter::write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(osError("write", "", errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// left_ caps the total handed out, so a file that grows while being read ends at the limit. Zero
// means the end, either of the file or of that allowance. Cancellation is checked once per call,
// before reading.
Result<std::size_t> FdReader::read(char* buf, std::size_t n) {
  if (ctx_.done()) return fail(ctx_.err().value_or(errCanceled()));
  if (left_ == 0) return std::size_t{0};
  if (n > left_) n = static_cast<std::size_t>(left_);
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(osError("read", "", errno));
    }
    left_ -= static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
  }
}

// Between successful calls the buffer holds less than size_. With size_ 8 and 5 bytes held,
// writing 12 adds 3 and flushes 8, sends the next 8 directly and keeps 1.
Status BufferedWriter::write(std::string_view data) {
  if (buf_.size() + data.size() < size_) {
    buf_.append(data);
    return {};
  }
  const std::size_t room = size_ - buf_.size();
  buf_.append(data.substr(0, room));
  TRY(flush());
  data.remove_prefix(room);
  while (data.size() >= size_) {
    TRY(next_.write(data.substr(0, size_)));
    data.remove_prefix(size_);
  }
  buf_.append(data);
  return {};
}

Status BufferedWriter::flush() {
  if (buf_.empty()) return {};
  Status st = next_.write(buf_);
  buf_.clear();
  return st;
}

Status supportCountWriter::write(std::string_view data) {
  // Compares with the room left, because adding the size to count_ first could overflow. A write
  // that does not fit is refused whole, and count_ moves only after the next writer succeeded.
  if (data.size() > max_ - count_) return fail(limitText_);
  TRY(next_.write(data));
  count_ += data.size();
  return {};
}

// ---- zip ----

namespace {

constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;

// The zip helpers write byte by byte, low byte first, so the result does not depend on the
// machine's byte order.
void le16(std::string& s, std::uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}
void le32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void le64(std::string& s, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

constexpr std::uint16_t kFlags = 0x0808;  // sizes in a data descriptor; UTF-8 names
constexpr std::uint16_t kDeflate = 8;

}  // namespace

ZipStream::~ZipStream() {
  if (zInit_) deflateEnd(&z_);
  if (sha_) EVP_MD_CTX_free(sha_);
}

// All zip output must go through here: offset_ supplies the positions stored in the directory.
Status ZipStream::put(std::string_view bytes) {
  TRY(out_.write(bytes));
  offset_ += bytes.size();
  return {};
}

Status ZipStream::begin(const std::string& name) {
  if (open_) return fail("zip entry still open");
  cur_ = Central{};
  cur_.name = name;
  cur_.offset = offset_;
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  // DOS time has two-second steps: 15:30:20 is stored as 15, 30 and 10 in one 16-bit value, 31690.
  // The extended timestamp below keeps the full second.
  cur_.time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  cur_.date = static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  cur_.unixTime = static_cast<std::uint32_t>(now);

  std::string h;
  le32(h, 0x04034b50);
  le16(h, 20);
  le16(h, kFlags);
  le16(h, kDeflate);
  le16(h, cur_.time);
  le16(h, cur_.date);
  // CRC and both sizes are unknown before the data has been streamed; finish() writes them after
  // it.
  le32(h, 0);
  le32(h, 0);
  le32(h, 0);
  le16(h, static_cast<std::uint16_t>(name.size()));
  // Length of the extra field: a 4-byte header and 5 bytes of data.
  le16(h, 9);
  h += name;
  le16(h, 0x5455);  // extended timestamp: modification time in Unix seconds
  le16(h, 5);
  h += '\x01';
  le32(h, cur_.unixTime);
  TRY(put(h));

  if (!zInit_) {
    // Negative window bits select raw deflate without the zlib header and trailer, as zip
    // requires. Later entries reset the same state instead of allocating it again.
    if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      return fail("cannot start deflate");
    zInit_ = true;
  } else if (deflateReset(&z_) != Z_OK) {
    return fail("cannot restart deflate");
  }
  if (!sha_) sha_ = EVP_MD_CTX_new();
  if (!sha_ || EVP_DigestInit_ex(sha_, EVP_sha256(), nullptr) != 1) return fail("cannot start SHA-256");
  open_ = true;
  return {};
}

// Drains zlib into the output. Without finishing, spare room in the buffer means all input has
// been consumed; with Z_FINISH only Z_STREAM_END means done. A buffer that was filled exactly
// leads to one more round, where Z_BUF_ERROR is harmless.
Status ZipStream::deflateOut(int flush) {
  char buf[16384];
  for (;;) {
    z_.next_out = reinterpret_cast<Bytef*>(buf);
    z_.avail_out = sizeof buf;
    int rc = deflate(&z_, flush);
    if (rc == Z_STREAM_ERROR) return fail("deflate failed");
    const std::size_t n = sizeof buf - z_.avail_out;
    if (n > 0) {
      TRY(put(std::string_view(buf, n)));
      cur_.compressed += n;
    }
    if (flush == Z_FINISH ? rc == Z_STREAM_END : z_.avail_out != 0) return {};
  }
}

Status ZipStream::write(std::string_view data) {
  if (!open_) return fail("no zip entry open");
  while (!data.empty()) {
    // zlib counts in 32 bits.
    const std::size_t n = std::min<std::size_t>(data.size(), 1u << 30);
    // CRC and SHA-256 run over the uncompressed bytes, as does size; compressed is counted in
    // deflateOut().
    cur_.crc = static_cast<std::uint32_t>(
        crc32(cur_.crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(n)));
    if (EVP_DigestUpdate(sha_, data.data(), n) != 1) return fail("SHA-256 failed");
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(n);
    TRY(deflateOut(Z_NO_FLUSH));
    cur_.size += n;
    data.remove_prefix(n);
  }
  return {};
}

// Ends the entry and returns its uncompressed size with the SHA-256 in hex. The entry joins the
// directory list only after its descriptor was written.
Result<std::pair<std::uint64_t, std::string>> ZipStream::finish() {
  if (!open_) return fail("no zip entry open");
  z_.next_in = nullptr;
  z_.avail_in = 0;
  TRY(deflateOut(Z_FINISH));
  unsigned char digest[32];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(sha_, digest, &len) != 1) return fail("SHA-256 failed");
  std::string d;
  le32(d, 0x08074b50);
  le32(d, cur_.crc);
  // If either size reaches the 32-bit limit, both are written in 64 bits. The descriptor has the
  // compressed size first, while the zip64 extra field in close() starts with the uncompressed
  // one.
  if (cur_.size >= kMax32 || cur_.compressed >= kMax32) {
    le64(d, cur_.compressed);
    le64(d, cur_.size);
  } else {
    le32(d, static_cast<std::uint32_t>(cur_.compressed));
    le32(d, static_cast<std::uint32_t>(cur_.size));
  }
  TRY(put(d));
  open_ = false;
  entries_.push_back(cur_);
  return std::pair{cur_.size, hexEncode(std::span<const std::uint8_t>(digest, len))};
}

Status ZipStream::close() {
  if (open_) return fail("zip entry still open");
  const std::uint64_t start = offset_;
  for (const Central& e : entries_) {
    // One value over the limit moves all three to the extra field, and the 32-bit fields then hold
    // the marker 0xFFFFFFFF.
    const bool z64 = e.size >= kMax32 || e.compressed >= kMax32 || e.offset >= kMax32;
    std::string h;
    le32(h, 0x02014b50);
    le16(h, (3 << 8) | 45);  // made on Unix
    le16(h, z64 ? 45 : 20);
    le16(h, kFlags);
    le16(h, kDeflate);
    le16(h, e.time);
    le16(h, e.date);
    le32(h, e.crc);
    le32(h, z64 ? kMax32 : static_cast<std::uint32_t>(e.compressed));
    le32(h, z64 ? kMax32 : static_cast<std::uint32_t>(e.size));
    le16(h, static_cast<std::uint16_t>(e.name.size()));
    // The timestamp takes 9 bytes; the zip64 field adds a 4-byte header and three 8-byte values,
    // 28 in all.
    le16(h, static_cast<std::uint16_t>(9 + (z64 ? 28 : 0)));
    le16(h, 0);
    le16(h, 0);
    le16(h, 0);
    // The upper half holds the Unix mode: a regular file readable and writable by its owner.
    le32(h, (0100600u) << 16);
    le32(h, z64 ? kMax32 : static_cast<std::uint32_t>(e.offset));
    h += e.name;
    if (z64) {
      le16(h, 0x0001);
      le16(h, 24);
      le64(h, e.size);
      le64(h, e.compressed);
      le64(h, e.offset);
    }
    le16(h, 0x5455);
    le16(h, 5);
    h += '\x01';
    le32(h, e.unixTime);
    TRY(put(h));
  }
  // Taken before the end records are added, so it covers the directory entries alone.
  const std::uint64_t size = offset_ - start;
  const std::uint64_t count = entries_.size();
  std::string end;
  if (count >= 0xFFFF || size >= kMax32 || start >= kMax32) {
    const std::uint64_t recordAt = offset_;
    le32(end, 0x06064b50);
    // Size of the rest of this record, not counting its signature and this field: 56 - 12 = 44.
    le64(end, 44);
    le16(end, (3 << 8) | 45);
    le16(end, 45);
    le32(end, 0);
    le32(end, 0);
    le64(end, count);
    le64(end, count);
    le64(end, size);
    le64(end, start);
    le32(end, 0x07064b50);
    le32(end, 0);
    // The locator points back to the zip64 record, whose position was saved before any end bytes
    // were put out.
    le64(end, recordAt);
    le32(end, 1);
  }
  le32(end, 0x06054b50);
  le16(end, 0);
  le16(end, 0);
  // Values too large for the classic end record are capped at the field's maximum, which sends
  // readers to the zip64 record.
  le16(end, static_cast<std::uint16_t>(std::min<std::uint64_t>(count, 0xFFFF)));
  le16(end, static_cast<std::uint16_t>(std::min<std::uint64_t>(count, 0xFFFF)));
  le32(end, static_cast<std::uint32_t>(std::min<std::uint64_t>(size, kMax32)));
  le32(end, static_cast<std::uint32_t>(std::min<std::uint64_t>(start, kMax32)));
  le16(end, 0);
  return put(end);
}

// ---- age ----

namespace {

constexpr std::size_t kChunk = 64 * 1024;

// The age header uses base64 without padding: a 16-byte salt gives 22 characters and the 32-byte
// sealed key 43.
std::string rawBase64(std::string_view bytes) {
  std::string s = base64Encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

Status hkdf(std::string_view ikm, std::string_view salt, std::string_view info, unsigned char* out,
            std::size_t outLen) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return fail("HKDF unavailable");
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  // The context keeps its own reference to the algorithm, so this one can be released now.
  EVP_KDF_free(kdf);
  if (!kctx) return fail("HKDF unavailable");
  char digest[] = "SHA256";
  // Room for four values and the end marker; n keeps them contiguous when the salt is left out.
  OSSL_PARAM params[5];
  int n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] =
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size());
  if (!salt.empty())
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size());
  params[n++] =
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  const bool ok = EVP_KDF_derive(kctx, out, outLen, params) == 1;
  EVP_KDF_CTX_free(kctx);
  if (!ok) return fail("HKDF failed");
  return {};
}

// ChaCha20-Poly1305 of plain under key and nonce: ciphertext then the 16-byte tag.
Result<std::string> chachaSeal(const unsigned char* key, const unsigned char* nonce, std::string_view plain) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (!c) return fail("cipher unavailable");
  // The extra 16 bytes receive the tag, written at plain.size(). The int cast of the length holds
  // because callers pass at most one 64 KiB chunk.
  std::string out(plain.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0, fin = 0;
  bool ok = EVP_EncryptInit_ex(c, EVP_chacha20_poly1305(), nullptr, key, nonce) == 1 &&
            EVP_EncryptUpdate(c, o, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(c, o + len, &fin) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, o + plain.size()) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return fail("encryption failed");
  return out;
}

}  // namespace

Result<std::unique_ptr<AgeWriter>> AgeWriter::open(ByteWriter& out, std::string& password, int logN) {
  // Clears the caller's password on every way out, including the early failures, so the caller
  // cannot use it again after this call.
  struct Wipe {
    std::string& p;
    ~Wipe() {
      OPENSSL_cleanse(p.data(), p.size());
      p.clear();
    }
  } wipe{password};
  if (password.empty()) return fail("passphrase can't be empty");
  std::unique_ptr<AgeWriter> w(new AgeWriter(out));

  unsigned char fileKey[16], salt[16], wrap[32], nonce[16];
  randomBytes(std::span(fileKey));
  randomBytes(std::span(salt));
  randomBytes(std::span(nonce));
  std::string saltInput = "age-encryption.org/v1/scrypt";
  saltInput.append(reinterpret_cast<char*>(salt), sizeof salt);
  const bool derived =
      EVP_PBE_scrypt(password.data(), password.size(),
                     reinterpret_cast<const unsigned char*>(saltInput.data()), saltInput.size(),
                     std::uint64_t{1} << logN, 8, 1, 300ull * 1024 * 1024, wrap, sizeof wrap) == 1;
  if (!derived) return fail("cannot derive the encryption key");
  const unsigned char zeroNonce[12] = {};
  // The wrapping key comes from a fresh random salt and seals this one message, so the fixed nonce
  // is not reused with it.
  auto body = chachaSeal(wrap, zeroNonce, std::string_view(reinterpret_cast<char*>(fileKey), sizeof fileKey));
  OPENSSL_cleanse(wrap, sizeof wrap);
  if (!body) return fail(body.error());

  std::string header = "age-encryption.org/v1\n-> scrypt " +
                       rawBase64(std::string_view(reinterpret_cast<char*>(salt), sizeof salt)) + " " +
                       std::to_string(logN) + "\n" + rawBase64(*body) + "\n---";
  const std::string_view fk(reinterpret_cast<char*>(fileKey), sizeof fileKey);
  unsigned char macKey[32];
  TRY(hkdf(fk, "", "header", macKey, sizeof macKey));
  // The MAC covers the header up to and including "---"; the space and the MAC itself are appended
  // afterwards and must stay out of it.
  const std::string mac =
      hmacSha256(std::string_view(reinterpret_cast<char*>(macKey), sizeof macKey), header);
  OPENSSL_cleanse(macKey, sizeof macKey);
  header += ' ';
  header += rawBase64(mac);
  header += '\n';
  header.append(reinterpret_cast<char*>(nonce), sizeof nonce);
  // The result is held back so that the file key is wiped before a failure can return.
  Status keyed = hkdf(fk, std::string_view(reinterpret_cast<char*>(nonce), sizeof nonce), "payload", w->key_,
                      sizeof w->key_);
  OPENSSL_cleanse(fileKey, sizeof fileKey);
  TRY(std::move(keyed));
  TRY(out.write(header));
  // Reserving a full chunk keeps the string from reallocating, which would leave plaintext behind
  // in freed memory.
  w->chunk_.reserve(kChunk);
  return w;
}

AgeWriter::~AgeWriter() {
  OPENSSL_cleanse(key_, sizeof key_);
  OPENSSL_cleanse(chunk_.data(), chunk_.size());
}

// The nonce is an 11-byte big-endian counter and a final byte that marks the last chunk: counter
// 256 puts 1 in byte 9 and 0 in byte 10. The counter advances before the output is written, so a
// failed write cannot lead to a repeated nonce.
Status AgeWriter::sealChunk(bool last) {
  unsigned char nonce[12] = {};
  for (int i = 0; i < 8; ++i) nonce[10 - i] = static_cast<unsigned char>((counter_ >> (8 * i)) & 0xFF);
  nonce[11] = last ? 1 : 0;
  std::string sealed = TRY(chachaSeal(key_, nonce, chunk_));
  ++counter_;
  OPENSSL_cleanse(chunk_.data(), chunk_.size());
  chunk_.clear();
  return out_.write(sealed);
}

Status AgeWriter::write(std::string_view data) {
  if (closed_) return fail("age stream closed");
  while (!data.empty()) {
    // A full chunk is sealed only once more data follows: the last chunk carries the end mark.
    if (chunk_.size() == kChunk) TRY(sealChunk(false));
    const std::size_t n = std::min(data.size(), kChunk - chunk_.size());
    chunk_.append(data.substr(0, n));
    data.remove_prefix(n);
  }
  return {};
}

// Seals what is left, even if that is nothing, so an empty stream still gets its marked last
// chunk. A repeated call writes nothing.
Status AgeWriter::close() {
  if (closed_) return {};
  closed_ = true;
  return sealChunk(true);
}

}  // namespace kelto
