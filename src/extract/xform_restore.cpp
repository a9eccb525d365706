#include "extract/xform_restore.hpp"

#include <string>

#include "support/text.hpp"

namespace kelp::extract {
namespace {

// The transform decoders are not part of kelp yet. Writing the stored stream
// instead of the original would hand the user a different file, so such members
// are refused outright.
std::unexpected<Error> not_available(const std::string& member) {
  return fail(member + ": restoring transformed members is not available yet");
}

}  // namespace

Result<void> restore_transformed(const Archive&, std::span<const TransformJob> jobs, std::uint64_t) {
  for (const TransformJob& job : jobs) {
    if (job.active) return not_available(job.output.string());
  }
  return {};
}

Result<void> verify_transformed(const Archive& archive) {
  if (archive.index.xforms.empty()) return {};
  return not_available(lossy_utf8(archive.index.entries[archive.index.xforms.front().file].path));
}

}  // namespace kelp::extract
