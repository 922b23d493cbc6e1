#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "maps/map_names.hpp"
#include "maps/maps.hpp"

namespace drovane {
namespace {

constexpr char kNoName[] = "Podaj nazwę mapy.";
constexpr char kBadNumbers[] =
    "Powtórzone lub nieprawidłowe numery części. Wybierz paczki jednej mapy.";

template <class F>
std::string validation_message(F&& f) {
  try {
    f();
  } catch (const ValidationError& e) {
    return e.what();
  }
  return "(no ValidationError)";
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += s;
  return out;
}

TEST(MapSafeName, MakesNamesSafe) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"  ..Mapa: Polska?.  ", "Mapa_ Polska_"},
      {"Mazury", "Mazury"},
      {"a<b>c:d\"e/f\\g|h?i*j", "a_b_c_d_e_f_g_h_i_j"},
      {"Mapa\tPolska", "Mapa_Polska"},
      {"\tMapa\t", "Mapa"},
      {"Mapa\x01\x1f"
       "X",
       "Mapa__X"},
      // U+001F is white space, so at the end it is trimmed, not replaced.
      {"Mapa\x01\x1f", "Mapa_"},
      // Only spaces and full stops are trimmed after the replacement, not the `_` it made.
      {". ?Mapa? .", "_Mapa_"},
      // Unicode white space at the ends goes before anything else.
      {"\u3000\u00a0Mapa\u2003", "Mapa"},
      // NFC: o with a combining acute is the single letter ó.
      {"Mapa o\u0301", "Mapa \u00f3"},
      {"Łódź", "Łódź"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(safe_map_name(c.in), c.out) << c.in;
}

TEST(MapSafeName, CutsTo200BytesByWholeCodePoints) {
  const std::string o_acute = "\u00f3";
  EXPECT_EQ(safe_map_name(repeat(o_acute, 150)), repeat(o_acute, 100));
  const std::string cut = safe_map_name("a" + repeat(o_acute, 150));
  EXPECT_EQ(cut, "a" + repeat(o_acute, 99));
  EXPECT_EQ(cut.size(), 199u);
  // Nothing is trimmed after the cut, so the name may end in a space.
  EXPECT_EQ(safe_map_name(std::string(199, 'a') + " .b"), std::string(199, 'a') + " ");
  // A combining accent composed by NFC counts as the two bytes of the composed letter.
  EXPECT_EQ(safe_map_name(repeat("o\u0301", 150)), repeat(o_acute, 100));
  EXPECT_EQ(safe_map_name(std::string(200, 'x')), std::string(200, 'x'));
}

TEST(MapSafeName, RefusesNamesWithNothingUsable) {
  for (const std::string name : {"", "   ", " . . ", "...", "\t\n"}) {
    EXPECT_EQ(validation_message([&] { safe_map_name(name); }), kNoName) << '"' << name << '"';
  }
}

TEST(MapGenericPackage, MatchesOnlyPartNames) {
  const struct {
    const char* name;
    bool generic;
  } cases[] = {
      {"part1.zip", true},      {"Part_12.ZIP", true},    {"PART-4.zip", true},
      {"part 4.zip", true},     {"part007.zip", true},    {"part--4.zip", false},
      {"mypart4.zip", false},   {"part4.zip.bak", false}, {"part.zip", false},
      {"part_zip4.zip", false}, {"part4.zi", false},      {"part4zip", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_generic_package(c.name), c.generic) << c.name;
}

std::vector<Json> files(std::initializer_list<const char*> names) {
  std::vector<Json> out;
  for (const char* n : names)
    out.push_back(Json{{"local_path", std::string("/maps/") + n}});
  return out;
}

std::vector<std::string> names_of(const std::vector<Json>& items) {
  std::vector<std::string> out;
  for (const auto& i : items)
    out.push_back(i["file_name"].get<std::string>());
  return out;
}

TEST(MapNamedFiles, NumbersByPatternThenPosition) {
  const struct {
    std::vector<Json> in;
    std::vector<std::string> out;
  } cases[] = {
      {files({"part2.zip", "part1.zip"}), {"Mazury_zip1.zip", "Mazury_zip2.zip"}},
      {files({"a.zip", "b.zip"}), {"Mazury_zip1.zip", "Mazury_zip2.zip"}},
      {files({"Stara_zip7.zip"}), {"Mazury_zip7.zip"}},
      {files({"Stara_ZIP 5.Zip"}), {"Mazury_zip5.zip"}},
      {files({"part1_zip5.zip"}), {"Mazury_zip5.zip"}},
      {files({"part007.zip"}), {"Mazury_zip7.zip"}},
      // Position counts from 1 in the order given, also past a numbered item.
      {files({"part3.zip", "x.zip"}), {"Mazury_zip2.zip", "Mazury_zip3.zip"}},
      {files({"mypart4.zip"}), {"Mazury_zip1.zip"}},
      {files({"Stara_zipA7.zip"}), {"Mazury_zip1.zip"}},
  };
  for (const auto& c : cases) {
    const auto named = named_map_files(c.in, "Mazury");
    EXPECT_EQ(names_of(named), c.out) << c.in.front().dump();
  }
}

TEST(MapNamedFiles, KeepsOtherFieldsAndSetsPartNumbers) {
  std::vector<Json> in{
      Json{{"local_path", "/m/part2.zip"}, {"extra", 7}},
      Json{{"local_path", "/m/part1.zip"}},
  };
  const auto out = named_map_files(in, "  Mazury  ");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(
      out[0],
      (Json{{"local_path", "/m/part1.zip"}, {"file_name", "Mazury_zip1.zip"}, {"part_no", 1}}));
  EXPECT_EQ(out[1], (Json{{"local_path", "/m/part2.zip"},
                          {"extra", 7},
                          {"file_name", "Mazury_zip2.zip"},
                          {"part_no", 2}}));
}

TEST(MapNamedFiles, OwnNameComesFromFileNameThenNameThenPath) {
  const struct {
    Json item;
    int number;
  } cases[] = {
      {{{"file_name", "part4.zip"}, {"name", "part5.zip"}, {"local_path", "/m/part6.zip"}}, 4},
      {{{"file_name", ""}, {"name", "part5.zip"}, {"local_path", "/m/part6.zip"}}, 5},
      {{{"name", ""}, {"local_path", "/m/part6.zip"}}, 6},
      {{{"local_path", "/m/dir/"}}, 1},
      {Json::object(), 1},
  };
  for (const auto& c : cases) {
    const auto out = named_map_files({c.item}, "M");
    EXPECT_EQ(out.at(0)["part_no"], c.number) << c.item.dump();
  }
}

TEST(MapNamedFiles, GivenPartNumberWins) {
  const struct {
    Json part_no;
    int number;
  } cases[] = {
      {3, 3},
      {"3", 3},
      {"012", 12},
      {" 8 ", 8},
      // Zero, empty text and null count as not given.
      {0, 9},
      {"", 9},
      {nullptr, 9},
      {"0", 9},
  };
  for (const auto& c : cases) {
    Json item{{"local_path", "/m/part9.zip"}, {"part_no", c.part_no}};
    const auto out = named_map_files({item}, "M");
    EXPECT_EQ(out.at(0)["part_no"], c.number) << c.part_no.dump();
    EXPECT_EQ(out.at(0)["file_name"], "M_zip" + std::to_string(c.number) + ".zip");
  }
}

TEST(MapNamedFiles, RefusesRepeatedOrNonPositiveNumbers) {
  const std::vector<std::vector<Json>> cases{
      files({"part2.zip", "x.zip"}),
      files({"part0.zip"}),
      files({"part1.zip", "Stara_zip1.zip"}),
      {Json{{"local_path", "/m/a.zip"}, {"part_no", -2}}},
      {Json{{"local_path", "/m/a.zip"}, {"part_no", "-2"}}},
      {Json{{"part_no", 2}}, Json{{"part_no", "2"}}},
      files({"part99999999999999999999.zip"}),
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validation_message([&] { named_map_files(c, "Mazury"); }), kBadNumbers)
        << c.front().dump();
  }
}

TEST(MapNamedFiles, RefusesPartNumbersThatAreNotWholeNumbers) {
  for (const Json& part_no : {Json(1.5), Json(true), Json("x3"), Json("3.0"), Json("  "),
                              Json::array({1}), Json::object()}) {
    Json item{{"local_path", "/m/a.zip"}, {"part_no", part_no}};
    EXPECT_EQ(validation_message([&] { named_map_files({item}, "M"); }),
              "Numer części paczki mapy musi być liczbą całkowitą.")
        << part_no.dump();
  }
}

TEST(MapNamedFiles, MapNameIsCheckedFirst) {
  EXPECT_TRUE(named_map_files({}, "Mazury").empty());
  EXPECT_EQ(validation_message([] { named_map_files({}, ""); }), kNoName);
  EXPECT_EQ(validation_message([] {
              named_map_files(files({"part2.zip", "x.zip"}), " . ");
            }),
            kNoName);
}

TEST(MapNamedFiles, NamesAlwaysPassTheBaseRule) {
  const std::string stem = repeat("\u00f3", 150);
  Json item{{"part_no", 9223372036854775807LL}};
  const auto out = named_map_files({item}, stem);
  EXPECT_EQ(valid_name(out.at(0)["file_name"]), out.at(0)["file_name"]);
}

TEST(MapValidName, AcceptsOnlyPackageNames) {
  const struct {
    Json name;
    bool ok;
  } cases[] = {
      {"Mazury_zip1.zip", true},
      {"MAPA.ZIP", true},
      {"co?<>:\"|*.zip", true},
      {"a.Zip", true},
      {std::string(226, 'a') + ".zip", true},
      {repeat("\u00f3", 113) + ".zip", true},  // 230 bytes
      {std::string(227, 'a') + ".zip", false},
      {repeat("\u00f3", 113) + "a.zip", false},  // 231 bytes
      {".zip", false},
      {".hidden.zip", false},
      {"a/b.zip", false},
      {"a\\b.zip", false},
      {"a\nb.zip", false},
      {"a\rb.zip", false},
      {std::string("a\0b.zip", 7), false},
      {"a\x1f.zip", false},
      {"a.zip.part", false},
      {"zip", false},
      {"", false},
      {42, false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    if (c.ok) {
      EXPECT_EQ(valid_name(c.name), c.name.get<std::string>());
    } else {
      EXPECT_EQ(validation_message([&] { valid_name(c.name); }), "Nieprawidłowa nazwa paczki mapy.")
          << c.name.dump();
    }
  }
}

TEST(ValidNewName, RefusesWhatWindowsForbidsAfterThePackageNameRule) {
  EXPECT_EQ(valid_new_name("Mazury nowe_zip1.zip"), "Mazury nowe_zip1.zip");
  for (const char c : std::string("<>:\"|?*")) {
    const std::string name = std::string("a") + c + "b.zip";
    EXPECT_EQ(validation_message([&] { valid_new_name(name); }),
              "Niedozwolone znaki w nazwie paczki.")
        << name;
  }
  // The package name rule comes first: a name that breaks it is refused as a bad name.
  EXPECT_EQ(validation_message([&] { valid_new_name("a?b"); }), "Nieprawidłowa nazwa paczki mapy.");
  EXPECT_EQ(validation_message([&] { valid_new_name(".a?.zip"); }),
            "Nieprawidłowa nazwa paczki mapy.");
}

}  // namespace
}  // namespace drovane
