// "Aplikacje serwisowe": the four service applications the client installs from its own
// payloads, each with its state read before and after every change.

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/qt_text.hpp"
#include "app/service_tools.hpp"
#include "app/tools_widgets.hpp"
#include "app/widgets.hpp"
#include "app/window.hpp"

namespace drovane {

namespace {

const QString kUnchecked = QStringLiteral("Stan nie został jeszcze sprawdzony.");

}  // namespace

const std::vector<ServiceApp>& service_apps() {
  static const std::vector<ServiceApp> apps = {
      {"maps",
       "Program Map Drovane (pl.drovane.mapy)",
       "app_maps_status",
       {{"app_install_maps", "Zainstaluj Mapy 0.6.4",
         "Zainstalować program Map 0.6.4 w bazie?\nDane programu zostaną zachowane. Instalacja "
         "może potrwać kilka minut."}}},
      {"language",
       "Nakładka językowa (pl.drovane.vorquist.translation)",
       "language_status",
       {{"language_install", "Zainstaluj nakładkę",
         "Zainstalować polską nakładkę językową w bazie?\nPo instalacji baza uruchomi się "
         "ponownie, a ta sesja zostanie zakończona."},
        {"language_enable", "Włącz", "Włączyć nakładkę językową w bazie?"},
        {"language_disable", "Wyłącz", "Wyłączyć nakładkę językową w bazie?"}}},
      {"sos",
       "Welmira i SOS (pl.drovane.welmira)",
       "sos_status",
       {{"sos_install", "Zainstaluj Welmirę i SOS 0.2.17",
         "Zainstalować Welmirę i SOS 0.2.17 w bazie?\nDane programu zostaną zachowane."}}},
      {"help",
       "Pomoc eRUVO (pl.drovane.pomoc)",
       "help_status",
       {{"help_install", "Zainstaluj Pomoc eRUVO 0.1.9",
         "Zainstalować Pomoc eRUVO 0.1.9 w bazie?\nPo instalacji baza uruchomi się ponownie, a "
         "ta sesja zostanie zakończona."}}},
  };
  return apps;
}

QWidget* ServiceTools::build_apps_tab() {
  ToolsControls& c = controls_;
  auto* page = new QWidget;
  QVBoxLayout* layout = page_layout(page);
  for (const ServiceApp& app : service_apps()) {
    AppControls row;
    layout->addWidget(make_label(QString::fromUtf8(app.title), {}, ui_font(11, true)));
    layout->addSpacing(4);
    row.state = make_text(kUnchecked);
    layout->addWidget(row.state);
    layout->addSpacing(6);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    row.status_button = make_button(QStringLiteral("Sprawdź stan"));
    buttons->addWidget(row.status_button);
    connect(row.status_button, &QPushButton::clicked, this,
            [this, key = std::string(app.key), op = std::string(app.status_op)] {
              app_operation(key, op);
            });
    for (const ServiceApp::Action& action : app.actions) {
      QPushButton* button = make_button(QString::fromUtf8(action.label));
      buttons->addWidget(button);
      connect(button, &QPushButton::clicked, this,
              [this, key = std::string(app.key), op = std::string(action.op)] {
                app_operation(key, op);
              });
      row.action_buttons.emplace_back(button);
    }
    buttons->addStretch(1);
    layout->addLayout(buttons);
    layout->addSpacing(14);
    c.apps[app.key] = row;
  }
  c.apps_outcome = new OutcomeView;
  layout->addWidget(c.apps_outcome, 1);
  layout->addSpacing(6);
  layout->addWidget(make_text(QStringLiteral(
      "Zatwierdzony pakiet Welmiry 0.1.20 wgrywa się w zakładce „Personalizacja”.")));
  return page;
}

void ServiceTools::update_apps_controls(bool enabled) {
  for (auto& [key, row] : controls_.apps) {
    row.status_button->setEnabled(enabled);
    for (const QPointer<QPushButton>& button : row.action_buttons)
      button->setEnabled(enabled);
  }
}

void ServiceTools::app_operation(const std::string& key, const std::string& op) {
  if (!idle())
    return;
  for (const ServiceApp& app : service_apps()) {
    if (app.key != key)
      continue;
    const QString title = QString::fromUtf8(app.title);
    if (op == app.status_op) {
      submit(Tab::apps, manage_command(op), QStringLiteral("Sprawdzanie stanu: %1…").arg(title));
      return;
    }
    for (const ServiceApp::Action& action : app.actions) {
      if (op != action.op)
        continue;
      const QString before = controls_.apps.at(key).state->text();
      if (!window_.dialogs()->ask_ok_cancel(this, title,
                                            QStringLiteral("%1\n\nStan teraz: %2")
                                                .arg(QString::fromUtf8(action.question), before))) {
        return;
      }
      // The state before the change, when this session has not read it yet, and after it.
      if (before == kUnchecked)
        submit(Tab::apps, manage_command(app.status_op),
               QStringLiteral("Sprawdzanie stanu: %1…").arg(title));
      submit(Tab::apps, manage_command(op),
             QStringLiteral("%1: %2…").arg(title, QString::fromUtf8(action.label)));
      submit(Tab::apps, manage_command(app.status_op),
             QStringLiteral("Sprawdzanie stanu po zmianie: %1…").arg(title));
      return;
    }
  }
}

bool ServiceTools::show_app_result(const std::string& op, const Json& result) {
  const QString message = to_q(json_text(member(result, "message")));
  for (const ServiceApp& app : service_apps()) {
    const QString title = QString::fromUtf8(app.title);
    if (op == app.status_op) {
      controls_.apps.at(app.key).state->setText(message);
      note(QStringLiteral("%1 — stan: %2").arg(title, message));
      return true;
    }
    for (const ServiceApp::Action& action : app.actions) {
      if (op != action.op)
        continue;
      QString outcome = QStringLiteral("%1: %2").arg(title, message);
      if (member(result, "data_preserved") == true)
        outcome += QStringLiteral("\nDane programu zachowane.");
      if (member(result, "restart_scheduled") == true)
        outcome += QStringLiteral(
            "\nBaza uruchamia się ponownie; ta sesja zostanie zakończona. Po starcie połącz się "
            "ponownie i sprawdź stan.");
      const Json& reported = member(result, "details");
      const QString details =
          reported.is_string() ? to_q(json_text(reported)).trimmed() : QString();
      if (!details.isEmpty())
        outcome += QStringLiteral("\nKoniec raportu instalatora: %1").arg(details);
      show_outcome(Tab::apps, outcome, false);
      note(outcome.replace(QLatin1Char('\n'), QStringLiteral(" ")));
      return true;
    }
  }
  return false;
}

}  // namespace drovane
