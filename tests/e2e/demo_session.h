// The demo scenario end to end: the sample resource, the simulator tool playing the demo's
// five activities, and the built client, all children of the test on 127.0.0.1 with free
// ports and every wait bounded.
#pragma once

#include <boost/json.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/child_process.h"

namespace dramlet::e2e {

struct DemoRun {
  std::string problem;            // why the run could not be made; empty when it was
  std::optional<int> clientExit;  // empty when the client did not end in time
  int resourcePort = 0;
  int simulatorPort = 0;
  std::string simulatorOut;
  std::string clientErr;
};

// Starts a sample resource and a simulator playing the demo, runs the client through them with
// `clientFlags` added, and waits for the client and the simulator to end. The children go into
// `children` (the resource is left running there); their files into the directory `dir`.
DemoRun RunDemo(const std::string& dir, const std::vector<std::string>& clientFlags,
                std::vector<std::unique_ptr<testing::ChildProcess>>& children);

// Starts a sample resource with `extraArgs` into `children` and gives its port, 0 when it did
// not start in time.
int StartSampleResource(const std::string& dir, const std::vector<std::string>& extraArgs,
                        std::vector<std::unique_ptr<testing::ChildProcess>>& children);

// The simulator's output lines that are JSON objects with the member `key`.
std::vector<boost::json::object> SimulatorLines(const std::string& out, std::string_view key);

}  // namespace dramlet::e2e
