#pragma once
// The public TLS server roots compiled into the binary (see roots.cmake).
#include <cstddef>
#include <string_view>

namespace kelvo::tls {

namespace detail {
extern const std::string_view kBuiltinRootsPem;
extern const std::size_t kBuiltinRootsCount;
}  // namespace detail

// Concatenated PEM certificates.
inline std::string_view builtin_roots_pem() { return detail::kBuiltinRootsPem; }
inline std::size_t builtin_roots_count() { return detail::kBuiltinRootsCount; }

}  // namespace kelvo::tls
