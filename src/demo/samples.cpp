#include "demo/samples.hpp"

#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include "demo/demo_error.hpp"
#include "demo/sample_map.hpp"
#include "demo/zip_writer.hpp"

namespace drovane::demo {

std::string write_boot_animation(const std::filesystem::path& path, int first_tile) {
  std::vector<std::pair<std::string, std::string>> entries{
      {"part0/", ""}, {"desc.txt", "256 256 10\np 1 0 part0\n"}};
  for (int i = 0; i < kAnimationFrames; ++i)
    entries.emplace_back("part0/0000" + std::to_string(i) + ".png",
                         render_tile(12, first_tile + i, 1380));
  write_stored_zip(path, entries);
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw DemoError("Nie można odczytać pliku " + path.string() + ".");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace drovane::demo
