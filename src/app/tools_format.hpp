#pragma once

// How the service tools write sizes, counts and times: one decimal unit system (kB, MB, GB of
// 1000), a decimal comma, and Polish word forms.

#include <chrono>
#include <cstdint>
#include <exception>

#include <QString>

namespace drovane {

// "999 B", "1,5 kB", "262,1 MB", "2,1 GB".
QString size_text(std::int64_t bytes);

// Every byte, in groups of three: "4 231 549 B".
QString exact_size_text(std::int64_t bytes);

// "1,2 z 2,1 GB": both in the unit of the total.
QString bytes_of_text(std::int64_t done, std::int64_t total);

// "0:41", "12:05", "1:02:03".
QString duration_text(std::chrono::seconds duration);

// "1 paczka", "3 paczki", "5 paczek": a number of packages as Polish counts them.
QString packages_text(std::size_t count);

// A local file check that failed, as the technician reads it: what is wrong with `file` and what
// to do. A refusal of the check's own rules keeps its message; a file that is no ZIP archive or
// cannot be read gets a wording of its own.
QString local_check_text(const std::exception_ptr& failure, const QString& file);

// A refusal of the client as the tools show it: its text, and where the text names no cause or
// next step of its own, a line that does.
QString with_next_step(const QString& refusal);

}  // namespace drovane
