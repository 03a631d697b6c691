#pragma once
// A tokenizer that cannot be built from what it was given.
#include <stdexcept>

namespace mirel::text {

class TokenizerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace mirel::text
