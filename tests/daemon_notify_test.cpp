// The notification command of the built daemon, with the scripted fake engine and small
// shell scripts as notification programs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "local_http_server.h"
#include "notify_workspace.h"
#include "rules/credential_rules.h"
#include "test_support.h"

using namespace zererir;

namespace {

using namespace notify_test;

// Changes the first byte of the instructions file in place and appends a line: a history
// changed under the daemon, which halts it. The file is never shorter than before, so the
// daemon cannot take it for one that was emptied and started over.
void change_history(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  char first = 0;
  ASSERT_EQ(::pread(fd, &first, 1, 0), 1);
  first = first == '#' ? '%' : '#';
  ASSERT_EQ(::pwrite(fd, &first, 1, 0), 1);
  ::close(fd);
  append_file(path, "more\n");
}

TEST(DaemonNotifyTest, ApprovalInstructionAndHaltEachGiveOneEventInOrder) {
  NotifyWorkspace ws(
      ordered_json::array({ordered_json::array({ask({bash("echo " + KEY)}), fake::result(2)})}),
      RECORDING);
  // Credentials in the daemon's own environment stay out of the notification's: every
  // variable that carries one, and any other holding the configured key.
  std::vector<std::string> daemon_environment = {"NOTIFY_TEST_TOKEN=Bearer " + KEY,
                                                 "NOTIFY_TEST_KEEP=kept"};
  for (const std::string_view name : CREDENTIAL_VARIABLES)
    daemon_environment.push_back(std::string(name) + "=" + KEY);
  auto daemon = ws.start(daemon_environment);
  const InterruptAtScopeExit stop_daemon(daemon);
  const std::string instructions = ws.instructions();
  append_file(instructions, "修复构建\n---\n");

  // The request is announced while it waits for its decision.
  // The recorder makes the file before it writes its process id into it.
  ASSERT_TRUE(wait_until([&] {
    return file_exists(ws.record("holding")) && !lines_of(read_file(ws.record("holding"))).empty();
  })) << daemon->err();
  const std::string pid = lines_of(read_file(ws.record("holding"))).at(0);
  const std::string environment = read_file("/proc/" + pid + "/environ");
  const std::string arguments = read_file("/proc/" + pid + "/cmdline");
  write_file(ws.record("release"), "");
  EXPECT_NE(environment.find("NOTIFY_TEST_KEEP=kept"), std::string::npos);
  EXPECT_EQ(environment.find(KEY), std::string::npos);
  for (const std::string_view name : CREDENTIAL_VARIABLES)
    EXPECT_EQ(environment.find(std::string(name) + "="), std::string::npos) << name;
  EXPECT_EQ(environment.find("NOTIFY_TEST_TOKEN"), std::string::npos);
  EXPECT_EQ(arguments.find(KEY), std::string::npos) << arguments;
  EXPECT_TRUE(ws.logged("[待审批] #1 Bash: Bash: echo " + KEY));
  EXPECT_TRUE(wait_until([&] { return ws.status()["state"] == "waiting_approval"; }));
  ASSERT_EQ(ws.events().size(), 1u);

  append_file(instructions, "@approve 1\n");
  ASSERT_TRUE(wait_until([&] { return ws.events().size() == 2; })) << ws.log() << daemon->err();
  EXPECT_TRUE(ws.logged("[系统] 指令 #1 完成（共 2 轮）"));

  // A changed instructions file halts the daemon; it exits once its run has ended.
  change_history(instructions);
  const ProcessResult result = daemon->wait();
  EXPECT_EQ(result.exit_status, 1) << result.err;
  const std::vector<std::string> entries = ws.log_entries();
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries.back(), "[系统] 已停机，等待人工处理");
  const std::string halt_entry = entries[entries.size() - 2];
  ASSERT_TRUE(halt_entry.starts_with("[错误] ")) << halt_entry;

  const std::vector<ordered_json> events = ws.events();
  ASSERT_EQ(events.size(), 3u) << read_file(ws.record("events"));
  const ordered_json expected[] = {
      {{"event", "approval_requested"},
       {"workspace", ws.workspace()},
       {"id", 1},
       {"tool", "Bash"},
       {"summary", "Bash: echo ***"},
       {"timeout_min", 30}},
      {{"event", "instruction_finished"},
       {"workspace", ws.workspace()},
       {"id", 1},
       {"outcome", "done"},
       {"detail", "（共 2 轮）"},
       {"preview", "修复构建"},
       {"turns", 2},
       {"cost_usd", 0.0},
       {"duration_s", 0}},
      {{"event", "halted"},
       {"workspace", ws.workspace()},
       {"reason", halt_entry.substr(std::string("[错误] ").size())}},
  };
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(without_time(events[i]), expected[i]);
  // Runs that ended well say nothing: standard error holds only the halt's own reason.
  EXPECT_EQ(result.err, halt_entry.substr(std::string("[错误] ").size()) + "\n");
}

