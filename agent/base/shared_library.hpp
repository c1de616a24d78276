// Shared libraries loaded at their first use instead of at start: a library an agent may never
// need costs it neither load time nor resident memory until then.
#pragma once

#include <string>
#include <utility>

#include "base/error.hpp"

namespace kelto {

class SharedLibrary {
 public:
  // Loads `soname` as the dynamic loader finds it. The library stays loaded until exit, since
  // pointers into it outlive any one user. The error names the library and the loader's reason.
  [[nodiscard]] static Result<SharedLibrary> open(const std::string& soname);

  // Points fn at the library's function (or object) `name`; fails naming both when it has none.
  template <class F>
  [[nodiscard]] Status bind(F*& fn, const char* name) const {
    void* found = TRY(symbol(name));
    fn = reinterpret_cast<F*>(found);
    return {};
  }

 private:
  SharedLibrary(void* handle, std::string soname) : handle_(handle), soname_(std::move(soname)) {}
  [[nodiscard]] Result<void*> symbol(const char* name) const;

  void* handle_;
  std::string soname_;
};

// The table of a library's functions, loaded at the first call and kept for the process (or the
// error of that one attempt). Table has `Status bind(const SharedLibrary&)` that fills it.
template <class Table>
[[nodiscard]] Result<const Table*> loadLibraryTable(const char* soname) {
  static const Result<Table> loaded = [soname]() -> Result<Table> {
    const SharedLibrary lib = TRY(SharedLibrary::open(soname));
    Table table;
    TRY(table.bind(lib));
    return table;
  }();
  if (!loaded) return fail(loaded.error());
  return &*loaded;
}

}  // namespace kelto
