/*
 * Loads the four models and their tables, then turns audio into word ids and ids into written
 * words. recognizeWindow passes samples through the log-mel step, encoder, reader and scorer, and
 * decodeWords picks one id or -1 for each encoder frame. punctuateWords takes ids without the -1
 * entries, which it refuses, and adds case and punctuation. One id numbers both a vocabulary entry
 * and a row of the embedding table, so the two must stay in the same order.
 */
#include "transcription/embedding_gemma/embedding_gemma_pipeline.h"

#include <cblas.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "base/task_pool.h"
#include "platform/coreml/float16.h"
#include "transcription/transcription_engine_error.h"

namespace mirel::transcription {

namespace fs = std::filesystem;
using platform::coreml::ElementType;
using platform::coreml::FeatureMap;
using platform::coreml::MultiArray;

namespace {

constexpr std::size_t kDim = EmbeddingTable::kDimension;
// Each candidate block c stands for the four consecutive ids 4c to 4c + 3.
constexpr int kCandidates = EmbeddingGemmaPipeline::kCandidateBlocks * 4;
constexpr double kBlockCount = 57365;  // 57,365 blocks of four cover the vocabulary
// The bits of 1.0 as an IEEE half: sign 0, biased exponent 15, fraction 0.
constexpr std::uint16_t kHalfOne = 0x3c00;

std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), "cannot open " + file.string());
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw std::system_error(EIO, std::generic_category(), "cannot read " + file.string());
  return std::move(text).str();
}

nlohmann::json readJson(const fs::path& file) { return nlohmann::json::parse(readText(file)); }

std::string upperCased(const std::string& text) {
  std::string out;
  // The root locale keeps the result independent of the system language; under Turkish rules "i"
  // would become a dotted capital.
  icu::UnicodeString::fromUTF8(text).toUpper(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// The first grapheme upper-cased, the rest kept.
std::string capitalised(const std::string& text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(text);
  if (s.isEmpty()) return text;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> graphemes(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // Falls back to one UTF-16 unit when no break iterator can be made. With one, a letter and its
  // combining accents are upper-cased together.
  int32_t end = 1;
  if (U_SUCCESS(status) && graphemes) {
    graphemes->setText(s);
    graphemes->first();
    const int32_t next = graphemes->next();
    if (next != icu::BreakIterator::DONE) end = next;
  }
  icu::UnicodeString head = s.tempSubString(0, end);
  head.toUpper(icu::Locale::getRoot());
  head.append(s.tempSubString(end));
  std::string out;
  head.toUTF8String(out);
  return out;
}

template <std::size_t N>
int argmax(const float* values) {
  // The strict comparison gives a tie to the lower index. The result is always in 0 to N - 1, so
  // it can index a table of N entries directly.
  int best = 0;
  for (int i = 1; i < static_cast<int>(N); ++i) {
    if (values[i] > values[best]) best = i;
  }
  return best;
}

bool isValidBlock(float c) {
  // Must pass before the value is cast to an integer, since casting NaN, infinity or a negative
  // float to an unsigned type is undefined. The highest valid block, 57,364, covers ids 229,456 to
  // 229,459.
  return std::isfinite(c) && c >= 0 && std::floor(c) == c && static_cast<double>(c) < kBlockCount;
}

}  // namespace

// ---- the mapped table ---------------------------------------------------------

EmbeddingTable::EmbeddingTable(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + file.string());
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // close may overwrite errno, so the cause is saved first.
    const int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "cannot read " + file.string());
  }
  mapped_ = static_cast<std::uint64_t>(info.st_size);
  // mmap refuses a length of zero; an empty file leaves data_ unmapped and the table without rows.
  if (mapped_ > 0) {
    // The mapping stays valid after the descriptor is closed, so the descriptor is not kept.
    data_ = ::mmap(nullptr, mapped_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data_ == MAP_FAILED) {
      const int error = errno;
      data_ = nullptr;
      ::close(fd);
      throw std::system_error(error, std::generic_category(), "cannot map " + file.string());
    }
  }
  ::close(fd);
  // A row is kDim half floats of 2 bytes each. A trailing partial row is left out, so dividing the
  // table size by kDim gives an exact row count.
  bytes_ = mapped_ - mapped_ % (kDim * 2);  // whole rows only
}

EmbeddingTable::~EmbeddingTable() {
  // Unmaps the full mapped_ length, not bytes_, which may have been rounded down.
  if (data_) ::munmap(data_, mapped_);
}

