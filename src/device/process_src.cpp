// The one translation unit that compiles Boost.Process v2 (the library is built with
// BOOST_PROCESS_V2_SEPARATE_COMPILATION).

#include <boost/process/v2/src.hpp>
