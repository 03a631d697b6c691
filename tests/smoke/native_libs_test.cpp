// The native wheels the build links against: MLX computes on the CPU, its
// library and the system spdlog/fmt live in one program without clashing,
// and the linked libraries are the pinned versions.
#include <gtest/gtest.h>
#include <mlx/mlx.h>
#include <mlx/version.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sherpa-onnx/c-api/c-api.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace mx = mlx::core;

namespace {

TEST(NativeLibs, MlxMatrixProductOnCpu) {
  mx::set_default_device(mx::Device::cpu);
  ASSERT_EQ(mx::default_device(), mx::Device::cpu);

  mx::array a({1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f}, {2, 3});
  mx::array b({7.0f, 8.0f, 9.0f, 10.0f, 11.0f, 12.0f}, {3, 2});
  mx::array c = mx::matmul(a, b);
  mx::eval(c);

  ASSERT_EQ(c.shape(), (mx::Shape{2, 2}));
  ASSERT_EQ(c.dtype(), mx::float32);
  const float* p = c.data<float>();
  std::vector<float> got(p, p + c.size());
  EXPECT_EQ(got, (std::vector<float>{58.0f, 64.0f, 139.0f, 154.0f}));

  // The result goes through spdlog's fmt in the same program as libmlx.
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(out);
  spdlog::logger logger("smoke", sink);
  logger.set_pattern("%v");
  logger.info("mlx {}x{} product: {} {} {} {:.1f}", c.shape(0), c.shape(1), got[0], got[1],
              got[2], got[3]);
  logger.flush();
  EXPECT_EQ(out.str(), "mlx 2x2 product: 58 64 139 154.0\n");
}

TEST(NativeLibs, MlxIsThePinnedVersion) {
  EXPECT_STREQ(mx::version(), MIREL_MLX_PIN);
}

TEST(NativeLibs, SherpaOnnxIsThePinnedVersion) {
  const char* version = SherpaOnnxGetVersionStr();
  ASSERT_NE(version, nullptr);
  EXPECT_STREQ(version, MIREL_SHERPA_PIN);
}

}  // namespace
