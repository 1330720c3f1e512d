#include "base/json.h"

#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/ascii.h"
#include "base/json_repair.h"
#include "base/quote.h"

namespace velon {

namespace {

std::string typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    default: return "null";
  }
}

Error wrongType(std::string_view name, std::string_view want, const Json& got) {
  return Error("cannot decode member \"" + std::string(name) + "\": want " + std::string(want) +
               ", got " + typeName(got));
}

// Makes text safe to embed in HTML and in JavaScript source, as the wire form promises.
std::string htmlSafe(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

namespace {

// Builds the document while reading, so that a member given twice keeps only its last value at
// the position of its last occurrence, and so that nesting is bounded before anything recurses
// over the document (writing and destroying it do). Each member costs the same whatever the
// size of its object: names are looked up in a hash index, and the finished members are handed
// to the object in one pass (the object's own insert searches it, which made a large object
// cost its size squared).
class DocumentBuilder : public nlohmann::json_sax<Json> {
 public:
  Json root;
  std::string error;

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override { return put(Json()); }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    stack_.back().key = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  // A container being read: an array's items go straight into `value`; an object's members
  // wait in `members` until it ends.
  struct Open {
    Json value;
    std::vector<std::pair<std::string, std::optional<Json>>> members;  // nullopt: given again later
    std::unordered_map<std::string, std::size_t> index;                 // name -> its last member
    std::string key;
  };

  bool put(Json value) {
    if (stack_.empty()) {
      root = std::move(value);
      return true;
    }
    Open& parent = stack_.back();
    if (!parent.value.is_object()) {
      parent.value.push_back(std::move(value));
      return true;
    }
    auto [it, added] = parent.index.try_emplace(parent.key, parent.members.size());
    if (!added) {
      parent.members[it->second].second.reset();  // the last duplicate wins, in its own position
      it->second = parent.members.size();
    }
    parent.members.emplace_back(std::move(parent.key), std::move(value));
    return true;
  }
  bool open(bool object) {
    if (stack_.size() >= kMaxJsonDepth) {
      error = "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      return false;
    }
    stack_.push_back(Open{object ? Json::object() : Json::array(), {}, {}, {}});
    return true;
  }
  bool close() {
    Open done = std::move(stack_.back());
    stack_.pop_back();
    if (done.value.is_object()) {
      // Every name is unique by now, so the members are appended without the map's search.
      auto& object = done.value.get_ref<Json::object_t&>();
      object.reserve(done.index.size());
      for (auto& [name, value] : done.members) {
        if (value) object.Container::emplace_back(std::move(name), std::move(*value));
      }
    }
    return put(std::move(done.value));
  }

  std::vector<Open> stack_;
};

}  // namespace

Result<Json> parseJson(std::string_view text) {
  // A stray byte or lone surrogate inside a string costs that character, not the document.
  std::optional<std::string> repaired = repairJsonStrings(text);
  if (repaired) text = *repaired;
  DocumentBuilder builder;
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const Json::exception& e) {
    builder.error = e.what();
  }
  if (!ok) {
    std::string what = builder.error.empty() ? "invalid JSON" : builder.error;
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string::npos) {
      what.erase(0, close + 2);
    }
    // The library quotes what it last read, which for a document cut inside a long string is
    // all of that string.
    constexpr std::string_view kLastRead = "; last read: '";
    if (auto at = what.find(kLastRead); at != std::string::npos) {
      std::size_t from = at + kLastRead.size();
      std::size_t to = what.rfind('\'');
      if (to == std::string::npos || to < from) to = what.size();
      std::string token = cutOutsideText(std::string_view(what).substr(from, to - from), kOutsideTextLimit);
      what.replace(from, to - from, token);
    }
    return fail(what);
  }
  return std::move(builder.root);
}

const Json* findMember(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const Json* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() == name || equalFoldAscii(it.key(), name)) found = &it.value();
  }
  if (found != nullptr && found->is_null()) return nullptr;
  return found;
}

Status expectObject(const Json& value, std::string_view what) {
  if (!value.is_object()) {
    return fail("cannot decode " + typeName(value) + " as " + std::string(what) + ": want object");
  }
  return {};
}

Status readMember(const Json& object, std::string_view name, std::string& out) {
  const Json* v = findMember(object, name);
  if (v == nullptr) return {};
  if (!v->is_string()) return fail(wrongType(name, "string", *v));
  out = v->get<std::string>();
  return {};
}

Status readMember(const Json& object, std::string_view name, bool& out) {
  const Json* v = findMember(object, name);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return fail(wrongType(name, "boolean", *v));
  out = v->get<bool>();
  return {};
}

Status readMember(const Json& object, std::string_view name, std::int64_t& out) {
  const Json* v = findMember(object, name);
  if (v == nullptr) return {};
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<std::int64_t>();
    return {};
  }
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(Error("cannot decode member \"" + std::string(name) + "\": number out of range"));
    }
    out = static_cast<std::int64_t>(u);
    return {};
  }
  return fail(wrongType(name, "integer", *v));
}

Status readMember(const Json& object, std::string_view name, int& out) {
  std::int64_t wide = out;
  VELON_TRY(readMember(object, name, wide));
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    return fail(Error("cannot decode member \"" + std::string(name) + "\": number out of range"));
  }
  out = static_cast<int>(wide);
  return {};
}

Status readMember(const Json& object, std::string_view name, Time& out) {
  std::string text;
  bool present = findMember(object, name) != nullptr;
  VELON_TRY(readMember(object, name, text));
  if (!present) return {};
  out = VELON_TRY_WRAP(parseRfc3339(text), "cannot decode member \"" + std::string(name) + "\"");
  return {};
}

Status readMember(const Json& object, std::string_view name, std::vector<std::string>& out) {
  const Json* v = findMember(object, name);
  if (v == nullptr) return {};
  if (!v->is_array()) return fail(wrongType(name, "array", *v));
  std::vector<std::string> items;
  items.reserve(v->size());
  for (const Json& item : *v) {
    if (item.is_null()) {
      items.emplace_back();
      continue;
    }
    if (!item.is_string()) return fail(wrongType(name, "array of strings", item));
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return {};
}

std::string toWireJson(const Json& value) {
  return htmlSafe(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string toFileJson(const Json& value) {
  return htmlSafe(value.dump(2, ' ', false, Json::error_handler_t::replace)) + "\n";
}

}  // namespace velon
