/*
 * Cuts the word list text at its line feeds into views that point into that text, so the text must
 * outlive the static vector built from it.
 */
#include "generator/word_list.hpp"

#include <vector>

namespace zu::pass::detail {

std::span<const std::string_view> eff_long_words() {
  static const std::vector<std::string_view> words = [] {
    std::vector<std::string_view> out;
    out.reserve(7776);
    std::string_view text = eff_long_word_list_text();
    while (!text.empty()) {
      const auto nl = text.find('\n');
      out.push_back(text.substr(0, nl));
      text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    }
    return out;
  }();
  return words;
}

}  // namespace zu::pass::detail
