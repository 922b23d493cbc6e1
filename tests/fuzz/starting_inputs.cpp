// Writes the starting corpus of every fuzzer, from the same fixtures the tests use:
// fuzz_inputs <folder> fills <folder>/<fuzzer>/.

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "asset_input.hpp"
#include "common/base64.hpp"
#include "common/json.hpp"
#include "common/sha256.hpp"
#include "personalization/asset_fixtures.hpp"
#include "support/zip_fixture.hpp"

namespace {

using drovane::Json;
using drovane::testing::tile_data;
using drovane::testing::zip_bytes;
using drovane::testing::ZipEntry;

namespace fs = std::filesystem;

void write_inputs(const fs::path& folder, const std::vector<std::string>& inputs) {
  fs::create_directories(folder);
  int n = 0;
  for (const auto& input : inputs)
    drovane::testing::write_file(folder / ("input-" + std::to_string(++n)), input);
}

ZipEntry tile(const std::string& name = "12/2290_1380.png") {
  return ZipEntry{name, tile_data(300)};
}

std::vector<std::string> archives() {
  ZipEntry link{"12/link.png", "../../etc/passwd"};
  link.unix_mode = 0120777;
  ZipEntry secret = tile("12/2290_1381.png");
  secret.encrypted = true;
  ZipEntry folder{"12/", ""};
  folder.folder = true;
  return {
      zip_bytes({tile()}),
      zip_bytes({folder, tile(), tile("12/2291_1380.png"), ZipEntry{"info.txt", "Mazury"}}),
      zip_bytes({tile(), link}),
      zip_bytes({tile(), secret}),
      zip_bytes({tile(), ZipEntry{"../evil.png", "x"}}),
      zip_bytes({ZipEntry{"readme.txt", "bez kafli"}}),
      "PK\x05\x06" + std::string(18, '\0'),
  };
}

// Archives on which readers could part ways, for the comparison of readers: deflated entries,
// Unicode path fields, entries that share data, a second directory, repeated end records.
std::vector<std::string> reader_archives() {
  using drovane::testing::raw_zip;
  using drovane::testing::RawEntry;
  std::vector<std::string> out = archives();
  const std::string text = "Mazury, kafle 12/2290_1380.png\n";
  RawEntry unicode{"\xa5.txt", text};
  const std::string field =
      drovane::testing::unicode_path_field(drovane::testing::crc_of(unicode.name), "\xc4\x85.txt");
  unicode.central_extra =
      std::string("\x75\x70", 2) + static_cast<char>(field.size()) + std::string(1, '\0') + field;
  RawEntry shared{"b.txt", text, 8};
  shared.shares = 0;
  const std::vector<RawEntry> three{RawEntry{"a.txt", text, 8}, RawEntry{"dir/", ""}, unicode};
  const std::string one = raw_zip(three);
  out.push_back(one);
  out.push_back(raw_zip({RawEntry{"a.txt", text, 8}, shared}));
  out.push_back(raw_zip(three, {{0, 1}, {0, 2}}));
  out.push_back(one + one.substr(one.size() - 22));
  // A finding: a deflated entry whose directory gives no compressed bytes and the CRC-32 of
  // nothing, its local sizes left to a data descriptor.
  RawEntry empty_stream{"a.txt", text, 8};
  empty_stream.flags = 0x0008;
  std::string short_entry = raw_zip({RawEntry{"12/1_1.png", tile_data(300)}, empty_stream});
  short_entry.replace(short_entry.rfind("PK\x01\x02") + 16, 8, std::string(8, '\0'));
  out.push_back(short_entry);
  // Another: an empty entry whose CRC-32 is not that of nothing.
  RawEntry empty{"pusty.txt", ""};
  empty.crc = 0x500;
  out.push_back(raw_zip({RawEntry{"12/1_1.png", tile_data(300)}, empty}));
  return out;
}

std::string frame(const Json& request) {
  return drovane::dump_ascii(request);
}

std::string joined(const std::vector<std::string>& frames) {
  std::string out;
  for (const auto& f : frames) {
    if (!out.empty())
      out += '\0';
    out += f;
  }
  return out;
}

std::vector<std::string> requests() {
  const std::string archive = zip_bytes({tile(), tile("12/2291_1380.png")});
  const Json begin = {{"id", "b"},
                      {"op", "map_begin"},
                      {"name", "Mazury.zip"},
                      {"size", archive.size()},
                      {"sha256", drovane::sha256_hex(archive)},
                      {"storage", "internal"}};
  Json begin_sd = begin;
  begin_sd["storage"] = "sd";
  const Json chunk = {{"id", "c"},
                      {"op", "map_chunk"},
                      {"upload_id", "@U"},
                      {"offset", 0},
                      {"data", drovane::base64_encode(archive)}};
  const Json commit = {{"id", "m"}, {"op", "map_commit"}, {"upload_id", "@U"}};
  return {
      frame({{"id", std::string(32, 'a')}, {"op", "ping"}}),
      frame({{"id", "d"}, {"op", "device_info"}}),
      frame({{"id", "z"}, {"op", "personal_status"}}),
      frame({{"id", 7}, {"op", "ping"}}),
      joined({frame(begin), frame(chunk), frame(commit)}),
      joined(
          {frame(begin_sd), frame(chunk), frame(commit), frame({{"id", "l"}, {"op", "map_list"}})}),
      joined({frame(begin), frame({{"id", "p"}, {"op", "map_list"}}), frame(commit)}),
  };
}

std::vector<std::string> json_texts() {
  std::vector<std::string> texts = {
      R"({"type": "consent_required"})",
      R"({"event":"progress","text":"Zapisywanie mapy w eRUVO przez USB\u2026"})",
      R"([1, -0, 1.0, 1e2, -9223372036854775808, 18446744073709551615, 18446744073709551616])",
      R"({"a":1,"a":2,"b":[true,false,null],"c":"\ud83d\ude00"})",
      "\"\\u0000\"",
      std::string(40, '[') + std::string(40, ']'),
  };
  for (const auto& r : requests())
    texts.push_back(r.substr(0, r.find('\0')));
  return texts;
}

std::vector<std::string> key_files() {
  const std::string key = "0123456789abcdef0123456789abcdef01234567";
  return {
      key,
      "OPERATOR_KEY=" + key + "\n",
      "\xEF\xBB\xBF# klucz serwisowy\r\nOPERATOR_KEY= " + key + " \r\n",
      "  " + key + "\n\n",
      "OPERATOR_KEY=short\n",
      key + " " + key,
  };
}

// A masked client frame with a zero mask, so that its payload reads as it is.
std::string ws_frame(unsigned opcode, const std::string& payload) {
  std::string out;
  out += static_cast<char>(0x80 | opcode);
  if (payload.size() < 126) {
    out += static_cast<char>(0x80 | payload.size());
  } else {
    out += static_cast<char>(0x80 | 126);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size() & 0xff);
  }
  out += std::string(4, '\0');
  return out + payload;
}

