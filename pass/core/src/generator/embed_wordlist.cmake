# Turns the EFF long word list as Debian's diceware package ships it (lines
# "11111<TAB>abacus") into a C++ source holding the words, each followed by a
# line feed. Run with -DIN=<list> -DOUT=<source>.
file(STRINGS "${IN}" lines)
set(body "")
set(count 0)
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^[1-6][1-6][1-6][1-6][1-6]\t([a-z-]+)$")
    message(FATAL_ERROR "unexpected line in ${IN}: '${line}'")
  endif()
  string(APPEND body "    \"${CMAKE_MATCH_1}\\n\"\n")
  math(EXPR count "${count} + 1")
endforeach()
if(NOT count EQUAL 7776)
  message(FATAL_ERROR "${IN} holds ${count} words, not 7776")
endif()
file(WRITE "${OUT}.tmp"
"// Generated from ${IN} (EFF long word list, CC BY 3.0, Electronic Frontier
// Foundation; see /usr/share/doc/diceware/copyright). Do not edit.
#include \"generator/word_list.hpp\"

namespace zu::pass::detail {

std::string_view eff_long_word_list_text() noexcept {
  static constexpr char kText[] =
${body}      \"\";
  return {kText, sizeof kText - 1};
}

}  // namespace zu::pass::detail
")
file(RENAME "${OUT}.tmp" "${OUT}")
