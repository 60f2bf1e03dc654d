#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <thread>

#include "driver/catalogue.hpp"
#include "driver/load_report.hpp"

namespace kiv::driver {
namespace {

using namespace std::chrono_literals;

struct Lines {
  std::mutex mu;
  std::vector<std::string> got;
  LoadReporter::WriteFn writer() {
    return [this](std::string_view s) {
      std::lock_guard lk(mu);
      got.emplace_back(s);
    };
  }
  size_t count() {
    std::lock_guard lk(mu);
    return got.size();
  }
};

TEST(DriverLoadReport, LinesFollowTheProgressUntilStopped) {
  LoadProgress p;
  p.total = 500;
  p.checked = 120;
  Lines lines;
  LoadReporter r(p, lines.writer(), 30ms, 10ms);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (lines.count() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);  // polled until the lines arrive
  p.checked = 480;
  while (lines.count() < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);  // polled until the lines arrive
  r.stop();
  size_t after = lines.count();
  ASSERT_GE(after, 4u);
  const std::regex first(R"(loading chain: 120 of 500 blocks checked \(\d+ blocks/s\)\n)");
  const std::regex later(R"(loading chain: (120|480) of 500 blocks checked \(\d+ blocks/s\)\n)");
  EXPECT_TRUE(std::regex_match(lines.got[0], first)) << lines.got[0];
  for (const auto& l : lines.got) EXPECT_TRUE(std::regex_match(l, later)) << l;
  EXPECT_TRUE(std::regex_match(lines.got.back(), std::regex("loading chain: 480 .*\n")));
  r.stop();  // a second stop is harmless and nothing is written after the first
  EXPECT_EQ(lines.count(), after);
}

TEST(DriverLoadReport, AQuickLoadWritesNothing) {
  LoadProgress p;
  Lines lines;
  {
    LoadReporter r(p, lines.writer(), 60s, 1s);
    p.total = 3;
    p.checked = 3;
  }  // the load ended long before the quiet time
  EXPECT_EQ(lines.count(), 0u);
}

TEST(DriverLoadReport, LineWithAndWithoutATotal) {
  EXPECT_EQ(loadProgressLine(1200, 5000, 849.6), "loading chain: 1200 of 5000 blocks checked (850 blocks/s)\n");
  EXPECT_EQ(loadProgressLine(7, -1, 0), "loading chain: 7 blocks checked (0 blocks/s)\n");
}

}  // namespace
}  // namespace kiv::driver
