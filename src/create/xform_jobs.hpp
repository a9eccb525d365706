// Which files of a create run go to the background transformer: candidates by
// extension and size, and, when zip files are enabled, the loose-file matching
// that picks the zip files worth transforming in "auto" mode and marks members
// equal to loose files for alignment.
#pragma once

#include <vector>

#include "create/walk.hpp"
#include "xform/recompress.hpp"
#include "xform/transform.hpp"
#include "xform/transformer.hpp"

namespace kelp::create {

struct TransformPlan {
  std::vector<xform::XformJob> jobs;  // ascending index: the file's place in the walk list
  xform::LooseMatcher loose;
};

// The transform jobs among `list` for `recompress`. Regular files of 64 bytes to
// 128 MiB whose extension belongs to an enabled kind are candidates (disk images
// never are). Zip candidates in auto mode become jobs only when at least half of
// their deflated member bytes are loose files of the run (same size and CRC-32).
// Files that cannot be read count as having no members and no content.
[[nodiscard]] TransformPlan plan_transforms(const std::vector<WalkEntry>& list, const xform::Recompress& recompress);

}  // namespace kelp::create
