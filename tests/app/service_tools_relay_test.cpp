// The service tools of a real operator panel, through the real relay, against a client whose
// base is the simulated one: the packages are listed, one is downloaded and one deleted.
#include <mutex>
#include <string>
#include <thread>

#include <QLabel>
#include <QPlainTextEdit>
#include <QTableWidget>

#include "app/service_tools.hpp"
#include "app/tools_format.hpp"
#include "common/sha256.hpp"
#include "device/device.hpp"
#include "fakebase/fake_base.hpp"
#include "maps/maps.hpp"
#include "session/connection.hpp"
#include "session_harness.hpp"
#include "support/processes.hpp"
#include "support/relay_fixture.hpp"
#include "support/zip_fixture.hpp"
#include "window_fixture.hpp"

namespace drovane::testing {
namespace {

namespace fs = std::filesystem;

const std::string kCache(CACHE);
// Long enough for the session's own deadlines on a loaded machine; a healthy run takes seconds.
constexpr int kLimitMs = 120000;

std::string content(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * 131 + 17) % 251);
  return bytes;
}

// The window's sessions: real operator Connections to the test's relay.
class RelaySession final : public Session {
 public:
  RelaySession(const std::string& role, Emit emit, const std::string& url)
      : connection_(role, std::move(emit), nullptr, url, quick_settings()) {}
  void submit(const Json& cmd) override { connection_.submit(cmd); }
  void run(const std::string& code, const std::string& key) override { connection_.run(code, key); }
  bool ready() const override { return connection_.ready(); }

 private:
  Connection connection_;
};

class ServiceToolsThroughRelay : public ::testing::Test {
 protected:
  void TearDown() override {
    if (window) {
      window->stop(false);
      EXPECT_TRUE(wait_until([&] { return !window->worker_alive(); }, kLimitMs));
      window.reset();
    }
    if (client_thread.joinable()) {
      client->submit("stop");
      client_thread.join();
    }
    EXPECT_EQ(processes_mentioning(base.folder().string()), std::vector<std::string>{});
  }

  // The customer's side: it shows its code and agrees when asked.
  void start_client() {
    client = std::make_unique<Connection>(
        "client",
        [this](const std::string& kind, const Json& data) {
          if (kind == "code") {
            std::lock_guard lock(mutex);
            code = data.get<std::string>();
          } else if (kind == "consent") {
            client->submit("accept");
          }
        },
        std::make_shared<Device>(base.adb()), relay.base_url(), quick_settings());
    client_thread = std::thread([this] { client->run(); });
  }

  std::string client_code() {
    std::lock_guard lock(mutex);
    return code;
  }

  // A real panel whose tools are open on a session with the client started here.
  const ToolsControls& connect_tools() {
    const fs::path key_file = downloads / "klucz.env";
    write_file(key_file, "OPERATOR_KEY=" + std::string(kTestOperatorKey) + "\n");
    dialogs->file = QString::fromStdString(key_file.string());
    const std::string url = relay.base_url();
    window = std::make_unique<Window>(
        kOperatorRole,
        [url](const std::string& role, Emit emit) -> std::unique_ptr<Session> {
          return std::make_unique<RelaySession>(role, std::move(emit), url);
        },
        dialogs, shipped_resources());
    window->root()->show();
    window->import_key();

    start_client();
    EXPECT_TRUE(wait_until([&] { return !client_code().empty(); }, kLimitMs));
    window->controls().code_entry->setText(QString::fromStdString(client_code()));
    window->start();
    const Controls& c = window->controls();
    EXPECT_TRUE(wait_until([&] { return c.tools_button->isEnabled(); }, kLimitMs));
    c.tools_button->click();
    return c.tools->controls();
  }

  bool idle() const { return window->controls().tools->controls().refresh_button->isEnabled(); }

  FakeBase base;
  RelayFixture relay;
  TempDir downloads;
  std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
  std::unique_ptr<Window> window;
  std::unique_ptr<Connection> client;
  std::thread client_thread;
  std::mutex mutex;
  std::string code;
};

