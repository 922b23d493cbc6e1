#pragma once

// Widgets the tabs of the service tools are made of (service_tools_ui.cpp).

#include <initializer_list>

#include <QString>
#include <QStringList>
#include <QTableWidgetItem>

class QHBoxLayout;
class QLabel;
class QTableWidget;
class QVBoxLayout;
class QWidget;

namespace drovane {

// A read-only table of whole rows; column `stretch` takes the free width.
QTableWidget* make_table(const QStringList& headers, int stretch, bool many = false);

// A fixed text that wraps at word boundaries and can be copied.
QLabel* make_text(const QString& text);

QHBoxLayout* row_of(std::initializer_list<QWidget*> widgets, int gap = 10);

QVBoxLayout* page_layout(QWidget* page);

// A table cell that sorts by a key of its own (a size by its bytes, a part by its number).
class SortedItem : public QTableWidgetItem {
 public:
  SortedItem(const QString& text, double key) : QTableWidgetItem(text), key_(key) {}
  bool operator<(const QTableWidgetItem& other) const override {
    if (const auto* sorted = dynamic_cast<const SortedItem*>(&other))
      return key_ < sorted->key_;
    return QTableWidgetItem::operator<(other);
  }

 private:
  double key_;
};

}  // namespace drovane
