// The process-wide prober lives in its own file so that code using only Prober does not link the
// process runner.
#include "daemon/internal/posture/posture.h"
#include "platform/sys/process.h"

namespace tavren::posture {

namespace {
Prober& Default() {
  static Prober prober(sys::NewProcessRunner());
  return prober;
}
}  // namespace

Result Collect() { return Default().Collect(); }

nlohmann::json MergeInto(const std::optional<nlohmann::json>& postures) { return Default().MergeInto(postures); }

}  // namespace tavren::posture
