#include "packs/pack_job.hpp"

#include <exception>

#include "packs/pack_codec.hpp"

namespace kelp {

PackOutcome encode_pack(PackJob job, const PackSettings& settings, ByteVector output) {
  PackOutcome outcome{.pack = job.pack, .content = std::move(job.content)};
  try {
    const auto form = compress_plain_pack(*outcome.content, settings.pack_level, output);
    if (!form) {
      outcome.error = form.error();
    } else if (*form == PlainPackForm::StorePlain) {
      outcome.raw = true;
    }
  } catch (const std::exception& e) {
    outcome.error = Error(std::string("pack compression failed: ") + e.what());
  }
  outcome.frame = std::move(output);
  return outcome;
}

}  // namespace kelp
