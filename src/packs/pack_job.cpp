#include "packs/pack_job.hpp"

#include "packs/pack_codec.hpp"
#include "packs/pack_source.hpp"

namespace kelp::packs {
namespace {

// The content of a written reference pack read back through `reader`, filters
// kept, as its dependants need them (a reference never has a reference of its
// own, so it decodes alone).
Result<SharedBytes> read_back(int reader, std::uint32_t pack, const archive::PackEntry& entry) {
  PackContent content =
      KELP_TRY(read_pack(PackStore::file(reader), {.number = pack, .entry = entry}, PackForm::Filtered));
  return std::make_shared<const ByteVector>(std::move(content).release());
}

// The reference content of `job`, or null when it has none or cannot be read
// back; a content read back is also kept in `outcome`.
SharedBytes reference_content(const PackJob& job, const PackSettings& settings, PackOutcome& outcome) {
  if (const auto* memory = std::get_if<RefInMemory>(&job.reference)) return memory->content;
  const auto* reread = std::get_if<RefReread>(&job.reference);
  if (reread == nullptr) return nullptr;
  auto content = read_back(settings.archive_reader, job.reference_pack, reread->entry);
  if (!content) return nullptr;
  outcome.read_back = *content;
  return *content;
}

Result<void> encode_into(const PackJob& job, const PackSettings& settings, ByteVector& output, PackOutcome& outcome) {
  if (const SharedBytes reference = reference_content(job, settings, outcome)) {
    if (KELP_TRY(compress_dependent_pack(*job.content, *reference, settings.dependent_level, output))) {
      outcome.reference_used = job.reference_pack;
      return {};
    }
  }
  outcome.raw = KELP_TRY(compress_plain_pack(*job.content, settings.pack_level, output)) == PlainPackForm::StorePlain;
  return {};
}

}  // namespace

PackOutcome encode_pack(PackJob job, const PackSettings& settings, ByteVector output) {
  PackOutcome outcome{.pack = job.pack,
                      .content = job.content,
                      .tried = !std::holds_alternative<RefNone>(job.reference),
                      .reference_pack = job.reference_pack};
  if (auto encoded = encode_into(job, settings, output, outcome); !encoded) outcome.error = std::move(encoded.error());
  outcome.frame = std::move(output);
  return outcome;
}

}  // namespace kelp::packs