std::string upgrade(const std::string& role, const std::string& credentials) {
  return "GET /remote/ws/@CODE@/" + role +
         " HTTP/1.1\r\nHost: relay.example\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
         "Authorization: Bearer " +
         credentials + "\r\n\r\n";
}

std::vector<std::string> relay_inputs() {
  const std::string key = "fuzz-operator-key-0123456789abcdef0123456789";
  const std::string request = R"({"id":"a","op":"ping"})";
  const std::string post = "POST /remote/sessions HTTP/1.1\r\nHost: relay.example\r\n\r\n";
  // First byte: 0 the input is the client, 1 the operator, 2 the client of a session nobody
  // else has joined.
  return {
      std::string("\0", 1) + upgrade("client", "@TOKEN@") + ws_frame(1, "accept") +
          ws_frame(2, request) + ws_frame(8, "\x03\xe8"),
      std::string("\0", 1) + upgrade("client", "@TOKEN@") + ws_frame(1, "deny"),
      std::string("\0", 1) + upgrade("client", "@TOKEN@") + ws_frame(2, request),
      "\x01" + upgrade("operator", key) + ws_frame(2, request) + ws_frame(2, std::string(300, 'x')),
      "\x01" + upgrade("operator", "wrong-key-0123456789abcdef0123456789abcdef"),
      "\x02" + upgrade("client", "@TOKEN@") + ws_frame(9, "ping") + ws_frame(1, "accept"),
      "\x02" + post + post + "GET /remote/sessions HTTP/1.1\r\nHost: r\r\n\r\n",
      "\x02" + std::string("GET /remote/ws/@CODE@/client HTTP/1.1\r\nHost: r\r\n\r\n"),
      "\x02" + std::string("GET /elsewhere HTTP/1.0\r\n\r\n"),
      "\x02" + std::string("POST /remote/sessions HTTP/1.1\r\nContent-Length: 5000\r\n\r\n"),
      // Data before ready ends the session; the frames already sent behind it, the last one
      // unmasked, arrive while the relay's closing handshake is under way.
      std::string("\0", 1) + upgrade("client", "@TOKEN@") + ws_frame(1, "accep[") +
          ws_frame(2, std::string(22, '\x81')) + ws_frame(1, "x") + "\x81\x22}",
  };
}

