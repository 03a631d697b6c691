/*
 * Turns audio samples into log-mel frames by plain matrix products. Both the batch and the
 * streaming entry point first build a buffer whose frames all lie inside it, then hand it to
 * melOfFrames, which gathers and windows the frames, projects them on the cosine and sine basis,
 * and passes the power on for band summing and log scaling. The two differ in how they pad and in
 * what happens to leftover samples. The window, basis and filters are built together on first use
 * and then shared read-only.
 */
#include "voxtral/log_mel.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>

#include "mlx/ops.h"
#include "mlx/transforms.h"
#include "whisper/log_mel.h"

namespace mirel::voxtral {

namespace mx = mlx::core;

namespace {

// 2π as the single-precision number nearest to it, as the model's own front
// end computes its window and basis.
constexpr double kTwoPi = static_cast<double>(6.2831855f);
// Half a window, 200 samples, so that the first frame is centred on sample 0.
constexpr int kCentrePadding = kMelWindow / 2;
// Lengths become int shapes and int32 gather indices. The 800 samples kept back leave room for the
// 400 zeros that centring adds.
constexpr std::int64_t kMaxSamples = std::numeric_limits<std::int32_t>::max() - 2 * kMelWindow;

// The scalar zeros only stand in until constants() fills the fields, because mx::array has no
// default constructor.
struct Constants {
  mx::array window = mx::array(0.0f);
  std::pair<mx::array, mx::array> basis{mx::array(0.0f), mx::array(0.0f)};
  mx::array filters = mx::array(0.0f);
};

// If building throws, call_once leaves the flag unset and the next caller tries again, so a normal
// return means that every field is filled.
const Constants& constants() {
  static std::once_flag once;
  static Constants* c = nullptr;  // never released: arrays outlive every caller
  std::call_once(once, [] {
    c = new Constants;
    std::vector<float> window(kMelWindow);
    // Periodic Hann window: the divisor is 400, not 399, so entry 0 is 0, entry 200 is about 1 and
    // entry 399 is not quite 0.
    for (int i = 0; i < kMelWindow; ++i)
      window[i] = static_cast<float>(0.5 * (1.0 - std::cos(i * kTwoPi / kMelWindow)));
    // The angle (k n)(-2π)/400 is taken whole, not reduced modulo 400, as the
    // model's front end does; double precision keeps it exact before rounding.
    std::vector<float> cosine(static_cast<std::size_t>(kMelBins) * kMelWindow);
    std::vector<float> sine(cosine.size());
    for (int k = 0; k < kMelBins; ++k)
      for (int n = 0; n < kMelWindow; ++n) {
        // Casting k first makes the whole product double. For k = 1, n = 100 the angle is about
        // -π/2, so the cosine is about 0 and the sine about -1.
        const double angle = static_cast<double>(k) * n * -kTwoPi / kMelWindow;
        // Row-major, one row per bin: k = 2, n = 5 lands at 805, as the [201, 400] shape below
        // expects.
        cosine[static_cast<std::size_t>(k) * kMelWindow + n] = static_cast<float>(std::cos(angle));
        sine[static_cast<std::size_t>(k) * kMelWindow + n] = static_cast<float>(std::sin(angle));
      }
    const std::vector<float> filters = whisper::melFilters(kMelBands);
    c->window = mx::array(window.data(), {kMelWindow}, mx::float32);
    c->basis = {mx::array(cosine.data(), {kMelBins, kMelWindow}, mx::float32),
                mx::array(sine.data(), {kMelBins, kMelWindow}, mx::float32)};
    // The shape is taken on trust from the pointer, so the vector must hold 128 * 201 = 25728
    // values, band by band.
    c->filters = mx::array(filters.data(), {kMelBands, kMelBins}, mx::float32);
    mx::eval({c->window, c->basis.first, c->basis.second, c->filters});
  });
  return *c;
}

// Works on the 64-bit count, so it has to run before any length is cast to int.
void checkLength(std::int64_t samples, const char* what) {
  if (samples > kMaxSamples)
    throw std::invalid_argument(std::string(what) + ": " + std::to_string(samples) + " samples are more than the " +
                                std::to_string(kMaxSamples) + " the front end can frame");
}

// Keeps the 128 bands with no frames, so callers can still join it to other results along the
// frame axis.
mx::array emptyMel() { return mx::zeros({kMelBands, 0}, mx::float32); }

// Frames of `buffer` starting every hop, none padded, to the spectrogram.
mx::array melOfFrames(const mx::array& buffer, int frames) {
  const auto& [cosine, sine] = constants().basis;
  // The caller must have made sure that (frames - 1) * 160 + 400 does not exceed the buffer's
  // length.
  const mx::array x = voxtralFrames(buffer, frames);
  // [frames, 400] times [400, 201] gives one row of 201 bins per frame.
  const mx::array re = mx::matmul(x, mx::transpose(cosine));
  const mx::array im = mx::matmul(x, mx::transpose(sine));
  return voxtralLogMelFromPower(mx::add(mx::square(re), mx::square(im)));
}

}  // namespace

const mx::array& voxtralHannWindow() { return constants().window; }
const std::pair<mx::array, mx::array>& voxtralDFTBasis() { return constants().basis; }
const mx::array& voxtralMelFilters() { return constants().filters; }

// The result is left silence, samples, alignment zeros, right silence. With 3000 samples, 1 left
// and 2 right token, alignment adds 840 and the total is 1280 + 3000 + 840 + 2560 = 7680, or 6
// tokens.
std::vector<float> voxtralPadAudio(std::span<const float> samples, std::int64_t leftTokens, std::int64_t rightTokens) {
  for (const auto& [name, value] : {std::pair{"left", leftTokens}, std::pair{"right", rightTokens}})
    if (value < 0)
      throw std::invalid_argument(std::string("voxtralPadAudio: the ") + name + " token count must not be negative (got " +
                                  std::to_string(value) + ")");
  const auto count = static_cast<std::int64_t>(samples.size());
  // A count that is already a multiple of 1280, 0 included, gets no extra token.
  const std::int64_t align = count % kSamplesPerToken == 0 ? 0 : kSamplesPerToken - count % kSamplesPerToken;
  constexpr std::int64_t kMaxTokens = kMaxSamples / kSamplesPerToken;
  // Each term is bounded by itself before the sum is formed, so huge token counts cannot overflow
  // the 64-bit arithmetic.
  if (leftTokens > kMaxTokens || rightTokens > kMaxTokens || count > kMaxSamples ||
      (count + align) / kSamplesPerToken + leftTokens + rightTokens > kMaxTokens)
    throw std::invalid_argument("voxtralPadAudio: " + std::to_string(count) + " samples with " +
                                std::to_string(leftTokens) + " + " + std::to_string(rightTokens) +
                                " tokens of padding exceed the front end's length limit");
  const std::int64_t offset = leftTokens * kSamplesPerToken;
  std::vector<float> padded(static_cast<std::size_t>(offset + count + align + rightTokens * kSamplesPerToken), 0.0f);
  std::copy(samples.begin(), samples.end(), padded.begin() + offset);
  return padded;
}

mx::array voxtralFrames(const mx::array& signal, int frameCount) {
  const mx::array starts = mx::multiply(mx::arange(frameCount, mx::int32), mx::array(kMelHop, mx::int32));
  // Broadcasting [F, 1] against [1, 400] makes entry (f, n) equal f * 160 + n: row 2 reads samples
  // 320 to 719.
  const mx::array idx = mx::add(mx::reshape(starts, {frameCount, 1}),
                                mx::reshape(mx::arange(kMelWindow, mx::int32), {1, kMelWindow}));
  return mx::multiply(mx::take(signal, idx), mx::reshape(voxtralHannWindow(), {1, kMelWindow}));
}

mx::array voxtralLogMelFromPower(const mx::array& power) {
  mx::array mel = mx::matmul(power, mx::transpose(voxtralMelFilters()));
  // Zero power would give minus infinity, so it is raised to 1e-10 first, which gives -10 and then
  // the -6.5 floor.
  mel = mx::log10(mx::maximum(mel, mx::array(1e-10f)));
  mel = mx::maximum(mel, mx::array(-6.5f));
  // A band power of 1 has logarithm 0 and comes out as 1.
  mel = mx::divide(mx::add(mel, mx::array(4.0f)), mx::array(4.0f));
  return mx::transpose(mel);
}

mx::array voxtralLogMel(std::span<const float> samples) {
  const auto count = static_cast<std::int64_t>(samples.size());
  checkLength(count, "voxtralLogMel");
  // Centring puts 200 zeros at either end; of the count / 160 + 1 frames that
  // gives, the last is dropped, so it is never computed.
  const int frames = static_cast<int>(count / kMelHop);
  // Fewer than 160 samples make no frame.
  if (frames == 0) return emptyMel();
  std::vector<float> padded(samples.size() + 2 * kCentrePadding, 0.0f);
  std::copy(samples.begin(), samples.end(), padded.begin() + kCentrePadding);
  // The array copies the samples, so the lazy result may outlive `padded`.
  const mx::array buffer(padded.data(), {static_cast<int>(padded.size())}, mx::float32);
  return melOfFrames(buffer, frames);
}

VoxtralStreamingMel voxtralStreamingLogMel(std::span<const float> samples,
                                           const std::optional<std::vector<float>>& tail) {
  std::vector<float> buffer;
  // An absent tail and an empty one differ: only the absent one starts the stream with zeros.
  const std::size_t head = tail ? tail->size() : kCentrePadding;
  checkLength(static_cast<std::int64_t>(head) + static_cast<std::int64_t>(samples.size()), "voxtralStreamingLogMel");
  buffer.reserve(head + samples.size());
  if (tail)
    buffer.assign(tail->begin(), tail->end());
  else
    buffer.assign(kCentrePadding, 0.0f);
  buffer.insert(buffer.end(), samples.begin(), samples.end());

  const auto n = static_cast<std::int64_t>(buffer.size());
  // The first 160 samples of a stream make a buffer of 360, so no frame comes out and all 360 go
  // back as the tail. Another 160 make 520, enough for one frame.
  if (n < kMelWindow) return {emptyMel(), std::move(buffer)};
  const auto frames = static_cast<int>((n - kMelWindow) / kMelHop + 1);
  // Start of the first frame not yet computed. For n = 1000 there are 600 / 160 + 1 = 4 frames,
  // 640 samples are consumed and 360 remain. The remainder overlaps the last frame, so it must be
  // kept although it was already read.
  const std::size_t consumed = static_cast<std::size_t>(frames) * kMelHop;
  std::vector<float> next(buffer.begin() + static_cast<std::ptrdiff_t>(consumed), buffer.end());
  const mx::array array(buffer.data(), {static_cast<int>(n)}, mx::float32);
  return {melOfFrames(array, frames), std::move(next)};
}

}  // namespace mirel::voxtral
