#pragma once
// The one error type of weight loading: a file that cannot be parsed, or a
// checkpoint that does not fit the module tree. The text names the file or
// the parameter and says what was expected against what was found.
#include <stdexcept>
#include <string>

namespace mirel::ml {

class LoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace mirel::ml
