// Unicode text operations both programs need (ICU underneath,
// locale-independent). Input that is not valid UTF-8 is treated
// byte by byte where possible and never fails.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "zu/secret.hpp"
#include "zu/utf8.hpp"  // utf8_first_length

namespace zu {

// Full default lower case of a whole text (one character may become several;
// a capital sigma becomes final sigma where the final-sigma condition holds).
SecretString unicode_lower(std::string_view text);
// Full default upper case.
SecretString unicode_upper(std::string_view text);
// Canonical decomposition, marks (Mn, Mc, Me) dropped, full lower case.
SecretString fold_for_search(std::string_view text);
// Removes characters with the White_Space property at both ends.
std::string_view unicode_trim(std::string_view text);
bool unicode_blank(std::string_view text);
// The first n Unicode scalar values (at most n).
std::string_view utf8_prefix(std::string_view text, std::size_t n);

}  // namespace zu