std::string with_kind(drovane::testing::AssetInput kind, const std::string& bytes) {
  return static_cast<char>(kind) + bytes;
}

// Icons and wallpapers as the asset check's tests build them: good ones of each format, the
// wrong size or format, and damaged or cut structure.
std::vector<std::string> asset_images() {
  using drovane::testing::AssetInput;
  using drovane::testing::flip;
  using drovane::testing::ihdr;
  using drovane::testing::jpeg;
  using drovane::testing::png;
  using drovane::testing::png_chunks;
  const std::string good_png = png(64, 64);
  const std::string good_jpeg = jpeg(320, 200);
  const std::string escapes = good_jpeg.substr(0, good_jpeg.size() - 2) +
                              std::string("\x12\xFF\x00\x34\xFF\xD0\x56\xFF\xFF\xD9", 10);
  const std::string two_scans =
      good_jpeg.substr(0, good_jpeg.size() - 2) + good_jpeg.substr(good_jpeg.find("\xFF\xC4"));
  const std::string paletted =
      std::string("\x00\x00\x00\x40\x00\x00\x00\x40\x03\x03\x00\x00\x00", 13);
  std::vector<std::string> inputs = {
      with_kind(AssetInput::icon, png(72, 72)),
      with_kind(AssetInput::icon, png(72, 73)),
      with_kind(AssetInput::icon, jpeg(72, 72)),
      with_kind(AssetInput::icon, flip(png(72, 72), png(72, 72).size() - 13)),
  };
  for (const std::string& wallpaper : {
           good_png,
           png_chunks({{"IHDR", ihdr(64, 64)},
                       {"tEXt", std::string("a\0b", 3)},
                       {"IDAT", "dane"},
                       {"IDAT", "dane"},
                       {"IEND", ""}}),
           png_chunks({{"IHDR", paletted}, {"IDAT", "dane"}, {"IEND", ""}}),
           png(8193, 100),
           good_png.substr(0, good_png.size() - 20),
           good_jpeg,
           escapes,
           two_scans,
           good_jpeg.substr(0, good_jpeg.size() - 10),
           jpeg(8193, 10),
           std::string("GIF89a\x48\x00\x48\x00", 10),
           "BM" + std::string(60, '\0'),
       })
    inputs.push_back(with_kind(AssetInput::wallpaper, wallpaper));
  return inputs;
}

