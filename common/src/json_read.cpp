// The strict JSON reader: builds values from the tokenizer's tokens. Nesting
// is bounded by ReadOptions::max_depth, which the tokenizer enforces, so the
// recursion is too.
#include <functional>
#include <unordered_map>

#include "zu/json_value.hpp"

namespace zu::json {

namespace {

using Kind = ParseError::Kind;
using Type = Token::Type;

template <class V>
class Builder {
 public:
  using String = typename V::string_t;
  using Object = typename V::object_t;
  using Array = typename V::array_t;

  Builder(std::string_view text, const ReadOptions& options, ParseError& err)
      : s_(text), tokens_(text, options.max_depth), opt_(options), err_(err) {}

  bool run(V& out) {
    Token t;
    if (!next(t) || !value(t, out)) return false;
    return next(t);  // the end, or what stands after the value
  }

 private:
  // nlohmann's ordered_map is a vector of pairs underneath.
  static constexpr bool kOrdered = requires { typename Object::Container; };

  // A step of the way to the current value, as the text has it; a key is
  // decoded only for a repeat that is reported.
  struct Step {
    std::string_view key;  // as written; empty with an array position
    bool escaped = false;
    bool is_key = false;
    std::size_t index = 0;
  };

  bool fail_at(Kind kind, std::string_view what, std::size_t at) {
    const Position p = position_of(s_, at);
    err_.kind = kind;
    err_.offset = at;
    err_.line = p.line;
    err_.column = p.column;
    err_.message = located(what, s_, at);
    return false;
  }

  bool next(Token& t) {
    if (tokens_.next(t)) return true;
    const TokenError& e = tokens_.error();
    return fail_at(e.kind, e.what, e.offset);
  }

  static void text_of(const Token& t, String& out) {
    if (!t.escaped) {
      out.assign(t.text.data(), t.text.size());
      return;
    }
    out.reserve(t.text.size());  // decoding only shortens
    decode_string(t.text, out);
  }

  static V number(const Number& n) {
    switch (n.kind) {
      case Number::Kind::Int: return V(n.i);
      case Number::Kind::Uint: return V(n.u);
      case Number::Kind::Double: break;
    }
    return V(n.d);
  }

  // t is the first token of the value.
  bool value(const Token& t, V& out) {
    switch (t.type) {
      case Type::Null: out = V(nullptr); return true;
      case Type::True: out = V(true); return true;
      case Type::False: out = V(false); return true;
      case Type::Number: out = number(t.number); return true;
      case Type::String: {
        String str;
        text_of(t, str);
        out = V(std::move(str));
        return true;
      }
      case Type::BeginArray: return array(out);
      case Type::BeginObject: return object(out);
      default: break;
    }
    return fail_at(Kind::Syntax, "expected value", t.offset);  // the tokenizer gives none other here
  }

  bool array(V& out) {
    out = V::array();
    Array& arr = *out.template get_ptr<Array*>();
    for (;;) {
      Token t;
      if (!next(t)) return false;
      if (t.type == Type::EndArray) return true;
      V element;
      if (opt_.repeats) path_.push_back(Step{{}, false, false, arr.size()});
      if (!value(t, element)) return false;
      if (opt_.repeats) path_.pop_back();
      arr.push_back(std::move(element));
    }
  }

  bool duplicate(const String& key, std::size_t at) {
    std::string m = "duplicate key `";
    m.append(key.data(), key.size());
    m += "`";
    return fail_at(Kind::Duplicate, m, at);
  }

  void note_repeat(const String& key, std::size_t at) {
    if (!opt_.repeats) return;
    Path path;
    path.reserve(path_.size());
    for (const Step& step : path_) {
      if (!step.is_key) {
        path.emplace_back(step.index);
        continue;
      }
      std::string k;
      if (step.escaped) {
        decode_string(step.key, k);
      } else {
        k.assign(step.key);
      }
      path.emplace_back(std::move(k));
    }
    opt_.repeats->push_back(Repeat{std::move(path), std::string(key.data(), key.size()), at});
  }

  bool object(V& out) {
    out = V::object();
    Object& obj = *out.template get_ptr<Object*>();
    // For insertion-ordered objects (a vector underneath) repeated keys are found
    // through a hash of the key, to keep big objects linear.
    std::unordered_multimap<std::size_t, std::size_t> seen;
    for (;;) {
      Token t;
      if (!next(t)) return false;
      if (t.type == Type::EndObject) return true;
      const Token name = t;  // a Key
      String key;
      text_of(name, key);
      if (!next(t)) return false;
      V member;
      if (opt_.repeats) path_.push_back(Step{name.text, name.escaped, true, 0});
      if (!value(t, member)) return false;
      if (opt_.repeats) path_.pop_back();
      if constexpr (kOrdered) {
        const std::size_t h = std::hash<std::string_view>{}(std::string_view(key.data(), key.size()));
        bool replaced = false;
        auto [lo, hi] = seen.equal_range(h);
        for (auto it = lo; it != hi; ++it) {
          auto& slot = static_cast<typename Object::Container&>(obj)[it->second];
          if (slot.first == key) {
            if (opt_.duplicates == Duplicates::Refuse) return duplicate(key, name.offset);
            note_repeat(key, name.offset);
            slot.second = std::move(member);
            replaced = true;
            break;
          }
        }
        if (!replaced) {
          seen.emplace(h, obj.size());
          static_cast<typename Object::Container&>(obj).emplace_back(std::move(key), std::move(member));
        }
      } else {
        auto [it, inserted] = obj.emplace(std::move(key), V());
        if (!inserted) {
          if (opt_.duplicates == Duplicates::Refuse) return duplicate(it->first, name.offset);
          note_repeat(it->first, name.offset);
        }
        it->second = std::move(member);
      }
    }
  }

  std::string_view s_;
  Tokenizer tokens_;
  const ReadOptions& opt_;
  ParseError& err_;
  std::vector<Step> path_;  // kept only when repeats are reported
};

}  // namespace

template <class V>
bool parse_into(std::string_view text, const ReadOptions& options, V& out, ParseError& err) {
  Builder<V> builder(text, options, err);
  return builder.run(out);
}

template bool parse_into<Value>(std::string_view, const ReadOptions&, Value&, ParseError&);
template bool parse_into<OrderedValue>(std::string_view, const ReadOptions&, OrderedValue&, ParseError&);
template bool parse_into<SecretValue>(std::string_view, const ReadOptions&, SecretValue&, ParseError&);
template bool parse_into<SecretOrderedValue>(std::string_view, const ReadOptions&, SecretOrderedValue&,
                                             ParseError&);

}  // namespace zu::json
