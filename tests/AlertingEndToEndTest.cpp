// The shipped alerting rules with the real Prometheus and Alertmanager of the
// system, one of each for the whole file on free loopback ports: a real
// quarld's notification reaches Alertmanager as QuarldNotification; a
// machine killed with SIGKILL raises QuarldMachineSilent and resolves when
// it is back; a machine that alternates between two collectors on one store
// raises no silence.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "metrics_test_support.h"
#include "testutil.h"
#include "tls_test_support.h"
#include "utilities/utils.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testutil::waitFor;

constexpr const char* PROMETHEUS = "/usr/bin/prometheus";
constexpr const char* ALERTMANAGER = "/usr/bin/prometheus-alertmanager";
constexpr const char* UNSHARE = "/usr/bin/unshare";

int freePort() {
    int port = 0;
    close(tlstest::listenLoopback(1, &port));
    return port;
}

// A child process with its output in LOG, killed by its pid (SIGKILL) when
// the object goes or kill() is called.
class Child {
public:
    Child(std::vector<std::string> args, const std::string& log,
          const std::vector<std::pair<std::string, std::string>>& env = {}, const std::string& cwd = "") {
        // Not left behind by a test program that dies.
        pid_ = testutil::spawnLogged(std::move(args), log, {.truncate = false, .env = env, .cwd = cwd, .dieWithParent = true});
    }
    ~Child() { kill(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// The body of a GET of PATH from 127.0.0.1:PORT, asked as HTTP/1.0 so that
// the answer comes whole rather than in chunks; "" unless the status is 200.
std::string httpBody(int port, const std::string& path) {
    std::string answer =
        metricstest::httpExchange(port, "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    size_t end = answer.find("\r\n\r\n");
    if (answer.find(" 200 ") > answer.find("\r\n") || end == std::string::npos) return "";
    return answer.substr(end + 4);
}

class AlertingEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* program : {PROMETHEUS, ALERTMANAGER, UNSHARE})
            if (!testutil::fileExists(program))
                GTEST_SKIP() << program << " is not installed (scripts/install-deps.sh installs it)";
        if (testutil::runProcess({UNSHARE, "--uts", "true"}).exitStatus != 0)
            GTEST_SKIP() << "no UTS namespace for a second machine's name";
        certs = tlstest::makeCertificates(certDir.path());
        fs::create_directories(storage());
        alertmanagerPort = freePort();
        prometheusPort = freePort();
        metricsPorts = {freePort(), freePort()};
        testutil::writeFile(dir / "alertmanager.yml",
                            "route:\n"
                            "  receiver: 'null'\n"
                            "  group_by: [alertname, machine]\n"
                            "  group_wait: 1s\n"
                            "  group_interval: 1s\n"
                            "  repeat_interval: 1h\n"
                            "receivers:\n"
                            "  - name: 'null'\n");
        std::string rules = std::string(QUARLD_SOURCE_DIR) + "/packaging/prometheus/quarl.rules.yml";
        testutil::writeFile(dir / "prometheus.yml",
                            "global:\n"
                            "  scrape_interval: 1s\n"
                            "  scrape_timeout: 1s\n"
                            "  evaluation_interval: 1s\n"
                            "rule_files: ['" + rules + "']\n"
                            "alerting:\n"
                            "  alertmanagers:\n"
                            "    - static_configs:\n"
                            "        - targets: ['127.0.0.1:" + std::to_string(alertmanagerPort) + "']\n"
                            "scrape_configs:\n"
                            "  - job_name: quarl-collector\n"
                            "    static_configs:\n"
                            "      - targets: ['127.0.0.1:" + std::to_string(metricsPorts[0]) + "', '127.0.0.1:" +
                                std::to_string(metricsPorts[1]) + "']\n");
        alertmanager = std::make_unique<Child>(
            std::vector<std::string>{ALERTMANAGER, "--config.file=" + (dir / "alertmanager.yml"),
                                     "--storage.path=" + (dir / "am-data"),
                                     "--web.listen-address=127.0.0.1:" + std::to_string(alertmanagerPort),
                                     "--cluster.listen-address=", "--log.level=warn"},
            dir / "alertmanager.log");
        prometheus = std::make_unique<Child>(
            std::vector<std::string>{PROMETHEUS, "--config.file=" + (dir / "prometheus.yml"),
                                     "--storage.tsdb.path=" + (dir / "prom-data"),
                                     "--web.listen-address=127.0.0.1:" + std::to_string(prometheusPort),
                                     "--rules.alert.resend-delay=1s", "--log.level=warn"},
            dir / "prometheus.log");
        ASSERT_TRUE(waitFor([&] { return !metricstest::httpGet(prometheusPort, "/-/ready").empty(); }, 30))
            << logs();
        ASSERT_TRUE(waitFor([&] { return !metricstest::httpGet(alertmanagerPort, "/-/ready").empty(); }, 30))
            << logs();
    }

    std::string storage() const { return dir / "storage"; }
    std::string logs() const {
        return testutil::readFile(dir / "prometheus.log") + testutil::readFile(dir / "alertmanager.log");
    }
    // A collector on the shared store, its metrics per machine on metricsPorts[which].
    std::unique_ptr<tlstest::CollectorProcess> collector(size_t which) {
        return std::make_unique<tlstest::CollectorProcess>(
            certs.localhostCert, certs.localhostKey, storage(), dir / ("collector" + std::to_string(which) + ".log"),
            std::vector<std::string>{"--metrics-listen", "127.0.0.1:" + std::to_string(metricsPorts[which]),
                                     "--metrics-per-machine"});
    }
    // Alertmanager's active alerts of ALERTNAME for MACHINE.
    std::vector<json> activeAlerts(const std::string& alertname, const std::string& machine) const {
        std::vector<json> found;
        json alerts = json::parse(httpBody(alertmanagerPort, "/api/v2/alerts"), nullptr, false);
        if (!alerts.is_array()) return found;
        for (const json& alert : alerts)
            if (alert["labels"].value("alertname", "") == alertname && alert["labels"].value("machine", "") == machine &&
                alert["status"].value("state", "") == "active")
                found.push_back(alert);
        return found;
    }
    // The number of results of an instant query in Prometheus; -1 when it failed.
    int resultCount(const std::string& expression) const {
        json answer = json::parse(httpBody(prometheusPort, "/api/v1/query?query=" + testutil::urlEncoded(expression)),
                                  nullptr, false);
        if (answer.is_discarded() || answer.value("status", "") != "success") return -1;
        return static_cast<int>(answer["data"]["result"].size());
    }
    // The body of an instant query's answer, for a failure's message.
    std::string answer(const std::string& expression) const {
        return expression + " = " +
               httpBody(prometheusPort, "/api/v1/query?query=" + testutil::urlEncoded(expression)) + "\n";
    }
    // A machine named NAME (a UTS namespace of its own) running quarld-seconds
    // in ROOT with ARGS, uploading to PORT.
    std::unique_ptr<Child> machine(const std::string& name, const testutil::TempDir& root, int port,
                                   std::vector<std::string> args) {
        std::string binary = root / "bin/quarld";
        if (!testutil::fileExists(binary)) binary = testutil::makeInstallRoot(root, QUARLD_SECONDS_BINARY);
        std::vector<std::string> argv = {UNSHARE, "--uts", "/bin/sh", "-c", "hostname \"$0\" && exec \"$@\"", name,
                                         binary, "-sh", "localhost", "-sp", std::to_string(port)};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<Child>(argv, root / "machine.log",
                                       std::vector<std::pair<std::string, std::string>>{{"TZ", "UTC"},
                                                                                        {"SSL_CERT_FILE", certs.ca}},
                                       root.path());
    }

    testutil::TempDir dir, certDir;
    tlstest::Certificates certs;
    int alertmanagerPort = 0, prometheusPort = 0;
    std::vector<int> metricsPorts;
    std::unique_ptr<Child> alertmanager, prometheus;
};

TEST_F(AlertingEndToEndTest, NotificationsAndSilencesReachAlertmanager) {
    auto first = collector(0);
    auto second = collector(1);

    // A real quarld with a threshold every pass exceeds and -n: its
    // notification is in Alertmanager within 60 s of its error-log record.
    {
        SCOPED_TRACE("a notification");
        testutil::TempDir root;
        std::string binary = testutil::makeInstallRoot(root);
        testutil::writeFile(root / "config/notification_command", "true\n");
        testutil::RunOptions options;
        options.env = {{"TZ", "UTC"}, {"SSL_CERT_FILE", certs.ca}};
        options.workingDirectory = root.path();
        auto run = testutil::runProcess({binary, "-n", "-i", "2", "-pc", "1", "-pr", "0", "-pd", "0", "-pn", "0",
                                         "-tcs", "0.0001", "-tcw", "1", "-sh", "localhost", "-sp",
                                         std::to_string(first->port())},
                                        options);
        ASSERT_EQ(run.exitStatus, 0) << run.err;
        auto written = std::chrono::system_clock::now();
        const std::string machine = getQuarlaneMachineID();
        bool alerted = waitFor([&] { return !activeAlerts("QuarldNotification", machine).empty(); }, 60);
        double seconds = std::chrono::duration<double>(std::chrono::system_clock::now() - written).count();
        ASSERT_TRUE(alerted) << first->log() << logs();
        std::vector<json> alerts = activeAlerts("QuarldNotification", machine);
        bool cpuSystem = false;
        for (const json& alert : alerts)
            if (alert["labels"].value("kind", "") == "CPU System %") {
                cpuSystem = true;
                EXPECT_NE(alert["annotations"].value("description", "").find("has been detected to be above"),
                          std::string::npos)
                    << alert.dump();
            }
        EXPECT_TRUE(cpuSystem) << json(alerts).dump();
        printf("notification in Alertmanager %.1f s after the run's end (scrape and evaluation every 1 s)\n",
               seconds);
    }

    // A machine that ships partial copies every 3 s (the short minute),
    // killed: silent after twice its interval; back: resolved.
    {
        SCOPED_TRACE("a killed machine");
        testutil::TempDir root;
        const std::string name = "alert-silent";
        const std::vector<std::string> args = {"-pc", "1", "-pr", "0", "-pd", "0", "-pn", "0", "--ship-every", "3"};
        auto running = machine(name, root, first->port(), args);
        ASSERT_TRUE(waitFor([&] {
            return resultCount("quarl_machine_upload_interval_seconds{machine=\"" + name + "\"}") == 1;
        }, 60)) << testutil::readFile(root / "machine.log") << first->log();
        running->kill();
        EXPECT_TRUE(waitFor([&] { return !activeAlerts("QuarldMachineSilent", name).empty(); }, 60))
            << logs() << answer("time() - quarl_machine_last_upload_timestamp_seconds")
            << answer("quarl_machine_upload_interval_seconds") << answer("ALERTS")
            << httpBody(alertmanagerPort, "/api/v2/alerts");
        auto back = machine(name, root, first->port(), args);
        EXPECT_TRUE(waitFor([&] { return activeAlerts("QuarldMachineSilent", name).empty(); }, 60)) << logs();
    }

    // A machine whose day's copies go every 3 s, three to one collector, then
    // three to the other: seen by one collector alone it would be silent
    // while it sends to the other; over both, never.
    {
        SCOPED_TRACE("a machine alternating between two collectors");
        const std::string name = "alert-alternating";
        const std::string upload = name + "/" + getCurrentQuarlaneLogFileDateString().substr(0, 4) + "/daemon.log." +
                                   getCurrentQuarlaneLogFileDateString() + ".qlf.gz";
        for (int i = 0; i < 12; ++i) {
            const tlstest::CollectorProcess& to = (i / 3) % 2 == 0 ? *first : *second;
            EXPECT_EQ(tlstest::upload(to.port(), certs.ca, upload, "copy"), "4");
            std::this_thread::sleep_for(std::chrono::seconds(3));
        }
        const std::string machine = "machine=\"" + name + "\"";
        EXPECT_EQ(resultCount("max_over_time(ALERTS{alertname=\"QuarldMachineSilent\"," + machine + "}[2m])"), 0);
        EXPECT_TRUE(activeAlerts("QuarldMachineSilent", name).empty());
        // The rule without the maximum over the collectors would have raised it.
        EXPECT_GE(resultCount("max_over_time((time() - quarl_machine_last_upload_timestamp_seconds{" + machine +
                              "} > 2 * quarl_machine_upload_interval_seconds{" + machine + "})[2m:1s])"),
                  1);
    }
}

}  // namespace
