// The HTML parser's functions, loaded with the first HTML the agent reads rather than at start.
#pragma once

#include <gumbo.h>

#include "base/error.hpp"
#include "base/shared_library.hpp"

namespace kelto {

// Holds pointers to the parser's functions and default options, looked up by name when the library
// is loaded. Each pointer starts as null and is filled by bind, which stops at the first symbol
// that is missing; gumboLibrary then hands out the table or the error.
struct LibGumbo {
  const GumboOptions* defaultOptions = nullptr;
  decltype(&::gumbo_parse_with_options) parse_with_options = nullptr;
  decltype(&::gumbo_destroy_output) destroy_output = nullptr;
  decltype(&::gumbo_get_attribute) get_attribute = nullptr;
  decltype(&::gumbo_normalized_tagname) normalized_tagname = nullptr;

  Status bind(const SharedLibrary& lib) {
    TRY(lib.bind(defaultOptions, "kGumboDefaultOptions"));
    TRY(lib.bind(parse_with_options, "gumbo_parse_with_options"));
    TRY(lib.bind(destroy_output, "gumbo_destroy_output"));
    TRY(lib.bind(get_attribute, "gumbo_get_attribute"));
    TRY(lib.bind(normalized_tagname, "gumbo_normalized_tagname"));
    return {};
  }
};

[[nodiscard]] inline Result<const LibGumbo*> gumboLibrary() { return loadLibraryTable<LibGumbo>("libgumbo.so.1"); }

}  // namespace kelto
