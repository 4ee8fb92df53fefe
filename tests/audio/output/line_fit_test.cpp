#include "audio/output/line_fit.hpp"

#include "audio/format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace kw::audio {
namespace {

// Four weeks of a steady clock in nanoseconds: its moments do not survive
// the squares of a fit in a double unless the sums are counted from a point
// of the set.
constexpr std::int64_t weeks = 4LL * 7 * 24 * 3600 * 1'000'000'000;

struct LineCase {
    const char* name;
    double slope;           // nanoseconds per frame
    std::vector<int> noise; // nanoseconds off the line, point by point
};

void PrintTo(const LineCase& line, std::ostream* out) {
    *out << line.name;
}

class LineFit : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineFit, FindsTheMeanAndTheSlopeOfPointsFarFromTheEpoch) {
    const LineCase& line = GetParam();
    std::vector<TimedFrame> points;
    for (std::size_t i = 0; i < line.noise.size(); ++i) {
        const std::int64_t frame = 7'000'000'000 + static_cast<std::int64_t>(i) * 1024;
        points.push_back(TimedFrame{
            frame, weeks + std::llround(line.slope * static_cast<double>(frame)) + line.noise[i]});
    }
    const TimedFrame origin = points.back();
    const Offset mean = meanFrom(points, origin);
    const double middle = static_cast<double>(points.size() - 1) / 2;
    EXPECT_NEAR(mean.frames, (middle - static_cast<double>(points.size() - 1)) * 1024, 1e-6);
    const auto slope = leastSquaresSlope(points, origin, mean);
    ASSERT_TRUE(slope.has_value());
    EXPECT_NEAR(*slope, line.slope, line.slope * 1e-6);
}

// Noise that is the same at both ends leaves the slope alone.
INSTANTIATE_TEST_SUITE_P(
    Lines, LineFit,
    ::testing::Values(LineCase{"nominal", nanosPerFrame, {0, 0, 0, 0, 0, 0, 0, 0}},
                      LineCase{"fasterBy100ppm", nanosPerFrame*(1 + 100e-6), {0, 0, 0, 0, 0}},
                      LineCase{"symmetricNoise", nanosPerFrame, {300, -300, -300, 300}}),
    [](const auto& info) { return info.param.name; });

TEST(LineFit, PointsOfOneFrameHaveNoSlope) {
    const std::vector<TimedFrame> points = {{5, weeks}, {5, weeks + 10}, {5, weeks - 10}};
    const Offset mean = meanFrom(points, points.front());
    EXPECT_EQ(mean.frames, 0.0);
    EXPECT_EQ(mean.nanos, 0.0);
    EXPECT_FALSE(leastSquaresSlope(points, points.front(), mean).has_value());
}

} // namespace
} // namespace kw::audio
