#pragma once

#include <filesystem>
#include <string>

namespace drovane::demo {

// The launcher's icon database on the simulated base.
inline constexpr char kLauncherIconDb[] =
    "/data/user_de/0/com.android.launcher3/databases/app_icons.db";

// Frames of the demo's boot animations.
inline constexpr int kAnimationFrames = 4;

// Writes a boot animation as the base plays it at `path`: desc.txt and one part of
// `kAnimationFrames` frames (tiles from `first_tile`), all stored; returns its bytes.
std::string write_boot_animation(const std::filesystem::path& path, int first_tile);

}  // namespace drovane::demo
