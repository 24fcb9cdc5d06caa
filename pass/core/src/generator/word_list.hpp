// The EFF long word list compiled into the program: 7,776 words in the list's
// alphabetical order, each followed by a line feed. Read-only, any thread.
#pragma once

#include <span>
#include <string_view>

namespace zu::pass::detail {

// The whole text (generated at build time from the diceware package's copy).
std::string_view eff_long_word_list_text() noexcept;

// The words, split from that text once on first use.
std::span<const std::string_view> eff_long_words();

}  // namespace zu::pass::detail
