#pragma once
// What the media layer throws: the library's own description of the failure,
// prefixed with the step that failed.
#include <stdexcept>
#include <string>

namespace mirel::platform::media {

class MediaError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace mirel::platform::media
