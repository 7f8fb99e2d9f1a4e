// One frame read from the control connection: inflated when it is binary, parsed, and handed to the
// handler of its type. Everything the frame needed is freed when handleFrame returns, so that the read
// loop can give a large frame's memory back to the system.
#include <malloc.h>

#include "daemon/internal/logger/logger.h"
#include "daemon/internal/websocket/client.h"
#include "daemon/internal/websocket/gzip.h"
#include "platform/base/guard.h"

namespace tavren::websocket {

namespace log = tavren::logger;

// malloc_trim only reports whether memory went back to the system; either is fine.
void ReleaseFreedMemory() { (void)::malloc_trim(0); }

Option WithMemoryRelease(std::function<void()> release) {
  return [r = std::move(release)](Client& c) { c.releaseMemory_ = r; };
}

size_t Client::handleFrame(Conn::ReadResult r) {
  std::string inflated;
  std::string_view text = r.payload;
  if (r.binary) {
    GunzipError gzErr;
    if (!Gunzip(r.payload, timing_.maxInflatedMessage, inflated, gzErr)) {
      if (gzErr.header) log::Error("websocket: failed to create gzip reader: %v", gzErr.err);
      else log::Error("websocket: failed to decompress message: %v", gzErr.err);
      return inflated.size();
    }
    text = inflated;
  }
  auto msg = ParseWSMessage(text);
  if (!msg.ok()) {
    log::Error("websocket: failed to parse message: %v", msg.error());
    return text.size();
  }
  setConfigVersion(msg->ConfigVersion);

  std::shared_lock hl(handlersMux_);
  auto it = handlers_.find(msg->Type);
  if (it == handlers_.end()) return text.size();
  {
    std::unique_lock pl(processingMux_);
    processingMessage_ = true;
  }
  processingWg_.Add(1);
  // A handler that throws ends the handling of this message, never the read loop or the process.
  base::Guard("websocket handler " + msg->Type, [&] { it->second(*msg); });
  processingWg_.Done();
  {
    std::unique_lock pl(processingMux_);
    processingMessage_ = false;
  }
  return text.size();
}

}  // namespace tavren::websocket
