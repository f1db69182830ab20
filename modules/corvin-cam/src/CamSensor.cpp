/*
 * Keeps the newest decoded detection message as a table that other threads can query by label. The
 * constructor builds the Impl and calls start(), which subscribes before the receive thread
 * exists. That thread loops in spinOnce, which brings decoded messages to handle(), and handle()
 * rewrites the table and the frame size under the mutex. The getters take the same mutex, directly
 * or through lookup(). stop() joins the thread before the Impl is destroyed, so the callback never
 * outlives the state it writes to.
 */
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "corvin/cam/cam_sensor.hpp"
#include "corvin/foundation/logging.hpp"
#include "nimbat/cam_detections.hpp"
#include "nimbat/transport.hpp"

namespace corvin::cam {
namespace {

constexpr const char* kSource = "/project/modules/corvin-cam/src/CamSensor";
// Serves both as the wait given to spinOnce and as the pause after an exception, so a failing
// transport is retried at most about 20 times a second.
constexpr int kSpinTimeoutMs = 50;

// Casting NaN or a value outside the int range is undefined behaviour, so those cases return
// before the cast: 3e9 gives INT_MAX, while -3.9 reaches the cast and gives -3.
int truncateToInt(float value) {
    if (std::isnan(value)) {
        return 0;
    }
    // 2^31 is exact in a float; every float below it truncates into the int range.
    if (value >= 2147483648.0F) {
        return INT_MAX;
    }
    // Strictly less, because -2^31 is itself an int and goes through the cast unchanged.
    if (value < -2147483648.0F) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

}  // namespace

struct CamSensor::Impl {
    nimbat::Transport transport = nimbat::Transport::create("");
    std::thread thread;
    std::atomic<bool> running{false};
    // Guards blobs, frameWidth and frameHeight; mutable so that the const lookup() can lock it.
    mutable std::mutex mutex;
    std::unordered_map<std::string, BlobData> blobs;
    int32_t frameWidth = 0;
    int32_t frameHeight = 0;

    void start() {
        CORVIN_LOG(logging::kProgress, kSource, "CamSensor: subscribing to {}", kChannel);
        transport.subscribe<nimbat::cam_detections_t>(
            kChannel, [this](const nimbat::cam_detections_t& message) { handle(message); },
            nimbat::SubscribeOptions{false, false});
        // Set before the thread starts, or receiveLoop() could read false and return at once.
        running.store(true, std::memory_order_release);
        thread = std::thread([this] { receiveLoop(); });
    }

    void receiveLoop() {
        while (running.load(std::memory_order_acquire)) {
            try {
                transport.spinOnce(kSpinTimeoutMs);
            } catch (...) {
                // Out of memory inside the transport: the sensor keeps its last table
                // and tries again, without spinning flat out meanwhile.
                std::this_thread::sleep_for(std::chrono::milliseconds(kSpinTimeoutMs));
            }
        }
    }

    // Walks the blobs that were decoded: num_blobs is only what the message claimed.
    void handle(const nimbat::cam_detections_t& message) {
        std::lock_guard lock(mutex);
        blobs.clear();
        frameWidth = message.frame_width;
        frameHeight = message.frame_height;
        for (const nimbat::cam_blob_t& blob : message.blobs) {
            blobs.insert_or_assign(blob.label,
                                   BlobData{blob.x, blob.y, blob.width, blob.height, blob.area, blob.confidence});
        }
    }

    // The flag is cleared before the transport is stopped, so a loop woken from spinOnce finds
    // false and leaves instead of going round again.
    void stop() {
        running.store(false, std::memory_order_release);
        transport.stop();
        if (thread.joinable()) {
            thread.join();
        }
    }

    // The value of `field` for the label, 0 when the label is not in the table.
    float lookup(const std::string& label, float BlobData::*field) const {
        std::lock_guard lock(mutex);
        const auto it = blobs.find(label);
        return it == blobs.end() ? 0.0F : it->second.*field;
    }
};

CamSensor::CamSensor() : impl_(std::make_unique<Impl>()) {
    impl_->start();
}

// The table goes before the transport, which closes the ring reader.
CamSensor::~CamSensor() {
    impl_->stop();
}

bool CamSensor::isDetected(const std::string& label) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->blobs.contains(label);
}

float CamSensor::getBlobX(const std::string& label) const {
    return impl_->lookup(label, &BlobData::x);
}
float CamSensor::getBlobY(const std::string& label) const {
    return impl_->lookup(label, &BlobData::y);
}
float CamSensor::getBlobWidth(const std::string& label) const {
    return impl_->lookup(label, &BlobData::width);
}
float CamSensor::getBlobHeight(const std::string& label) const {
    return impl_->lookup(label, &BlobData::height);
}
int CamSensor::getBlobArea(const std::string& label) const {
    return truncateToInt(impl_->lookup(label, &BlobData::area));
}
float CamSensor::getConfidence(const std::string& label) const {
    return impl_->lookup(label, &BlobData::confidence);
}

std::vector<std::string> CamSensor::getDetectedLabels() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<std::string> labels;
    labels.reserve(impl_->blobs.size());
    for (const auto& [label, blob] : impl_->blobs) {
        labels.push_back(label);
    }
    return labels;
}

// Width and height are locked separately, so two calls in a row can answer from two different
// messages.
int CamSensor::getFrameWidth() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->frameWidth;
}

int CamSensor::getFrameHeight() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->frameHeight;
}

}  // namespace corvin::cam
