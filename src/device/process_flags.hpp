#pragma once

// Process-creation settings of the device tool's children, one place per platform.

#include <boost/process/v2/default_launcher.hpp>

#ifdef _WIN32
#include <windows.h>
#endif

namespace drovane {

#ifdef _WIN32
// No console window for the child. Boost 1.81's process_creation_flags sets the wrong field,
// so the flag is set on the launcher itself.
struct ChildFlags {
  boost::process::v2::error_code on_setup(boost::process::v2::windows::default_launcher& l,
                                          const boost::process::v2::filesystem::path&,
                                          const std::wstring&) {
    l.creation_flags |= CREATE_NO_WINDOW;
    return {};
  }
};
#else
struct ChildFlags {};
#endif

}  // namespace drovane
