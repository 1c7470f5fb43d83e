// An application handle for the pack tests: records every event and gives a chosen data folder.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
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
        if (on_emit)
            on_emit(payload);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.emplace_back(std::string(event), std::move(payload));
        }
        emitted_.notify_all();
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

    // Waits until a payload that `wanted` accepts has been emitted; false only when none has come
    // in a minute, so that a test whose run never sends it fails instead of hanging.
    bool wait_for(const std::function<bool(const std::string&)>& wanted) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return emitted_.wait_for(lock, std::chrono::minutes(1), [&] {
            return std::any_of(events_.begin(), events_.end(),
                               [&](const auto& e) { return wanted(e.second); });
        });
    }
    bool wait_for(const std::string& payload) const {
        return wait_for([&](const std::string& p) { return p == payload; });
    }

    // Called with each payload on the emitting thread, before it is recorded.
    std::function<void(const std::string&)> on_emit;

  private:
    Result<std::filesystem::path> data_dir_;
    mutable std::mutex mutex_;
    mutable std::condition_variable emitted_;
    std::vector<std::pair<std::string, std::string>> events_;
};

}  // namespace pvl::modpack::testing
