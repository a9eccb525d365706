// Messages of the corpus fixtures, put together from pieces of any streamable
// type: text("piece ", 3, " at ", offset).
#pragma once

#include <sstream>
#include <string>

namespace kelp::quillon::corpus {

template <class... Pieces>
std::string text(const Pieces&... pieces) {
  std::ostringstream out;
  (out << ... << pieces);
  return out.str();
}

}  // namespace kelp::quillon::corpus
