#include "recorder/line_codec.h"

#include <absl/strings/escaping.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "base/format.h"

namespace kavex::recorder {

namespace {

base::Error ZlibError(const z_stream& z, int code) { return base::Error::New(z.msg != nullptr ? z.msg : zError(code)); }

// One compressor per thread, reset for every line: setting up a fresh one
// (some 256 KiB of tables and window) costs far more than compressing a line.
class ThreadDeflater {
 public:
  ~ThreadDeflater() { Discard(); }
  // Makes the stream ready for a new gzip member; the zlib code.
  int Acquire() {
    if (ready_) return deflateReset(&z);
    // Window bits 15 + 16: a gzip member with zlib's default header (no
    // name, no comment, mtime 0).
    const int ret = deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    ready_ = ret == Z_OK;
    return ret;
  }
  // Drops a stream left in an unknown state by a failure.
  void Discard() {
    if (ready_) deflateEnd(&z);
    ready_ = false;
    z = z_stream{};
  }

  z_stream z{};

 private:
  bool ready_ = false;
};

// Runs deflate with `flush` until it has consumed its input and, for the
// flushing modes, written everything out. Returns the zlib code of a failure
// or Z_OK.
int Deflate(z_stream& z, std::string& out, int flush) {
  for (;;) {
    const size_t used = out.size();
    out.resize(used + 4096 + z.avail_in + z.avail_in / 1000);
    const size_t room = out.size() - used;
    z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    z.avail_out = static_cast<uInt>(room);
    const int ret = deflate(&z, flush);
    out.resize(used + (room - z.avail_out));
    if (ret == Z_STREAM_ERROR) return ret;
    if (flush == Z_FINISH) {
      if (ret == Z_STREAM_END) return Z_OK;
      if (ret != Z_OK && ret != Z_BUF_ERROR) return ret;
      continue;
    }
    // Done once the input is consumed and deflate left output room unused.
    if (z.avail_in == 0 && z.avail_out != 0) return Z_OK;
  }
}

}  // namespace

base::Result<std::string> compressLine(std::string_view document) {
  thread_local ThreadDeflater d;
  if (int ret = d.Acquire(); ret != Z_OK) {
    base::Error err = ZlibError(d.z, ret);
    d.Discard();
    return base::Wrap(err, "could not compress a line to the file");
  }
  auto fail = [&](int ret, std::string_view context) {
    base::Error err = base::Wrap(ZlibError(d.z, ret), context);
    d.Discard();
    return err;
  };

  std::string gz;
  gz.reserve(document.size() / 2 + 64);
  d.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(document.data()));
  d.z.avail_in = static_cast<uInt>(document.size());
  if (int ret = Deflate(d.z, gz, Z_NO_FLUSH); ret != Z_OK) return fail(ret, "could not compress a line to the file");
  if (int ret = Deflate(d.z, gz, Z_SYNC_FLUSH); ret != Z_OK) return fail(ret, "could not write a line to the file");
  if (int ret = Deflate(d.z, gz, Z_FINISH); ret != Z_OK) {
    return fail(ret, "could not close the writing point a line of the file");
  }
  d.z.next_in = nullptr;  // the document is the caller's
  return absl::Base64Escape(gz);
}

namespace {

// The 6-bit value of each character of the standard Base64 alphabet; 0xff
// for every other byte.
constexpr std::array<uint8_t, 256> kBase64Values = [] {
  std::array<uint8_t, 256> values{};
  values.fill(0xff);
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (uint8_t i = 0; i < 64; i++) values[static_cast<uint8_t>(alphabet[i])] = i;
  return values;
}();

base::Error IllegalBase64(size_t at) {
  return base::Wrap(base::Errorf("illegal base64 data at input byte %d", at),
                    "file corrupted: could not decode a line");
}

// The size of the last member's document as its trailer gives it (ISIZE,
// modulo 2^32): a hint for the output buffer, never trusted.
size_t TrailerSize(std::string_view gz) {
  if (gz.size() < 18) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(gz.data() + gz.size() - 4);
  return static_cast<size_t>(p[0]) | static_cast<size_t>(p[1]) << 8 | static_cast<size_t>(p[2]) << 16 |
         static_cast<size_t>(p[3]) << 24;
}

}  // namespace

LineDecoder::LineDecoder() = default;

LineDecoder::~LineDecoder() {
  if (zReady_) inflateEnd(&z_);
}

void LineDecoder::Reserve(size_t size) {
  if (size <= docCapacity_ && doc_) return;
  auto bigger = std::make_unique<char[]>(size + kDocumentPadding);
  if (docSize_ > 0) std::memcpy(bigger.get(), doc_.get(), docSize_);
  doc_ = std::move(bigger);
  docCapacity_ = size;
}

