// SPDX-License-Identifier: MIT
// The lab's SVG read back for the chart tests: each element with its attributes, its text and
// the chart group it lies in.
#pragma once

#include <QXmlStreamReader>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace ravek::test {

struct Element {
  std::string name;
  std::string chart;  // the id of the enclosing chart group, "" outside both
  std::map<std::string, std::string> attributes;
  std::string text;

  std::string Get(const std::string& key) const {
    const auto it = attributes.find(key);
    return it == attributes.end() ? "" : it->second;
  }
  double Number(const std::string& key) const { return std::stod(Get(key)); }
  bool Is(const std::string& cls) const { return Get("class") == cls; }
};

struct Svg {
  std::string error;                            // empty when well-formed
  double width = 0, height = 0;                 // the viewBox's, in the drawing's units
  std::string widthAttribute, heightAttribute;  // as written: "7.00in"
  std::vector<Element> elements;

  std::vector<const Element*> Select(const std::string& cls, const std::string& chart) const {
    std::vector<const Element*> found;
    for (const Element& e : elements) {
      if (e.Is(cls) && e.chart == chart) found.push_back(&e);
    }
    return found;
  }
};

inline Svg Parse(const std::string& document) {
  Svg svg;
  QXmlStreamReader reader(QByteArray::fromStdString(document));
  std::vector<std::string> groups;
  std::vector<std::size_t> open;  // indices of the open elements
  while (!reader.atEnd()) {
    reader.readNext();
    if (reader.isStartElement()) {
      Element e;
      e.name = reader.name().toString().toStdString();
      for (const auto& a : reader.attributes()) {
        e.attributes[a.name().toString().toStdString()] = a.value().toString().toStdString();
      }
      if (e.name == "svg") {
        svg.widthAttribute = e.Get("width");
        svg.heightAttribute = e.Get("height");
        std::istringstream box(e.Get("viewBox"));
        double x = 0, y = 0;
        box >> x >> y >> svg.width >> svg.height;
      }
      if (e.name == "g") groups.push_back(e.Get("data-chart"));
      for (const std::string& id : groups) {
        if (!id.empty()) e.chart = id;
      }
      open.push_back(svg.elements.size());
      svg.elements.push_back(e);
    } else if (reader.isCharacters() && !open.empty()) {
      svg.elements[open.back()].text += reader.text().toString().toStdString();
    } else if (reader.isEndElement()) {
      if (reader.name() == u"g") groups.pop_back();
      open.pop_back();
    }
  }
  if (reader.hasError()) svg.error = reader.errorString().toStdString();
  return svg;
}

}  // namespace ravek::test
