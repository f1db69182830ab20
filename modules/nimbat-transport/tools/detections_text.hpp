#pragma once
// Detection messages as one line of text, for the programs that exchange them with
// tests and scripts (detections_codec_tool, the stand-in camera service).
//
// A record is whitespace-separated: timestamp_us frame_width frame_height count, then
// per blob: opaque label x y width height area confidence, with the label in hex ("-"
// when empty) and each float as the 8 hex digits of its bit pattern, so that every
// value (NaN payloads too) survives the trip.

#include <optional>
#include <string>
#include <string_view>

#include "nimbat/cam_detections.hpp"

namespace nimbat::text {

// The record's message; count must match the blobs that follow. Nothing on a
// malformed record.
std::optional<cam_detections_t> parseRecord(std::string_view line);
// The record of a message; its count is num_blobs (what decode read).
std::string formatRecord(const cam_detections_t& message);

std::string toHex(std::string_view bytes);
// Nothing for an odd length or a character that is no hex digit; "-" is empty.
std::optional<std::string> fromHex(std::string_view hex);

}  // namespace nimbat::text
