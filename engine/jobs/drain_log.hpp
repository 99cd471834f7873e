#pragma once
// The drain's log targets, defined once for all its files. Its events go to
// kTarget; a worker's claims and its writer's answers (claim failed, ack
// timed out, claim released or put back) are logged under kJobsDrainTarget,
// the jobs module's name for the same drain.
namespace velmora::engine::jobs::drain {

inline constexpr const char* kTarget = "velmora_local::parallel_drain";
inline constexpr const char* kJobsDrainTarget = "velmora_local::jobs::parallel_drain";

}  // namespace velmora::engine::jobs::drain
