// The catalogues as JSON text compiled into the program. Immutable; read from
// any thread.
#pragma once

#include <string_view>

namespace zu::sync::cli::detail {

extern const std::string_view kCatalogueEn;
extern const std::string_view kCatalogueEs;
// The language tags the command line can choose from.
extern const std::string_view kLanguageList;

}  // namespace zu::sync::cli::detail