TEST(DaemonNotifyTest, ACommandThatFailsChangesNothingElse) {
  struct Case {
    std::vector<std::string> command;
    std::string line_end;  // of the one line per event on standard error
  };
  const Case cases[] = {
      {{"@/no-such-notifier"}, "：无法执行：No such file or directory"},
      {{"/bin/sh", "-c", "exit 3"}, "/bin/sh 以退出状态 3 结束"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command.front());
    NotifyWorkspace ws(
        ordered_json::array({ordered_json::array({ask({bash("ls")}), fake::result(1)})}),
        c.command);
    auto daemon = ws.start();
    const InterruptAtScopeExit stop_daemon(daemon);
    ws.append_instruction("list");
    ASSERT_TRUE(wait_until([&] { return ws.logged("[待审批] #1 Bash: Bash: ls"); },
                           std::chrono::minutes(2)))
        << ws.log() << daemon->err();
    ASSERT_TRUE(wait_until([&] { return ws.status()["state"] == "waiting_approval"; }));
    append_file(ws.instructions(), "@approve 1\n");
    ASSERT_TRUE(wait_until([&] { return ws.status()["state"] == "idle"; })) << ws.log();
    ASSERT_TRUE(wait_until([&] { return lines_of(daemon->err()).size() == 2; })) << daemon->err();
    // The runs that failed have been reaped: no zombie is left.
    EXPECT_TRUE(wait_until([&] { return notification_children(daemon->pid()).empty(); }));
    daemon->signal(SIGINT);
    const ProcessResult result = daemon->wait();
    EXPECT_EQ(result.exit_status, 0);
    const std::vector<std::string> errors = lines_of(result.err);
    ASSERT_EQ(errors.size(), 2u) << result.err;
    EXPECT_TRUE(errors[0].starts_with("通知 approval_requested：")) << errors[0];
    EXPECT_TRUE(errors[1].starts_with("通知 instruction_finished：")) << errors[1];
    for (const std::string& line : errors) EXPECT_TRUE(line.ends_with(c.line_end)) << line;
    const std::vector<std::string> expected_tail = {
        "[待审批] #1 Bash: Bash: ls", "[系统] 审批 #1 已通过", "[系统] 指令 #1 完成（共 1 轮）",
        "[系统] 用量：1 轮，0.0000 美元，用时 …", "[系统] 收到中断信号，lumorad 退出"};
    std::vector<std::string> entries = ws.log_entries();
    ASSERT_GE(entries.size(), expected_tail.size());
    entries.erase(entries.begin(), entries.end() - expected_tail.size());
    EXPECT_EQ(entries, expected_tail);
  }
}

// 200 approval requests in a row, with notification runs that never end by themselves:
// never more than four children at once, every event run, dropped or given up at the stop
// with a line, and an interrupt leaves no child behind.
TEST(DaemonNotifyTest, ABurstOfEventsIsBoundedAndEndsWithTheDaemon) {
  NotifyWorkspace ws(ordered_json::array({ordered_json::array(
                         {ask(std::vector<ordered_json>(200, bash("true"))), fake::result(1)})}),
                     {"@/hang.sh", "@/records"});
  write_file(ws.root() + "/hang.sh", "#!/bin/sh\necho $$ >> \"$1/started\"\nexec sleep 300\n");
  ::chmod((ws.root() + "/hang.sh").c_str(), 0755);
  auto daemon = ws.start();
  const InterruptAtScopeExit stop_daemon(daemon);
  const std::string instructions = ws.instructions();
  append_file(instructions, "many tools\n---\n");
  std::size_t most_children = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        most_children = std::max(most_children, notification_children(daemon->pid()).size());
        return ws.status()["pending_approvals"].size() == 200;
      },
      std::chrono::minutes(5)))
      << ws.log_entries().size() << " entries";
  EXPECT_LE(most_children, 4u);
  EXPECT_GE(most_children, 1u);
  const auto started = [&] { return lines_of(read_file(ws.record("started"))); };
  ASSERT_TRUE(wait_until([&] { return notification_children(daemon->pid()).size() == 4; }));

  daemon->signal(SIGINT);
  const ProcessResult result = daemon->wait();
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(ws.log_entries().back(), "[系统] 收到中断信号，lumorad 退出");
  std::size_t dropped = 0, timed_out = 0, ended_at_stop = 0, waiting_at_stop = 0;
  const std::regex stop_line(
      R"(通知：退出前终止了 (\d+) 个仍在运行的通知，丢弃了 (\d+) 条等待中的通知)");
  for (const std::string& line : lines_of(result.err)) {
    std::smatch numbers;
    if (line == "通知 approval_requested：已有 100 条通知在等待，此通知被丢弃") {
      ++dropped;
    } else if (line.ends_with(" 超过 10 秒仍未结束，已连同其进程组终止")) {
      ++timed_out;
    } else if (std::regex_match(line, numbers, stop_line)) {
      ended_at_stop = std::stoul(numbers[1]);
      waiting_at_stop = std::stoul(numbers[2]);
    } else {
      ADD_FAILURE() << line;
    }
  }
  EXPECT_EQ(ended_at_stop, 4u) << result.err;
  EXPECT_EQ(timed_out + ended_at_stop, started().size()) << result.err;
  EXPECT_EQ(started().size() + dropped + waiting_at_stop, 200u) << result.err;
  for (const std::string& pid : started()) {
    const std::string stat = read_file("/proc/" + pid + "/stat");
    EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << pid << " still runs";
  }
}

