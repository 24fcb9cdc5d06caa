// ICU-backed text operations. Every case mapping uses the root locale, so the
// results do not depend on the user's locale (no Turkish dotless i, say).
#include "zu/unicode.hpp"

#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <memory>
#include <vector>

#include "zu/error.hpp"

namespace zu {
namespace {

struct CaseMapCloser {
  void operator()(UCaseMap* m) const noexcept { ucasemap_close(m); }
};

// Opened on first use, and only once even when threads race here; failure ends the program.
const UCaseMap* root_case_map() {
  static const std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, CaseMapCloser> m(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status));
    if (U_FAILURE(status) || !m) zu::fatal("ICU case map unavailable");
    return m;
  }();
  return map.get();
}

using MapFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

bool all_ascii(std::string_view s) noexcept {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Maps the case of text through fn. When ICU reports a failure the result is an unchanged copy of
// the text, so callers get no error to handle.
SecretString map_case(std::string_view text, MapFn fn) {
  SecretString out;
  if (text.empty()) return out;
  if (all_ascii(text)) {
    // The full mappings agree with the ASCII ones on ASCII input, and the
    // per-second code list calls this often.
    const bool upper = fn == ucasemap_utf8ToUpper;
    out.assign(text.data(), text.size());
    for (char& c : out) {
      if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // Case mapping grows a text by at most a factor of three in UTF-8.
  out.resize(text.size() * 3 + 4);
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = fn(root_case_map(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                       static_cast<int32_t>(text.size()), &status);
  // On overflow ICU returns the length it needs, so the second call gets a buffer of that size.
  // The status must be cleared first, because ICU functions return at once when handed a failure.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.wipe();
    out.resize(static_cast<std::size_t>(n));
    status = U_ZERO_ERROR;
    fn(root_case_map(), out.data(), static_cast<int32_t>(out.size()), text.data(),
       static_cast<int32_t>(text.size()), &status);
  }
  // A result that fills the buffer exactly, with no room for a terminating zero, is only a warning
  // and passes this test.
  if (U_FAILURE(status)) {
    out.wipe();
    out.assign(text.data(), text.size());
    return out;
  }
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// U8_NEXT and U8_PREV give a negative code point for ill-formed bytes; those count as not white,
// so trimming stops at them.
bool is_white(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

}  // namespace

SecretString unicode_lower(std::string_view text) { return map_case(text, ucasemap_utf8ToLower); }
SecretString unicode_upper(std::string_view text) { return map_case(text, ucasemap_utf8ToUpper); }

// Makes a search key without accents or case: "É" decomposes to "E" and U+0301, the mark is
// dropped, and "E" becomes "e". If ICU cannot convert or decompose the text, the key is the plain
// lower case, marks kept.
SecretString fold_for_search(std::string_view text) {
  SecretString out;
  if (text.empty()) return out;
  // ASCII has no decomposition and no marks: only its case changes. The item
  // list folds every item's search text on each read.
  if (all_ascii(text)) return unicode_lower(text);
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfd = unorm2_getNFDInstance(&status);
  if (U_FAILURE(status)) zu::fatal("ICU NFD unavailable");
  // Through UTF-16 buffers in wiping memory: they hold the item's texts.
  using U16 = std::vector<UChar, SecretAllocator<UChar>>;
  // A text never needs more UTF-16 units than it has UTF-8 bytes, so this fits it and a
  // terminator.
  U16 source(text.size() + 1);
  int32_t source_len = 0;
  // Ill-formed bytes become U+FFFD here instead of failing the conversion.
  u_strFromUTF8WithSub(source.data(), static_cast<int32_t>(source.size()), &source_len, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return unicode_lower(text);
  // A first guess at the size; a longer result takes the overflow path below, where n is the
  // length needed.
  U16 decomposed(static_cast<std::size_t>(source_len) * 4 + 4);
  int32_t n = unorm2_normalize(nfd, source.data(), source_len, decomposed.data(),
                               static_cast<int32_t>(decomposed.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    decomposed.assign(static_cast<std::size_t>(n) + 1, 0);
    n = unorm2_normalize(nfd, source.data(), source_len, decomposed.data(),
                         static_cast<int32_t>(decomposed.size()), &status);
  }
  if (U_FAILURE(status)) return unicode_lower(text);
  SecretString stripped;
  stripped.reserve(text.size() + 8);
  for (int32_t i = 0; i < n;) {
    UChar32 c = 0;
    // This advances i, so skipping a mark with continue still moves the loop on.
    U16_NEXT(decomposed.data(), i, n, c);
    const int8_t type = u_charType(c);
    if (type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK || type == U_ENCLOSING_MARK) continue;
    char buf[4];
    int32_t len = 0;
    UBool error = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(buf), len, 4, c, error);
    // A code point with no UTF-8 form sets error and is left out.
    if (!error) stripped.append(buf, static_cast<std::size_t>(len));
  }
  out = unicode_lower(stripped.view());
  return out;
}

// The result is a view into text, so it is valid only as long as the caller's bytes are.
std::string_view unicode_trim(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t len = static_cast<int32_t>(text.size());
  int32_t start = 0;
  while (start < len) {
    int32_t next = start;
    UChar32 c = 0;
    U8_NEXT(s, next, len, c);
    if (!is_white(c)) break;
    start = next;
  }
  int32_t end = len;
  // Stepping back stops at start, so the two scans cannot cross; a text that is all white space
  // ends up empty.
  while (end > start) {
    int32_t prev = end;
    UChar32 c = 0;
    U8_PREV(s, start, prev, c);
    if (!is_white(c)) break;
    end = prev;
  }
  return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

bool unicode_blank(std::string_view text) { return unicode_trim(text).empty(); }

// Returns the first n characters, or the whole text if it has fewer. An ill-formed sequence counts
// as one character by the length utf8_first_length gives it, which is at least 1 here, so the loop
// advances. For "añb" and n = 2 the steps are 1 and 2 bytes, giving a 3-byte prefix.
std::string_view utf8_prefix(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t count = 0; count < n && pos < text.size(); ++count) {
    pos += utf8_first_length(text.substr(pos));
  }
  return text.substr(0, pos);
}

}  // namespace zu
