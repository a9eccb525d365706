#include "create/open_pack.hpp"

#include <memory>

namespace kelp {

OpenPack::OpenPack(const CreateSettings& settings, Packer& packer) : settings_(settings), packer_(packer) {
  buffer_.reserve(settings_.pack_bytes);
}

Result<void> OpenPack::make_room(std::size_t payload_len) {
  if (!buffer_.empty() && buffer_.size() + payload_len > settings_.pack_bytes) return seal();
  return {};
}

Bytes OpenPack::append(Bytes payload, const SuperFeatures& features) {
  const std::size_t at = buffer_.size();
  append_bytes(buffer_, payload);
  if (settings_.ref_packs_on && features.valid) features_.insert(features_.end(), features.sf.begin(), features.sf.begin() + 3);
  return Bytes(buffer_).subspan(at);
}

Result<void> OpenPack::seal() {
  if (buffer_.empty()) return {};
  // Choosing an earlier, similar pack from `features_` to compress this one against
  // belongs here, before the job is submitted; today every pack is compressed on
  // its own.
  features_.clear();
  auto content = std::make_shared<const ByteVector>(std::move(buffer_));
  buffer_ = packer_.spare_buffer();
  buffer_.reserve(settings_.pack_bytes);
  KELP_TRY(packer_.submit(number_, std::move(content)));
  ++number_;
  return {};
}

}  // namespace kelp
