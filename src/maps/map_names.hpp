#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace drovane {

// The map name made safe as the stem of a file name: NFC, outer white space trimmed, the
// characters Windows forbids and control characters replaced by `_`, outer spaces and full stops
// trimmed, then cut to 200 UTF-8 bytes by whole code points. An empty name counts as absent.
// ValidationError "Podaj nazwę mapy." when nothing usable is left.
std::string safe_map_name(std::string_view name);

// Whether a file name is a generic part name (`part[_ -]?\d+\.zip`, any letter case).
bool is_generic_package(std::string_view name);

// Names the selected package files as the parts of one map: each output item is a copy of its
// input record with `file_name` = "{stem}_zip{number}.zip" and `part_no` = the number, sorted by
// number. The number is `part_no` when given (a whole number or decimal text, not zero, not
// empty), else the digits of a "partN.zip" or "..._zipN.zip" name, else the item's position.
// ValidationError for a bad map name, a bad `part_no`, and numbers not positive or repeated.
std::vector<Json> named_map_files(const std::vector<Json>& files, std::string_view project_name);

}  // namespace drovane
