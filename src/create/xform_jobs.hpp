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

namespace kelp {

struct TransformPlan {
  std::vector<XformJob> jobs;  // ascending index: the file's place in the walk list
  LooseMatcher loose;
};

// The transform jobs among `list` for `recompress`. Regular files of 64 bytes to
// 128 MiB whose extension belongs to an enabled kind are candidates (disk images
// never are). Zip candidates in auto mode become jobs only when at least half of
// their deflated member bytes are loose files of the run (same size and CRC-32).
// Files that cannot be read count as having no members and no content.
[[nodiscard]] TransformPlan plan_transforms(const std::vector<WalkEntry>& list, const Recompress& recompress);

}  // namespace kelp