TEST_F(ServiceToolsThroughRelay, ListDownloadAndDeleteFromTheSimulatedBase) {
  const std::string main_bytes = content(2 * CHUNK + 12345);
  base.write_file(kCache + "/Mazury_zip1.zip", main_bytes);
  base.write_file(kCache + "/b.zip", content(1000));
  base.write_file(kCache + "/A.zip", content(500));

  const ToolsControls& t = connect_tools();
  const auto idle = [&] { return this->idle(); };
  // Opened, the tools read the base and its list by themselves.
  ASSERT_TRUE(wait_until(idle, kLimitMs));
  EXPECT_NE(t.base->text().indexOf(QString::fromStdString(base.serial())), -1)
      << t.base->text().toStdString();
  ASSERT_EQ(t.maps_table->rowCount(), 3) << t.maps_outcome->text().toStdString();
  EXPECT_EQ(t.maps_table->item(0, 2)->text(), QString("A.zip"));
  EXPECT_EQ(t.maps_table->item(1, 2)->text(), QString("b.zip"));
  EXPECT_EQ(t.maps_table->item(2, 2)->text(), QString("Mazury_zip1.zip"));
  EXPECT_EQ(t.maps_table->item(2, 3)->text(),
            size_text(static_cast<std::int64_t>(main_bytes.size())));
  EXPECT_TRUE(t.maps_caption->text().startsWith("Pamięć wewnętrzna: 3 paczki ("))
      << t.maps_caption->text().toStdString();

  const fs::path destination = downloads / "Mazury pobrane.zip";
  dialogs->saved = QString::fromStdString(destination.string());
  t.maps_table->selectRow(2);
  t.download_button->click();
  ASSERT_TRUE(wait_until(idle, kLimitMs));
  EXPECT_EQ(t.maps_outcome->text().toStdString(),
            "Pobrano i sprawdzono paczkę: " + destination.string() +
                "\nSHA-256: " + sha256_hex(main_bytes));
  EXPECT_EQ(read_file(destination), main_bytes);

  dialogs->yes = true;
  t.maps_table->selectRow(1);
  t.delete_button->click();
  ASSERT_TRUE(wait_until(idle, kLimitMs));
  EXPECT_EQ(t.maps_outcome->text(), QString("Usunięto paczkę z bazy (Pamięć wewnętrzna): b.zip"));
  EXPECT_FALSE(base.exists(kCache + "/b.zip"));
  EXPECT_TRUE(base.exists(kCache + "/A.zip"));
  // The list was read again after the deletion.
  ASSERT_EQ(t.maps_table->rowCount(), 2);
  EXPECT_EQ(t.maps_table->item(1, 2)->text(), QString("Mazury_zip1.zip"));

  // A package that changed after the listing: the client refuses it, and the window says so.
  t.maps_table->selectRow(1);
  base.write_file(kCache + "/Mazury_zip1.zip", content(10));
  t.delete_button->click();
  ASSERT_TRUE(wait_until(idle, kLimitMs));
  EXPECT_EQ(t.maps_outcome->text(),
            QString("Paczka zmieniła się od odczytu listy. Odśwież listę."));
  EXPECT_TRUE(base.exists(kCache + "/Mazury_zip1.zip"));
}