// ---- loading -----------------------------------------------------------------------

std::unique_ptr<EmbeddingGemmaPipeline> loadPipeline(const fs::path& folder,
                                                     platform::coreml::CoreMLRuntime& runtime) {
  EmbeddingGemmaAudio audio(folder);
  const auto units = platform::coreml::ComputeUnits::cpuAndNeuralEngine;
  auto encoder = runtime.load(folder / "eg2_audio_l11.mlmodelc", units);
  auto reader = runtime.load(folder / "reader_P6.mlmodelc", units);
  auto scorer = runtime.load(folder / "scorer_blk_d128_k16_b4_t500.mlmodelc", units);
  auto punctuation = runtime.load(folder / "punct_headonly.mlmodelc", units);

  auto vocabulary = readJson(folder / "reader_words.json").get<std::vector<std::string>>();
  // Compare the file's own length: the mapping keeps whole rows only.
  std::error_code ec;
  // A failure is only recorded in ec and takes part in the combined check below. If the file
  // cannot be opened, the EmbeddingTable constructor throws first with the system's error.
  const auto tableBytes = fs::file_size(folder / "word_unit_f16.bin", ec);
  auto embeddings = std::make_unique<EmbeddingTable>(folder / "word_unit_f16.bin");
  const auto calibrationJson = readJson(folder / "reader_P6.json");
  // A missing key or a value that is not a number throws the JSON library's error here; the finite
  // check follows below.
  const EmbeddingGemmaCalibration calibration{calibrationJson.at("scale").get<float>(),
                                              calibrationJson.at("bias").get<float>()};
  std::unordered_map<std::string, int> casing;
  const auto casingJson = readJson(folder / "punct_case.json");
  for (const auto& [word, value] : casingJson.items()) casing[word] = value.get<int>();

  // Checks what the files must agree on before a pipeline exists: a vocabulary or table of another
  // length would pair ids with the wrong words or vectors.
  if (vocabulary.size() != EmbeddingGemmaPipeline::kVocabularySize || ec ||
      tableBytes != EmbeddingGemmaPipeline::kEmbeddingBytes || !std::isfinite(calibration.scale) ||
      !std::isfinite(calibration.bias)) {
    throw TranscriptionEngineError::loadFailed();
  }

  // The initialisers are positional, so their order must follow the order EmbeddingGemmaPipeline
  // expects. repeatID starts empty and is filled by the search below.
  auto pipeline = std::unique_ptr<EmbeddingGemmaPipeline>(new EmbeddingGemmaPipeline{
      std::move(audio), std::move(encoder), std::move(reader), std::move(scorer), std::move(punctuation),
      std::move(vocabulary), std::move(embeddings), std::move(casing), calibration, std::nullopt});
  // The first "<rep>" entry wins; without one, repeatID stays empty.
  for (std::size_t i = 0; i < pipeline->vocabulary.size(); ++i) {
    if (pipeline->vocabulary[i] == "<rep>") {
      pipeline->repeatID = static_cast<int>(i);
      break;
    }
  }
  return pipeline;
}

// ---- outputs -----------------------------------------------------------------------

const MultiArray& requireOutput(const FeatureMap& outputs, const std::string& name,
                                const std::vector<std::int64_t>& shape) {
  // Requires the exact shape, so callers can index the values with fixed strides. The returned
  // reference points into `outputs`, which must outlive it.
  const auto it = outputs.find(name);
  if (it == outputs.end() || it->second.shape() != shape) {
    throw TranscriptionEngineError::transcriptionFailed("Unexpected EG2 output: " + name);
  }
  return it->second;
}

