#pragma once
// The robot program's view of the camera detection service, which publishes
// detection messages on the channel "nimbat/cam/detections".
//
// A sensor owns a transport and a receive thread (spinOnce(50) in a loop). Every
// message received replaces the sensor's table: its blobs by label (of two blobs with
// one label the later wins) and its frame size; a message without blobs empties the
// table, one that cannot be decoded leaves it as it is. A new sensor first replays
// what the service's ring still holds, oldest first, so it soon shows the newest of
// those. Before the first message every getter answers 0, false or an empty list, as
// it does for a label not in the table.
//
// Getters may be called from any thread; each takes the sensor's mutex for one
// lookup, so it sees a whole message, never a mix of two. The destructor stops the
// transport (which wakes the receive thread at once) and joins the thread.

#include <memory>
#include <string>
#include <vector>

namespace corvin::cam {

// One blob as the service reported it; units are the service's.
struct BlobData {
    float x = 0.0F;
    float y = 0.0F;
    float width = 0.0F;
    float height = 0.0F;
    float area = 0.0F;
    float confidence = 0.0F;
};

class CamSensor {
public:
    // The channel the camera detection service publishes on.
    static constexpr const char* kChannel = "nimbat/cam/detections";

    // Subscribes (creating an empty ring file when the service has not made one yet)
    // and starts the receive thread.
    CamSensor();
    ~CamSensor();
    CamSensor(const CamSensor&) = delete;
    CamSensor& operator=(const CamSensor&) = delete;

    bool isDetected(const std::string& label) const;
    float getBlobX(const std::string& label) const;
    float getBlobY(const std::string& label) const;
    float getBlobWidth(const std::string& label) const;
    float getBlobHeight(const std::string& label) const;
    // The area truncated toward zero; 0 for NaN, the nearest int limit for an infinite
    // or too large area.
    int getBlobArea(const std::string& label) const;
    float getConfidence(const std::string& label) const;
    // Every label of the last message, once each, in no defined order.
    std::vector<std::string> getDetectedLabels() const;
    int getFrameWidth() const;
    int getFrameHeight() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvin::cam
