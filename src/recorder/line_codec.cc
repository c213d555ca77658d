#include "recorder/line_codec.h"

#include <absl/strings/escaping.h>
#include <zlib.h>

#include <cstring>

#include "base/format.h"

namespace kavex::recorder {

namespace {

base::Error ZlibError(const z_stream& z, int code) { return base::Error::New(z.msg != nullptr ? z.msg : zError(code)); }

// Standard alphabet, length a multiple of 4, '=' only as the final padding:
// the lenient decoder below would also take spaces and missing padding.
base::Error CheckBase64(std::string_view text) {
  auto alphabet = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  };
  size_t end = text.size();
  if (end >= 1 && text[end - 1] == '=') end--;
  if (end >= 1 && end + 1 == text.size() && text[end - 1] == '=') end--;
  for (size_t i = 0; i < end; i++) {
    if (!alphabet(text[i])) return base::Errorf("illegal base64 data at input byte %d", i);
  }
  if (text.size() % 4 != 0) return base::Errorf("illegal base64 data at input byte %d", text.size());
  return {};
}

// Owns an inflate stream; releases it on every way out.
struct Inflater {
  z_stream z{};
  bool open = false;
  ~Inflater() {
    if (open) inflateEnd(&z);
  }
};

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

base::Result<std::string> decompress(std::string_view line) {
  if (base::Error err = CheckBase64(line); !err.ok()) {
    return base::Wrap(err, "file corrupted: could not decode a line");
  }
  std::string gz;
  if (!absl::Base64Unescape(absl::string_view(line.data(), line.size()), &gz)) {
    return base::Wrap(base::Error::New("illegal base64 data"), "file corrupted: could not decode a line");
  }
  if (gz.empty()) {
    return base::Wrap(base::Error::New("no gzip data"), "file corrupted: could not decompress a line");
  }

  Inflater in;
  const int init = inflateInit2(&in.z, 15 + 16);  // gzip members only
  if (init != Z_OK) return base::Wrap(ZlibError(in.z, init), "file corrupted: could not decompress a line");
  in.open = true;
  gz_header header{};
  inflateGetHeader(&in.z, &header);
  bool first_member = true;

  // A failure while the first member's header is still being read is a
  // header failure; anything later is a failure of the data.
  auto failure = [&](base::Error cause) {
    if (first_member && header.done != 1) return base::Wrap(cause, "file corrupted: could not decompress a line");
    return base::Wrap(cause, "file corrupted: could not read the decompressed line");
  };

  std::string out;
  out.reserve(gz.size() * 4);
  in.z.next_in = reinterpret_cast<Bytef*>(gz.data());
  in.z.avail_in = static_cast<uInt>(gz.size());
  for (;;) {
    const size_t used = out.size();
    out.resize(used + 16384);
    in.z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    in.z.avail_out = 16384;
    const int ret = inflate(&in.z, Z_NO_FLUSH);
    out.resize(used + (16384 - in.z.avail_out));
    if (ret == Z_STREAM_END) {
      if (in.z.avail_in == 0) return out;
      // Another member follows.
      first_member = false;
      inflateReset(&in.z);
      continue;
    }
    if (ret == Z_OK) continue;
    if (ret == Z_BUF_ERROR && in.z.avail_in == 0) return failure(base::Error::New("unexpected EOF"));
    if (ret == Z_BUF_ERROR) continue;  // only the output was full
    return failure(ZlibError(in.z, ret));
  }
}

}  // namespace kavex::recorder
