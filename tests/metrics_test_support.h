#pragma once

#include <string>

#include "tls_test_support.h"

// Scraping over loopback for the tests of the collector's metrics.
namespace metricstest {

// The whole answer (status line, headers, body) to REQUEST sent to
// 127.0.0.1:PORT, read until the server closes; waits at most 10 s.
std::string httpExchange(int port, const std::string& request);

// The body of a GET of PATH from 127.0.0.1:PORT; "" unless the status is 200.
std::string httpGet(int port, const std::string& path);

// The port of the metrics the collector printed ("Serving metrics on
// http://127.0.0.1:PORT/metrics"); 0 when it printed none.
int metricsPort(const tlstest::CollectorProcess& collector);

// The collector's metrics text, scraped once.
std::string scrape(const tlstest::CollectorProcess& collector);

// The value of the sample SERIES ("name" or "name{label=\"value\"}") in a
// metrics text; "" when it has none.
std::string sampleValue(const std::string& text, const std::string& series);

}  // namespace metricstest
