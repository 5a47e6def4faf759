#pragma once

// Helpers of the end-to-end tests over the day's files a run leaves.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testutil.h"

namespace testutil {

// The day's files (*.qlf) in ROOT/logs, sorted by name.
inline std::vector<std::string> logFiles(const TempDir& root) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(root / "logs"))
        if (entry.path().extension() == ".qlf") files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

// The one day's file of a run in a fresh root.
inline std::string onlyLogFile(const TempDir& root) {
    auto files = logFiles(root);
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? "" : files.front();
}

// The measurement records of a closed file, over all its values blocks.
inline std::vector<nlohmann::json> measurements(const nlohmann::json& document) {
    std::vector<nlohmann::json> records;
    for (const auto& entry : document["log"])
        if (entry.contains("values"))
            for (const auto& record : entry["values"]) records.push_back(record["m"][0]);
    return records;
}

}  // namespace testutil