// At a halt, a run still going is ended with the daemon's other descendants and counted in
// the one line that says what the stop ended; the halt's own run still takes place.
TEST(DaemonNotifyTest, AHaltEndsTheRunsStillGoingAndCountsThem) {
  NotifyWorkspace ws(
      ordered_json::array({ordered_json::array({ask({bash("ls")}), fake::result(1)})}),
      {"/bin/sh", "-c",
       "printf '%s\\n' \"$1\" >> \"$0/events\"; case \"$1\" in *approval_requested*) exec "
       "sleep 300;; esac",
       "@/records"});
  auto daemon = ws.start();
  const InterruptAtScopeExit stop_daemon(daemon);
  ws.append_instruction("list");
  ASSERT_TRUE(wait_until([&] {
    return ws.events().size() == 1 && notification_children(daemon->pid()).size() == 1;
  })) << ws.log();

  change_history(ws.instructions());
  const ProcessResult result = daemon->wait();
  EXPECT_EQ(result.exit_status, 1) << result.err;
  const std::vector<std::string> entries = ws.log_entries();
  ASSERT_GE(entries.size(), 2u);
  const std::string halt_entry = entries[entries.size() - 2];
  ASSERT_TRUE(halt_entry.starts_with("[错误] ")) << halt_entry;
  EXPECT_EQ(
      lines_of(result.err),
      (std::vector<std::string>{halt_entry.substr(std::string("[错误] ").size()),
                                "通知：退出前终止了 1 个仍在运行的通知，丢弃了 0 条等待中的通知"}));
  const std::vector<ordered_json> events = ws.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["event"], "halted");
}

// A run that leaves a child behind in its process group: the child ends with the run and,
// re-parented to the daemon, is reaped like any adopted child, in the daemon's own session.
TEST(DaemonNotifyTest, WhatARunLeavesBehindLeavesNoZombie) {
  NotifyWorkspace ws(ordered_json::array({ordered_json::array({fake::result(1)})}),
                     {"/bin/sh", "-c", "echo $$ >> \"$0/runs\"; sleep 5 & exit 0", "@/records"});
  auto daemon = ws.start();
  const InterruptAtScopeExit stop_daemon(daemon);
  constexpr int EVENTS = 10;
  for (int id = 1; id <= EVENTS; ++id) {
    ws.append_instruction("第 " + std::to_string(id) + " 条");
    ASSERT_TRUE(ws.wait_done(id)) << ws.log() << daemon->err();
  }
  ASSERT_TRUE(wait_until(
      [&] {
        return lines_of(read_file(ws.record("runs"))).size() == static_cast<std::size_t>(EVENTS);
      },
      std::chrono::minutes(2)));
  std::vector<std::string> zombies;
  EXPECT_TRUE(wait_until(
      [&] {
        zombies = zombie_children(daemon->pid());
        return zombies.empty() && notification_children(daemon->pid()).empty();
      },
      std::chrono::minutes(2)))
      << joined(zombies);
  daemon->signal(SIGINT);
  const ProcessResult result = daemon->wait();
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
}

