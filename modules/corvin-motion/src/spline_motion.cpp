#include "corvin/motion/spline_motion.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "corvin/drive/drive.hpp"
#include "corvin/foundation/logging.hpp"
#include "corvin/odometry/odometry.hpp"
#include "motion_support.hpp"

namespace corvin::motion {

namespace {

constexpr const char* kSource = "/project/modules/corvin-motion/src/spline_motion";
constexpr const char* kInvalidDtText = "SplineMotion::update called with invalid dt={:.6f}s";

constexpr double kCrossTrackWarning = 0.15;  // m
// The profile counts as arrived below this setpoint speed.
constexpr double kStallVelocity = 0.01;  // m/s
// Cycles at the end of the profile without settling before the motion gives up.
constexpr int kStallCycles = 30;
// Room for a few seconds of records from the start, so that a short run does not
// regrow its log every few cycles (the log keeps every record; a long run grows it).
constexpr std::size_t kTelemetryReserve = 512;

// A NaN target would reach the drive (which refuses it while the wheels keep
// their last speed) and, through the path, a double to int conversion.
void validate(const SplineMotionConfig& config) {
    for (const auto& [x, y] : config.waypoints_m) {
        detail::requireFinite(x, "SplineMotion", "waypoints_m");
        detail::requireFinite(y, "SplineMotion", "waypoints_m");
    }
    // The schedule pairs keyframe i with waypoint i; lists of unequal length
    // have no schedule.
    if (!config.headings_rad.empty() && config.headings_rad.size() != config.waypoints_m.size()) {
        throw std::invalid_argument("SplineMotion: headings_rad must have one entry per waypoint");
    }
    for (double heading : config.headings_rad) {
        detail::requireFinite(heading, "SplineMotion", "headings_rad");
    }
    if (config.final_heading_rad) {
        detail::requireFinite(*config.final_heading_rad, "SplineMotion", "final_heading_rad");
    }
    detail::requireNumber(config.speed_scale, "SplineMotion", "speed_scale");
}

// The paths of the last few motions, by their points. A program that drives one path
// again (back and forth, or round a patrol) takes its table from here instead of
// building it anew; a path is immutable, so one serves any number of motions on any
// thread. Points must match bit for bit. Only short paths are kept, so that the
// cache stays small (a few tables of at most 3,200 entries).
class RecentPaths {
public:
    using Path = std::shared_ptr<const CatmullRomSpline>;

    static RecentPaths& instance() {
        static RecentPaths paths;
        return paths;
    }

