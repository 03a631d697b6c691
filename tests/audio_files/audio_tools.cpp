/*
 * Runs shell commands for the audio tests and measures signals. ffmpeg and ffprobeStream build a
 * command line and pass it to runCommand, which waits for the child and returns its exit code and
 * output; paths must go through shellQuote first. toneFraction compares one frequency's amplitude
 * with the overall level from rms, so loudness cancels out.
 */
#include "audio_files/audio_tools.h"

#include <cmath>
#include <cstdio>
#include <numbers>
#include <sys/wait.h>

namespace mirel::test {

CommandResult runCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) result.output.append(buffer, n);
  const int status = ::pclose(pipe);
  // Death by signal gives -1, the same as a failed popen, so only 0 means success.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string shellQuote(const std::filesystem::path& p) {
  std::string quoted = "'";
  for (char c : p.string()) {
    // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
    // quote and reopens it: it's becomes 'it'\''s'.
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  return quoted + "'";
}

bool ffmpeg(const std::string& args) {
  return runCommand("ffmpeg -nostdin -hide_banner -v error -y " + args + " 2>&1").status == 0;
}

std::string ffprobeStream(const std::filesystem::path& file, const std::string& field) {
  CommandResult r = runCommand("ffprobe -v error -select_streams a:0 -show_entries stream=" + field +
                               " -of default=noprint_wrappers=1:nokey=1 " + shellQuote(file));
  if (r.status != 0) return {};
  while (!r.output.empty() && (r.output.back() == '\n' || r.output.back() == '\r')) r.output.pop_back();
  return r.output;
}

std::vector<float> sine(double frequency, double rate, std::size_t count, float amplitude) {
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i)
    out[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(i) / rate));
  return out;
}

double correlation(const std::vector<float>& a, const std::vector<float>& b, long lag) {
  double ab = 0, aa = 0, bb = 0;
  for (long i = 0; i < static_cast<long>(a.size()); ++i) {
    const long j = i + lag;
    // Pairs off the end are skipped, and both energies cover only the overlap, so the result stays
    // within -1 to 1 at any lag.
    if (j < 0 || j >= static_cast<long>(b.size())) continue;
    ab += static_cast<double>(a[static_cast<std::size_t>(i)]) * b[static_cast<std::size_t>(j)];
    aa += static_cast<double>(a[static_cast<std::size_t>(i)]) * a[static_cast<std::size_t>(i)];
    bb += static_cast<double>(b[static_cast<std::size_t>(j)]) * b[static_cast<std::size_t>(j)];
  }
  return (aa > 0 && bb > 0) ? ab / std::sqrt(aa * bb) : 0.0;
}

double rms(const float* samples, std::size_t count) {
  if (count == 0) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < count; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  return std::sqrt(sum / static_cast<double>(count));
}

}  // namespace mirel::test

namespace mirel::test {
double toneFraction(const std::vector<float>& samples, double frequency, double rate) {
  if (samples.empty()) return 0;
  double re = 0, im = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double phase = 2.0 * std::numbers::pi * frequency * static_cast<double>(i) / rate;
    re += samples[i] * std::cos(phase);
    im += samples[i] * std::sin(phase);
  }
  // A tone of amplitude A gives a combined sum of about A times n / 2 whatever its phase, so
  // doubling and dividing by n recovers A; its rms is A / sqrt(2), which makes the final ratio 1.
  const double amplitude = 2.0 * std::sqrt(re * re + im * im) / static_cast<double>(samples.size());
  const double level = rms(samples.data(), samples.size());
  return level > 0 ? amplitude / (level * std::sqrt(2.0)) : 0.0;
}
}  // namespace mirel::test
