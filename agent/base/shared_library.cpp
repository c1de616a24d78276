// Shared libraries opened with dlopen.
#include "base/shared_library.hpp"

#include <dlfcn.h>

namespace kelto {
namespace {

std::string loaderError() {
  const char* text = ::dlerror();
  return text != nullptr ? text : "unknown error";
}

}  // namespace

Result<SharedLibrary> SharedLibrary::open(const std::string& soname) {
  void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return failf("cannot load {} ({})", soname, loaderError());
  return SharedLibrary(handle, soname);
}

Result<void*> SharedLibrary::symbol(const char* name) const {
  void* found = ::dlsym(handle_, name);
  if (found == nullptr) return failf("{} has no {}: {}", soname_, name, loaderError());
  return found;
}

}  // namespace kelto
