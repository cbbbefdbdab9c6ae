// The metrics file as Prometheus sees it: the real node exporter (Debian's
// prometheus-node-exporter) serves the daemon's collector directory through its textfile
// collector on a loopback port, and a scrape of /metrics, read with the prometheus_client
// parser, shows the daemon's series with the values of what it did, and no scrape error.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "daemon_workspace.h"
#include "engine_scripts.h"
#include "local_http_server.h"
#include "metric_families.h"
#include "test_support.h"

using namespace zererir;

namespace {

using nlohmann::ordered_json;

const std::string NODE_EXPORTER = "/usr/bin/prometheus-node-exporter";

TEST(NodeExporterTest, ScrapeShowsTheDaemonsSeriesWithoutError) {
  if (!file_exists(NODE_EXPORTER) || metrics_parser_missing())
    GTEST_SKIP() << "prometheus-node-exporter or python3-prometheus-client missing";
  TempDir collector;
  DaemonWorkspace ws(
      ordered_json{{"debounce_seconds", 0}, {"metrics_file", collector.file("zererir.prom")}});
  ws.use_fake_engine(
      {{"steps", {fake::text("done"), fake::result(3, "sess-scrape", false, 0.125)}}});
  auto daemon = ws.start();
  const InterruptAtScopeExit stop_daemon(daemon);
  ws.append_instruction("one");
  ASSERT_TRUE(ws.wait_done(1)) << ws.log() << daemon->err();

  const int port = unused_local_port();
  BackgroundProcess exporter(
      NODE_EXPORTER,
      {"--web.listen-address=127.0.0.1:" + std::to_string(port), "--collector.disable-defaults",
       "--collector.textfile", "--collector.textfile.directory=" + collector.path()});
  httplib::Client client("127.0.0.1", port);
  TempDir scrapes;
  const std::string scraped = scrapes.file("metrics.txt");
  ordered_json families;
  // The file is rewritten after the finish; the scrape is read until it shows it.
  const bool seen = ws.wait_for([&] {
    const httplib::Result response = client.Get("/metrics");
    if (!response || response->status != 200) return false;
    write_file(scraped, response->body);
    families = metric_families(scraped);
    return sample_value(families, "zererir_instructions_finished", {{"outcome", "done"}}) == 1;
  });
  ASSERT_TRUE(seen) << read_file(scraped) << exporter.err();

  EXPECT_EQ(sample_value(families, "node_textfile_scrape_error"), 0) << read_file(scraped);
  EXPECT_EQ(sample_value(families, "zererir_instructions_accepted"), 1);
  EXPECT_EQ(sample_value(families, "zererir_attempts"), 1);
  EXPECT_EQ(sample_value(families, "zererir_engine_turns"), 3);
  EXPECT_DOUBLE_EQ(sample_value(families, "zererir_engine_cost_usd"), 0.125);
  EXPECT_EQ(sample_value(families, "zererir_worker_state", {{"state", "idle"}}), 1);
  EXPECT_EQ(families["zererir_engine_turns"]["samples"][0]["labels"]["workspace"], ws.workspace());
  EXPECT_EQ(families["zererir_engine_turns"]["type"], "counter");

  daemon->signal(SIGINT);
  EXPECT_EQ(daemon->wait().exit_status, 0);
}

}  // namespace
