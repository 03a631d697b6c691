// Loading a Voxtral model folder: quantised before loading, strict about
// every tensor, files found below the folder in a fixed order.
#include "voxtral/voxtral_weights.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/logging.h"
#include "ml/embedding.h"
#include "ml/linear.h"
#include "ml/rms_norm.h"
#include "ml/load_error.h"
#include "ml/runtime.h"
#include "mlx/ops.h"
#include "mlx/transforms.h"
#include "support/naive_ops.h"
#include "support/temp_env.h"
#include "support/tiny_voxtral.h"
#include "transcription/transcription_engine_error.h"

namespace mirel::voxtral {
namespace {

namespace fs = std::filesystem;
namespace naive = test::naive;
using transcription::TranscriptionEngineError;

// The tests write a tiny model folder below a temporary directory, often after editing its
// options, then load it with loadVoxtralModel or loadVoxtralWeights. The outcome is judged by the
// loaded parameters, by the captured log lines or by the text of the exception. googletest builds
// a new fixture object for each test, so dir_ starts empty every time. Folders written within one
// test share it and need different names, unless the earlier one is removed first. SetUp selects
// the CPU device before the test body creates an array.
class VoxtralWeightsTest : public ::testing::Test {
 protected:
  void SetUp() override { ml::useCpuDevice(); }

  fs::path write(const test::TinyVoxtralOptions& options, const std::string& name = "model") {
    test::writeTinyVoxtral(dir_.path() / name, options);
    return dir_.path() / name;
  }

  // The text of the failure loading `folder` must give.
  static std::string loadFailure(const fs::path& folder) {
    try {
      loadVoxtralModel(folder);
    } catch (const std::exception& e) {
      return e.what();
    }
    // FAIL() cannot be used here, because it returns without a value and this function returns a
    // string. The empty text returned next makes the caller's search for a name fail as well.
    ADD_FAILURE() << "the load succeeded";
    return {};
  }

