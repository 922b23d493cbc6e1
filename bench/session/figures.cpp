#include "figures.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "shared/measures.hpp"

namespace drovane::bench {

namespace {

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

void print_line(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

Usage usage_now() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return Usage{Clock::now(), seconds(r.ru_utime) + seconds(r.ru_stime)};
}

double steady_seconds() {
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

long peak_rss_kib() {
  return status_kib(::getpid(), "VmHWM:");
}

void ChunkMeter::mark() {
  const Usage now = usage_now();
  const std::lock_guard lock(mutex_);
  if (first_) {
    cycles_ms_.push_back(std::chrono::duration<double, std::milli>(now.wall - last_.wall).count());
  } else {
    first_ = now;
  }
  last_ = now;
  ++marks_;
}

Json ChunkMeter::figures() const {
  const std::lock_guard lock(mutex_);
  Json out = Json::object();
  out["marks"] = marks_;
  out["phase_wall_s"] =
      first_ ? std::chrono::duration<double>(last_.wall - first_->wall).count() : 0.0;
  out["phase_cpu_s"] = first_ ? last_.cpu_s - first_->cpu_s : 0.0;
  out["p50_ms"] = percentile(cycles_ms_, 0.50);
  out["p99_ms"] = percentile(cycles_ms_, 0.99);
  return out;
}

void print_code(const std::string& code) {
  print_line("code " + code);
}

void print_result(const Json& figures) {
  print_line("result " + dump_ascii(figures));
}

}  // namespace drovane::bench
