// A worker with its workspace and shared state, driven on its own event loop against the
// scripted fake engine.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <filesystem>

#include "engine_scripts.h"
#include "recording_events.h"
#include "run/worker.h"
#include "test_support.h"

namespace zererir {

using json = nlohmann::ordered_json;

// A workspace, the shared state and the worker, with the fake engine as executable and
// pauses shortened. The worker loop runs on `io` between start() and stop().
class WorkerTest : public ::testing::Test {
 protected:
  TempDir dir;
  asio::io_context io;  // outlives everything that holds timers or runs on it
  std::string workspace = dir.file("ws");
  std::string state_path;
  Config config;
  State state;
  std::unique_ptr<Output> output;
  RecordingEvents events;  // what the queue, the gate and the worker told
  std::unique_ptr<TaskQueue> queue;
  std::unique_ptr<Worker> worker;
  asio::cancellation_signal stop_signal;
  bool started = false;
  bool loop_ended = false;
  std::exception_ptr loop_failure;  // what ended the worker loop, when it failed

  void SetUp() override {
    std::filesystem::create_directory(workspace);
    state_path = workspace + "/.state.json";
    config.workspace = workspace;
    config.endpoint = "http://127.0.0.1:9";
    config.model = "test-model";
    config.cli_path = FAKE_ENGINE_EXE;
    make_worker();
  }

  void make_worker() {
    output = std::make_unique<Output>(workspace);
    queue = std::make_unique<TaskQueue>(state, state_path, *output, events);
    worker = std::make_unique<Worker>(config, state, state_path, *output, *queue, events);
    worker->retry_interval = std::chrono::milliseconds(10);
    worker->record_retry_interval = std::chrono::milliseconds(10);
    worker->idle_poll = std::chrono::milliseconds(10);
  }

  // Every engine start follows `runs`, one list of steps per start (the last repeats).
  void script(const json& runs) {
    const json scenario = {{"record", dir.file("record.json")}, {"runs", runs}};
    write_file(dir.file("scenario.json"), scenario.dump());
    ::setenv("FAKE_ENGINE_SCENARIO", dir.file("scenario.json").c_str(), 1);
  }

  json records() const { return json::parse(read_file(dir.file("record.json"))); }
  std::string log() const { return read_file(workspace + "/output.log"); }
  json status() const { return json::parse(read_file(workspace + "/status.json")); }
  json saved_state() const { return json::parse(read_file(state_path)); }

  void start() {
    started = true;
    loop_ended = false;
    loop_failure = nullptr;
    io.restart();  // a loop that ran out of work stays stopped until restarted
    asio::co_spawn(io, worker->run(),
                   asio::bind_cancellation_slot(stop_signal.slot(), [this](std::exception_ptr e) {
                     loop_ended = true;
                     loop_failure = e;
                   }));
  }

  // Runs the loop until `condition` holds; false after a generous deadline.
  bool run_until(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io.run_one_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }

  void stop() {
    stop_signal.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(run_until([this] { return loop_ended; }));
  }

  void TearDown() override {
    if (started && !loop_ended) stop();
    ::unsetenv("FAKE_ENGINE_SCENARIO");
  }
};

}  // namespace zererir
