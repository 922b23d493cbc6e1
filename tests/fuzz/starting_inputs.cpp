// Writes the starting corpus of every fuzzer, from the same fixtures the tests use:
// fuzz_inputs <folder> fills <folder>/<fuzzer>/.

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "common/json.hpp"
#include "common/sha256.hpp"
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
  write_inputs(out / "request", requests());
  write_inputs(out / "relay", relay_inputs());
  return 0;
}
