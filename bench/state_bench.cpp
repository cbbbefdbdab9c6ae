// How long rendering and atomically rewriting the state document takes as the queue grows.
#include <benchmark/benchmark.h>

#include <string>

#include "record/state.h"
#include "support/files.h"

using namespace zererir;

namespace {

State state_with_queue(int entries) {
  State state;
  for (int i = 0; i < entries; ++i)
    state.queue.push_back(
        {state.next_instruction_id(), "修复登录页面并补充测试 " + std::to_string(i)});
  return state;
}

void BM_SaveState(benchmark::State& run) {
  const TempDir directory;
  const std::string path = directory.file(".state.json");
  const State state = state_with_queue(static_cast<int>(run.range(0)));
  for (auto _ : run) state.save(path);
}
BENCHMARK(BM_SaveState)->Arg(0)->Arg(100)->Arg(1000);

}  // namespace
