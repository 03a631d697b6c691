/*
 * Turns audio files into 16 kHz mono float samples and writes such samples back as M4A or WAV.
 * Loading streams decoded blocks, through a converter when the rate or channel count calls for it,
 * into a collector that hands over one array at the end. M4A goes out block by block with a
 * progress callback, while WAV bytes are built and parsed directly in memory. The WAV writer and
 * reader share the 44-byte header size and the 32767 scale, so change them together.
 */
#include "audio/audio_utils.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <list>
#include <stdexcept>

#include "base/atomic_file.h"
#include "base/logging.h"
#include "platform/audio/audio_converter.h"
#include "platform/media/aac_file_writer.h"
#include "platform/media/audio_file_reader.h"
#include "platform/media/media_error.h"

namespace mirel::audio {

using platform::audio::AudioConverter;
using platform::media::AacFileWriter;
using platform::media::AudioFileReader;
using platform::media::MediaError;

namespace {

const base::Logger& logger() {
  static const base::Logger log{"AudioUtils"};
  return log;
}

std::string oneDecimal(double seconds) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.1f", seconds);
  return text;
}

// Not derived from std::exception, so it passes the general handler and gets its own log line.
struct ConverterUnavailable {};

// Both limits are accepted rates. At the lowest, one input sample becomes 16 output samples, which
// bounds how far a small file can grow.
constexpr int kMinimumFileRate = 1000;
constexpr int kMaximumFileRate = 1536000;

// Output collected in large fixed blocks, then moved into one exact-size
// array block by block, so the peak stays near the output's own size instead
// of the double a growing vector costs while it reallocates. The blocks are
// big enough to be mapped and unmapped on their own, never kept by the heap.
class SampleCollector {
 public:
  static constexpr std::size_t kBlock = std::size_t{1} << 24;  // 64 MiB of floats

  // Fills the last block and opens another once it holds kBlock samples, so one call may spread
  // over several blocks.
  void append(const float* samples, std::size_t count) {
    while (count > 0) {
      if (blocks_.empty() || blocks_.back().size() == kBlock) {
        blocks_.emplace_back();
        // The first reservation follows the need: 1,000 samples reserve 65,536 floats, and a
        // request above kBlock is held to kBlock.
        blocks_.back().reserve(std::min(kBlock, std::max(count, std::size_t{1} << 16)));
      }
      std::vector<float>& last = blocks_.back();
      // A block that outgrows its first reservation goes straight to full size, so its samples are
      // moved once at most. This also guarantees room, so the loop always advances.
      if (last.size() == last.capacity()) last.reserve(kBlock);
      const std::size_t take = std::min(count, last.capacity() - last.size());
      last.insert(last.end(), samples, samples + take);
      samples += take;
      count -= take;
      total_ += take;
    }
  }

  std::size_t size() const { return total_; }

  // Empties the collector. With several blocks, each is freed right after it is copied, which
  // keeps the peak low.
  std::vector<float> take() {
    // A lone block is handed over as it is: its unused tail was never
    // touched, so it costs address space, not memory.
    if (blocks_.size() == 1) {
      total_ = 0;
      std::vector<float> only = std::move(blocks_.front());
      blocks_.clear();
      return only;
    }
    std::vector<float> out;
    out.reserve(total_);
    while (!blocks_.empty()) {
      out.insert(out.end(), blocks_.front().begin(), blocks_.front().end());
      blocks_.pop_front();
    }
    total_ = 0;
    return out;
  }

 private:
  std::list<std::vector<float>> blocks_;
  std::size_t total_ = 0;
};

}  // namespace

std::optional<std::vector<float>> AudioUtils::loadAudioFile(const std::filesystem::path& file) {
  const std::string name = file.filename().string();
  const base::Logger& log = logger();
  try {
    AudioFileReader reader(file);
    // A 16 kHz mono stream is already the working form: copied as decoded.
    const bool direct = reader.sampleRate() == static_cast<int>(kSampleRate) && reader.channels() == 1;

    std::optional<AudioConverter> converter;
    std::vector<float> converted;
    SampleCollector collected;

    // Collects what the converter still holds back at the end of its input. The scratch vector is
    // cleared first so that earlier output is not collected twice.
    auto finishConverter = [&] {
      converted.clear();
      converter->finish(converted);
      collected.append(converted.data(), converted.size());
    };

    const std::uint64_t frames = reader.readChannel0([&](const float* samples, std::size_t count, int rate) {
      // The rate is tested again for each block, since a block may differ from what the reader
      // stated on opening.
      if (direct && rate == static_cast<int>(kSampleRate)) {
        collected.append(samples, count);
        return;
      }
      // A hostile header at 1 Hz would make each decoded sample 16,000.
      if (rate < kMinimumFileRate || rate > kMaximumFileRate)
        throw MediaError("unsupported sample rate " + std::to_string(rate) + " Hz");
      // Creating the new converter destroys the old one, so the old one's remaining output must be
      // collected first.
      if (!converter || converter->inputRate() != rate) {
        // A stream that changes rate mid-way is converted piece by piece.
        if (converter) finishConverter();
        try {
          converter.emplace(static_cast<double>(rate), 1, AudioConverter::Mode::wholeFile);
        } catch (const std::exception&) {
          throw ConverterUnavailable{};
        }
      }
      converted.clear();
      converter->convert(samples, count, converted);
      collected.append(converted.data(), converted.size());
    });

    if (frames == 0) {
      log.error("Audio file is empty: %s", name);
      return std::nullopt;
    }
    if (converter) finishConverter();
    // Read before take(), which resets the count to zero.
    const std::size_t count = collected.size();
    std::vector<float> samples = collected.take();
    if (!direct) log.info("Loaded %ld samples from %s (%ss)", count, name, oneDecimal(count / kSampleRate));
    return samples;
  } catch (const MediaError& e) {
    log.error("Failed to load audio file %s: %s", name, e.what());
  } catch (const ConverterUnavailable&) {
    log.error("Failed to create audio converter");
  } catch (const std::bad_alloc&) {
    log.error("Failed to create output buffer");
  } catch (const std::exception& e) {
    log.error("Audio conversion failed: %s", e.what());
  }
  // Each handler logs one line and ends up here. The specific ones stand before std::exception
  // because the first match wins.
  return std::nullopt;
}