// Boot animations as the check's tests build them, each both as an archive file and as entries
// that the fuzzer writes into an archive itself.
std::vector<std::string> asset_animations() {
  using drovane::testing::AssetInput;
  using drovane::testing::jpeg;
  using drovane::testing::png;
  using drovane::testing::RawEntry;
  const std::string desc = "320 240 30\np 1 0 part0\n";
  const RawEntry folder{"part0/", ""};
  const RawEntry frame{"part0/00001.png", png(320, 240)};
  RawEntry compressed{"audio/", ""};
  compressed.method = 8;
  RawEntry compressed_frame{"part0/00002.png", png(32, 24)};
  compressed_frame.method = 8;
  RawEntry link{"part0/00002.png", "../../system/bin/sh"};
  link.unix_mode = 0120777;
  RawEntry secret{"x", "x"};
  secret.flags = 1;
  RawEntry damaged{"inne/plik.png", "x"};
  damaged.crc = drovane::testing::crc_of(damaged.data) ^ 1;
  RawEntry other_local = frame;
  other_local.local_name = "part0/2.png";
  const std::vector<std::vector<RawEntry>> animations = {
      {RawEntry{"desc.txt", desc}, folder, frame},
      {RawEntry{"desc.txt",
                "\xEF\xBB\xBF# animacja\r\n\r\n320 240 30 1\r\np 1 0 part0 #000000\r\n"
                "c 0 10 part1 #ffffff c 0 0\r\n"},
       RawEntry{"PART0/1.PNG", png(16, 16)}, RawEntry{"part1/1.jpg", jpeg(320, 240)},
       RawEntry{"part1/2.JPEG", jpeg(16, 16)}},
      {RawEntry{"desc.txt", "320 240 30\u2028p 1 0 part0\u0085c 0 0 part1\f"}, frame,
       RawEntry{"part1/1.png", png(8, 8)}},
      {RawEntry{"desc.txt", desc}, folder, frame, compressed, RawEntry{"readme.txt", "x"}},
      {RawEntry{"desc.txt", desc}, frame, compressed_frame},
      {RawEntry{"desc.txt", desc}, frame, link},
      {RawEntry{"desc.txt", desc}, frame, secret},
      {RawEntry{"desc.txt", desc}, frame, damaged},
      {RawEntry{"desc.txt", desc}, other_local},
      {RawEntry{"desc.txt", desc}, frame, RawEntry{"../x", "x"}, RawEntry{"C:x", "x"}},
      {RawEntry{"desc.txt", "4096 4096 121\np 1 0 frames0\n"}, frame},
      {RawEntry{"desc.txt", desc}, RawEntry{"part0/1.png", png(5000, 10)}},
      {RawEntry{"desc.txt", desc}, RawEntry{"part0/readme.txt", "x"}},
  };
  std::vector<std::string> inputs;
  for (const auto& entries : animations) {
    inputs.push_back(with_kind(AssetInput::archive, drovane::testing::raw_zip(entries)));
    inputs.push_back(drovane::testing::encode_entries(entries));
  }
  // A Unicode path field over a stored name, which only the archive form carries.
  RawEntry renamed{"readme.txt", "x"};
  const std::string field =
      drovane::testing::unicode_path_field(drovane::testing::crc_of(renamed.name), "../x");
  renamed.central_extra =
      std::string("\x75\x70", 2) + static_cast<char>(field.size()) + '\0' + field;
  inputs.push_back(
      with_kind(AssetInput::archive,
                drovane::testing::raw_zip({RawEntry{"desc.txt", desc}, frame, renamed})));
  return inputs;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_inputs <folder>\n");
    return 2;
  }
  const fs::path out = argv[1];
  write_inputs(out / "json", json_texts());
  write_inputs(out / "key_file", key_files());
  write_inputs(out / "validate_zip", archives());
  write_inputs(out / "zip_readers", reader_archives());
  write_inputs(out / "request", requests());
  write_inputs(out / "relay", relay_inputs());
  std::vector<std::string> assets = asset_images();
  for (auto& animation : asset_animations())
    assets.push_back(std::move(animation));
  write_inputs(out / "validate_asset", assets);
  return 0;
}
