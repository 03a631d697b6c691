// The checkpoint containers: safetensors both ways, numpy archives, and the
// errors of files that are broken.
#include <gtest/gtest.h>

#include <cstring>

#include "array_testing.h"
#include "mlx/io.h"
#include "mlx/ops.h"
#include "mlx/transforms.h"
#include "ml/load_error.h"
#include "ml/npz.h"
#include "ml/runtime.h"
#include "ml/safetensors.h"
#include "ml/weight_files.h"
#include "support/temp_env.h"

namespace mirel::ml {
namespace {

using namespace mirel::ml::testing;
using mirel::test::readFile;
using mirel::test::writeFile;

// Root of the ready-made .npz archives. The archive tests only read from here; a damaged variant
// is built in memory and written to the test's temporary directory, so the fixtures stay
// unchanged.
const std::filesystem::path kFixtures = MIREL_ML_FIXTURES;

// GoogleTest builds a new fixture object for each TEST_F, so every test gets its own dir_ and can
// reuse file names without meeting another test's files.
class WeightFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { useCpuDevice(); }

  // Expects a LoadError whose text holds each of `mentions`.
  template <class F>
  static void expectLoadError(F&& load, const std::vector<std::string>& mentions) {
    try {
      load();
      // Reached only when load() returns normally. An exception of another type is not caught
      // here, so it leaves the helper and GoogleTest reports it as a failure of the test.
      ADD_FAILURE() << "no error";
    } catch (const LoadError& e) {
      // EXPECT rather than ASSERT, so one run reports every missing mention, each with the full
      // message.
      for (auto& m : mentions) EXPECT_NE(std::string(e.what()).find(m), std::string::npos) << e.what();
    }
  }

  // Equal sizes plus every wanted key being present means the key sets are identical. An ASSERT
  // here ends only this helper, not the calling test, which goes on with its next statement.
  static void expectSameArrays(const WeightMap& got, const WeightMap& want) {
    ASSERT_EQ(got.size(), want.size());
    for (auto& [key, w] : want) {
      SCOPED_TRACE(key);
      // Stops before at(), which would throw for a missing key and hide which one it was.
      ASSERT_TRUE(got.count(key));
      const mx::array& g = got.at(key);
      // The dtype needs its own check because values() yields doubles: an i32 array read back as
      // f32 would otherwise compare equal.
      EXPECT_EQ(g.dtype(), w.dtype());
      // The value lists are flat, so a {4, 6} array returned as {6, 4} could pass on values alone.
      ASSERT_EQ(g.shape(), w.shape());
      EXPECT_EQ(values(g), values(w));
    }
  }

  // One array of every dtype the format names, odd shapes included.
  static WeightMap everyDtype() {
    // Whole numbers from -7 to 16. They are small enough to be exact in every type below, float16
    // and bfloat16 included, so the comparisons need no tolerance. The negative ones exercise the
    // signed types; the unsigned entries take abs first, since -7 has no unsigned form.
    mx::array base = mx::subtract(mx::arange(24, mx::float32), mx::array(7.0f));
    return {
        {"f64", mx::reshape(mx::astype(base, mx::float64), {2, 3, 4})},
        {"f32", mx::reshape(base, {4, 6})},
        {"f16", mx::astype(base, mx::float16)},
        {"bf16", mx::astype(base, mx::bfloat16)},
        {"i64", mx::astype(base, mx::int64)},
        {"i32", mx::astype(base, mx::int32)},
        {"i16", mx::astype(base, mx::int16)},
        {"i8", mx::astype(base, mx::int8)},
        {"u64", mx::astype(mx::abs(base), mx::uint64)},
        {"u32", mx::astype(mx::abs(base), mx::uint32)},
        {"u16", mx::astype(mx::abs(base), mx::uint16)},
        {"u8", mx::astype(mx::abs(base), mx::uint8)},
        {"bool", mx::greater(base, mx::array(0.0f))},
        {"scalar", mx::array(3.5f)},
        {"empty", mx::zeros({0, 5})},
        {"transposed view", mx::transpose(mx::reshape(base, {4, 6}))},
    };
  }

