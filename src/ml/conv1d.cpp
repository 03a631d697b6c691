#include "ml/conv1d.h"

#include <cmath>
#include <stdexcept>

#include "mlx/ops.h"
#include "mlx/random.h"

namespace mirel::ml {

Conv1d::Conv1d(int inputChannels, int outputChannels, int kernelSize, int stride, int padding, bool bias)
    : stride_(stride),
      padding_(padding),
      weight_(mx::random::uniform(-1.0f / std::sqrt(float(inputChannels * kernelSize)),
                                  1.0f / std::sqrt(float(inputChannels * kernelSize)),
                                  {outputChannels, kernelSize, inputChannels})) {
  if (inputChannels <= 0 || outputChannels <= 0 || kernelSize <= 0 || stride <= 0 || padding < 0)
    throw std::invalid_argument("Conv1d needs positive channels, kernel and stride and a non-negative padding");
  registerParameter("weight", weight_);
  if (bias) {
    bias_ = mx::zeros({outputChannels});
    registerParameter("bias", *bias_);
  }
}

mx::array Conv1d::operator()(const mx::array& x) const {
  mx::array y = mx::conv1d(x, weight_, stride_, padding_);
  return bias_ ? mx::add(y, *bias_) : y;
}

}  // namespace mirel::ml