  test::TempDir dir_;
};

TEST_F(VoxtralWeightsTest, QuantisedFolderLoadsQuantisingOnlyLayersThatFitTheGroup) {
  for (bool quantised : {true, false}) {
    SCOPED_TRACE(quantised ? "6 bits" : "full precision");
    const auto options = test::tinyVoxtralModel(quantised);
    base::LogCapture log;
    const LoadedVoxtral loaded = loadVoxtralModel(write(options, quantised ? "q" : "f"));
    // The exact count pins the wording and the numbers. The looser count after it also rules out a
    // second line announcing other settings, and the full precision pass must log neither.
    EXPECT_EQ(log.count("Applying quantization: 6-bit, group_size=64"), quantised ? 1u : 0u);
    EXPECT_EQ(log.countContaining("Applying quantization"), quantised ? 1u : 0u);
    EXPECT_EQ(log.count("Loaded weights from 2 safetensors file(s)"), 1u);
    EXPECT_EQ(log.count("Voxtral model loaded successfully"), 1u);

    int quantisedLayers = 0, floatLayers = 0;
    loaded.model->forEachModule([&](const std::string& path, ml::Module& m) {
      int width = 0;
      bool isQuantised = false;
      if (auto* l = dynamic_cast<ml::Linear*>(&m)) {
        width = l->inputDims();
        isQuantised = l->isQuantized();
      } else if (auto* e = dynamic_cast<ml::Embedding*>(&m)) {
        width = e->dims();
        isQuantised = e->isQuantized();
      } else {
        return;
      }
      // The width that counts is the input side of a Linear and the vector size of an Embedding.
      // For example, 128 % 64 is 0 and is quantised, while 32 % 64 is 32 and stays float.
      EXPECT_EQ(isQuantised, quantised && width % 64 == 0) << path;
      (isQuantised ? quantisedLayers : floatLayers)++;
    });
    // ada_norm.linear_out (input 32) of each decoder layer stays float.
    EXPECT_EQ(floatLayers, quantised ? 2 : 35);
    // 33 + 2 gives the 35 layers of the full precision pass, so quantising neither loses nor adds
    // a layer.
    EXPECT_EQ(quantisedLayers, quantised ? 33 : 0);

    // Every parameter holds the stored tensor: packed words, scales and
    // biases as written, other floats widened to float32.
    const ml::WeightMap stored = test::tinyVoxtralCheckpoint(options, options.weights->seed);
    const ml::WeightMap params = loaded.model->parameterMap();
    // Equal sizes, together with the at() lookup of each stored name below, mean that both maps
    // hold the same names.
    ASSERT_EQ(params.size(), stored.size());
    for (const auto& [name, value] : stored) {
      const mx::array& p = params.at(name);
      // Scales and biases are floating point like ordinary weights, so the dtype cannot tell them
      // apart and their names have to.
      const bool asStored = value.dtype() == mx::uint32 || name.ends_with(".scales") || name.ends_with(".biases");
      EXPECT_EQ(p.dtype(), asStored ? value.dtype() : mx::float32) << name;
      // array_equal promotes both sides to a common dtype before comparing, so a half precision
      // tensor equals its widened copy. That is why the dtype has its own check above.
      EXPECT_TRUE(mx::array_equal(p, value).item<bool>()) << name;
    }
  }
}

TEST_F(VoxtralWeightsTest, BrokenFoldersFailNamingTheTensorOrFile) {
  const std::string oProj = "language_model.layers.1.attention.o_proj.weight";
  // The packed o_proj, transposed.
  const mx::array packed = test::tinyVoxtralCheckpoint(test::tinyVoxtralModel(), 3).at(oProj);
  // A packed row of 12 uint32 words has 384 bits, which is 64 values of 6 bits. Transposing [64,
  // 12] to [12, 64] keeps the element count at 768, so only a comparison of shapes can notice it.
  const ml::RawTensor transposed = ml::rawTensor(mx::transpose(packed));
  // Each case changes the options before the folder is written. Every string in `named` must then
  // occur somewhere in the failure text, whose remaining wording is left free.
  struct Case {
    std::string what;
    std::function<void(test::TinyVoxtralOptions&)> edit;
    std::vector<std::string> named;
  } cases[] = {
      {"an extra tensor",
       [](auto& o) { o.weights->raw["encoder.layers.0.attention.extra"] = ml::rawTensor(mx::zeros({4})); },
       {"unknown key", "encoder.layers.0.attention.extra"}},
      {"no conv1 weight", [](auto& o) { o.weights->dropped.push_back("encoder.conv1.weight"); },
       {"missing parameter", "encoder.conv1.weight"}},
      {"no scales",
       [](auto& o) { o.weights->dropped.push_back("language_model.layers.0.mlp.up_proj.scales"); },
       {"language_model.layers.0.mlp.up_proj.scales"}},
      {"a transposed o_proj", [&](auto& o) { o.weights->raw[oProj] = transposed; }, {oProj, "[12, 64]", "[64, 12]"}},
      {"an unknown dtype",
       [](auto& o) { o.weights->raw["encoder.norm.weight"] = ml::RawTensor{"Q7", {64}, std::string(64, '\0')}; },
       {"model-0000", "Q7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The options are built anew for each case, so a failure comes from that case's edit and not
    // from an earlier one.
    auto options = test::tinyVoxtralModel();
    c.edit(options);
    const std::string failure = loadFailure(write(options, "broken"));
    for (const auto& part : c.named) EXPECT_NE(failure.find(part), std::string::npos) << failure;
    // All cases use the same folder name, so leftovers would mix with the files of the next case.
    fs::remove_all(dir_.path() / "broken");
  }
}

TEST_F(VoxtralWeightsTest, TruncatedFileFailsNamingIt) {
  const fs::path folder = write(test::tinyVoxtralModel());
  const fs::path file = folder / "model-00002-of-00002.safetensors";
  // Only the second shard is cut, to half its bytes. A message that named just the folder or the
  // first shard would not pass.
  fs::resize_file(file, fs::file_size(file) / 2);
  const std::string failure = loadFailure(folder);
  EXPECT_NE(failure.find("model-00002-of-00002.safetensors"), std::string::npos) << failure;
}

TEST_F(VoxtralWeightsTest, OnlyTheExactExtensionCounts) {
  auto options = test::tinyVoxtralModel();
  options.weights->files = 1;
  const fs::path folder = write(options);
  // The content stays valid and only the case of the extension changes, so the refusal can come
  // from nothing but the name.
  fs::rename(folder / "model.safetensors", folder / "model.SAFETENSORS");
  base::LogCapture log;
  try {
    loadVoxtralModel(folder);
    FAIL() << "the load succeeded";
  } catch (const TranscriptionEngineError& e) {
    EXPECT_EQ(e.kind(), TranscriptionEngineError::Kind::loadFailed);
    // The exception carries a general text, while the reason and the folder go to the log, which
    // is checked below.
    EXPECT_STREQ(e.what(), "Failed to load the transcription model");
  }
  EXPECT_EQ(log.count("No .safetensors files found in " + folder.string()), 1u);
}

TEST_F(VoxtralWeightsTest, SubfolderFilesAndFileLinksLoadButFolderLinksAreNotFollowed) {
  auto options = test::tinyVoxtralModel();
  options.weights->subfolder = "weights";
  const fs::path folder = write(options);
  EXPECT_NO_THROW(loadVoxtralModel(folder));

  // The hub cache's layout: snapshot files link into blobs/. A link to a
  // folder of broken files must not be walked.
  auto separate = test::tinyVoxtralModel();
  // With a single weight file, one link is enough to make the linked folder complete.
  separate.weights->files = 1;
  const fs::path blobs = write(separate, "blobs");
  auto broken = test::tinyVoxtralModel();
  // A key that no parameter matches makes a load fail, as the test of broken folders shows.
  // Walking into the linked folder would therefore turn the last check into a failure.
  broken.weights->raw["not.a.parameter"] = ml::rawTensor(mx::zeros({2}));
  const fs::path elsewhere = write(broken, "elsewhere");
  const fs::path linked = dir_.path() / "linked";
  fs::create_directories(linked);
  fs::copy_file(folder / "config.json", linked / "config.json");
  fs::create_symlink(blobs / "model.safetensors", linked / "model.safetensors");
  fs::create_directory_symlink(elsewhere, linked / "more");
  EXPECT_NO_THROW(loadVoxtralModel(linked));
}

TEST_F(VoxtralWeightsTest, ATensorInTwoFilesTakesTheLaterPathEveryRun) {
  auto options = test::tinyVoxtralModel();
  options.weights->staleCopySeed = 99;  // old/model.safetensors sorts after model-0000*
  const fs::path folder = write(options);
  // These are the values the stale copy holds, built from the same seed 99, and they are the ones
  // expected to win.
  const ml::WeightMap later = test::tinyVoxtralCheckpoint(options, 99);
  // The second run reads the same folder again, so a result that depended on a varying file order
  // could show up.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    base::LogCapture log;
    const ml::WeightMap weights = loadVoxtralWeights(folder);
    EXPECT_EQ(log.count("Loaded weights from 3 safetensors file(s)"), 1u);
    // One line per pair of files, the counts adding up to every name.
    const std::string suffix = "are replaced by those in " + (folder / "old" / "model.safetensors").string();
    // The names are spread over two shards and the stale copy replaces tensors from both, which
    // gives two lines.
    EXPECT_EQ(log.countContaining(suffix), 2u);
    std::size_t replaced = 0;
    // std::stoul reads the number at the start of the message and stops at the first character
    // that is not a digit. The count must therefore stay at the front of the log line.
    for (const auto& m : log.messages("VoxtralWeights"))
      if (m.ends_with(suffix)) replaced += std::stoul(m);
    // The stale copy holds every name and each name is in just one shard, so the two counts add up
    // to the whole checkpoint.
    EXPECT_EQ(replaced, later.size());
    ASSERT_EQ(weights.size(), later.size());
    for (const auto& [name, value] : later)
      EXPECT_TRUE(mx::array_equal(weights.at(name), value).item<bool>()) << name;
  }
}

TEST_F(VoxtralWeightsTest, UnusableQuantisationIsRefusedByTheConfiguration) {
  // Zero, a negative size and a positive but unsupported size must all be refused with the name of
  // the setting.
  for (int group : {0, -64, 48}) {
    SCOPED_TRACE("group " + std::to_string(group));
    auto options = test::tinyVoxtralModel();
    options.configEdits.push_back({"quantization.group_size", group});
    // Adding 100 gives the folder names g100, g36 and g148, which differ and contain no minus
    // sign.
    const std::string failure = loadFailure(write(options, "g" + std::to_string(group + 100)));
    EXPECT_NE(failure.find("quantization.group_size"), std::string::npos) << failure;
  }
}

TEST_F(VoxtralWeightsTest, QuantizationFilterTakesLinearAndEmbeddingLayersThatFitTheGroup) {
  // 128 is twice 64 and fits, while 96 leaves a remainder of 32. The output size of 8 plays no
  // part.
  ml::Linear fits(128, 8), narrow(96, 8);
  // The vector size 64 decides here, not the 10 entries, which would not fit.
  ml::Embedding table(10, 64);
  // The size would fit, so a refusal shows that the kind of layer is checked too.
  ml::RMSNorm norm(64);
  const auto filter = quantizationFilter(64);
  EXPECT_TRUE(filter("a", fits));
  EXPECT_FALSE(filter("b", narrow));
  EXPECT_TRUE(filter("c", table));
  EXPECT_FALSE(filter("d", norm));
  // `fits` passes with group 64, so group 0 alone causes the refusal. Zero must not reach a
  // remainder operation, which is undefined for integers in C++.
  EXPECT_FALSE(quantizationFilter(0)("a", fits));
}

}  // namespace
}  // namespace mirel::voxtral