// For 0.6 and -0.8 the squares add up to 1.0, the mean is 0.5 and the result about 0.707.
float AudioUtils::calculateRMS(std::span<const float> samples) {
  if (samples.empty()) return 0.0f;
  float sum = 0.0f;
  for (float x : samples) sum += x * x;
  return std::sqrt(sum / static_cast<float>(samples.size()));
}

std::optional<double> AudioUtils::audioFileDuration(const std::filesystem::path& file) {
  const std::string name = file.filename().string();
  const base::Logger& log = logger();
  try {
    AudioFileReader reader(file);
    if (reader.sampleRate() <= 0) {
      log.error("Audio file has zero sample rate: %s", name);
      return std::nullopt;
    }
    const std::optional<double> seconds = reader.durationSeconds();
    if (!seconds) {
      log.error("Failed to read audio file for duration: %s: %s", name, "the file does not state its duration");
      return std::nullopt;
    }
    log.info("Audio file duration: %ss (%s)", oneDecimal(*seconds), name);
    return seconds;
  } catch (const MediaError& e) {
    log.error("Failed to read audio file for duration: %s: %s", name, e.what());
    return std::nullopt;
  }
}

// 200,000 samples go out as blocks of 80,000, 80,000 and 40,000, and the callback hears 80,000,
// 160,000 and 200,000. No samples means no write and no callback, but the file is still finished.
void AudioUtils::saveAsM4A(std::span<const float> samples, const std::filesystem::path& destination,
                           const BlockWritten& blockWritten) {
  AacFileWriter writer(destination);
  std::size_t written = 0;
  while (written < samples.size()) {
    const std::size_t block = std::min(kM4ABlockFrames, samples.size() - written);
    writer.write(samples.data() + written, block);
    written += block;
    if (blockWritten) blockWritten(written);
  }
  // Reached only when no write or callback has thrown; an exception skips it and destroys the
  // writer unfinished.
  writer.finish();
  logger().info("Saved M4A audio: %s (%ld samples, %ss)", destination.filename().string(), samples.size(),
                oneDecimal(samples.size() / kSampleRate));
}

std::string AudioUtils::createWAVData(std::span<const float> samples) {
  // At the limit, 2n + 36 is 4,294,967,294; one more sample would wrap the 32-bit field to 0.
  if (samples.size() > kMaxWAVSamples)
    throw std::length_error("A WAV file holds at most " + std::to_string(kMaxWAVSamples) + " samples, got " +
                            std::to_string(samples.size()));
  const auto n = static_cast<std::uint32_t>(samples.size());
  std::string bytes;
  bytes.reserve(44 + 2 * static_cast<std::size_t>(n));
  // WAV fields are little-endian, so the low byte goes first whatever the host's byte order.
  auto put16 = [&](std::uint16_t v) {
    bytes.push_back(static_cast<char>(v & 0xff));
    bytes.push_back(static_cast<char>(v >> 8));
  };
  auto put32 = [&](std::uint32_t v) {
    put16(static_cast<std::uint16_t>(v & 0xffff));
    put16(static_cast<std::uint16_t>(v >> 16));
  };
  bytes += "RIFF";
  // Counts all that follows this field: the 44-byte header less its first 8 bytes, plus the
  // samples. For 16,000 samples that is 32,036.
  put32(2 * n + 36);
  bytes += "WAVE";
  bytes += "fmt ";
  put32(16);
  put16(1);      // integer PCM
  put16(1);      // channels
  put32(16000);  // sample rate
  put32(32000);  // byte rate
  put16(2);      // block align
  put16(16);     // bits per sample
  bytes += "data";
  put32(2 * n);
  for (float x : samples) {
    // Written so that NaN, failing every comparison, lands on full scale.
    const float scaled = x < 1.0f ? std::max(x, -1.0f) * 32767.0f : 32767.0f;
    // The cast drops the fraction: 0.5 scales to 16383.5 and is stored as 16383. Negative values
    // are stored in two's complement, so -1 becomes the bytes 01 80.
    put16(static_cast<std::uint16_t>(static_cast<std::int16_t>(scaled)));
  }
  return bytes;
}

std::optional<std::vector<float>> AudioUtils::loadWAVSamples(const std::filesystem::path& file) {
  const std::optional<std::string> bytes = base::readFileBytes(file);
  if (!bytes || bytes->size() <= 44) return std::nullopt;
  // An odd last byte is ignored: 49 bytes give two samples.
  const std::size_t count = (bytes->size() - 44) / 2;
  std::vector<float> samples(count);
  // Read as unsigned so that a byte above 127 is not sign-extended when the two halves are joined.
  const auto* data = reinterpret_cast<const unsigned char*>(bytes->data()) + 44;
  for (std::size_t i = 0; i < count; ++i) {
    // The bytes 01 80 give 0x8001, which is -32767 and so -1.0. A stored -32768 comes out slightly
    // below -1.
    const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(data[2 * i] | (data[2 * i + 1] << 8)));
    samples[i] = static_cast<float>(v) / 32767.0f;
  }
  return samples;
}

}  // namespace mirel::audio