    Path find(const std::vector<CatmullRomSpline::Point>& points) {
        if (points.size() > kMaxPoints) {
            return nullptr;
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        for (const Entry& entry : entries_) {
            if (entry.path && samePoints(entry.points, points)) {
                return entry.path;
            }
        }
        return nullptr;
    }

    void keep(const std::vector<CatmullRomSpline::Point>& points, const Path& path) {
        if (points.size() > kMaxPoints) {
            return;
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        Entry& entry = entries_[next_];
        next_ = (next_ + 1) % kPaths;
        entry.points = points;
        entry.path = path;
    }

private:
    static constexpr std::size_t kPaths = 4;
    static constexpr std::size_t kMaxPoints = 17;  // (0, 0) and 16 waypoints

    struct Entry {
        std::vector<CatmullRomSpline::Point> points;
        Path path;
    };

    static bool samePoints(const std::vector<CatmullRomSpline::Point>& a,
                           const std::vector<CatmullRomSpline::Point>& b) {
        static_assert(sizeof(CatmullRomSpline::Point) == 2 * sizeof(double), "a point is two doubles");
        return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(CatmullRomSpline::Point)) == 0;
    }

    std::mutex mutex_;
    std::array<Entry, kPaths> entries_;
    std::size_t next_ = 0;
};

// The path of a config: (0, 0), then the waypoints. Throws when there is none, or
// when its length overflows.
std::shared_ptr<const CatmullRomSpline> buildPath(const SplineMotionConfig& config) {
    std::vector<CatmullRomSpline::Point> points;
    points.reserve(config.waypoints_m.size() + 1);
    points.emplace_back(0.0, 0.0);
    for (const auto& [x, y] : config.waypoints_m) {
        points.emplace_back(x, y);
    }
    RecentPaths& recent = RecentPaths::instance();
    if (auto kept = recent.find(points)) {
        return kept;
    }
    auto spline = std::make_shared<const CatmullRomSpline>(points);
    if (!std::isfinite(spline->totalLength())) {
        throw std::invalid_argument("SplineMotion: path length must be finite");
    }
    recent.keep(points, spline);
    return spline;
}

}  // namespace

SplineMotion::SplineMotion(MotionContext context, SplineMotionConfig config)
    : Motion(context, "SplineMotion"),
      config_(std::move(config)),
      output_limit_(detail::clampSpeedScale(config_.speed_scale) * context.pid_config->linear.max_velocity),
      profile_pid_(context.pid_config->distance, context.pid_config->velocity_ff,
                   detail::scaledConstraints(context.pid_config->linear, detail::clampSpeedScale(config_.speed_scale))),
      heading_pid_(createPidController(*context.pid_config, PidType::Heading)) {
    validate(config_);
    started_ = false;
}

SplineMotion::~SplineMotion() = default;

void SplineMotion::start() {
    if (started_) {
        return;
    }
    // The path first: a config without one leaves the motion untouched (not
    // started), so every later update raises the same error.
    std::shared_ptr<const CatmullRomSpline> path = buildPath(config_);

    started_ = true;
    finished_ = false;
    arc_position_ = 0.0;
    filtered_velocity_ = 0.0;
    stall_count_ = 0;
    speed_scale_ = 1.0;
    heading_scale_ = 1.0;
    saturation_hold_count_ = 0;
    cross_track_warned_ = false;
    elapsed_s_ = 0.0;
    telemetry_.clear();
    telemetry_.reserve(kTelemetryReserve);
    spline_ = std::move(path);
    progress_place_ = spline_->pathPointAt(arc_position_);

    const odometry::Pose pose = context_.odometry->getPose();
    initial_position_ = Point(static_cast<double>(pose.x), static_cast<double>(pose.y));
    // The same heading reading as every update, so that the start frame, the pose
    // and the heading share the odometry origin's frame.
    initial_heading_ = context_.odometry->getHeading();
    initial_cos_ = std::cos(initial_heading_);
    initial_sin_ = std::sin(initial_heading_);

    buildHeadingSchedule();

    context_.drive->resetVelocityControllers();
    heading_pid_->reset();
    profile_pid_.reset({0.0, 0.0});
    profile_pid_.setGoal({spline_->totalLength(), 0.0});
}

void SplineMotion::buildHeadingSchedule() {
    keyframe_arc_lengths_.clear();
    keyframe_headings_.clear();
    const double length = spline_->totalLength();
    if (!config_.headings_rad.empty()) {
        has_heading_keyframes_ = true;
        keyframe_headings_.push_back(0.0);
        keyframe_headings_.insert(keyframe_headings_.end(), config_.headings_rad.begin(), config_.headings_rad.end());
        // Waypoint i ends segment i, whose last table entry is exact and keeps the
        // keyframes in path order (a nearest-point search misses long legs and
        // goes backwards on paths that come back).
        const auto& table = spline_->arcLengths();
        keyframe_arc_lengths_.push_back(0.0);
        for (std::size_t i = 0; i < config_.headings_rad.size(); ++i) {
            keyframe_arc_lengths_.push_back(table[(i + 1) * 200]);
        }
        keyframe_arc_lengths_.back() = length;
    } else if (config_.final_heading_rad) {
        has_heading_keyframes_ = true;
        keyframe_headings_ = {0.0, *config_.final_heading_rad};
        keyframe_arc_lengths_ = {0.0, length};
    } else {
        has_heading_keyframes_ = false;
    }
}

double SplineMotion::pathDirectionAt(double s) const {
    const Point tangent = spline_->tangentAt(s);
    const double norm = tangent.norm();
    if (norm < 1e-12) {
        return 0.0;
    }
    return std::atan2(tangent.y() / norm, tangent.x() / norm);
}

double SplineMotion::targetHeadingAt(double s) const {
    if (!has_heading_keyframes_) {
        return spline_ ? pathDirectionAt(s) : 0.0;
    }
    const auto& arcs = keyframe_arc_lengths_;
    const auto& headings = keyframe_headings_;
    if (s <= arcs.front()) {
        return headings.front();
    }
    if (s >= arcs.back()) {
        return headings.back();
    }
    const std::size_t count = arcs.size();
    // Between the two keyframes of a final heading the span is the only one.
    std::size_t j = 1;
    if (count > 2) {
        j = static_cast<std::size_t>(std::upper_bound(arcs.begin(), arcs.end(), s) - arcs.begin());
        j = std::clamp<std::size_t>(j, 1, count - 1);
    }
    const double a = arcs[j - 1];
    const double b = arcs[j];
    const double w = a < b ? (s - a) / (b - a) : 0.0;
    return headings[j - 1] + w * detail::wrapAngleRemainder(headings[j] - headings[j - 1]);
}

void SplineMotion::update(double dt) {
    if (!started_) {
        start();
    }
    drive::Drive& drive = *context_.drive;
    if (detail::cycleEndsEarly(drive, finished_, dt, kSource, kInvalidDtText)) {
        return;
    }
    const UnifiedMotionPidConfig& pid = *context_.pid_config;
    const CatmullRomSpline& path = *spline_;
    const double length = path.totalLength();

    elapsed_s_ += dt;
    odometry::Pose pose;
    double heading = 0.0;
    context_.odometry->updateAndRead(dt, pose, heading);
    const double dx = static_cast<double>(pose.x) - initial_position_.x();
    const double dy = static_cast<double>(pose.y) - initial_position_.y();
    const double c0 = initial_cos_;
    const double s0 = initial_sin_;
    const Point position(dx * c0 + dy * s0, -dx * s0 + dy * c0);

    // The progress may fall back, but by no more than twice what the speed limit
    // allows in one cycle, however far back the nearest point lies. The search is
    // hinted by the last progress, whose place on the path is kept.
    const CatmullRomSpline::PathPoint nearest = path.findNearest(position, progress_place_);
    const double s = std::max(nearest.arc_length, arc_position_ - 2.0 * dt * output_limit_);
    filtered_velocity_ = detail::filterVelocity(filtered_velocity_, s, arc_position_, dt);
    arc_position_ = s;
    // The place of the progress on the path: usually the one just found. It hints the
    // next cycle's search (the progress clamped onto the path), also when this cycle
    // ends in an exception from here on, and gives the report's point and tangent.
    const double s_on_path = std::clamp(s, 0.0, length);
    progress_place_ = s_on_path == nearest.arc_length ? nearest : path.pathPointAt(s_on_path);

    const double raw = profile_pid_.calculate(s, dt);
    const double v = detail::clampSymmetric(raw, output_limit_) * speed_scale_;
    const auto& setpoint = profile_pid_.setpoint();
    const double s_ref = std::clamp(setpoint.position, 0.0, length);

    if (std::fabs(length - s) <= pid.distance_tolerance_m &&
        std::fabs(filtered_velocity_) < detail::kLinearSettleVelocity) {
        finish(dt);
        return;
    }
    if (setpoint.position < length - pid.distance_tolerance_m || std::fabs(setpoint.velocity) >= kStallVelocity) {
        stall_count_ = 0;
    } else if (++stall_count_ >= kStallCycles) {
        finish(dt);
        return;
    }

    // Without keyframes the target heading is this same path direction.
    const double path_direction = pathDirectionAt(s_ref);
    const double target_heading = (has_heading_keyframes_ ? targetHeadingAt(s_ref) : path_direction) + initial_heading_;
    const double heading_error = detail::wrapAngleRemainder(target_heading - heading);
    const double omega = heading_pid_->update(heading_error, dt) * heading_scale_;

    // The translation follows the path direction, seen from the robot's body.
    const double beta = path_direction + initial_heading_ - heading;
    const foundation::ChassisVelocity command{v * std::cos(beta), v * std::sin(beta), omega};
    drive.setVelocity(command);
    const bool saturated = drive.update(dt).saturated;

    const Point& tangent = progress_place_.tangent;
    const double tangent_norm = tangent.norm();
    const Point direction = tangent_norm < 1e-12 ? Point(1.0, 0.0) : Point(tangent / tangent_norm);
    const Point offset = position - progress_place_.point;
    const double cross_track = direction.x() * offset.y() - direction.y() * offset.x();
    const bool exceeded = std::fabs(cross_track) > kCrossTrackWarning;
    if (exceeded && !cross_track_warned_) {
        CORVIN_LOG(logging::kWarning, kSource,
                   "SplineMotion: cross-track error {:.3f} m exceeds threshold at s={:.3f}/{:.3f} m", cross_track, s,
                   length);
        cross_track_warned_ = true;
    }

    SplineMotionTelemetry record;
    record.time_s = elapsed_s_;
    record.dt = dt;
    record.arc_length_m = s;
    record.arc_target_m = length;
    record.cross_track_m = cross_track;
    record.heading_rad = heading;
    record.target_heading_rad = target_heading;
    record.heading_error_rad = heading_error;
    record.filtered_velocity_mps = filtered_velocity_;
    record.cmd_vx_mps = command.vx;
    record.cmd_vy_mps = command.vy;
    record.cmd_wz_radps = command.wz;
    record.setpoint_position_m = setpoint.position;
    record.setpoint_velocity_mps = setpoint.velocity;
    record.saturated = saturated;
    record.cross_track_exceeded = exceeded;
    telemetry_.push_back(record);

    detail::updateSaturation(pid, saturated, std::fabs(heading_error),
                             {speed_scale_, heading_scale_, saturation_hold_count_});
}

void SplineMotion::finish(double dt) {
    complete();
    detail::holdStill(*context_.drive, dt);
}

void SplineMotion::complete() {
    finished_ = true;
    context_.drive->hardStop();
}

}  // namespace corvin::motion