// A wrong file among the chosen ones: refused on this computer, nothing sent, the session goes
// on; the right files then go up and the list shows them.
TEST_F(ServiceToolsThroughRelay, AWrongFileKeepsTheSessionAndAnUploadRefreshesTheList) {
  const ToolsControls& t = connect_tools();
  const auto idle = [&] { return this->idle(); };
  ASSERT_TRUE(wait_until(idle, kLimitMs));
  const fs::path part1 = downloads / "part1.zip";
  const fs::path part2 = downloads / "part2.zip";
  const fs::path notes = downloads / "notatki.zip";
  write_zip(part1, {{"12/2270_1350.png", tile_data(3000, 1)}});
  write_zip(part2, {{"12/2271_1350.png", tile_data(3000, 2)}});
  write_file(notes, "to nie jest archiwum");
  const auto pick = [&](std::initializer_list<fs::path> files) {
    dialogs->files.clear();
    for (const fs::path& file : files)
      dialogs->files << QString::fromStdString(file.string());
  };
  pick({part1, notes});
  dialogs->typed = "Mazury";
  dialogs->ok = true;
  t.upload_button->click();
  ASSERT_TRUE(wait_until([&] { return !window->controls().tools->checking(); }, kLimitMs));
  EXPECT_TRUE(t.maps_outcome->error());
  EXPECT_NE(t.maps_outcome->text().indexOf("notatki.zip: to nie jest archiwum ZIP"), -1)
      << t.maps_outcome->text().toStdString();
  settle();
  EXPECT_TRUE(window->session_ready());
  EXPECT_FALSE(base.exists(kCache + "/Mazury_zip1.zip"));

  pick({part2, part1});
  t.upload_button->click();
  ASSERT_TRUE(wait_until([&] { return !window->controls().tools->checking(); }, kLimitMs));
  ASSERT_TRUE(wait_until(idle, kLimitMs));
  EXPECT_EQ(t.maps_outcome->text(),
            QString("Zapisano i sprawdzono w bazie (Pamięć wewnętrzna): 2 paczki."));
  EXPECT_EQ(base.read_file(kCache + "/Mazury_zip2.zip"), read_file(part2));
  // Read again after the upload: both parts in the table.
  ASSERT_EQ(t.maps_table->rowCount(), 2);
  EXPECT_EQ(t.maps_table->item(0, 2)->text(), QString("Mazury_zip1.zip"));
  EXPECT_EQ(t.maps_table->item(1, 2)->text(), QString("Mazury_zip2.zip"));
  EXPECT_TRUE(window->session_ready());
}

// Each application's state through the real session, and a change whose payload the client does
// not carry: refused in Polish, the session goes on, the state is read again after it.
TEST_F(ServiceToolsThroughRelay, TheServiceApplicationsShowTheirStatesBeforeAndAfter) {
  const ToolsControls& t = connect_tools();
  const auto idle = [&] { return this->idle(); };
  ASSERT_TRUE(wait_until(idle, kLimitMs));
  const std::pair<const char*, const char*> states[] = {
      {"maps", "Mapy Drovane: nie zainstalowano; autostart: brak"},
      {"language", "Nakładka: brak; stan: wyłączona"},
      {"sos", "Welmira i SOS: nie zainstalowano"},
      {"help", "Pomoc eRUVO: nie zainstalowano; usługa: brak"},
  };
  for (const auto& [app, state] : states) {
    t.apps.at(app).status_button->click();
    ASSERT_TRUE(wait_until(idle, kLimitMs)) << app;
    EXPECT_EQ(t.apps.at(app).state->text(), QString(state)) << app;
  }
  dialogs->ok = true;
  t.apps.at("maps").action_buttons.at(0)->click();
  ASSERT_TRUE(wait_until(idle, kLimitMs));
  EXPECT_TRUE(t.apps_outcome->error());
  EXPECT_TRUE(t.apps_outcome->text().startsWith("Brak paczki Map w Panelu Klienta.\n"))
      << t.apps_outcome->text().toStdString();
  EXPECT_NE(t.apps_outcome->text().indexOf("Co dalej: "), -1);
  EXPECT_TRUE(window->session_ready());
  t.apps.at("language").action_buttons.at(2)->click();
  ASSERT_TRUE(wait_until(idle, kLimitMs));
  EXPECT_EQ(t.apps_outcome->text(), QString("Nakładka językowa (pl.drovane.vorquist.translation): "
                                            "Nakładka językowa została wyłączona."));
  EXPECT_EQ(t.apps.at("language").state->text(), QString("Nakładka: brak; stan: wyłączona"));
}

}  // namespace
}  // namespace drovane::testing
