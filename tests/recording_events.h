// An Events listener for unit tests: every moment it is told, in order, as one line of text
// ("accepted #1", "finished #1 done", "approval requested #2 Bash"), for a test to assert.
#pragma once

#include <string>
#include <vector>

#include "base/usage.h"
#include "record/events.h"

namespace zererir {

class RecordingEvents : public Events {
 public:
  std::vector<std::string> told;
  // Polls are told at every look at the file; they are counted apart, not recorded as lines.
  int polls = 0;

  void instruction_accepted(std::int64_t id) override { _tell("accepted", id); }
  void instruction_started(std::int64_t id) override { _tell("started", id); }
  void instruction_finished(std::int64_t id, std::string_view outcome, std::string_view,
                            std::string_view, const std::optional<InstructionUsage>&) override {
    _tell("finished", id, outcome);
  }
  void attempt_started(std::int64_t id) override { _tell("attempt started", id); }
  void attempt_failed(std::int64_t id) override { _tell("attempt failed", id); }
  void engine_run(std::int64_t turns, double, double) override {
    told.push_back("engine run of " + std::to_string(turns) + " turns");
  }
  void unasked_tool_use() override { told.push_back("unasked tool use"); }
  void approval_requested(std::int64_t id, std::string_view tool, std::string_view, std::int64_t,
                          std::string_view, std::string_view) override {
    _tell("approval requested", id, tool);
  }
  void approval_decided(std::int64_t id, std::string_view decision) override {
    _tell("approval decided", id, decision);
  }
  void approval_timed_out(std::int64_t id, std::string_view) override {
    _tell("approval timed out", id);
  }
  void budget_exhausted(double, double, std::string_view) override {
    told.push_back("budget exhausted");
  }
  void worker_state(std::string_view name) override {
    told.push_back("state " + std::string(name));
  }
  void polled() override { ++polls; }
  void halted(std::string_view) override { told.push_back("halted"); }
  void stopped() override { told.push_back("stopped"); }

  // The lines told so far that start with `prefix`.
  std::vector<std::string> starting_with(std::string_view prefix) const {
    std::vector<std::string> lines;
    for (const std::string& line : told)
      if (line.starts_with(prefix)) lines.push_back(line);
    return lines;
  }

 private:
  void _tell(std::string_view moment, std::int64_t id, std::string_view detail = "") {
    told.push_back(std::string(moment) + " #" + std::to_string(id) +
                   (detail.empty() ? "" : " " + std::string(detail)));
  }
};

}  // namespace zererir
