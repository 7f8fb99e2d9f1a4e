// Inflating the gzip streams that the control server may send as binary frames.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace tavren::websocket {

// Errors of Gunzip: the stream does not start like gzip (the reader cannot be created), or the
// stream is corrupt, truncated or inflates to more than maxSize bytes.
struct GunzipError {
  bool header = false;  // true: not a gzip stream at all
  Error err;
};

// Inflates a whole gzip stream (several members in a row are read as one stream). Output beyond
// maxSize is refused before it is allocated, so a small frame cannot make the daemon hold gigabytes.
bool Gunzip(std::string_view in, size_t maxSize, std::string& out, GunzipError& error);

}  // namespace tavren::websocket
