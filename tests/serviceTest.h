// The fixture of the tests that run the real binary: a device folder of the
// test's own with a sample configuration, and what the service says there.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "serviceRun.h"
#include "testSupport.h"

namespace testing_support {

using Events = std::vector<std::string>;

inline const std::string kStatusSleep = "#sleep 2.000";
inline const std::string kRetrySleep = "#sleep 10.000";
inline const std::string kGetting = "[ addLog ] [ Getting stored values ]";
inline const std::string kInitializing = "[ addLog ] [ Initializing counter values ]";
inline const std::string kWaiting = "[ addLog ] [ Waiting for the lock on /userpersist ]";

inline std::string Status(long long count, const std::string& text) {
  return "[ tolvik ] [ counterStarts: " + std::to_string(count) + ", " + text + " ]";
}

inline std::string Stored(long long count) {
  return "{\"counterStarts\":" + std::to_string(count) + "}";
}

inline Events Concat(std::initializer_list<Events> parts) {
  Events all;
  for (const Events& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The first `size` events of `run`.
inline Events Head(const ServiceRun& run, size_t size) {
  const Events& events = run.Events();
  return Events(events.begin(), events.begin() + std::min(size, events.size()));
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(appconfig);
    std::filesystem::create_directory(userpersist);
    Config(R"({"debugLevel":1,"data":"hello"})");
  }
  void Config(const std::string& content) const {
    // Replaced whole, as an editor saves it, so the service never reads half of it.
    WriteFile(appconfig + "/appconfig.json.new", content);
    std::filesystem::rename(appconfig + "/appconfig.json.new", appconfig + "/appconfig.json");
  }
  void Counter(const std::string& content) const { WriteFile(counter, content); }
  std::unique_ptr<ServiceRun> Start(RunOptions options = {}) const {
    return std::make_unique<ServiceRun>(dir.path, std::move(options));
  }
  // Starts the service and waits for its first `lines` status lines.
  std::unique_ptr<ServiceRun> StartAndWaitForStatus(long long count, const std::string& text,
                                                    size_t lines = 1) const {
    auto run = Start();
    EXPECT_TRUE(run->WaitForCount(Status(count, text), lines));
    return run;
  }
  // Whatever the test started has ended with it.
  void TearDown() override {
    std::vector<std::string> leftovers = LeftoverProcesses();
    EXPECT_TRUE(leftovers.empty()) << "still running: " << ::testing::PrintToString(leftovers);
  }

  ScratchDir dir;
  std::string appconfig = dir.path + "/appconfig";
  std::string userpersist = dir.path + "/userpersist";
  std::string counter = userpersist + "/counter.json";
};

}  // namespace testing_support