  mirel::test::TempDir dir_;
};

TEST_F(WeightFilesTest, SafetensorsRoundTripEveryDtypeAndMetadata) {
  auto file = dir_.path() / "all.safetensors";
  WeightMap written = everyDtype();
  writeSafetensors(file, written, {{"format", "mlx"}, {"note", "tiny"}});
  SafetensorsContents read = readSafetensors(file);
  // Compares logical elements, so the transposed view passes only if it was written in the order
  // of its {6, 4} shape rather than that of the {4, 6} buffer beneath it.
  expectSameArrays(read.tensors, written);
  EXPECT_EQ(read.metadata, (std::map<std::string, std::string>{{"format", "mlx"}, {"note", "tiny"}}));
}

TEST_F(WeightFilesTest, SafetensorsAgreesWithMlxInBothDirections) {
  WeightMap arrays = everyDtype();
  arrays.erase("transposed view");
  arrays.erase("f64");  // MLX's safetensors code has no float64
  // Copied after the erasures, so both directions compare the same 14 arrays. MLX's functions use
  // an unordered_map, hence this copy and the rebuilt WeightMap below.
  std::unordered_map<std::string, mx::array> plain(arrays.begin(), arrays.end());

  auto ours = dir_.path() / "ours.safetensors";
  writeSafetensors(ours, arrays, {{"format", "mlx"}});
  auto [mlxRead, mlxMeta] = mx::load_safetensors(ours.string());
  expectSameArrays(WeightMap(mlxRead.begin(), mlxRead.end()), arrays);
  EXPECT_EQ(mlxMeta.at("format"), "mlx");

  auto theirs = dir_.path() / "theirs.safetensors";
  mx::save_safetensors(theirs.string(), plain, {{"format", "mlx"}});
  SafetensorsContents read = readSafetensors(theirs);
  expectSameArrays(read.tensors, arrays);
  EXPECT_EQ(read.metadata.at("format"), "mlx");
}

TEST_F(WeightFilesTest, BrokenSafetensorsFilesAreLoadErrorsNamingFileAndFault) {
  auto good = dir_.path() / "good.safetensors";
  // Four F32 elements of 4 bytes make 16 bytes of data. The case that drops the last 4 bytes
  // relies on this when it expects "holds only 12 bytes".
  writeSafetensors(good, std::map<std::string, RawTensor>{{"w", {"F32", {2, 2}, std::string(16, '\1')}}});
  const std::string bytes = readFile(good);
  // Builds a file by hand: an 8-byte little-endian header length, the JSON, then the data. The
  // 7-character header {"w": [ gives a first byte of 7 and seven zero bytes. The length always
  // fits the JSON, so these cases fail on what the header says, not on its size.
  auto withHeader = [](const std::string& json, const std::string& data) {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((json.size() >> (8 * i)) & 0xff);
    return out + json + data;
  };
  // The huge length is 0x7fffffffffffffff, the largest signed 64-bit value, so a reader that adds
  // the 8-byte prefix to it before comparing with the file size could overflow. For the shape
  // mismatch, [3] of F32 needs 12 bytes while the offsets span 8.
  struct Case {
    std::string name, bytes;
    std::vector<std::string> mentions;
  } cases[] = {
      {"shorter than the length field", "abc", {"too short"}},
      {"header larger than the file", bytes.substr(0, 40), {"header of", "larger than the file"}},
      {"header length huge", std::string("\xff\xff\xff\xff\xff\xff\xff\x7f", 8) + bytes.substr(8),
       {"larger than the file"}},
      {"header not JSON", withHeader("{\"w\": [", ""), {"not a JSON object"}},
      {"unknown dtype", withHeader(R"({"w":{"dtype":"F8_E4M3","shape":[2],"data_offsets":[0,2]}})", "ab"),
       {"'w'", "unknown dtype 'F8_E4M3'"}},
      {"data beyond the end", bytes.substr(0, bytes.size() - 4), {"'w'", "holds only 12 bytes"}},
      {"offsets disagree with shape",
       withHeader(R"({"w":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", std::string(8, '\0')),
       {"'w'", "needs 12"}},
      {"negative shape", withHeader(R"({"w":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})", "abcd"),
       {"'w'", "invalid shape"}},
      {"offsets missing", withHeader(R"({"w":{"dtype":"F32","shape":[1]}})", "abcd"), {"'w'", "data_offsets"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = dir_.path() / "broken.safetensors";
    writeFile(file, c.bytes);
    auto mentions = c.mentions;
    // Every message must also name the file, whatever the fault.
    mentions.push_back("broken.safetensors");
    expectLoadError([&] { readSafetensors(file); }, mentions);
  }
}

TEST_F(WeightFilesTest, StoredAndDeflatedArchivesHoldTheSameArrays) {
  WeightMap stored = readNpz(kFixtures / "tree_weights.npz");
  WeightMap deflated = readNpz(kFixtures / "tree_weights_compressed.npz");
  // The 18 keys of fixtureKeys() plus alignment_heads. The fixed count also keeps two equally
  // incomplete reads from passing as the same.
  EXPECT_EQ(stored.size(), 19u);
  expectSameArrays(deflated, stored);
  EXPECT_EQ(stored.at("embed.weight").shape(), (mx::Shape{16, 64}));
  EXPECT_EQ(stored.at("alignment_heads").dtype(), mx::int64);
}

// Byte offset of a little-endian field in the first central directory entry.
std::size_t firstCentralEntry(const std::string& zip) {
  // Gives the start of the entry itself; callers add a field's offset within it, such as 20 for
  // the compressed size. The archive must contain an entry, as npos is not checked.
  return zip.find(std::string("PK\x01\x02", 4));
}

// Overwrites four bytes in place, lowest first, so no other offset in the archive moves:
// 0x10000000 is stored as 00 00 00 10.
void putLe32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

TEST_F(WeightFilesTest, BrokenArchivesAreLoadErrorsNamingFileAndFault) {
  const std::string zip = readFile(kFixtures / "tree_weights.npz");
  std::string hugeMember = zip;
  // Both sizes change together, so they still agree with each other and only the file's length
  // contradicts them. The value stays below 0xffffffff, which ZIP reserves to point to a 64-bit
  // size.
  putLe32(hugeMember, firstCentralEntry(zip) + 20, 0x7ffffff0);  // compressed size
  putLe32(hugeMember, firstCentralEntry(zip) + 24, 0x7ffffff0);  // size
  std::string flipped = zip;
  // One flipped bit leaves all lengths and offsets intact, so only the checksum can reveal it. The
  // 16 by 64 tensor has 1024 elements, enough to reach past byte 1000.
  flipped[1000] ^= 0x40;  // inside the first member's data
  std::string farDirectory = zip;
  // The end record sits at the tail of a ZIP file, so the search runs backwards. Cutting the
  // archive in half removes it, which is why that case expects "not a zip archive".
  std::size_t end = zip.rfind(std::string("PK\x05\x06", 4));
  putLe32(farDirectory, end + 16, 0x10000000);  // directory offset

  struct Case {
    std::string name, bytes;
    std::vector<std::string> mentions;
  } cases[] = {
      {"cut in half", zip.substr(0, zip.size() / 2), {"not a zip archive"}},
      {"not a zip", std::string(100, 'x'), {"not a zip archive"}},
      {"member larger than the file", hugeMember, {"'embed.weight.npy'", "beyond the end of the file"}},
      {"directory beyond the file", farDirectory, {"central directory", "beyond the end of the file"}},
      {"damaged data", flipped, {"'embed.weight.npy'", "checksum"}},
      {"unknown dtype", readFile(kFixtures / "bad_dtype.npz"), {"'names.npy'", "cannot be read as .npy"}},
      {"data shorter than its shape", readFile(kFixtures / "short_member.npz"), {"'short.npy'", "needs 400"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = dir_.path() / "broken.npz";
    writeFile(file, c.bytes);
    auto mentions = c.mentions;
    mentions.push_back("broken.npz");
    expectLoadError([&] { readNpz(file); }, mentions);
  }
}

TEST_F(WeightFilesTest, SeveralFilesMergeAndMayNotRepeatAKey) {
  auto a = dir_.path() / "model-00001-of-00002.safetensors", b = dir_.path() / "model-00002-of-00002.safetensors";
  writeSafetensors(a, WeightMap{{"x", mx::ones({2})}});
  writeSafetensors(b, WeightMap{{"y", mx::zeros({3})}});
  WeightMap both = readWeightFiles({a, b});
  EXPECT_EQ(both.size(), 2u);
  EXPECT_EQ(values(both.at("y")), std::vector<double>(3, 0.0));

  // Rewrites the second file so that both now hold x. The error has to name the key and both
  // files.
  writeSafetensors(b, WeightMap{{"x", mx::zeros({2})}});
  expectLoadError([&] { readWeightFiles({a, b}); }, {"'x'", a.filename().string(), b.filename().string()});
  // This file is never created, yet the error must be about its type: the name has to be judged
  // before any attempt to open it. The next line uses a known extension to reach the opening
  // error.
  expectLoadError([&] { readWeightFiles({dir_.path() / "weights.bin"}); }, {"weights.bin", "unknown weight file type"});
  expectLoadError([&] { readWeightFiles({dir_.path() / "absent.safetensors"}); }, {"absent.safetensors", "cannot be opened"});
}


TEST_F(WeightFilesTest, OnRequestTheLaterFileWinsARepeatedKey) {
  const auto a = dir_.path() / "consolidated.safetensors", patch = dir_.path() / "patch.safetensors";
  writeSafetensors(a, WeightMap{{"x", mx::ones({2})}, {"y", mx::ones({3})}});
  writeSafetensors(patch, WeightMap{{"x", mx::full({2}, 7.0f)}, {"z", mx::zeros({1})}});

  const WeightMap merged = readWeightFiles({a, patch}, DuplicateTensors::laterFileWins);
  // x, y and z: the repeated x counts once, and keys found in only one file are kept.
  EXPECT_EQ(merged.size(), 3u);
  EXPECT_EQ(values(merged.at("x")), std::vector<double>(2, 7.0)) << "the later file's value";
  EXPECT_EQ(values(merged.at("y")), std::vector<double>(3, 1.0));
  const WeightMap reversed = readWeightFiles({patch, a}, DuplicateTensors::laterFileWins);
  EXPECT_EQ(values(reversed.at("x")), std::vector<double>(2, 1.0)) << "order decides";

  // Without a policy argument a repeated key is refused, just as with an explicit reject, so
  // overriding a tensor has to be asked for.
  expectLoadError([&] { readWeightFiles({a, patch}); }, {"'x'", a.filename().string(), patch.filename().string()});
  expectLoadError([&] { readWeightFiles({a, patch}, DuplicateTensors::reject); }, {"'x'"});
}

}  // namespace
}  // namespace mirel::ml