// Standard alphabet, length a multiple of 4, '=' only as the final padding
// (one or two); the bits a final group leaves over may be anything.
base::Error LineDecoder::DecodeBase64(std::string_view line) {
  size_t end = line.size();
  if (end >= 1 && line[end - 1] == '=') end--;
  if (end >= 1 && end + 1 == line.size() && line[end - 1] == '=') end--;
  const auto* in = reinterpret_cast<const unsigned char*>(line.data());
  gz_.resize(end / 4 * 3 + 2);
  auto* out = reinterpret_cast<unsigned char*>(gz_.data());
  size_t i = 0;
  for (; i + 4 <= end; i += 4) {
    const uint32_t a = kBase64Values[in[i]], b = kBase64Values[in[i + 1]], c = kBase64Values[in[i + 2]],
                   d = kBase64Values[in[i + 3]];
    if ((a | b | c | d) & 0x80) {
      for (size_t j = i;; j++) {
        if (kBase64Values[in[j]] == 0xff) return IllegalBase64(j);
      }
    }
    const uint32_t v = a << 18 | b << 12 | c << 6 | d;
    out[0] = static_cast<unsigned char>(v >> 16);
    out[1] = static_cast<unsigned char>(v >> 8);
    out[2] = static_cast<unsigned char>(v);
    out += 3;
  }
  for (size_t j = i; j < end; j++) {
    if (kBase64Values[in[j]] == 0xff) return IllegalBase64(j);
  }
  if (line.size() % 4 != 0) return IllegalBase64(line.size());
  // What is left is a group of two or three characters before the padding.
  if (end - i >= 2) {
    const uint32_t v = kBase64Values[in[i]] << 18 | kBase64Values[in[i + 1]] << 12 |
                       (end - i == 3 ? kBase64Values[in[i + 2]] << 6 : 0);
    *out++ = static_cast<unsigned char>(v >> 16);
    if (end - i == 3) *out++ = static_cast<unsigned char>(v >> 8);
  }
  gz_.resize(static_cast<size_t>(out - reinterpret_cast<unsigned char*>(gz_.data())));
  return {};
}

base::Error LineDecoder::Inflate() {
  docSize_ = 0;
  if (gz_.empty()) {
    return base::Wrap(base::Error::New("no gzip data"), "file corrupted: could not decompress a line");
  }
  if (!zReady_) {
    z_ = z_stream{};
    const int init = inflateInit2(&z_, 15 + 16);  // gzip members only
    if (init != Z_OK) return base::Wrap(ZlibError(z_, init), "file corrupted: could not decompress a line");
    zReady_ = true;
  } else {
    inflateReset(&z_);
  }
  gz_header header{};
  inflateGetHeader(&z_, &header);
  bool first_member = true;

  // A failure while the first member's header is still being read is a
  // header failure; anything later is a failure of the data.
  auto failure = [&](base::Error cause) {
    if (first_member && header.done != 1) return base::Wrap(cause, "file corrupted: could not decompress a line");
    return base::Wrap(cause, "file corrupted: could not read the decompressed line");
  };
  // One byte more than a document may hold tells a document too long.
  constexpr size_t kLimit = kMaxDocumentSize + 1;
  Reserve(std::min(kLimit, std::max({TrailerSize(gz_) + 1, gz_.size() * 4, size_t{4096}})));

  z_.next_in = reinterpret_cast<Bytef*>(gz_.data());
  z_.avail_in = static_cast<uInt>(gz_.size());
  for (;;) {
    if (docSize_ == docCapacity_) {
      if (docCapacity_ >= kLimit) break;
      Reserve(std::min(kLimit, docCapacity_ * 2));
    }
    z_.next_out = reinterpret_cast<Bytef*>(doc_.get() + docSize_);
    z_.avail_out = static_cast<uInt>(docCapacity_ - docSize_);
    const int ret = inflate(&z_, Z_NO_FLUSH);
    docSize_ = docCapacity_ - z_.avail_out;
    if (ret == Z_STREAM_END) {
      if (z_.avail_in == 0) break;
      // Another member follows.
      first_member = false;
      inflateReset(&z_);
      continue;
    }
    if (ret == Z_OK) continue;
    if (ret == Z_BUF_ERROR && z_.avail_in == 0) return failure(base::Error::New("unexpected EOF"));
    if (ret == Z_BUF_ERROR) continue;  // only the output was full
    return failure(ZlibError(z_, ret));
  }
  if (docSize_ > kMaxDocumentSize) {
    return base::Wrap(base::Errorf("the document is longer than %d bytes", kMaxDocumentSize),
                      "file corrupted: could not read the decompressed line");
  }
  std::memset(doc_.get() + docSize_, 0, kDocumentPadding);
  return {};
}

base::Result<std::string_view> LineDecoder::Decode(std::string_view line) {
  if (base::Error err = DecodeBase64(line)) return err;
  if (base::Error err = Inflate()) return err;
  return std::string_view(doc_.get(), docSize_);
}

base::Result<std::string> decompress(std::string_view line) {
  thread_local LineDecoder decoder;
  auto doc = decoder.Decode(line);
  if (!doc.ok()) return doc.error();
  return std::string(*doc);
}

}  // namespace kavex::recorder
