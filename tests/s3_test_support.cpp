/*
 * Finds the S3 store the tests run against, makes and inspects buckets in it, and drives a
 * separate gateway process through a shell script. findS3TestStore must succeed first, since its
 * endpoint and credentials feed the other helpers. Bucket helpers build a client per call and
 * report failures to the running test instead of throwing. The gateway object keeps only names,
 * endpoint and port; the process is found again through its pid file on each signal.
 */
#include "s3_test_support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>

namespace {

// Splits at the first '=', so a value may itself contain '='. Lines without one are skipped, and
// an unreadable file gives an empty map.
std::map<std::string, std::string> readEnvFile(const std::string& path) {
    std::map<std::string, std::string> values;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        size_t equals = line.find('=');
        if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
}

}  // namespace

bool findS3TestStore(S3TestStore* store, std::string* why) {
    const char* fromEnvironment = getenv("QUARLD_TEST_S3_DIR");
    // A set but empty variable counts as unset; the fallback is the directory compiled in under
    // the same name.
    store->directory = fromEnvironment && *fromEnvironment ? fromEnvironment : QUARLD_TEST_S3_DIR;
    auto values = readEnvFile(store->directory + "/s3.env");
    store->endpoint = values["S3_ENDPOINT"];
    store->region = values["S3_REGION"];
    store->credentials.accessKeyId = values["AWS_ACCESS_KEY_ID"];
    store->credentials.secretAccessKey = values["AWS_SECRET_ACCESS_KEY"];
    // operator[] gave missing keys empty values, so an absent s3.env also ends here.
    if (store->endpoint.empty() || store->credentials.accessKeyId.empty()) {
        *why = "no S3 test store at " + store->directory +
               " (ctest brings one up; by hand: scripts/s3store-up.sh DIR and QUARLD_TEST_S3_DIR=DIR)";
        return false;
    }
    return true;
}

S3Settings freshTestBucket(const S3TestStore& store) {
    static std::atomic<int> made{0};
    S3Settings settings;
    settings.endpoint = store.endpoint;
    settings.region = store.region;
    // The process id separates test programs running at once, and the counter separates buckets
    // made within one second of one process, as in quarld-4242-56789-0.
    settings.bucket = "quarld-" + std::to_string(getpid()) + "-" + std::to_string(time(nullptr) % 100000) + "-" +
                      std::to_string(made++);
    S3Outcome outcome = S3Client(settings, store.credentials).createBucket();
    EXPECT_TRUE(outcome.ok) << settings.bucket << ": " << outcome.error;
    return settings;
}

std::vector<std::string> bucketKeys(const S3Settings& bucket, const S3Credentials& credentials) {
    std::vector<S3Object> objects;
    S3Outcome listed = S3Client(bucket, credentials).list("", &objects);
    EXPECT_TRUE(listed.ok) << listed.error;
    std::vector<std::string> keys;
    for (const S3Object& object : objects) keys.push_back(object.key);
    return keys;
}

std::string bucketObject(const S3Settings& bucket, const S3Credentials& credentials, const std::string& key) {
    std::string body;
    S3Outcome got = S3Client(bucket, credentials).get(key, &body);
    EXPECT_TRUE(got.ok) << key << ": " << got.error;
    return body;
}

std::string writeCredentialsFile(const std::string& path, const std::string& accessKeyId, const std::string& secret) {
    std::ofstream out(path);
    out << "[default]\naws_access_key_id = " << accessKeyId << "\naws_secret_access_key = " << secret << "\n";
    out.close();
    chmod(path.c_str(), 0600);
    return path;
}

std::vector<std::string> s3CredentialEnvironment(const S3TestStore& store) {
    return {"AWS_ACCESS_KEY_ID=" + store.credentials.accessKeyId,
            "AWS_SECRET_ACCESS_KEY=" + store.credentials.secretAccessKey};
}

namespace {

// Returns what the command printed without its trailing newlines, so that start can use the line
// directly as an endpoint. The exit status is not passed on; callers judge by the text.
std::string commandOutput(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return output;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
    pclose(pipe);
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

std::string gatewayScript() { return std::string(QUARLD_SOURCE_DIR) + "/scripts/s3store-gateway.sh"; }

}  // namespace

S3TestGateway::S3TestGateway(const S3TestStore& store, const std::string& name)
    : directory_(store.directory), name_(name) {
    start("");
}

S3TestGateway::~S3TestGateway() { stop(); }

bool S3TestGateway::start(const std::string& port) {
    // Standard error is merged in so that the script's complaint shows up in the failure message
    // below.
    std::string output = commandOutput("bash '" + gatewayScript() + "' '" + directory_ + "' start " + name_ + " " +
                                       port + " 2>&1");
    if (output.rfind("http://", 0) != 0) {
        ADD_FAILURE() << "gateway " << name_ << " did not start: " << output;
        // An empty endpoint makes running() false. port_ keeps its earlier value, so a later
        // restart asks for the same port again.
        endpoint_.clear();
        return false;
    }
    endpoint_ = output;
    port_ = output.substr(output.rfind(':') + 1);
    return true;
}

// Reads the file afresh on each call because a restart changes the process; a missing or
// unparsable file gives 0.
int S3TestGateway::pid() const {
    std::ifstream in(directory_ + "/run/gateway-" + name_ + ".pid");
    int value = 0;
    in >> value;
    return value;
}

void S3TestGateway::pause() {
    // The check for a positive pid matters: kill with 0 would stop the test's own process group.
    if (int p = pid(); p > 0) ::kill(p, SIGSTOP);
}

void S3TestGateway::resume() {
    if (int p = pid(); p > 0) ::kill(p, SIGCONT);
}

void S3TestGateway::stop() {
    if (pid() > 0) commandOutput("bash '" + gatewayScript() + "' '" + directory_ + "' stop " + name_ + " 2>&1");
}

bool S3TestGateway::restart() {
    // The old process has to release the port before start can ask for it again.
    stop();
    return start(port_);
}
