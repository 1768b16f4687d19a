#pragma once
// Reading a value tagged by one key ("kind", "mode"): an object holding the tag beside the
// fields of its case, or an array of the tag followed by the case's fields.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "json_read/json_read.h"

namespace kelvo::rules {

template <class T>
struct TaggedCase {
  std::string tag;
  std::size_t fields;  // how many values the case takes in the array form
  // Reads the case from the whole object (object form) or from the values after the tag.
  std::function<bool(const json_read::Json&, T&, std::string&)> read;
};

template <class T>
class TaggedReader {
 public:
  TaggedReader(std::string tag_key, std::string name, std::vector<TaggedCase<T>> cases)
      : key_(std::move(tag_key)), name_(std::move(name)), cases_(std::move(cases)) {}

  bool operator()(const json_read::Json& j, T& out, std::string& err) const {
    if (j.is_object()) {
      auto it = j.find(key_);
      if (it == j.end()) return fail(err, json_read::missing_field(key_));
      const TaggedCase<T>* c = find_case(*it, err);
      return c && c->read(j, out, err);
    }
    if (j.is_array()) {
      if (j.empty()) return fail(err, json_read::missing_field(key_));
      const TaggedCase<T>* c = find_case(j[0], err);
      if (!c) return false;
      std::size_t rest = j.size() - 1;
      json_read::Json values = json_read::Json::array();
      for (std::size_t i = 1; i < j.size() && i <= c->fields; ++i) values.push_back(j[i]);
      if (!c->read(values, out, err)) return false;
      if (rest > c->fields) {
        return fail(err, json_read::invalid_length(rest, std::to_string(c->fields) +
                                                          (c->fields == 1 ? " element in sequence"
                                                                          : " elements in sequence")));
      }
      return true;
    }
    return fail(err, json_read::invalid_type(j, name_));
  }

 private:
  static bool fail(std::string& err, std::string text) {
    err = std::move(text);
    return false;
  }

  const TaggedCase<T>* find_case(const json_read::Json& tag, std::string& err) const {
    if (!tag.is_string()) {
      err = json_read::invalid_type(tag, "variant identifier");
      return nullptr;
    }
    const auto& s = tag.get_ref<const std::string&>();
    for (const auto& c : cases_) {
      if (c.tag == s) return &c;
    }
    err = "unknown variant `" + s + "`, expected " + expected_names();
    return nullptr;
  }

  std::string expected_names() const {
    std::string out;
    if (cases_.size() == 2) return "`" + cases_[0].tag + "` or `" + cases_[1].tag + "`";
    out = "one of ";
    for (std::size_t i = 0; i < cases_.size(); ++i) {
      if (i) out += ", ";
      out += "`" + cases_[i].tag + "`";
    }
    return out;
  }

  std::string key_;
  std::string name_;
  std::vector<TaggedCase<T>> cases_;
};

}  // namespace kelvo::rules