std::vector<float> floatValues(const MultiArray& array) {
  const std::size_t n = array.count();
  std::vector<float> out(n);
  if (n == 0) return out;
  // Contiguous data is copied or widened in one go, and anything that is not float32 is read as
  // half floats. Arrays with gaps between elements take the slower path through value(i).
  if (array.isContiguous()) {
    if (array.type() == ElementType::float32) {
      std::memcpy(out.data(), array.float32Data(), n * sizeof(float));
    } else {
      platform::coreml::halfToFloat(array.float16Data(), out.data(), n);
    }
    return out;
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = array.value(i);
  return out;
}

// ---- recognition ---------------------------------------------------------------------

std::vector<int> decodeWords(std::span<const std::uint16_t> embeddings, int frames, std::span<const float> bidx,
                             std::span<const float> vec, std::span<const float> blank,
                             EmbeddingGemmaCalibration calibration, std::stop_token stop) {
  const std::size_t vocabularySize = embeddings.size() / kDim;
  // A negative frame count is treated as zero. The inputs may hold more rows than this, since the
  // models return a fixed number of frames; the surplus is ignored.
  const auto count = static_cast<std::size_t>(std::max(frames, 0));
  if (bidx.size() < count * EmbeddingGemmaPipeline::kCandidateBlocks || vec.size() < count * kDim ||
      blank.size() < count) {
    throw TranscriptionEngineError::transcriptionFailed("Invalid EG2 decoder output");
  }
  // These buffers are reused by every frame, so each pass must overwrite all candidate rows.
  std::vector<float> matrix(kCandidates * kDim);
  std::vector<float> scores(kCandidates);
  std::size_t ids[kCandidates];
  std::vector<int> tokens;
  tokens.reserve(count);

  for (std::size_t i = 0; i < count; ++i) {
    base::throwIfStopped(stop);
    for (int j = 0; j < EmbeddingGemmaPipeline::kCandidateBlocks; ++j) {
      const float c = bidx[i * EmbeddingGemmaPipeline::kCandidateBlocks + j];
      if (!isValidBlock(c)) throw TranscriptionEngineError::transcriptionFailed("Invalid EG2 vocabulary candidate");
      for (int k = 0; k < 4; ++k) {
        const int r = 4 * j + k;
        // Block 3 gives ids 12, 13, 14 and 15, stored at positions 4j to 4j + 3.
        const std::size_t id = static_cast<std::size_t>(c) * 4 + k;
        ids[r] = id;
        float* row = matrix.data() + r * kDim;
        if (id < vocabularySize) {
          platform::coreml::halfToFloat(embeddings.data() + id * kDim, row, kDim);
        } else {
          // The last blocks can reach past the vocabulary. Zeroing the row keeps the previous
          // frame's values out of the product, and the selection below skips its score.
          std::fill(row, row + kDim, 0.0f);
        }
      }
    }
    // One product scores all candidates: each score is the dot product of a word's embedding with
    // this frame's vector.
    cblas_sgemv(CblasRowMajor, CblasNoTrans, kCandidates, kDim, 1.0f, matrix.data(), kDim, vec.data() + i * kDim, 1,
                0.0f, scores.data(), 1);
    // Stays -1 when every candidate lies past the vocabulary, which is reported as invalid output
    // below.
    int best = -1;
    for (int r = 0; r < kCandidates; ++r) {
      if (ids[r] >= vocabularySize) continue;
      if (!std::isfinite(scores[r])) throw TranscriptionEngineError::transcriptionFailed("Non-finite EG2 score");
      // On equal scores the earlier candidate is kept.
      if (best < 0 || scores[r] > scores[best]) best = r;
    }
    const float b = blank[i];
    if (!std::isfinite(b) || best < 0) throw TranscriptionEngineError::transcriptionFailed("Invalid EG2 decoder output");
    // The calibration maps the word score to the scale of the blank value. With scale 2, bias -1
    // and score 3 the threshold is 5: a blank of 4.5 yields the word, and a blank of 5 yields -1.
    const float threshold = calibration.scale * scores[best] + calibration.bias;
    tokens.push_back(b < threshold ? static_cast<int>(ids[best]) : -1);
  }
  return tokens;
}

std::vector<int> EmbeddingGemmaPipeline::recognizeWindow(std::span<const float> samples,
                                                         std::stop_token stop) const {
  auto mel = audio.computeLogMel(samples, stop);
  const int frames = mel.encoderFrames;
  // No audio frames means none of the models needs to run.
  if (frames == 0) return {};

  const auto encoded = encoder->predict({{"input_features", mel.inputFeatures}, {"feature_mask", mel.featureMask}});
  const auto& l11 = requireOutput(encoded, "l11", {1, kEncoderFrames, 1024});
  // The encoder's output may be half precision or have gaps, so it is rewritten as plain float32
  // before it goes to the reader.
  MultiArray l11Copy({1, kEncoderFrames, 1024}, ElementType::float32);
  const auto l11Values = floatValues(l11);
  std::memcpy(l11Copy.float32Data(), l11Values.data(), l11Values.size() * sizeof(float));
  MultiArray mask({1, kEncoderFrames}, ElementType::float32);
  // Marks the encoder frames that carry audio, the same count that decodeWords reads below.
  for (int j = 0; j < frames; ++j) mask.float32Data()[j] = 1.0f;

  const auto read = reader->predict({{"l11", l11Copy}, {"mask", mask}});
  const auto& vec = requireOutput(read, "vec", {1, kEncoderFrames, static_cast<std::int64_t>(kDim)});
  const auto& blank = requireOutput(read, "blank", {1, kEncoderFrames, 1});
  const auto scored = scorer->predict({{"vec", vec}});
  const auto& bidx = requireOutput(scored, "bidx", {1, kEncoderFrames, kCandidateBlocks});

  // The vectors made by floatValues are temporaries that live until the call returns, so the spans
  // that decodeWords receives stay valid throughout it.
  return decodeWords(embeddings->values(), frames, floatValues(bidx), floatValues(vec), floatValues(blank),
                     calibration, stop);
}

// ---- punctuation and casing ----------------------------------------------------------

std::vector<std::string> EmbeddingGemmaPipeline::punctuateWords(std::span<const int> ids,
                                                                std::stop_token stop) const {
  std::vector<std::string> words;
  if (ids.empty()) return words;
  base::throwIfStopped(stop);
  const auto table = embeddings->values();
  const std::size_t rows = table.size() / kDim;
  words.reserve(ids.size());
  // Declared outside the chunk loop so that a sentence ending with one chunk still capitalises the
  // first word of the next.
  bool sentenceStart = true;

  for (std::size_t chunk = 0; chunk < ids.size(); chunk += kPunctuationChunk) {
    if (chunk > 0) base::throwIfStopped(stop);
    // The last chunk may be shorter. The arrays keep their fixed size, the mask marks only the n
    // real words, and only n results are read back.
    const std::size_t n = std::min<std::size_t>(kPunctuationChunk, ids.size() - chunk);
    MultiArray vec({1, kPunctuationChunk, static_cast<std::int64_t>(kDim)}, ElementType::float16);
    MultiArray mask({1, kPunctuationChunk}, ElementType::float16);
    for (std::size_t p = 0; p < n; ++p) {
      const int id = ids[chunk + p];
      // Refuses the -1 that decodeWords uses for a frame without a word, and guards the two
      // lookups that follow, in the table and in the vocabulary.
      if (id < 0 || static_cast<std::size_t>(id) >= rows || static_cast<std::size_t>(id) >= vocabulary.size()) {
        throw TranscriptionEngineError::transcriptionFailed("Invalid EG2 vocabulary candidate");
      }
      // The table and the model input are both half precision, so the bits are copied without
      // conversion.
      std::memcpy(vec.float16Data() + p * kDim, table.data() + static_cast<std::size_t>(id) * kDim,
                  kDim * sizeof(std::uint16_t));
      mask.float16Data()[p] = kHalfOne;
    }
    const auto outputs = punctuation->predict({{"vec", vec}, {"mask", mask}});
    const auto punct = floatValues(requireOutput(outputs, "punct", {1, kPunctuationChunk, 4}));
    const auto cases = floatValues(requireOutput(outputs, "case", {1, kPunctuationChunk, 3}));

    for (std::size_t p = 0; p < n; ++p) {
      // P picks the suffix from kSuffix below; C is 0 to keep the word as it is, 1 to capitalise
      // it and 2 to upper-case it.
      const int P = argmax<4>(punct.data() + p * 4);
      int C = argmax<3>(cases.data() + p * 3);
      std::string text = vocabulary[static_cast<std::size_t>(ids[chunk + p])];
      const auto listed = casing.find(text);
      const int listedClass = listed == casing.end() ? 0 : listed->second;
      // A word listed with class 2 is upper-cased whatever the model says.
      if (listedClass == 2) {
        text = upperCased(text);
      } else {
        // Class 1 sets a minimum: "paris" with C = 0 becomes "Paris", but C = 2 still gives
        // "PARIS".
        if (listedClass == 1) C = std::max(C, 1);
        // At a sentence start even a word with C = 0 is capitalised.
        if (sentenceStart || C >= 1) text = C == 2 ? upperCased(text) : capitalised(text);
      }
      static constexpr const char* kSuffix[] = {"", ",", ".", "?"};
      text += kSuffix[P];
      words.push_back(std::move(text));
      // Only "." and "?" open a new sentence; after a comma or no mark the next word depends on
      // its own class.
      sentenceStart = P == 2 || P == 3;
    }
  }
  return words;
}

}  // namespace mirel::transcription