// The daemon's standard error is a pipe that is full and that nobody reads: what the
// notification runs say there is dropped, and instructions and an interrupt are served as
// ever. Blocked, the daemon would take nothing until someone read the pipe.
TEST(DaemonNotifyTest, AStandardErrorNobodyReadsHoldsNothingUp) {
  NotifyWorkspace ws(
      ordered_json::array({ordered_json::array({fake::result(1)})}),
      {"/bin/sh", "-c",
       "echo $$ >> \"$0/runs\"; i=0; while [ $i -lt 50 ]; do echo noise $i >&2; i=$((i+1)); done",
       "@/records"});
  const std::string pipe = ws.root() + "/stderr";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // never read
  ASSERT_GE(reader, 0);
  const int filler = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(filler, 0);
  const std::string bytes(4096, 'x');
  while (::write(filler, bytes.data(), bytes.size()) > 0) {
  }
  ::close(filler);

  auto daemon = ws.launch({}, {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>'" + pipe + "'"});
  const InterruptAtScopeExit stop_daemon(daemon);
  ASSERT_TRUE(ws.wait_for([&] { return ws.logged(DaemonWorkspace::CREATED); })) << ws.log();
  // Taken at once on an idle machine; the deadline only allows for a busy one.
  const auto deadline = std::chrono::seconds(20);
  constexpr int EVENTS = 5;
  for (int id = 1; id <= EVENTS; ++id) {
    ws.append_instruction("第 " + std::to_string(id) + " 条");
    ASSERT_TRUE(ws.wait_done(id, deadline)) << ws.log();
  }
  ASSERT_TRUE(wait_until([&] {
    return lines_of(read_file(ws.record("runs"))).size() == static_cast<std::size_t>(EVENTS) &&
           notification_children(daemon->pid()).empty();
  }));
  // Every run has ended and its lines have met the full pipe.
  ws.append_instruction("再来一条");
  EXPECT_TRUE(ws.wait_done(EVENTS + 1, deadline)) << ws.log();

  // A stop that waited on the pipe would never come; a loaded machine may still take a while.
  daemon->signal(SIGINT);
  const ProcessResult result = daemon->wait(std::chrono::minutes(1));
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(ws.log_entries().back(), DaemonWorkspace::GOODBYE);
  ::close(reader);
}

TEST(DaemonNotifyTest, BadValuesAreRefusedAtStart) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("notify.sh")",
       R"(配置错误：配置值类型错误：notify_command 应为文本数组（程序及其参数），实际为 "notify.sh")"},
      {R"(["notify", 1])", "配置错误：配置值类型错误：notify_command 第 2 项应为文本，实际为 1"},
      {R"([""])", "配置错误：notify_command 的程序名不能为空"},
  };
  for (const auto& [value, message] : cases) {
    DaemonWorkspace ws(ordered_json{{"notify_command", ordered_json::parse(value)}});
    const ProcessResult result = ws.launch()->wait(std::chrono::minutes(5));
    EXPECT_EQ(result.exit_status, 2) << value;
    EXPECT_EQ(result.err, message + "\n");
    EXPECT_FALSE(file_exists(ws.file("output.log")));
  }
}

// The example program posts the event it is given to the configured webhook.
TEST(DaemonNotifyTest, ExampleProgramPostsTheEvent) {
  LocalHttpServer server;
  std::string received, content_type;
  server.server.Post("/hook", [&](const httplib::Request& request, httplib::Response& response) {
    received = request.body;
    content_type = request.get_header_value("Content-Type");
    response.set_content("ok", "text/plain");
  });
  server.start();
  const std::string program = std::string(SOURCE_DIR) + "/packaging/examples/notify-webhook";
  const std::string event =
      R"({"event":"halted","workspace":"/w","time":"2026-01-01 00:00:00","reason":"截断"})";
  ProcessResult result =
      run_program(program, {event}, {"NOTIFY_WEBHOOK_URL=" + server.url("/hook")});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(received, event);
  EXPECT_EQ(content_type, "application/json");

  // The URL may come from a file instead, and a refused delivery is a failure.
  TempDir dir;
  write_file(dir.file("url"), server.url("/missing") + "\n");
  result = run_program(program, {event},
                       {"NOTIFY_WEBHOOK_URL=", "NOTIFY_WEBHOOK_URL_FILE=" + dir.file("url")});
  EXPECT_NE(result.exit_status, 0);
  result = run_program(program, {event}, {"NOTIFY_WEBHOOK_URL="});
  EXPECT_NE(result.exit_status, 0);
  EXPECT_NE(result.err, "");
}

}  // namespace
