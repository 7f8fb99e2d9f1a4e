/*
 * Inflates a gzip buffer in steps of up to 16 KiB, checking the size limit after each, and leaves
 * out empty on every failure.
 */
#include "daemon/internal/websocket/gzip.h"

#include <zlib.h>

#include "platform/base/format.h"

namespace tavren::websocket {

bool Gunzip(std::string_view in, size_t maxSize, std::string& out, GunzipError& error) {
  out.clear();
  if (in.size() < 10 || static_cast<unsigned char>(in[0]) != 0x1f || static_cast<unsigned char>(in[1]) != 0x8b ||
      static_cast<unsigned char>(in[2]) != 8) {
    error = {true, Error::New("gzip: invalid header", ErrorKind::kInvalid)};
    return false;
  }
  z_stream zs{};
  // Adding 16 to MAX_WBITS makes zlib expect a gzip wrapper instead of a zlib one.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
    error = {true, Error::New("gzip: cannot start decompressor", ErrorKind::kIO)};
    return false;
  }
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  char buf[16384];
  bool ok = false;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    int rc = inflate(&zs, Z_NO_FLUSH);
    size_t produced = sizeof buf - zs.avail_out;
    // Checked before appending: with maxSize 20000, a first full buffer of 16384 bytes is kept,
    // and a second, making 32768, is refused.
    if (out.size() + produced > maxSize) {
      error = {false, base::KindErrorf(ErrorKind::kInvalid, "gzip: decompressed message exceeds %d bytes", maxSize)};
      break;
    }
    out.append(buf, produced);
    if (rc == Z_STREAM_END) {
      // Input left after a member must be another member, so other trailing bytes fail the whole
      // call.
      if (zs.avail_in == 0) {
        ok = true;
        break;
      }
      // Another member follows.
      if (inflateReset(&zs) != Z_OK) {
        error = {false, Error::New("gzip: invalid member", ErrorKind::kInvalid)};
        break;
      }
      continue;
    }
    if (rc == Z_OK) continue;
    // The input ended in the middle of a member.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      error = {false, Error::New("unexpected EOF", ErrorKind::kIO)};
      break;
    }
    error = {false, base::KindErrorf(ErrorKind::kInvalid, "gzip: %s", zs.msg ? zs.msg : "invalid data")};
    break;
  }
  inflateEnd(&zs);
  if (!ok) out.clear();
  return ok;
}

}  // namespace tavren::websocket
