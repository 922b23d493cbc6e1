#pragma once

#include <array>

#include "personalization/assets.hpp"
#include "personalization/welmira.hpp"

namespace drovane {

// The extensions that add their own kinds to the module's catalogue, in this order, while it is
// built. A kind with rules of its own (an approved application package) is attached here.
inline constexpr std::array<AssetExtension, 1> ASSET_EXTENSIONS{enable_welmira};

}  // namespace drovane
