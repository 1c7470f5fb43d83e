// An application handle for the pack tests: records every event and gives a chosen data folder.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "desktop/app_handle.h"

namespace pvl::modpack::testing {

class RecordingApp final : public desktop::AppHandle {
  public:
    explicit RecordingApp(Result<std::filesystem::path> data_dir = err("no data folder"))
        : data_dir_(std::move(data_dir)) {}

    void emit(std::string_view event, std::string payload) override {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.emplace_back(std::string(event), std::move(payload));
    }
    Result<std::filesystem::path> app_data_dir() const override { return data_dir_; }

    std::vector<std::pair<std::string, std::string>> events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    // The payloads alone.
    std::vector<std::string> payloads() const {
        std::vector<std::string> out;
        for (const auto& e : events())
            out.push_back(e.second);
        return out;
    }

  private:
    Result<std::filesystem::path> data_dir_;
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> events_;
};

}  // namespace pvl::modpack::testing
