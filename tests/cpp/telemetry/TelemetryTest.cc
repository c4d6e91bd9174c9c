// Histograms, their text form, and the client's reports. The HTTP endpoint is
// tested from Python with real requests (tests/python/test_telemetry.py).

#include <velmora/telemetry/Exposer.h>
#include <velmora/telemetry/Histogram.h>
#include <velmora/telemetry/Registry.h>
#include <velmora/telemetry/TelemetryClient.h>
#include <velmora/utils/Random.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "support/MetricsText.h"

namespace velmora::telemetry {
namespace {

using velmora::testing::sampleValue;

TEST(Histogram, BucketsSumAndCount) {
  Histogram histogram({1.0, 2.0, 5.0});
  for (double v :
       {0.5, 1.0, 1.5, 2.0, 7.0, std::numeric_limits<double>::quiet_NaN()}) {
    histogram.observe(v);
  }
  // The second argument is a repeat count. 0.5 and 1.0 fill the first bucket, 1.5 and 2.0 the
  // second, these four 3.0s the third, and 7.0 and NaN the unbounded one, so the running totals
  // are 2, 4, 8, 10.
  histogram.observe(3.0, 4);

  auto snapshot = histogram.snapshot();
  // A bound's own value counts in its bucket; NaN only in the unbounded one.
  EXPECT_EQ(snapshot.cumulative_counts, (std::vector<uint64_t>{2, 4, 8, 10}));
  EXPECT_EQ(snapshot.count, 10u);
  // One NaN turns the whole sum into NaN, so finite sums are checked on a separate histogram
  // below.
  EXPECT_TRUE(std::isnan(snapshot.sum));

  Histogram plain({1.0});
  // 0.25 * 32 = 8, and the -3.0 brings the sum down to 5. These values are exact in binary, so
  // plain equality holds. The negative value still lands in the lowest bucket, making 33.
  plain.observe(0.25, 32);
  plain.observe(-3.0);
  EXPECT_EQ(plain.snapshot().sum, 5.0);
  EXPECT_EQ(plain.snapshot().cumulative_counts,
            (std::vector<uint64_t>{33, 33}));

  // Bounds must strictly increase: a descending pair and a repeated bound are both refused.
  EXPECT_THROW(Histogram({2.0, 1.0}), std::invalid_argument);
  EXPECT_THROW(Histogram({1.0, 1.0}), std::invalid_argument);
}

TEST(Histogram, ConcurrentObservationsLoseNothing) {
  Histogram histogram(FAST_BUCKETS);
  const int kPerThread = 100000;
#pragma omp parallel for num_threads(4)
  // The totals depend on the four values of t, not on the thread number, so they hold even if
  // OpenMP supplies fewer than four threads.
  for (int t = 0; t < 4; t++) {
    for (int i = 0; i < kPerThread; i++) {
      histogram.observe(t == 0 ? 0.00005 : 2.0);
    }
  }
  auto snapshot = histogram.snapshot();
  EXPECT_EQ(snapshot.count, 4u * kPerThread);
  // The small value comes from t == 0 alone, so the first bucket holds exactly one iteration's
  // 100000 observations.
  EXPECT_EQ(snapshot.cumulative_counts.front(), uint64_t(kPerThread));
  EXPECT_DOUBLE_EQ(snapshot.sum, kPerThread * (0.00005 + 3 * 2.0));
}

TEST(Registry, TextExpositionFormat) {
  Registry registry;
  // This reference is used again after another family is added, so adding a family must leave
  // earlier ones in place.
  auto& latency = registry.addHistogramFamily("lat", "Latency \\ in\nseconds.");
  // The label value carries a quote, a backslash and a newline, each of which has to come out
  // escaped. Two observations of 0.5 give the sum 1 and the count 2.
  latency.add({{"id", "a\"b\\c\nd"}}, {0.0001, 1.0, 1e20}).observe(0.5, 2);
  // An empty label set prints the bare name, without braces.
  registry.addCounterFamily("hits_total", "Hits.").add({}).increment(3);

  EXPECT_EQ(registry.exposition(),
            "# HELP lat Latency \\\\ in\\nseconds.\n"
            "# TYPE lat histogram\n"
            "lat_bucket{id=\"a\\\"b\\\\c\\nd\",le=\"0.0001\"} 0\n"
            "lat_bucket{id=\"a\\\"b\\\\c\\nd\",le=\"1\"} 2\n"
            "lat_bucket{id=\"a\\\"b\\\\c\\nd\",le=\"1e+20\"} 2\n"
            "lat_bucket{id=\"a\\\"b\\\\c\\nd\",le=\"+Inf\"} 2\n"
            "lat_sum{id=\"a\\\"b\\\\c\\nd\"} 1\n"
            "lat_count{id=\"a\\\"b\\\\c\\nd\"} 2\n"
            "# HELP hits_total Hits.\n"
            "# TYPE hits_total counter\n"
            "hits_total 3\n");

  // Family names are unique across kinds: a counter cannot take a histogram's name.
  EXPECT_THROW(registry.addCounterFamily("lat", "Again."),
               std::invalid_argument);
  // A label set may appear once per family, and differing bounds do not make it a new one.
  EXPECT_THROW(latency.add({{"id", "a\"b\\c\nd"}}, {1.0}),
               std::invalid_argument);
}

// Builds the sample's text up to the closing brace. sampleValue matches by prefix, so the closing
// quote after le keeps a bound of 1 from matching 10.
std::string bucket(const std::string& family, const std::string& le) {
  return family + "_bucket{velmora_instance_uuid=\"" + instanceId() +
         "\",le=\"" + le + "\"}";
}

std::string total(const std::string& family, const std::string& which) {
  return family + "_" + which + "{velmora_instance_uuid=\"" + instanceId() +
         "\"}";
}

TEST(TelemetryClient, ReportsFillTheirHistograms) {
  auto registry = std::make_shared<Registry>();
  // The client reports into the registry held here, so its text can be read without an HTTP
  // request.
  TelemetryClient tracker(nullptr, registry);
  ASSERT_TRUE(tracker.running());

  const std::string batch = "velmora_ovex_batch_prediction_duration_seconds";
  const std::string single = "velmora_ovex_prediction_duration_seconds";
  const std::string training = "velmora_ovex_training_duration_seconds";

  tracker.trackBatchPredictions(32, 0.25);
  tracker.trackPrediction(2.0);
  tracker.trackTraining(5.0);
  tracker.trackExplanation(0.002);
  tracker.trackEvaluation(20.0);
  std::string text = registry->exposition();

  // A batch of 32 at 0.25 s counts as 32 observations of 0.25, so the sum is 32 * 0.25 = 8. All of
  // them fall between the bounds 0.1 and 0.3.
  EXPECT_EQ(sampleValue(text, total(batch, "count")), 32);
  EXPECT_EQ(sampleValue(text, total(batch, "sum")), 8);
  EXPECT_EQ(sampleValue(text, bucket(batch, "0.3")), 32);
  EXPECT_EQ(sampleValue(text, bucket(batch, "0.1")), 0);

  // 2 s is beyond every fast bound; 5 s is below every slow one.
  EXPECT_EQ(sampleValue(text, bucket(single, "1")), 0);
  EXPECT_EQ(sampleValue(text, bucket(single, "+Inf")), 1);
  EXPECT_EQ(sampleValue(text, bucket(training, "10")), 1);
  // Buckets are cumulative, so the observation counted at 10 is counted at the largest bound too.
  EXPECT_EQ(sampleValue(text, bucket(training, "100000")), 1);

  EXPECT_EQ(sampleValue(text, bucket("velmora_ovex_explanation_duration_seconds",
                                "0.003")),
            1);
  EXPECT_EQ(
      sampleValue(text, bucket("velmora_ovex_evaluation_duration_seconds", "30")),
      1);
  // Nine bounds plus the unbounded bucket in each of five families.
  size_t buckets = 0;
  for (size_t at = text.find("_bucket{"); at != std::string::npos;
       at = text.find("_bucket{", at + 1)) {
    buckets++;
  }
  EXPECT_EQ(buckets, 50u);
}

TEST(TelemetryClient, EmptyClientIgnoresReports) {
  TelemetryClient empty;
  EXPECT_FALSE(empty.running());
  empty.trackPrediction(1.0);
  empty.trackBatchPredictions(10, 1.0);
  empty.trackExplanation(1.0);
  empty.trackEvaluation(1.0);
  empty.trackTraining(1.0);

  // The process's client is empty until started; stopping it then is a no-op.
  EXPECT_FALSE(client.running());
  // Must be harmless with nothing started, so that shutdown code can call it unconditionally.
  stop();
  client.trackPrediction(1.0);
  EXPECT_FALSE(client.running());
}

TEST(TelemetryClient, PortsOutsideTheRangeAreRefused) {
  // The range has to be checked before narrowing to 16 bits: 65536 would wrap to 0, and 4294967295
  // to 65535, which looks like a valid port.
  for (uint32_t port : {0u, 65536u, 4294967295u}) {
    EXPECT_THROW(start(port), std::invalid_argument) << port;
  }
  // A refused start leaves the process's client empty.
  EXPECT_FALSE(client.running());
}

// One HTTP/1.0 GET to 127.0.0.1:port; the whole response.
std::string httpGet(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The fatal ASSERT macros need a function returning void, so this helper uses EXPECT and carries
  // on.
  EXPECT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  // If the connection fails, the response stays empty, and callers' searches for a status find
  // nothing.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) ==
      0) {
    std::string request = "GET " + path + " HTTP/1.0\r\n\r\n";
    EXPECT_EQ(::send(fd, request.data(), request.size(), 0),
              static_cast<ssize_t>(request.size()));
    char buffer[4096];
    ssize_t n;
    // Reads until the server closes the connection, as it does after an HTTP/1.0 response; a
    // single recv may return just part of the page.
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
      response.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return response;
}

// Scrapes from the server's threads while this thread observes; the last
// scrape sees every observation, and an expired registry is skipped.
TEST(Exposer, ServesRegistriesWhileTheyChange) {
  auto registry = std::make_shared<Registry>();
  auto& histogram =
      registry->addHistogramFamily("work_seconds", "Work.").add({}, {1.0});
  // Port 0 lets the system pick a free port, which is read back from listeningPorts below.
  Exposer exposer("127.0.0.1:0", 2);
  exposer.registerCollectable(registry, "/metrics");
  auto gone = std::make_shared<Registry>();
  gone->addCounterFamily("gone_total", "Gone.");
  exposer.registerCollectable(gone, "/metrics");
  // Drops the last owner in this test. The page can omit the family only if the exposer does not
  // keep the registry alive.
  gone.reset();

  ASSERT_EQ(exposer.listeningPorts().size(), 1u);
  int port = exposer.listeningPorts()[0];
  ASSERT_GT(port, 0);

  // One section scrapes while the other observes. The sections end with an implicit barrier, so
  // the scrape after them starts once all 20000 observations are in.
  const int kScrapes = 20, kObservations = 20000;
#pragma omp parallel sections num_threads(2)
  {
#pragma omp section
    for (int i = 0; i < kScrapes; i++) {
      EXPECT_NE(httpGet(port, "/metrics").find("200 OK"), std::string::npos);
    }
#pragma omp section
    for (int i = 0; i < kObservations; i++) {
      histogram.observe(0.5);
    }
  }
  std::string page = httpGet(port, "/metrics");
  EXPECT_NE(page.find("work_seconds_count " + std::to_string(kObservations)),
            std::string::npos);
  // The scrape being served is included in its own page: 20 concurrent ones plus this one make 21.
  EXPECT_NE(page.find("velmora_telemetry_scrapes_total " +
                      std::to_string(kScrapes + 1)),
            std::string::npos);
  EXPECT_EQ(page.find("gone_total"), std::string::npos);
  EXPECT_NE(httpGet(port, "/other").find("404"), std::string::npos);

  // The same port cannot be bound twice.
  EXPECT_THROW(Exposer("127.0.0.1:" + std::to_string(port), 2),
               std::runtime_error);
}

}  // namespace
}  // namespace velmora::telemetry
