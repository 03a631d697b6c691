#pragma once
// Stateless helpers for sample arrays (mono float, 16 kHz) and audio files.
//
//   auto samples = AudioUtils::loadAudioFile(path);       // any file FFmpeg decodes
//   AudioUtils::saveAsM4A(*samples, folder / "ID.m4a");   // AAC, 16 kHz, mono
//   std::string wav = AudioUtils::createWAVData(*samples);
//
// Readers never throw: a failure is one error line in the "AudioUtils" log
// and an absent result. Writers throw.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mirel::audio {

class AudioUtils {
 public:
  AudioUtils() = delete;

  static constexpr double kSampleRate = 16000.0;
  // Samples handed to the M4A encoder per write (five seconds).
  static constexpr std::size_t kM4ABlockFrames = 80000;
  // 2n + 36 must fit the WAV header's 32-bit size fields.
  static constexpr std::uint64_t kMaxWAVSamples = 2147483629;

  // Decodes the file's best audio stream and converts it to the working form
  // (channel 0, 16 kHz) as a stream, so memory follows the output only.
  static std::optional<std::vector<float>> loadAudioFile(const std::filesystem::path& file);

  // Root mean square, summed in order in float; 0 for no samples.
  static float calculateRMS(std::span<const float> samples);

  // The container's duration in seconds, without decoding.
  static std::optional<double> audioFileDuration(const std::filesystem::path& file);

  // Called after each block reaches the encoder with the samples written so
  // far; whatever it throws abandons the file (progress and cancellation).
  using BlockWritten = std::function<void(std::size_t samplesWritten)>;

  // Writes AAC in the container named by the extension, through a temporary
  // file renamed into place at the end: a failure leaves no partial file.
  // Throws AudioUtilsError or platform::media::MediaError.
  static void saveAsM4A(std::span<const float> samples, const std::filesystem::path& destination,
                        const BlockWritten& blockWritten = {});

  // 16-bit mono 16 kHz WAV bytes: a 44-byte header, then each sample scaled
  // by 32767 (1 or more and NaN give 32767, -1 or less -32767). Throws
  // std::length_error beyond kMaxWAVSamples.
  static std::string createWAVData(std::span<const float> samples);

  // The samples after the first 44 bytes (the header is not examined), each
  // divided by 32767; absent for a file of 44 bytes or fewer or one that
  // cannot be read.
  static std::optional<std::vector<float>> loadWAVSamples(const std::filesystem::path& file);
};

}  // namespace mirel::audio
